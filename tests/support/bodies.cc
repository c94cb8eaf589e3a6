/*
 * Frames request bodies as hex-sized chunks and picks a checksum by name. Both framings share one
 * chunk writer and differ only in what follows the zero-size line.
 */
#include "support/bodies.h"

#include <cstdio>

#include "support/digests.h"

// Size lines and chunks of piece bytes, without the terminal chunk.
static std::string chunks(std::string_view data, size_t piece) {
    std::string out;
    // piece must be above zero, since at advances by it. Ten bytes with piece 4 give sizes 4, 4
    // and 2; empty data gives no chunk.
    for (size_t at = 0; at < data.size(); at += piece) {
        std::string_view c = data.substr(at, piece);
        char size[32];
        snprintf(size, sizeof size, "%zx", c.size());
        out += std::string(size) + "\r\n" + std::string(c) + "\r\n";
    }
    return out;
}

std::string http_chunked(std::string_view inner, size_t piece) { return chunks(inner, piece) + "0\r\n\r\n"; }

std::string unsigned_body(std::string_view payload, size_t piece, const std::string& trailers) {
    return chunks(payload, piece) + "0\r\n" + trailers + "\r\n";
}

std::string b64_digest(const std::string& alg, std::string_view data) {
    if (alg == "crc32") return crc32_b64(data);
    if (alg == "crc32c") return crc32c_b64(data);
    if (alg == "crc64nvme") return crc64nvme_b64(data);
    if (alg == "sha1") return sha1_b64(data);
    if (alg == "sha256") return sha256_b64(data);
    return md5_b64(data);
}
