// What the hash families share: rotations, loads and stores of fixed byte order, and the
// feeding of a whole file in pieces. Header only.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/fd.h"
#include "base/text.h"

inline uint32_t rotl32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t rotr32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t load_le32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}
inline uint64_t load_le64(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}
inline uint32_t load_be32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}
inline void store_le32(uint8_t* p, uint32_t v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    memcpy(p, &v, 4);
}
inline void store_be32(uint8_t* p, uint32_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    memcpy(p, &v, 4);
}

// Feeds a whole file to fn in pieces of piece bytes; -1 when it cannot be opened.
template <typename Fn>
inline int hash_file_feed(const char* path, size_t piece, Fn&& fn) {
    unique_file f(fopen(path, "rb"));
    if (!f) return -1;
    heap_bytes buf(static_cast<unsigned char*>(malloc(piece)));
    if (!buf) return -1;
    size_t n;
    while ((n = fread(buf.get(), 1, piece, f.get())) > 0) fn(buf.get(), n);
    return 0;
}

// Feeds len bytes to a hash of 64-byte blocks (MD5, SHA-1, SHA-256): the context's partial
// block is filled first, whole blocks then go to blocks(state, p, n) straight from data, and
// the rest waits in the context.
template <class Ctx, class Blocks>
inline void hash_blocks_update(Ctx* c, const void* data, uint64_t len, Blocks blocks) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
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

// The padding of those hashes: 0x80, zeros, and the message length in bits as the last eight
// bytes (little-endian for MD5, big-endian for the SHAs), through blocks as above.
template <class Ctx, class Blocks>
inline void hash_blocks_pad(Ctx* c, bool length_big_endian, Blocks blocks) {
    uint64_t bits = c->total * 8;
    c->block[c->used++] = 0x80;
    if (c->used > 56) {
        memset(c->block + c->used, 0, 64 - c->used);
        blocks(c->state, c->block, 1);
        c->used = 0;
    }
    memset(c->block + c->used, 0, 56 - c->used);
    if (length_big_endian) {
        store_be32(c->block + 56, (uint32_t)(bits >> 32));
        store_be32(c->block + 60, (uint32_t)bits);
    } else {
        store_le32(c->block + 56, (uint32_t)bits);
        store_le32(c->block + 60, (uint32_t)(bits >> 32));
    }
    blocks(c->state, c->block, 1);
}
