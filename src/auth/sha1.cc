/*
 * Computes SHA-1 over input that arrives in pieces of any size. Init sets up a context, updates
 * pass bytes through the shared block feeding, and the final call pads through the same
 * compression and writes the digest. The context's state carries over from block to block, so the
 * calls must keep that order and a new message needs a new init.
 */
#include "auth/sha1.h"

#include <cstring>

#include "auth/hash_bytes.h"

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
// Only e and b change. wi must be expanded just once, because SHA1_W writes to w.
#define SHA1_R(a, b, c, d, e, f, k, wi)            \
    (e) += rotl32((a), 5) + (f) + (k) + (wi);      \
    (b) = rotl32((b), 30)
#define SHA1_F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define SHA1_F2(b, c, d) ((b) ^ (c) ^ (d))
#define SHA1_F3(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))

// Rounds must run in ascending order: round 16 overwrites w[0] from w[13], w[8], w[2] and the old
// w[0].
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
    // Eighty rounds are sixteen groups of five, so a to e are back under their own names.
    s[0] += a;
    s[1] += b;
    s[2] += c;
    s[3] += d;
    s[4] += e;
}

// n consecutive blocks, as the shared block feeding hands them over.
static void sha1_blocks(uint32_t s[5], const uint8_t* p, size_t n) {
    for (; n; n--, p += 64) sha1_block(s, p);
}

void sha1_update(sha1_ctx* c, const void* data, uint64_t len) { hash_blocks_update(c, data, len, sha1_blocks); }

void sha1_final(sha1_ctx* c, uint8_t out[20]) {
    hash_blocks_pad(c, true, sha1_blocks);
    for (int i = 0; i < 5; i++) store_be32(out + 4 * i, c->state[i]);
}
