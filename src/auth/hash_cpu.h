// The CPU-feature dispatch of the hash families: which of SHA-256's and the CRCs' code paths
// run, chosen once at first use from what the CPU offers; every path gives the same results.
#pragma once
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#define QS3_HASH_X86 1
#endif

// The implementations in use, one record, so a forced switch never leaves a mix.
struct hash_impl {
    void (*sha256_blocks)(uint32_t state[8], const uint8_t* p, size_t n);
    uint32_t (*crc32)(uint32_t crc, const void* data, size_t len);
    uint32_t (*crc32c)(uint32_t crc, const void* data, size_t len);
    uint64_t (*crc64nvme)(uint64_t crc, const void* data, size_t len);
    unsigned paths;  // hash_path_ bits
};

// Bits of hash_active_paths().
inline constexpr unsigned hash_path_sha256_ni = 1;    // SHA-256 by the SHA extensions
inline constexpr unsigned hash_path_crc32_clmul = 2;  // CRC-32 by carry-less multiplication
inline constexpr unsigned hash_path_crc32c_sse42 = 4; // CRC-32C by the SSE4.2 crc32 instruction

// The record in use (never null; the CPU's choice unless forced portable).
const hash_impl* hash_impl_get();
// The accelerated paths in use, as hash_path_ bits (0: all portable).
unsigned hash_active_paths();
// For tests and benchmarks: 1 sends SHA-256 and the CRCs through the portable code, 0 restores the CPU's choice.
void hash_force_portable(int on);
