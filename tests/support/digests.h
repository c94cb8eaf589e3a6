// Digests of test data, as lower-case hex.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// MD5 of s in hex.
std::string md5_hex(std::string_view s);
// The multipart ETag of the given part bodies, in order: the MD5 hex of their binary MD5s, "-"
// and their number.
std::string multipart_etag(const std::vector<std::string>& parts);
// SHA-256 of s in hex.
std::string sha256_hex_of(std::string_view s);
// Standard Base64 (with padding) of n bytes.
std::string base64_of(const uint8_t* bytes, size_t n);
// Base64 of v as four big-endian bytes (how CRC checksums are declared).
std::string base64_be32(uint32_t v);
// Base64 of each digest of s, as upload checksum headers and trailers declare them.
std::string md5_b64(std::string_view s);
std::string sha1_b64(std::string_view s);
std::string sha256_b64(std::string_view s);
std::string crc32_b64(std::string_view s);
std::string crc32c_b64(std::string_view s);
// Base64 of the eight big-endian bytes of the CRC-64/NVME of s.
std::string crc64nvme_b64(std::string_view s);
