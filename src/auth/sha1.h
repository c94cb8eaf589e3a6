// SHA-1, incremental (checksums that clients declare).
#pragma once
#include <cstdint>

struct sha1_ctx {
    uint32_t state[5];
    uint8_t block[64];
    uint64_t used;
    uint64_t total;
};

// Sets the SHA-1 initial values.
void sha1_init(sha1_ctx* c);
// Feeds len bytes.
void sha1_update(sha1_ctx* c, const void* data, uint64_t len);
// Pads, finishes and writes the 20-byte digest; the context is spent.
void sha1_final(sha1_ctx* c, uint8_t out[20]);
