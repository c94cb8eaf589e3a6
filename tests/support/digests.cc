/*
 * Hashes test data with the digest code under auth/ and renders the result as hex, as Base64 or as
 * a multipart ETag. The Base64 functions hand raw digest bytes to base64_of, and a CRC value is
 * laid out big-endian first. No state outlives a call.
 */
#include "support/digests.h"

#include "auth/crc.h"
#include "auth/md5.h"
#include "auth/sha1.h"
#include "auth/sha256.h"

std::string md5_hex(std::string_view s) {
    md5_ctx c;
    md5_init(&c);
    md5_update(&c, s.data(), s.size());
    char out[33];
    md5_final_hex(&c, out);
    return out;
}

std::string multipart_etag(const std::vector<std::string>& parts) {
    std::string digests;
    for (const std::string& p : parts) {
        md5_ctx c;
        md5_init(&c);
        md5_update(&c, p.data(), p.size());
        uint8_t d[16];
        md5_final(&c, d);
        // The sixteen raw bytes are joined, not their hex, and the length is passed because a
        // digest may hold zero bytes. Two parts thus hash 32 bytes and end in "-2".
        digests.append((const char*)d, 16);
    }
    return md5_hex(digests) + "-" + std::to_string(parts.size());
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
        // Bytes missing from a short last group count as zero and their places become '='. v stays
        // within 24 bits, so v >> 18 needs no mask.
        uint32_t v = (uint32_t)p[i] << 16 | (i + 1 < n ? (uint32_t)p[i + 1] << 8 : 0) | (i + 2 < n ? p[i + 2] : 0);
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += i + 1 < n ? a[(v >> 6) & 63] : '=';
        out += i + 2 < n ? a[v & 63] : '=';
    }
    return out;
}

std::string base64_be32(uint32_t v) {
    // Shifts give the most significant byte first whatever the host's order: v = 1 becomes 00 00
    // 00 01, hence "AAAAAQ==".
    uint8_t b[4] = {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
    return base64_of(b, 4);
}

std::string md5_b64(std::string_view s) {
    md5_ctx c;
    md5_init(&c);
    md5_update(&c, s.data(), s.size());
    uint8_t d[16];
    md5_final(&c, d);
    return base64_of(d, 16);
}

std::string sha1_b64(std::string_view s) {
    sha1_ctx c;
    sha1_init(&c);
    sha1_update(&c, s.data(), s.size());
    uint8_t d[20];
    sha1_final(&c, d);
    return base64_of(d, 20);
}

std::string sha256_b64(std::string_view s) {
    uint8_t d[32];
    sha256_raw(s.data(), s.size(), d);
    return base64_of(d, 32);
}

std::string crc32_b64(std::string_view s) { return base64_be32(crc32_update(0, s.data(), s.size())); }
std::string crc32c_b64(std::string_view s) { return base64_be32(crc32c_update(0, s.data(), s.size())); }

std::string crc64nvme_b64(std::string_view s) {
    uint64_t v = crc64nvme_update(0, s.data(), s.size());
    uint8_t b[8];
    for (int i = 0; i < 8; i++) b[i] = (uint8_t)(v >> (56 - 8 * i));
    return base64_of(b, 8);
}
