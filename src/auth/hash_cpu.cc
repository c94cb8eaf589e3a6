#include "auth/hash_cpu.h"

#include <atomic>

#include "auth/crc.h"
#include "auth/sha256.h"

#ifdef QS3_HASH_X86
#include <cpuid.h>
#endif

namespace {
struct cpu_features {
    bool sha = false;     // SHA-NI with SSSE3 and SSE4.1 for the shuffles around it
    bool pclmul = false;  // carry-less multiply with SSE4.1 for the lane extracts
    bool sse42 = false;   // the crc32 instruction (Castagnoli polynomial only)
};
}  // namespace

static cpu_features cpu_detect() {
    cpu_features f;
#ifdef QS3_HASH_X86
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
    bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
    f.pclmul = (c & (1u << 1)) && sse41;
    f.sse42 = c & (1u << 20);
    unsigned a7 = 0, b7 = 0, c7 = 0, d7 = 0;
    if (__get_cpuid_count(7, 0, &a7, &b7, &c7, &d7)) f.sha = (b7 & (1u << 29)) && ssse3 && sse41;
#endif
    return f;
}

static hash_impl hash_impl_choose(bool portable) {
    hash_impl h{sha256_blocks_portable, crc32_update_portable, crc32c_update_portable, crc64nvme_update_portable, 0};
    if (portable) return h;
    cpu_features f = cpu_detect();
    (void)f;
#ifdef QS3_HASH_X86
    if (f.sha) h.sha256_blocks = sha256_blocks_shani, h.paths |= hash_path_sha256_ni;
    if (f.pclmul) h.crc32 = crc32_update_clmul, h.paths |= hash_path_crc32_clmul;
    if (f.pclmul) h.crc64nvme = crc64nvme_update_clmul;
    if (f.sse42) h.crc32c = crc32c_update_sse42, h.paths |= hash_path_crc32c_sse42;
#endif
    return h;
}

// The chosen implementations live in one record behind an atomic pointer, so
// a forced switch to the portable code (tests, benchmarks) never leaves a mix.
static std::atomic<const hash_impl*> s_impl{nullptr};

static const hash_impl* hash_impl_fast() {
    static const hash_impl fast = hash_impl_choose(false);
    return &fast;
}

const hash_impl* hash_impl_get() {
    const hash_impl* h = s_impl.load(std::memory_order_acquire);
    if (h) return h;
    const hash_impl* expected = nullptr;
    s_impl.compare_exchange_strong(expected, hash_impl_fast(), std::memory_order_acq_rel);
    return s_impl.load(std::memory_order_acquire);
}

void hash_force_portable(int on) {
    static const hash_impl portable = hash_impl_choose(true);
    s_impl.store(on ? &portable : hash_impl_fast(), std::memory_order_release);
}

unsigned hash_active_paths() { return hash_impl_get()->paths; }
