// Request bodies in the framings clients send.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// inner in HTTP chunked coding, in chunks of piece bytes, with the terminal chunk and an empty trailer section.
std::string http_chunked(std::string_view inner, size_t piece);
// An unsigned streaming body: bare-size chunk lines of piece bytes, the terminal chunk, the
// trailer lines (each ending in CRLF), the empty line.
std::string unsigned_body(std::string_view payload, size_t piece, const std::string& trailers);
// The Base64 digest a client declares for data, by checksum name (crc32, crc32c, crc64nvme, sha1, sha256; else MD5).
std::string b64_digest(const std::string& alg, std::string_view data);
