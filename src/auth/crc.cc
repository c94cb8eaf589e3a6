#include "auth/crc.h"

#include <cstring>
#include <mutex>

#include "auth/hash_bytes.h"
#include "base/limits.h"

#ifdef QS3_HASH_X86
#include <immintrin.h>
#endif

// s_crc32_tab is the byte-at-a-time table; s_crc32_slice[k][i] extends it to
// advance the CRC over k+1 further zero bytes, so eight bytes cost eight
// lookups and no serial dependency per byte. The Castagnoli tables are the
// same construction for its polynomial. Both are built once, on first use.
static uint32_t s_crc32_tab[256];
static uint32_t s_crc32_slice[7][256];
static uint32_t s_crc32c_tab[256];
static uint32_t s_crc32c_slice[7][256];
static std::once_flag s_crc32_tab_init;

// Entry i of tab is the byte i run through eight reflected steps of poly; slice[k] advances
// it over k+1 further zero bytes. The same construction serves the 32- and 64-bit CRCs.
template <class T>
static void crc_build(T poly, T tab[256], T slice[7][256]) {
    for (uint32_t i = 0; i < 256; i++) {
        T v = i;
        for (int k = 0; k < 8; k++) v = (v & 1) ? (v >> 1) ^ poly : v >> 1;
        tab[i] = v;
    }
    for (uint32_t i = 0; i < 256; i++) {
        T v = tab[i];
        for (int k = 0; k < 7; k++) {
            v = (v >> 8) ^ tab[v & 0xFF];
            slice[k][i] = v;
        }
    }
}

static void crc32_build_tables() {
    crc_build<uint32_t>(0xEDB88320u, s_crc32_tab, s_crc32_slice);
    crc_build<uint32_t>(0x82F63B78u, s_crc32c_tab, s_crc32c_slice);
}

// Advances the pre-inverted register c over len bytes by slicing-by-8: the eight bytes, the
// register folded into the first of them, each take the table of the distance left.
template <class T>
static T crc_slice8(T c, const uint8_t* p, size_t len, const T* t0, const T (*t)[256]) {
    while (len >= 8) {
        uint64_t v = load_le64(p) ^ c;
        c = t[6][v & 0xFF] ^ t[5][(v >> 8) & 0xFF] ^ t[4][(v >> 16) & 0xFF] ^ t[3][(v >> 24) & 0xFF] ^
            t[2][(v >> 32) & 0xFF] ^ t[1][(v >> 40) & 0xFF] ^ t[0][(v >> 48) & 0xFF] ^ t0[v >> 56];
        p += 8;
        len -= 8;
    }
    while (len--) c = (c >> 8) ^ t0[(c ^ *p++) & 0xFF];
    return c;
}

uint32_t crc32_update_portable(uint32_t crc, const void* data, size_t len) {
    std::call_once(s_crc32_tab_init, crc32_build_tables);
    return ~crc_slice8(~crc, static_cast<const uint8_t*>(data), len, s_crc32_tab, s_crc32_slice);
}

uint32_t crc32c_update_portable(uint32_t crc, const void* data, size_t len) {
    std::call_once(s_crc32_tab_init, crc32_build_tables);
    return ~crc_slice8(~crc, static_cast<const uint8_t*>(data), len, s_crc32c_tab, s_crc32c_slice);
}

// CRC-64/NVME tables

// The same slicing-by-8 construction as the 32-bit CRCs, over 64-bit entries
// for the reflected polynomial 0x9A6C9329AC4BC9B5.
static uint64_t s_crc64_tab[256];
static uint64_t s_crc64_slice[7][256];
static std::once_flag s_crc64_tab_init;

static void crc64_build_tables() { crc_build<uint64_t>(0x9A6C9329AC4BC9B5ULL, s_crc64_tab, s_crc64_slice); }

// Advances the pre-inverted register c over len bytes by slicing-by-8.
static uint64_t crc64_slice8(uint64_t c, const uint8_t* p, size_t len) {
    std::call_once(s_crc64_tab_init, crc64_build_tables);
    return crc_slice8<uint64_t>(c, p, len, s_crc64_tab, s_crc64_slice);
}

uint64_t crc64nvme_update_portable(uint64_t crc, const void* data, size_t len) {
    return ~crc64_slice8(~crc, static_cast<const uint8_t*>(data), len);
}

#ifdef QS3_HASH_X86
// CRC-32 by carry-less multiplication: four 128-bit lanes are folded forward
// over 512 bits at a time, then into one lane, then reduced to 32 bits
// (128 -> 96 -> 64 bits by multiplication, 64 -> 32 by Barrett reduction).
// In the bit-reflected domain a fold constant for a shift of e bits is
// x^e mod P, bit-reflected in 32 bits and moved up one place:
//   lanes over 512 bits: x^(512+32), x^(512-32); over 128 bits: x^(128+32), x^(128-32);
//   96 -> 64: x^64; Barrett: floor(x^64 / P) and P, both reflected in 33 bits.
// Only whole 16-byte blocks are folded; the tail goes through the tables.
__attribute__((target("pclmul,sse4.1"))) static inline __m128i clmul_ld(const uint8_t* q) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
}
// x carried forward by the shift whose constants k holds, plus the block that lands there.
__attribute__((target("pclmul,sse4.1"))) static inline __m128i clmul_fold(__m128i x, __m128i k, __m128i next) {
    __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

// Folds the whole 16-byte blocks of p[0..len) (len a multiple of 16, at least 64) into
// one lane: the first block, already joined with the register, is x0; four lanes move
// forward by k512 while 64 bytes remain, then everything by k128. Both CRCs use it
// with their own constants.
__attribute__((target("pclmul,sse4.1"))) static inline __m128i clmul_fold_blocks(__m128i x0, const uint8_t* p, size_t len,
                                                                                __m128i k512, __m128i k128) {
    p += 16;
    len -= 16;
    if (len >= 48) {
        __m128i x1 = clmul_ld(p), x2 = clmul_ld(p + 16), x3 = clmul_ld(p + 32);
        p += 48;
        len -= 48;
        while (len >= 64) {
            x0 = clmul_fold(x0, k512, clmul_ld(p));
            x1 = clmul_fold(x1, k512, clmul_ld(p + 16));
            x2 = clmul_fold(x2, k512, clmul_ld(p + 32));
            x3 = clmul_fold(x3, k512, clmul_ld(p + 48));
            p += 64;
            len -= 64;
        }
        x0 = clmul_fold(x0, k128, x1);
        x0 = clmul_fold(x0, k128, x2);
        x0 = clmul_fold(x0, k128, x3);
    }
    while (len >= 16) {
        x0 = clmul_fold(x0, k128, clmul_ld(p));
        p += 16;
        len -= 16;
    }
    return x0;
}

__attribute__((target("pclmul,sse4.1"))) static uint32_t crc32_fold_clmul(uint32_t c, const uint8_t* p, size_t len) {
    const __m128i k512 = _mm_set_epi64x(0x1c6e41596LL, 0x154442bd4LL);
    const __m128i k128 = _mm_set_epi64x(0x0ccaa009eLL, 0x1751997d0LL);
    const __m128i k64 = _mm_set_epi64x(0, 0x163cd6124LL);
    const __m128i barrett = _mm_set_epi64x(0x1f7011641LL, 0x1db710641LL);
    const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
    __m128i x0 = clmul_fold_blocks(_mm_xor_si128(clmul_ld(p), _mm_cvtsi32_si128((int)c)), p, len, k512, k128);

    // 128 -> 96 bits: the low half is carried over x^128-32, the high half shifts down.
    __m128i x = _mm_xor_si128(_mm_clmulepi64_si128(x0, k128, 0x10), _mm_srli_si128(x0, 8));
    // 96 -> 64 bits.
    x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), k64, 0x00), _mm_srli_si128(x, 4));
    // Barrett: quotient from the top 32 bits, then subtract quotient times P.
    __m128i q = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), barrett, 0x10), low32);
    x = _mm_xor_si128(x, _mm_clmulepi64_si128(q, barrett, 0x00));
    return (uint32_t)_mm_extract_epi32(x, 1);
}

uint32_t crc32_update_clmul(uint32_t crc, const void* data, size_t len) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t c = ~crc;
    if (len >= 64) {
        size_t whole = len & ~size_t(15);
        c = crc32_fold_clmul(c, p, whole);
        p += whole;
        len -= whole;
    }
    if (len) {
        std::call_once(s_crc32_tab_init, crc32_build_tables);
        c = crc_slice8(c, p, len, s_crc32_tab, s_crc32_slice);
    }
    return ~c;
}

// CRC-32C with the crc32 instruction, eight bytes per step.
__attribute__((target("sse4.2"))) uint32_t crc32c_update_sse42(uint32_t crc, const void* data, size_t len) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint64_t c = ~crc;
#if defined(__x86_64__)
    for (; len >= 8; p += 8, len -= 8) c = _mm_crc32_u64(c, load_le64(p));
#endif
    uint32_t c32 = (uint32_t)c;
    for (; len >= 4; p += 4, len -= 4) c32 = _mm_crc32_u32(c32, load_le32(p));
    for (; len; p++, len--) c32 = _mm_crc32_u8(c32, *p);
    return ~c32;
}

// CRC-64/NVME by carry-less multiplication: four 128-bit lanes are folded
// forward over 512 bits at a time, then into one lane. In the bit-reflected
// domain a lane's high-degree half (its first eight bytes) carried over e bits
// becomes its product with x^(e+64) mod P, its low-degree half the product with
// x^e mod P; a reflected product comes out one degree up, so each constant is
// x^(n-1) mod P, reflected in 64 bits:
//   over 512 bits: x^575, x^511; over 128 bits: x^191, x^127.
// The last lane is then an ordinary 16-byte input to a register of zero, which
// the tables reduce; the tail after the whole blocks goes through them too.
__attribute__((target("pclmul,sse4.1"))) static uint64_t crc64_fold_clmul(uint64_t c, const uint8_t* p, size_t len) {
    const __m128i k512 = _mm_set_epi64x(0x62242240ace5045aLL, 0x0c32cdb31e18a84aLL);
    const __m128i k128 = _mm_set_epi64x(0x21e9761e252621acLL, (long long)0xeadc41fd2ba3d420ULL);
    __m128i x0 = clmul_fold_blocks(_mm_xor_si128(clmul_ld(p), _mm_cvtsi64_si128((long long)c)), p, len, k512, k128);
    alignas(16) uint8_t last[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(last), x0);
    return crc64_slice8(0, last, sizeof last);
}

uint64_t crc64nvme_update_clmul(uint64_t crc, const void* data, size_t len) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint64_t c = ~crc;
    if (len >= 64) {
        size_t whole = len & ~size_t(15);
        c = crc64_fold_clmul(c, p, whole);
        p += whole;
        len -= whole;
    }
    if (len) c = crc64_slice8(c, p, len);
    return ~c;
}
#endif

uint32_t crc32_update(uint32_t crc, const void* data, size_t len) { return hash_impl_get()->crc32(crc, data, len); }

uint32_t crc32c_update(uint32_t crc, const void* data, size_t len) { return hash_impl_get()->crc32c(crc, data, len); }

uint64_t crc64nvme_update(uint64_t crc, const void* data, size_t len) {
    return hash_impl_get()->crc64nvme(crc, data, len);
}

int crc32_file(const char* path, uint32_t* out) {
    uint32_t crc = 0;
    if (hash_file_feed(path, body_piece_size, [&](const uint8_t* p, size_t n) { crc = crc32_update(crc, p, n); }) != 0)
        return -1;
    *out = crc;
    return 0;
}
