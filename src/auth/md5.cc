#include "auth/md5.h"

#include <cstring>

#include "auth/hash_bytes.h"
#include "base/limits.h"
#include "base/text.h"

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

void md5_update(md5_ctx* c, const void* data, uint64_t len) { hash_blocks_update(c, data, len, md5_blocks); }

void md5_final(md5_ctx* c, uint8_t out[16]) {
    hash_blocks_pad(c, false, md5_blocks);
    for (int i = 0; i < 4; i++) store_le32(out + 4 * i, c->state[i]);
}

void md5_final_hex(md5_ctx* c, char out[33]) {
    uint8_t d[16];
    md5_final(c, d);
    hex_encode(d, 16, out);
}

int md5_file(const char* path, char out[33]) {
    md5_ctx c;
    md5_init(&c);
    if (hash_file_feed(path, md5_file_piece, [&](const uint8_t* p, size_t n) { md5_update(&c, p, n); }) != 0)
        return -1;
    md5_final_hex(&c, out);
    return 0;
}
