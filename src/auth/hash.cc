#include "auth/hash.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/fd.h"
#include "base/limits.h"
#include "base/text.h"

#if defined(__x86_64__) || defined(__i386__)
#define QS3_HASH_X86 1
#include <cpuid.h>
#include <immintrin.h>
#endif

static inline uint32_t rotl32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
static inline uint32_t rotr32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

static inline uint32_t load_le32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}
static inline uint64_t load_le64(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}
static inline uint32_t load_be32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}
static inline void store_le32(uint8_t* p, uint32_t v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    memcpy(p, &v, 4);
}
static inline void store_be32(uint8_t* p, uint32_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    memcpy(p, &v, 4);
}

// ---------------------------------------------------------------- CPU features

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

// ---------------------------------------------------------------- MD5

static const uint32_t MD5_K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

void md5_init(md5_ctx* c) {
    c->state[0] = 0x67452301;
    c->state[1] = 0xefcdab89;
    c->state[2] = 0x98badcfe;
    c->state[3] = 0x10325476;
    c->total = 0;
    c->used = 0;
}

// MD5 is one serial chain: every step waits for the b the previous step
// produced. Each step therefore adds word and constant first, then whatever
// part of the round function does not involve b, and only then the part that
// does, so the chain carries as few operations as possible:
//   F: d ^ (b & (c ^ d))        (c ^ d ready early; and, xor on the chain)
//   G: (c & ~d) + (b & d)       (the two terms share no bit, so + is |; one and on the chain)
//   H: b ^ (c ^ d)              (c ^ d is the previous step's value xored with its a)
//   I: c ^ (b | ~d)             (~d ready early)
#define MD5_STEP_F(a, b, c, d, w, k, s)       \
    (a) += (w) + (k);                         \
    (a) += (d) ^ ((b) & ((c) ^ (d)));         \
    (a) = rotl32((a), (s)) + (b)
#define MD5_STEP_G(a, b, c, d, w, k, s)       \
    (a) += (w) + (k) + ((c) & ~(d));          \
    (a) += (b) & (d);                         \
    (a) = rotl32((a), (s)) + (b)
#define MD5_STEP_H(a, b, c, d, w, k, s)       \
    t ^= (a);                                 \
    (a) += (w) + (k);                         \
    t ^= (b);                                 \
    (a) += t;                                 \
    (a) = rotl32((a), (s)) + (b)
#define MD5_STEP_I(a, b, c, d, w, k, s)       \
    (a) += (w) + (k);                         \
    (a) += (c) ^ ((b) | ~(d));                \
    (a) = rotl32((a), (s)) + (b)

// Compresses n consecutive blocks, keeping the chaining values in registers between them.
static void md5_blocks(uint32_t state[4], const uint8_t* p, size_t n) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    const uint32_t* K = MD5_K;
    for (; n; n--, p += 64) {
        uint32_t w[16];
        for (int i = 0; i < 16; i++) w[i] = load_le32(p + 4 * i);
        const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

        MD5_STEP_F(a, b, c, d, w[0], K[0], 7);
        MD5_STEP_F(d, a, b, c, w[1], K[1], 12);
        MD5_STEP_F(c, d, a, b, w[2], K[2], 17);
        MD5_STEP_F(b, c, d, a, w[3], K[3], 22);
        MD5_STEP_F(a, b, c, d, w[4], K[4], 7);
        MD5_STEP_F(d, a, b, c, w[5], K[5], 12);
        MD5_STEP_F(c, d, a, b, w[6], K[6], 17);
        MD5_STEP_F(b, c, d, a, w[7], K[7], 22);
        MD5_STEP_F(a, b, c, d, w[8], K[8], 7);
        MD5_STEP_F(d, a, b, c, w[9], K[9], 12);
        MD5_STEP_F(c, d, a, b, w[10], K[10], 17);
        MD5_STEP_F(b, c, d, a, w[11], K[11], 22);
        MD5_STEP_F(a, b, c, d, w[12], K[12], 7);
        MD5_STEP_F(d, a, b, c, w[13], K[13], 12);
        MD5_STEP_F(c, d, a, b, w[14], K[14], 17);
        MD5_STEP_F(b, c, d, a, w[15], K[15], 22);

        MD5_STEP_G(a, b, c, d, w[1], K[16], 5);
        MD5_STEP_G(d, a, b, c, w[6], K[17], 9);
        MD5_STEP_G(c, d, a, b, w[11], K[18], 14);
        MD5_STEP_G(b, c, d, a, w[0], K[19], 20);
        MD5_STEP_G(a, b, c, d, w[5], K[20], 5);
        MD5_STEP_G(d, a, b, c, w[10], K[21], 9);
        MD5_STEP_G(c, d, a, b, w[15], K[22], 14);
        MD5_STEP_G(b, c, d, a, w[4], K[23], 20);
        MD5_STEP_G(a, b, c, d, w[9], K[24], 5);
        MD5_STEP_G(d, a, b, c, w[14], K[25], 9);
        MD5_STEP_G(c, d, a, b, w[3], K[26], 14);
        MD5_STEP_G(b, c, d, a, w[8], K[27], 20);
        MD5_STEP_G(a, b, c, d, w[13], K[28], 5);
        MD5_STEP_G(d, a, b, c, w[2], K[29], 9);
        MD5_STEP_G(c, d, a, b, w[7], K[30], 14);
        MD5_STEP_G(b, c, d, a, w[12], K[31], 20);

        // t holds the previous step's H value xored with that step's a, i.e. the
        // xor of the two inputs this step shares with it; it starts as a^c^d so the
        // first step's own "xor with a" leaves c^d.
        uint32_t t = a ^ c ^ d;
        MD5_STEP_H(a, b, c, d, w[5], K[32], 4);
        MD5_STEP_H(d, a, b, c, w[8], K[33], 11);
        MD5_STEP_H(c, d, a, b, w[11], K[34], 16);
        MD5_STEP_H(b, c, d, a, w[14], K[35], 23);
        MD5_STEP_H(a, b, c, d, w[1], K[36], 4);
        MD5_STEP_H(d, a, b, c, w[4], K[37], 11);
        MD5_STEP_H(c, d, a, b, w[7], K[38], 16);
        MD5_STEP_H(b, c, d, a, w[10], K[39], 23);
        MD5_STEP_H(a, b, c, d, w[13], K[40], 4);
        MD5_STEP_H(d, a, b, c, w[0], K[41], 11);
        MD5_STEP_H(c, d, a, b, w[3], K[42], 16);
        MD5_STEP_H(b, c, d, a, w[6], K[43], 23);
        MD5_STEP_H(a, b, c, d, w[9], K[44], 4);
        MD5_STEP_H(d, a, b, c, w[12], K[45], 11);
        MD5_STEP_H(c, d, a, b, w[15], K[46], 16);
        MD5_STEP_H(b, c, d, a, w[2], K[47], 23);

        MD5_STEP_I(a, b, c, d, w[0], K[48], 6);
        MD5_STEP_I(d, a, b, c, w[7], K[49], 10);
        MD5_STEP_I(c, d, a, b, w[14], K[50], 15);
        MD5_STEP_I(b, c, d, a, w[5], K[51], 21);
        MD5_STEP_I(a, b, c, d, w[12], K[52], 6);
        MD5_STEP_I(d, a, b, c, w[3], K[53], 10);
        MD5_STEP_I(c, d, a, b, w[10], K[54], 15);
        MD5_STEP_I(b, c, d, a, w[1], K[55], 21);
        MD5_STEP_I(a, b, c, d, w[8], K[56], 6);
        MD5_STEP_I(d, a, b, c, w[15], K[57], 10);
        MD5_STEP_I(c, d, a, b, w[6], K[58], 15);
        MD5_STEP_I(b, c, d, a, w[13], K[59], 21);
        MD5_STEP_I(a, b, c, d, w[4], K[60], 6);
        MD5_STEP_I(d, a, b, c, w[11], K[61], 10);
        MD5_STEP_I(c, d, a, b, w[2], K[62], 15);
        MD5_STEP_I(b, c, d, a, w[9], K[63], 21);

        a += a0;
        b += b0;
        c += c0;
        d += d0;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

void md5_block(md5_ctx* c, const uint8_t block[64]) { md5_blocks(c->state, block, 1); }

void md5_update(md5_ctx* c, const void* data, uint64_t len) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    c->total += len;
    if (c->used) {
        uint64_t take = 64 - c->used < len ? 64 - c->used : len;
        memcpy(c->block + c->used, p, take);
        c->used += take;
        p += take;
        len -= take;
        if (c->used < 64) return;
        md5_block(c, c->block);
        c->used = 0;
    }
    if (len >= 64) {
        size_t n = (size_t)(len / 64);
        md5_blocks(c->state, p, n);
        p += 64 * (uint64_t)n;
        len -= 64 * (uint64_t)n;
    }
    if (len) {
        memcpy(c->block, p, len);
        c->used = len;
    }
}

void md5_final(md5_ctx* c, uint8_t out[16]) {
    uint64_t bits = c->total * 8;
    c->block[c->used++] = 0x80;
    if (c->used > 56) {
        memset(c->block + c->used, 0, 64 - c->used);
        md5_block(c, c->block);
        c->used = 0;
    }
    memset(c->block + c->used, 0, 56 - c->used);
    store_le32(c->block + 56, (uint32_t)bits);
    store_le32(c->block + 60, (uint32_t)(bits >> 32));
    md5_block(c, c->block);
    for (int i = 0; i < 4; i++) store_le32(out + 4 * i, c->state[i]);
}

// ---------------------------------------------------------------- SHA-256

alignas(16) static const uint32_t SHA256_K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

void sha256_init(sha256_ctx* c) {
    static const uint32_t iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    memcpy(c->state, iv, sizeof iv);
    c->used = 0;
    c->total = 0;
}

#define SHA_S0(x) (rotr32((x), 2) ^ rotr32((x), 13) ^ rotr32((x), 22))
#define SHA_S1(x) (rotr32((x), 6) ^ rotr32((x), 11) ^ rotr32((x), 25))
#define SHA_G0(x) (rotr32((x), 7) ^ rotr32((x), 18) ^ ((x) >> 3))
#define SHA_G1(x) (rotr32((x), 17) ^ rotr32((x), 19) ^ ((x) >> 10))
#define SHA_CH(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define SHA_MAJ(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
// One round with the working variables renamed instead of shifted.
#define SHA_ROUND(a, b, c, d, e, f, g, h, i)                              \
    do {                                                                  \
        uint32_t t1 = (h) + SHA_S1(e) + SHA_CH(e, f, g) + SHA256_K[i] + w[(i) & 15]; \
        uint32_t t2 = SHA_S0(a) + SHA_MAJ(a, b, c);                       \
        (d) += t1;                                                        \
        (h) = t1 + t2;                                                    \
    } while (0)
#define SHA_EXPAND(i) \
    (w[(i) & 15] += SHA_G1(w[((i) - 2) & 15]) + w[((i) - 7) & 15] + SHA_G0(w[((i) - 15) & 15]))
#define SHA_EIGHT(i)                            \
    SHA_ROUND(a, b, c, d, e, f, g, h, (i) + 0); \
    SHA_ROUND(h, a, b, c, d, e, f, g, (i) + 1); \
    SHA_ROUND(g, h, a, b, c, d, e, f, (i) + 2); \
    SHA_ROUND(f, g, h, a, b, c, d, e, (i) + 3); \
    SHA_ROUND(e, f, g, h, a, b, c, d, (i) + 4); \
    SHA_ROUND(d, e, f, g, h, a, b, c, (i) + 5); \
    SHA_ROUND(c, d, e, f, g, h, a, b, (i) + 6); \
    SHA_ROUND(b, c, d, e, f, g, h, a, (i) + 7)

void sha256_transform_portable(uint32_t state[8], const uint8_t block[64]) {
    uint32_t w[16];
    for (int i = 0; i < 16; i++) w[i] = load_be32(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];

    SHA_EIGHT(0);
    SHA_EIGHT(8);
    for (int r = 16; r < 64; r += 16) {
        for (int i = r; i < r + 16; i++) SHA_EXPAND(i);
        SHA_EIGHT(r);
        SHA_EIGHT(r + 8);
    }

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

static void sha256_blocks_portable(uint32_t state[8], const uint8_t* p, size_t n) {
    for (; n; n--, p += 64) sha256_transform_portable(state, p);
}

#ifdef QS3_HASH_X86
// The SHA extensions keep the state as two vectors, ABEF and CDGH, and run
// two rounds per sha256rnds2; the message schedule (sha256msg1/msg2) runs
// beside the round chain, four words ahead.
__attribute__((target("sha,ssse3,sse4.1"))) static void sha256_blocks_shani(uint32_t state[8], const uint8_t* p,
                                                                           size_t n) {
    const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

    for (; n; n--, p += 64) {
        const __m128i abef_in = abef, cdgh_in = cdgh;
        __m128i m[4];
#define SHANI_QUAD(j)                                                                                        \
    do {                                                                                                     \
        __m128i wj;                                                                                          \
        if ((j) < 4) {                                                                                       \
            wj = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * (j))), bswap);  \
        } else {                                                                                             \
            __m128i x = _mm_sha256msg1_epu32(m[(j) & 3], m[((j) + 1) & 3]);                                 \
            x = _mm_add_epi32(x, _mm_alignr_epi8(m[((j) + 3) & 3], m[((j) + 2) & 3], 4));                  \
            wj = _mm_sha256msg2_epu32(x, m[((j) + 3) & 3]);                                                  \
        }                                                                                                    \
        m[(j) & 3] = wj;                                                                                     \
        __m128i kw = _mm_add_epi32(wj, _mm_load_si128(reinterpret_cast<const __m128i*>(SHA256_K + 4 * (j)))); \
        cdgh = _mm_sha256rnds2_epu32(cdgh, abef, kw);                                                        \
        abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(kw, 0x0E));                               \
    } while (0)
        SHANI_QUAD(0);
        SHANI_QUAD(1);
        SHANI_QUAD(2);
        SHANI_QUAD(3);
        SHANI_QUAD(4);
        SHANI_QUAD(5);
        SHANI_QUAD(6);
        SHANI_QUAD(7);
        SHANI_QUAD(8);
        SHANI_QUAD(9);
        SHANI_QUAD(10);
        SHANI_QUAD(11);
        SHANI_QUAD(12);
        SHANI_QUAD(13);
        SHANI_QUAD(14);
        SHANI_QUAD(15);
#undef SHANI_QUAD
        abef = _mm_add_epi32(abef, abef_in);
        cdgh = _mm_add_epi32(cdgh, cdgh_in);
    }

    __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    dcba = _mm_blend_epi16(feba, dchg, 0xF0);
    hgfe = _mm_alignr_epi8(dchg, feba, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), dcba);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), hgfe);
}
#endif

// ---------------------------------------------------------------- CRC-32 and CRC-32C tables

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

// ---------------------------------------------------------------- CRC-64/NVME tables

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

static uint32_t crc32_update_clmul(uint32_t crc, const void* data, size_t len) {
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
__attribute__((target("sse4.2"))) static uint32_t crc32c_update_sse42(uint32_t crc, const void* data, size_t len) {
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

static uint64_t crc64nvme_update_clmul(uint64_t crc, const void* data, size_t len) {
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

// ---------------------------------------------------------------- dispatch

using sha256_blocks_fn = void (*)(uint32_t*, const uint8_t*, size_t);
using crc_fn = uint32_t (*)(uint32_t, const void*, size_t);
using crc64_fn = uint64_t (*)(uint64_t, const void*, size_t);

namespace {
struct hash_impl {
    sha256_blocks_fn sha256_blocks;
    crc_fn crc32;
    crc_fn crc32c;
    crc64_fn crc64nvme;
    unsigned paths;
};
}  // namespace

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

static const hash_impl* hash_impl_get() {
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

// ---------------------------------------------------------------- SHA-256 (dispatched)

void sha256_transform(uint32_t state[8], const uint8_t block[64]) { hash_impl_get()->sha256_blocks(state, block, 1); }

void sha256_update(sha256_ctx* c, const void* data, uint64_t len) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    sha256_blocks_fn blocks = hash_impl_get()->sha256_blocks;
    c->total += len;
    if (c->used) {
        uint64_t take = 64 - c->used < len ? 64 - c->used : len;
        memcpy(c->block + c->used, p, take);
        c->used += take;
        p += take;
        len -= take;
        if (c->used < 64) return;
        blocks(c->state, c->block, 1);
        c->used = 0;
    }
    if (len >= 64) {
        size_t n = (size_t)(len / 64);
        blocks(c->state, p, n);
        p += 64 * (uint64_t)n;
        len -= 64 * (uint64_t)n;
    }
    if (len) {
        memcpy(c->block, p, len);
        c->used = len;
    }
}

void sha256_final(sha256_ctx* c, uint8_t out[32]) {
    sha256_blocks_fn blocks = hash_impl_get()->sha256_blocks;
    uint64_t bits = c->total * 8;
    c->block[c->used++] = 0x80;
    if (c->used > 56) {
        memset(c->block + c->used, 0, 64 - c->used);
        blocks(c->state, c->block, 1);
        c->used = 0;
    }
    memset(c->block + c->used, 0, 56 - c->used);
    store_be32(c->block + 56, (uint32_t)(bits >> 32));
    store_be32(c->block + 60, (uint32_t)bits);
    blocks(c->state, c->block, 1);
    for (int i = 0; i < 8; i++) store_be32(out + 4 * i, c->state[i]);
}

// The one-shot forms stream through a context: the same digest as hashing a
// padded copy, without a heap copy of the message or an allocation that can fail.
void sha256_raw(const void* data, size_t len, uint8_t out[32]) {
    sha256_ctx c;
    sha256_init(&c);
    sha256_update(&c, data, len);
    sha256_final(&c, out);
}

void sha256_hex(const void* data, size_t len, char out[65]) {
    uint8_t d[32];
    sha256_raw(data, len, d);
    hex_encode(d, 32, out);
}

// ---------------------------------------------------------------- HMAC

void hmac_sha256(const void* key, size_t key_len, const void* msg, size_t msg_len, uint8_t out[32]) {
    uint8_t kb[64] = {};
    if (key_len > 64)
        sha256_raw(key, key_len, kb);
    else if (key_len)
        memcpy(kb, key, key_len);

    uint8_t pad[64];
    for (int i = 0; i < 64; i++) pad[i] = kb[i] ^ 0x36;
    sha256_ctx c;
    sha256_init(&c);
    sha256_update(&c, pad, 64);
    sha256_update(&c, msg, msg_len);
    uint8_t inner[32];
    sha256_final(&c, inner);

    for (int i = 0; i < 64; i++) pad[i] = kb[i] ^ 0x5c;
    sha256_init(&c);
    sha256_update(&c, pad, 64);
    sha256_update(&c, inner, 32);
    sha256_final(&c, out);
}

// ---------------------------------------------------------------- SHA-1

void sha1_init(sha1_ctx* c) {
    static const uint32_t iv[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    memcpy(c->state, iv, sizeof iv);
    c->used = 0;
    c->total = 0;
}

// Rounds renamed instead of shifted: after each round the roles move one
// place, so five consecutive rounds return the variables to their names.
#define SHA1_W(i) \
    (w[(i) & 15] = rotl32(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i) & 15], 1))
#define SHA1_R(a, b, c, d, e, f, k, wi)            \
    (e) += rotl32((a), 5) + (f) + (k) + (wi);      \
    (b) = rotl32((b), 30)
#define SHA1_F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define SHA1_F2(b, c, d) ((b) ^ (c) ^ (d))
#define SHA1_F3(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))

#define SHA1_WI(i) ((i) < 16 ? w[(i) & 15] : SHA1_W(i))
#define SHA1_FIVE(F, k, i)                                   \
    SHA1_R(a, b, c, d, e, F(b, c, d), k, SHA1_WI((i) + 0)); \
    SHA1_R(e, a, b, c, d, F(a, b, c), k, SHA1_WI((i) + 1)); \
    SHA1_R(d, e, a, b, c, F(e, a, b), k, SHA1_WI((i) + 2)); \
    SHA1_R(c, d, e, a, b, F(d, e, a), k, SHA1_WI((i) + 3)); \
    SHA1_R(b, c, d, e, a, F(c, d, e), k, SHA1_WI((i) + 4))
#define SHA1_TWENTY(F, k, i) \
    SHA1_FIVE(F, k, (i));    \
    SHA1_FIVE(F, k, (i) + 5);  \
    SHA1_FIVE(F, k, (i) + 10); \
    SHA1_FIVE(F, k, (i) + 15)

static void sha1_block(uint32_t s[5], const uint8_t* p) {
    uint32_t w[16];
    for (int i = 0; i < 16; i++) w[i] = load_be32(p + 4 * i);
    uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4];
    SHA1_TWENTY(SHA1_F1, 0x5a827999u, 0);
    SHA1_TWENTY(SHA1_F2, 0x6ed9eba1u, 20);
    SHA1_TWENTY(SHA1_F3, 0x8f1bbcdcu, 40);
    SHA1_TWENTY(SHA1_F2, 0xca62c1d6u, 60);
    s[0] += a;
    s[1] += b;
    s[2] += c;
    s[3] += d;
    s[4] += e;
}

void sha1_update(sha1_ctx* c, const void* data, uint64_t len) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    c->total += len;
    if (c->used) {
        uint64_t take = 64 - c->used < len ? 64 - c->used : len;
        memcpy(c->block + c->used, p, take);
        c->used += take;
        p += take;
        len -= take;
        if (c->used < 64) return;
        sha1_block(c->state, c->block);
        c->used = 0;
    }
    for (; len >= 64; p += 64, len -= 64) sha1_block(c->state, p);
    if (len) {
        memcpy(c->block, p, len);
        c->used = len;
    }
}

void sha1_final(sha1_ctx* c, uint8_t out[20]) {
    uint64_t bits = c->total * 8;
    c->block[c->used++] = 0x80;
    if (c->used > 56) {
        memset(c->block + c->used, 0, 64 - c->used);
        sha1_block(c->state, c->block);
        c->used = 0;
    }
    memset(c->block + c->used, 0, 56 - c->used);
    store_be32(c->block + 56, (uint32_t)(bits >> 32));
    store_be32(c->block + 60, (uint32_t)bits);
    sha1_block(c->state, c->block);
    for (int i = 0; i < 5; i++) store_be32(out + 4 * i, c->state[i]);
}

// ---------------------------------------------------------------- CRC-32 (dispatched)

uint32_t crc32_update(uint32_t crc, const void* data, size_t len) { return hash_impl_get()->crc32(crc, data, len); }

uint32_t crc32c_update(uint32_t crc, const void* data, size_t len) { return hash_impl_get()->crc32c(crc, data, len); }

uint64_t crc64nvme_update(uint64_t crc, const void* data, size_t len) {
    return hash_impl_get()->crc64nvme(crc, data, len);
}

// ---------------------------------------------------------------- files

// Feeds a whole file to fn in pieces of piece bytes; -1 when it cannot be opened.
template <typename Fn>
static int file_feed(const char* path, size_t piece, Fn&& fn) {
    unique_file f(fopen(path, "rb"));
    if (!f) return -1;
    heap_bytes buf(static_cast<unsigned char*>(malloc(piece)));
    if (!buf) return -1;
    size_t n;
    while ((n = fread(buf.get(), 1, piece, f.get())) > 0) fn(buf.get(), n);
    return 0;
}

void md5_final_hex(md5_ctx* c, char out[33]) {
    uint8_t d[16];
    md5_final(c, d);
    hex_encode(d, 16, out);
}

int md5_file(const char* path, char out[33]) {
    md5_ctx c;
    md5_init(&c);
    if (file_feed(path, md5_file_piece, [&](const uint8_t* p, size_t n) { md5_update(&c, p, n); }) != 0)
        return -1;
    md5_final_hex(&c, out);
    return 0;
}

int sha256_file(const char* path, char out[65]) {
    sha256_ctx c;
    sha256_init(&c);
    if (file_feed(path, body_piece_size, [&](const uint8_t* p, size_t n) { sha256_update(&c, p, n); }) != 0)
        return -1;
    uint8_t d[32];
    sha256_final(&c, d);
    hex_encode(d, 32, out);
    return 0;
}

int crc32_file(const char* path, uint32_t* out) {
    uint32_t crc = 0;
    if (file_feed(path, body_piece_size, [&](const uint8_t* p, size_t n) { crc = crc32_update(crc, p, n); }) != 0)
        return -1;
    *out = crc;
    return 0;
}
