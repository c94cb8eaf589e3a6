// SHA-256 and HMAC-SHA256, incremental, one-shot and over files. SHA-256 uses the CPU's SHA
// extensions when it has them (auth/hash_cpu); every path gives the same digest.
#pragma once
#include <cstddef>
#include <cstdint>

#include "auth/hash_cpu.h"

struct sha256_ctx {
    uint32_t state[8];
    uint8_t block[64];
    uint64_t used;
    uint64_t total;
};

// The SHA-256 of the empty string, in hex.
inline constexpr const char* sha256_empty_hex = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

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

// The code paths the dispatch chooses from.
// The portable SHA-256 compression, whatever the CPU offers.
void sha256_transform_portable(uint32_t state[8], const uint8_t block[64]);
// n consecutive blocks through the portable compression.
void sha256_blocks_portable(uint32_t state[8], const uint8_t* p, size_t n);
#ifdef QS3_HASH_X86
// n consecutive blocks through the SHA extensions (only where the CPU has them).
__attribute__((target("sha,ssse3,sse4.1"))) void sha256_blocks_shani(uint32_t state[8], const uint8_t* p, size_t n);
#endif
