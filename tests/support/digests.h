// Digests of test data, as lower-case hex.
#pragma once
#include <string>
#include <string_view>

// MD5 of s in hex.
std::string md5_hex(std::string_view s);
// SHA-256 of s in hex.
std::string sha256_hex_of(std::string_view s);
