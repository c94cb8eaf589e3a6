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

std::string base64_of(const uint8_t* p, size_t n) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < n; i += 3) {
        uint32_t v = (uint32_t)p[i] << 16 | (i + 1 < n ? (uint32_t)p[i + 1] << 8 : 0) | (i + 2 < n ? p[i + 2] : 0);
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += i + 1 < n ? a[(v >> 6) & 63] : '=';
        out += i + 2 < n ? a[v & 63] : '=';
    }
    return out;
}

std::string base64_be32(uint32_t v) {
    uint8_t b[4] = {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
    return base64_of(b, 4);
}
