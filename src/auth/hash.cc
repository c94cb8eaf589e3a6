#include "auth/hash.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "server/fd.h"
#include "server/limits.h"
#include "server/text.h"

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

void md5_init(md5_ctx* c) {
    c->state[0] = 0x67452301;
    c->state[1] = 0xefcdab89;
    c->state[2] = 0x98badcfe;
    c->state[3] = 0x10325476;
    c->total = 0;
    c->used = 0;
}

#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
#define MD5_STEP(f, a, b, c, d, w, k, s) \
    (a) += f((b), (c), (d)) + (w) + (k); \
    (a) = rotl32((a), (s)) + (b)

void md5_block(md5_ctx* ctx, const uint8_t block[64]) {
    uint32_t w[16];
    for (int i = 0; i < 16; i++) w[i] = load_le32(block + 4 * i);
    uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3];
    const uint32_t* K = MD5_K;

    MD5_STEP(MD5_F, a, b, c, d, w[0], K[0], 7);
    MD5_STEP(MD5_F, d, a, b, c, w[1], K[1], 12);
    MD5_STEP(MD5_F, c, d, a, b, w[2], K[2], 17);
    MD5_STEP(MD5_F, b, c, d, a, w[3], K[3], 22);
    MD5_STEP(MD5_F, a, b, c, d, w[4], K[4], 7);
    MD5_STEP(MD5_F, d, a, b, c, w[5], K[5], 12);
    MD5_STEP(MD5_F, c, d, a, b, w[6], K[6], 17);
    MD5_STEP(MD5_F, b, c, d, a, w[7], K[7], 22);
    MD5_STEP(MD5_F, a, b, c, d, w[8], K[8], 7);
    MD5_STEP(MD5_F, d, a, b, c, w[9], K[9], 12);
    MD5_STEP(MD5_F, c, d, a, b, w[10], K[10], 17);
    MD5_STEP(MD5_F, b, c, d, a, w[11], K[11], 22);
    MD5_STEP(MD5_F, a, b, c, d, w[12], K[12], 7);
    MD5_STEP(MD5_F, d, a, b, c, w[13], K[13], 12);
    MD5_STEP(MD5_F, c, d, a, b, w[14], K[14], 17);
    MD5_STEP(MD5_F, b, c, d, a, w[15], K[15], 22);

    MD5_STEP(MD5_G, a, b, c, d, w[1], K[16], 5);
    MD5_STEP(MD5_G, d, a, b, c, w[6], K[17], 9);
    MD5_STEP(MD5_G, c, d, a, b, w[11], K[18], 14);
    MD5_STEP(MD5_G, b, c, d, a, w[0], K[19], 20);
    MD5_STEP(MD5_G, a, b, c, d, w[5], K[20], 5);
    MD5_STEP(MD5_G, d, a, b, c, w[10], K[21], 9);
    MD5_STEP(MD5_G, c, d, a, b, w[15], K[22], 14);
    MD5_STEP(MD5_G, b, c, d, a, w[4], K[23], 20);
    MD5_STEP(MD5_G, a, b, c, d, w[9], K[24], 5);
    MD5_STEP(MD5_G, d, a, b, c, w[14], K[25], 9);
    MD5_STEP(MD5_G, c, d, a, b, w[3], K[26], 14);
    MD5_STEP(MD5_G, b, c, d, a, w[8], K[27], 20);
    MD5_STEP(MD5_G, a, b, c, d, w[13], K[28], 5);
    MD5_STEP(MD5_G, d, a, b, c, w[2], K[29], 9);
    MD5_STEP(MD5_G, c, d, a, b, w[7], K[30], 14);
    MD5_STEP(MD5_G, b, c, d, a, w[12], K[31], 20);

    MD5_STEP(MD5_H, a, b, c, d, w[5], K[32], 4);
    MD5_STEP(MD5_H, d, a, b, c, w[8], K[33], 11);
    MD5_STEP(MD5_H, c, d, a, b, w[11], K[34], 16);
    MD5_STEP(MD5_H, b, c, d, a, w[14], K[35], 23);
    MD5_STEP(MD5_H, a, b, c, d, w[1], K[36], 4);
    MD5_STEP(MD5_H, d, a, b, c, w[4], K[37], 11);
    MD5_STEP(MD5_H, c, d, a, b, w[7], K[38], 16);
    MD5_STEP(MD5_H, b, c, d, a, w[10], K[39], 23);
    MD5_STEP(MD5_H, a, b, c, d, w[13], K[40], 4);
    MD5_STEP(MD5_H, d, a, b, c, w[0], K[41], 11);
    MD5_STEP(MD5_H, c, d, a, b, w[3], K[42], 16);
    MD5_STEP(MD5_H, b, c, d, a, w[6], K[43], 23);
    MD5_STEP(MD5_H, a, b, c, d, w[9], K[44], 4);
    MD5_STEP(MD5_H, d, a, b, c, w[12], K[45], 11);
    MD5_STEP(MD5_H, c, d, a, b, w[15], K[46], 16);
    MD5_STEP(MD5_H, b, c, d, a, w[2], K[47], 23);

    MD5_STEP(MD5_I, a, b, c, d, w[0], K[48], 6);
    MD5_STEP(MD5_I, d, a, b, c, w[7], K[49], 10);
    MD5_STEP(MD5_I, c, d, a, b, w[14], K[50], 15);
    MD5_STEP(MD5_I, b, c, d, a, w[5], K[51], 21);
    MD5_STEP(MD5_I, a, b, c, d, w[12], K[52], 6);
    MD5_STEP(MD5_I, d, a, b, c, w[3], K[53], 10);
    MD5_STEP(MD5_I, c, d, a, b, w[10], K[54], 15);
    MD5_STEP(MD5_I, b, c, d, a, w[1], K[55], 21);
    MD5_STEP(MD5_I, a, b, c, d, w[8], K[56], 6);
    MD5_STEP(MD5_I, d, a, b, c, w[15], K[57], 10);
    MD5_STEP(MD5_I, c, d, a, b, w[6], K[58], 15);
    MD5_STEP(MD5_I, b, c, d, a, w[13], K[59], 21);
    MD5_STEP(MD5_I, a, b, c, d, w[4], K[60], 6);
    MD5_STEP(MD5_I, d, a, b, c, w[11], K[61], 10);
    MD5_STEP(MD5_I, c, d, a, b, w[2], K[62], 15);
    MD5_STEP(MD5_I, b, c, d, a, w[9], K[63], 21);

    ctx->state[0] += a;
    ctx->state[1] += b;
    ctx->state[2] += c;
    ctx->state[3] += d;
}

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
    for (; len >= 64; p += 64, len -= 64) md5_block(c, p);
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

static const uint32_t SHA256_K[64] = {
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

void sha256_transform(uint32_t state[8], const uint8_t block[64]) {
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

void sha256_update(sha256_ctx* c, const void* data, uint64_t len) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    c->total += len;
    if (c->used) {
        uint64_t take = 64 - c->used < len ? 64 - c->used : len;
        memcpy(c->block + c->used, p, take);
        c->used += take;
        p += take;
        len -= take;
        if (c->used < 64) return;
        sha256_transform(c->state, c->block);
        c->used = 0;
    }
    for (; len >= 64; p += 64, len -= 64) sha256_transform(c->state, p);
    if (len) {
        memcpy(c->block, p, len);
        c->used = len;
    }
}

void sha256_final(sha256_ctx* c, uint8_t out[32]) {
    uint64_t bits = c->total * 8;
    c->block[c->used++] = 0x80;
    if (c->used > 56) {
        memset(c->block + c->used, 0, 64 - c->used);
        sha256_transform(c->state, c->block);
        c->used = 0;
    }
    memset(c->block + c->used, 0, 56 - c->used);
    store_be32(c->block + 56, (uint32_t)(bits >> 32));
    store_be32(c->block + 60, (uint32_t)bits);
    sha256_transform(c->state, c->block);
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

// ---------------------------------------------------------------- CRC-32

// s_crc32_tab is the byte-at-a-time table; s_crc32_slice[k][i] extends it to
// advance the CRC over k+1 further zero bytes, so eight bytes cost eight
// lookups and no serial dependency per byte.
static uint32_t s_crc32_tab[256];
static uint32_t s_crc32_slice[7][256];
static std::once_flag s_crc32_tab_init;

static void crc32_build_tables() {
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t v = i;
        for (int k = 0; k < 8; k++) v = (v & 1) ? (v >> 1) ^ 0xEDB88320u : v >> 1;
        s_crc32_tab[i] = v;
    }
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t v = s_crc32_tab[i];
        for (int k = 0; k < 7; k++) {
            v = (v >> 8) ^ s_crc32_tab[v & 0xFF];
            s_crc32_slice[k][i] = v;
        }
    }
}

uint32_t crc32_update(uint32_t crc, const void* data, size_t len) {
    std::call_once(s_crc32_tab_init, crc32_build_tables);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t c = ~crc;
    const uint32_t* t0 = s_crc32_tab;
    const uint32_t(*t)[256] = s_crc32_slice;
    while (len >= 8) {
        uint32_t lo = load_le32(p) ^ c;
        uint32_t hi = load_le32(p + 4);
        c = t[6][lo & 0xFF] ^ t[5][(lo >> 8) & 0xFF] ^ t[4][(lo >> 16) & 0xFF] ^ t[3][lo >> 24] ^
            t[2][hi & 0xFF] ^ t[1][(hi >> 8) & 0xFF] ^ t[0][(hi >> 16) & 0xFF] ^ t0[hi >> 24];
        p += 8;
        len -= 8;
    }
    while (len--) c = (c >> 8) ^ t0[(c ^ *p++) & 0xFF];
    return ~c;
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

int md5_file(const char* path, char out[33]) {
    md5_ctx c;
    md5_init(&c);
    if (file_feed(path, md5_file_piece, [&](const uint8_t* p, size_t n) { md5_update(&c, p, n); }) != 0)
        return -1;
    uint8_t d[16];
    md5_final(&c, d);
    hex_encode(d, 16, out);
    return 0;
}

int sha256_file(const char* path, char out[65]) {
    sha256_ctx c;
    sha256_init(&c);
    if (file_feed(path, sha_file_piece, [&](const uint8_t* p, size_t n) { sha256_update(&c, p, n); }) != 0)
        return -1;
    uint8_t d[32];
    sha256_final(&c, d);
    hex_encode(d, 32, out);
    return 0;
}

int crc32_file(const char* path, uint32_t* out) {
    uint32_t crc = 0;
    if (file_feed(path, sha_file_piece, [&](const uint8_t* p, size_t n) { crc = crc32_update(crc, p, n); }) != 0)
        return -1;
    *out = crc;
    return 0;
}

// ---------------------------------------------------------------- hex

void hex_encode(const uint8_t* bytes, size_t n, char* out) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; i++) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    out[2 * n] = '\0';
}

int hex_decode(const char* hex, size_t n, uint8_t* out) {
    for (size_t i = 0; i < n; i++) {
        int hi = hex_digit_value((unsigned char)hex[2 * i]);
        if (hi < 0) return -1;
        int lo = hex_digit_value((unsigned char)hex[2 * i + 1]);
        if (lo < 0) return -1;
        out[i] = (uint8_t)(hi << 4 | lo);
    }
    return 0;
}
