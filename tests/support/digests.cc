#include "support/digests.h"

#include "auth/hash.h"

std::string md5_hex(std::string_view s) {
    md5_ctx c;
    md5_init(&c);
    md5_update(&c, s.data(), s.size());
    uint8_t d[16];
    md5_final(&c, d);
    char out[33];
    hex_encode(d, 16, out);
    return out;
}

std::string sha256_hex_of(std::string_view s) {
    char out[65];
    sha256_hex(s.data(), s.size(), out);
    return out;
}
