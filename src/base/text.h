// Text helpers every layer uses: bounded copies, heap text owners, case-insensitive
// comparison, hex and Base64, header and query lookups, percent-decoding and number reading.
// Pure: bytes in, results out; no socket, no globals.
#pragma once
#include <cstddef>
#include <cstdint>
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
// The byte an escape "%XX" (hex digits of either case) at the start of s[0..n) stands for, or -1
// when s does not begin with one.
inline int pct_escape_value(const char* s, size_t n) {
    if (n < 3 || s[0] != '%') return -1;
    int hi = hex_digit_value((unsigned char)s[1]);
    int lo = hi >= 0 ? hex_digit_value((unsigned char)s[2]) : -1;
    return lo < 0 ? -1 : hi * 16 + lo;
}
// Writes the escape "%XX" (upper-case hex) of byte c into out; 3, the bytes written.
inline size_t pct_escape(unsigned char c, char out[3]) {
    static const char hex[] = "0123456789ABCDEF";
    out[0] = '%';
    out[1] = hex[c >> 4];
    out[2] = hex[c & 15];
    return 3;
}
// v without its leading blanks (spaces and tabs).
inline std::string_view text_skip_blanks(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    return v;
}
// v without leading and trailing blanks.
inline std::string_view text_trim_blanks(std::string_view v) {
    v = text_skip_blanks(v);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}
// Takes the next item of the comma-separated list *list off its front into *item, without its
// blanks (it may be empty); false once the list is used up.
inline bool text_next_item(std::string_view* list, std::string_view* item) {
    if (list->empty()) return false;
    size_t comma = list->find(',');
    *item = text_trim_blanks(list->substr(0, comma));
    *list = comma == std::string_view::npos ? std::string_view() : list->substr(comma + 1);
    return true;
}
// True when every character of s is a hexadecimal digit (also when s is empty).
inline bool text_all_hex(std::string_view s) {
    for (char c : s)
        if (hex_digit_value((unsigned char)c) < 0) return false;
    return true;
}

// Writes n bytes as 2n lower-case hex characters and a NUL.
void hex_encode(const uint8_t* bytes, size_t n, char* out);
// Reads 2n hex characters into n bytes; 0, or -1 when a character is not hex.
int hex_decode(const char* hex, size_t n, uint8_t* out);
// Standard Base64 of text into out, at most cap bytes; the count written. Strict: text must be
// padded to a multiple of 4 characters, hold only the alphabet and decode to exactly cap bytes,
// else -1. Otherwise characters outside the alphabet are skipped and decoding stops at cap bytes.
long base64_decode(std::string_view text, uint8_t* out, size_t cap, bool strict);
// Standard Base64 (padded) of n bytes into out, which holds at least 4 * ((n + 2) / 3) + 1;
// the length written before the NUL.
size_t base64_encode(const uint8_t* bytes, size_t n, char* out);

// Finds header name in block[0..len) (first match, name then ':' at a line
// start, case-insensitive); true with the trimmed value viewed in place.
bool hdr_find(const char* block, size_t len, const char* name, std::string_view* value);
// Newly allocated copy of header name's trimmed value; null when absent or out of memory.
heap_text hdr_value(const char* block, size_t len, const char* name);
// The next header line of block[0..len) from *pos on whose text before the first ':' is a
// name (not empty, no blank or CR: the lines hdr_find can match); true with the name and the
// trimmed value viewed in place and *pos past the line; false at the end.
bool hdr_next(const char* block, size_t len, size_t* pos, std::string_view* name, std::string_view* value);
// The number of lines hdr_find can match for name (it finds the first).
size_t hdr_count(const char* block, size_t len, std::string_view name);
// The non-empty '&'-separated pieces of query, the first cap of them into out (as received); how
// many there are in all.
size_t query_pieces(const char* query, std::string_view* out, size_t cap);
// Finds the raw value of the first "name=" item of query; true with it viewed in place.
bool qfind(const char* query, const char* name, std::string_view* value);
// Newly allocated copy of the raw value of the first "name=" item; null when absent.
heap_text qparam(const char* query, const char* name);
// 1 when an item equals name or begins with "name=", else 0.
int qhas(const char* query, const char* name);
// Percent-decodes s in place; bad escapes stay; a decoded zero byte ends the text.
void pct_decode(char* s);
// Percent-decodes the len bytes of s in place as pct_decode does, keeping decoded zero bytes;
// the decoded length (s[length] set to NUL).
size_t pct_decode_len(char* s, size_t len);
// Leading decimal digits of v after blanks as an unsigned number (saturates at UINT64_MAX;
// a minus sign or overflow gives UINT64_MAX); 0 without digits.
uint64_t parse_decimal_u64(std::string_view v);
// strtol-style reading of v (leading blanks, optional sign, digits); 0 without digits.
long parse_long(std::string_view v);
// A Content-Length value (blanks already trimmed): true with *out when v is 1 to 19 decimal
// digits and nothing else.
bool parse_length_digits(std::string_view v, uint64_t* out);
