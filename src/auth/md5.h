// MD5, incremental and over files.
#pragma once
#include <cstdint>

struct md5_ctx {
    uint32_t state[4];
    uint64_t total;
    uint8_t block[64];
    uint64_t used;
};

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
