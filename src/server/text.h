// Small text helpers shared by every module.
#pragma once
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

// Copies src into dst, cutting to the array's capacity; false when cut.
template <size_t N>
bool text_copy(char (&dst)[N], std::string_view src) {
    size_t k = src.size() < N - 1 ? src.size() : N - 1;
    if (k) memcpy(dst, src.data(), k);
    dst[k] = '\0';
    return k == src.size();
}

struct free_delete {
    void operator()(void* p) const { free(p); }
};
// Heap text owned by the caller (malloc'd, freed on scope exit).
using heap_text = std::unique_ptr<char, free_delete>;
// Heap bytes owned by the caller (malloc'd, freed on scope exit).
using heap_bytes = std::unique_ptr<unsigned char, free_delete>;

// ASCII case-insensitive equality of two views.
inline bool text_ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
        if (x >= 'A' && x <= 'Z') x = (unsigned char)(x + 32);
        if (y >= 'A' && y <= 'Z') y = (unsigned char)(y + 32);
        if (x != y) return false;
    }
    return true;
}
// ASCII case-insensitive prefix test.
inline bool text_istarts(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && text_ieq(s.substr(0, prefix.size()), prefix);
}
// ASCII case-insensitive substring test.
inline bool text_icontains(std::string_view s, std::string_view needle) {
    if (needle.empty()) return true;
    for (size_t i = 0; i + needle.size() <= s.size(); i++)
        if (text_ieq(s.substr(i, needle.size()), needle)) return true;
    return false;
}
// Value of a hexadecimal digit, or -1.
inline int hex_digit_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
// True when every character of s is a hexadecimal digit (also when s is empty).
inline bool text_all_hex(std::string_view s) {
    for (char c : s)
        if (hex_digit_value((unsigned char)c) < 0) return false;
    return true;
}
