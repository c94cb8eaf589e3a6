/*
 * Computes SHA-256 and, on top of it, HMAC-SHA256, for buffers, streams and whole files.
 * Everything runs through a context: init, any number of updates, then final, with the shared
 * block helpers doing the buffering and padding. The compression itself comes from the dispatch
 * record, either the portable rounds or the vector ones. Both take and leave the state as eight
 * words in a to h order, so they can be swapped between calls, even in the middle of a message.
 */
#include "auth/sha256.h"

#include <cstring>

#include "auth/hash_bytes.h"
#include "base/limits.h"
#include "base/text.h"

#ifdef QS3_HASH_X86
#include <immintrin.h>
#endif

// The 16-byte alignment is required by the vector path, which reads four constants at a time with
// the aligned load _mm_load_si128; without it that load may fault.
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
    // block stays unset: with used at 0, none of its bytes are read before they are written.
    c->used = 0;
    c->total = 0;
}

#define SHA_S0(x) (rotr32((x), 2) ^ rotr32((x), 13) ^ rotr32((x), 22))
#define SHA_S1(x) (rotr32((x), 6) ^ rotr32((x), 11) ^ rotr32((x), 25))
#define SHA_G0(x) (rotr32((x), 7) ^ rotr32((x), 18) ^ ((x) >> 3))
#define SHA_G1(x) (rotr32((x), 17) ^ rotr32((x), 19) ^ ((x) >> 10))
// Takes y where x has a 1 bit and z where it has a 0, without needing a NOT.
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
// Extends the schedule inside a ring of sixteen words. Before the addition w[i & 15] still holds
// word i - 16, which is why += supplies that term. For i = 16 this is w[0] += G1(w[14]) + w[9] +
// G0(w[1]), so i must go up one by one.
#define SHA_EXPAND(i) \
    (w[(i) & 15] += SHA_G1(w[((i) - 2) & 15]) + w[((i) - 7) & 15] + SHA_G0(w[((i) - 15) & 15]))
// Each round writes only its d and h arguments, and the names move one place per round. After
// eight rounds they are back where they began, so groups can follow each other without any
// copying.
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
        // All sixteen words may be replaced at once, since the rounds before this point have
        // already used the old ones.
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

// With n at 0 the state is left as it was and p is not read.
void sha256_blocks_portable(uint32_t state[8], const uint8_t* p, size_t n) {
    for (; n; n--, p += 64) sha256_transform_portable(state, p);
}

#ifdef QS3_HASH_X86
// The SHA extensions keep the state as two vectors, ABEF and CDGH, and run
// two rounds per sha256rnds2; the message schedule (sha256msg1/msg2) runs
// beside the round chain, four words ahead.
__attribute__((target("sha,ssse3,sse4.1"))) void sha256_blocks_shani(uint32_t state[8], const uint8_t* p,
                                                                           size_t n) {
    // Reverses the bytes within each 32-bit lane, because message words are big-endian and x86
    // loads are little-endian.
    const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    // Vector names list the highest lane first, so dcba has a in its lowest lane. The shuffles and
    // merges below regroup the two loads into the ABEF and CDGH order that sha256rnds2 expects.
    // This is done once per call, not once per block.
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

    for (; n; n--, p += 64) {
        // Kept for the addition that ends the block, as the rounds overwrite both vectors.
        const __m128i abef_in = abef, cdgh_in = cdgh;
        __m128i m[4];
// Runs rounds 4j to 4j+3. m is a ring of the last sixteen schedule words: for j = 4, words 0 to 7
// go into msg1, the alignr picks words 9 to 12 (seven back), and msg2 finishes words 16 to 19,
// which replace m[0]. Each sha256rnds2 returns the new ABEF while the old ABEF becomes CDGH, so
// the two calls swap targets and the names are right again afterwards. The 0x0E shuffle moves the
// upper two sums into the low half, the only part the instruction reads.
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
        // The quads must run in ascending order, since each from 4 on builds on the four before
        // it; sixteen of them make 64 rounds.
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

    // Reverses the regrouping done at entry, so the state is stored in a to h order again, as the
    // portable path and the digest output need it.
    __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    dcba = _mm_blend_epi16(feba, dchg, 0xF0);
    hgfe = _mm_alignr_epi8(dchg, feba, 8);
    // Unaligned stores, because a uint32_t array guarantees only 4-byte alignment.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), dcba);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), hgfe);
}
#endif

void sha256_transform(uint32_t state[8], const uint8_t block[64]) { hash_impl_get()->sha256_blocks(state, block, 1); }

void sha256_update(sha256_ctx* c, const void* data, uint64_t len) {
    // The record is looked up on each call, so a forced switch takes effect from the next update.
    hash_blocks_update(c, data, len, hash_impl_get()->sha256_blocks);
}

void sha256_final(sha256_ctx* c, uint8_t out[32]) {
    // Padding leaves used and the state as they end up, so the context needs sha256_init before
    // another message.
    hash_blocks_pad(c, true, hash_impl_get()->sha256_blocks);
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

// HMAC

void hmac_sha256(const void* key, size_t key_len, const void* msg, size_t msg_len, uint8_t out[32]) {
    // The key always fills one block: a 65-byte key becomes its 32-byte digest and 32 zeros, while
    // a 64-byte key is used unchanged. An empty key leaves all zeros and is not read.
    uint8_t kb[64] = {};
    if (key_len > 64)
        sha256_raw(key, key_len, kb);
    else if (key_len)
        memcpy(kb, key, key_len);

    uint8_t pad[64];
    for (int i = 0; i < 64; i++) pad[i] = kb[i] ^ 0x36;
    sha256_ctx c;
    sha256_init(&c);
    // The pad is exactly one block, so it is compressed at once and the message starts on a block
    // boundary.
    sha256_update(&c, pad, 64);
    sha256_update(&c, msg, msg_len);
    uint8_t inner[32];
    sha256_final(&c, inner);

    // Built from kb again, as pad already holds the inner mask.
    for (int i = 0; i < 64; i++) pad[i] = kb[i] ^ 0x5c;
    sha256_init(&c);
    sha256_update(&c, pad, 64);
    sha256_update(&c, inner, 32);
    // out is written only here, after key and msg have been read, so out may be the same buffer as
    // key; the signing key chain in sigv4 relies on this.
    sha256_final(&c, out);
}

int sha256_file(const char* path, char out[65]) {
    sha256_ctx c;
    sha256_init(&c);
    // The piece size affects only how the file is read, not the digest. A failed buffer allocation
    // also returns -1, before out is touched. An empty file feeds nothing and yields the digest of
    // the empty message.
    if (hash_file_feed(path, body_piece_size, [&](const uint8_t* p, size_t n) { sha256_update(&c, p, n); }) != 0)
        return -1;
    uint8_t d[32];
    sha256_final(&c, d);
    hex_encode(d, 32, out);
    return 0;
}
