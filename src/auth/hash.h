// MD5, SHA-1, SHA-256, HMAC-SHA256, CRC-32, CRC-32C and CRC-64/NVME, incremental and over files.
// SHA-256 and the CRCs use the CPU's instructions for them when it has them
// (chosen once, at first use); every path gives the same results.
#pragma once
#include <cstddef>
#include <cstdint>

struct md5_ctx {
    uint32_t state[4];
    uint64_t total;
    uint8_t block[64];
    uint64_t used;
};
struct sha1_ctx {
    uint32_t state[5];
    uint8_t block[64];
    uint64_t used;
    uint64_t total;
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
// md5_final as 32 lower-case hex characters and NUL.
void md5_final_hex(md5_ctx* c, char out[33]);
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

// Sets the SHA-1 initial values.
void sha1_init(sha1_ctx* c);
// Feeds len bytes.
void sha1_update(sha1_ctx* c, const void* data, uint64_t len);
// Pads, finishes and writes the 20-byte digest; the context is spent.
void sha1_final(sha1_ctx* c, uint8_t out[20]);

// HMAC-SHA256 of msg under key.
void hmac_sha256(const void* key, size_t key_len, const void* msg, size_t msg_len, uint8_t out[32]);

// Continues a CRC-32 (pass 0 to start; the result of one call feeds the next).
uint32_t crc32_update(uint32_t crc, const void* data, size_t len);
// Continues a CRC-32C (Castagnoli, reflected 0x82F63B78) the same way.
uint32_t crc32c_update(uint32_t crc, const void* data, size_t len);
// Continues a CRC-64/NVME (reflected 0x9A6C9329AC4BC9B5, init and xorout all ones) the same way.
uint64_t crc64nvme_update(uint64_t crc, const void* data, size_t len);
// CRC-32 of a whole file; 0, or -1 when it cannot be opened.
int crc32_file(const char* path, uint32_t* out);

// Bits of hash_active_paths().
inline constexpr unsigned hash_path_sha256_ni = 1;    // SHA-256 by the SHA extensions
inline constexpr unsigned hash_path_crc32_clmul = 2;  // CRC-32 by carry-less multiplication
inline constexpr unsigned hash_path_crc32c_sse42 = 4; // CRC-32C by the SSE4.2 crc32 instruction
// The accelerated paths in use, as hash_path_ bits (0: all portable).
unsigned hash_active_paths();
// For tests and benchmarks: 1 sends SHA-256 and the CRCs through the portable code, 0 restores the CPU's choice.
void hash_force_portable(int on);
// The portable SHA-256 compression, whatever the CPU offers.
void sha256_transform_portable(uint32_t state[8], const uint8_t block[64]);
// The portable (slicing-by-8) CRC-32, whatever the CPU offers.
uint32_t crc32_update_portable(uint32_t crc, const void* data, size_t len);
// The portable (slicing-by-8) CRC-32C, whatever the CPU offers.
uint32_t crc32c_update_portable(uint32_t crc, const void* data, size_t len);
// The portable (slicing-by-8) CRC-64/NVME, whatever the CPU offers.
uint64_t crc64nvme_update_portable(uint64_t crc, const void* data, size_t len);
