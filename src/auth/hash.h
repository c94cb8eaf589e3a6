// MD5, SHA-256, HMAC-SHA256 and CRC-32, incremental and over files.
#pragma once
#include <cstddef>
#include <cstdint>

struct md5_ctx {
    uint32_t state[4];
    uint64_t total;
    uint8_t block[64];
    uint64_t used;
};
struct sha256_ctx {
    uint32_t state[8];
    uint8_t block[64];
    uint64_t used;
    uint64_t total;
};

// The SHA-256 of the empty string, in hex.
inline constexpr const char* sha256_empty_hex = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Sets the MD5 initial values.
void md5_init(md5_ctx* c);
// One MD5 compression of a 64-byte block into c->state.
void md5_block(md5_ctx* c, const uint8_t block[64]);
// Feeds len bytes.
void md5_update(md5_ctx* c, const void* data, uint64_t len);
// Pads, finishes and writes the 16-byte digest; the context is spent.
void md5_final(md5_ctx* c, uint8_t out[16]);
// MD5 hex of a whole file; 0, or -1 when it cannot be opened (out untouched).
int md5_file(const char* path, char out[33]);

// Sets the SHA-256 initial values.
void sha256_init(sha256_ctx* c);
// One SHA-256 compression of a 64-byte block into state.
void sha256_transform(uint32_t state[8], const uint8_t block[64]);
// Feeds len bytes.
void sha256_update(sha256_ctx* c, const void* data, uint64_t len);
// Pads, finishes and writes the 32-byte digest.
void sha256_final(sha256_ctx* c, uint8_t out[32]);
// One-shot SHA-256.
void sha256_raw(const void* data, size_t len, uint8_t out[32]);
// One-shot SHA-256 as 64 lower-case hex characters and NUL.
void sha256_hex(const void* data, size_t len, char out[65]);
// SHA-256 hex of a whole file; 0, or -1 when it cannot be opened (out untouched).
int sha256_file(const char* path, char out[65]);

// HMAC-SHA256 of msg under key.
void hmac_sha256(const void* key, size_t key_len, const void* msg, size_t msg_len, uint8_t out[32]);

// Continues a CRC-32 (pass 0 to start; the result of one call feeds the next).
uint32_t crc32_update(uint32_t crc, const void* data, size_t len);
// CRC-32 of a whole file; 0, or -1 when it cannot be opened.
int crc32_file(const char* path, uint32_t* out);

// Writes n bytes as 2n lower-case hex characters and a NUL.
void hex_encode(const uint8_t* bytes, size_t n, char* out);
// Reads 2n hex characters into n bytes; 0, or -1 when a character is not hex.
int hex_decode(const char* hex, size_t n, uint8_t* out);
