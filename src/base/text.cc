/*
 * Searches header blocks and query strings and converts percent escapes, numbers, hex and Base64.
 * The lookups yield views into the caller's text, which must outlive them; the heap variants copy
 * the found view and add a NUL. Query functions share one item walker that a callback can stop,
 * and header counting runs on the line iterator. Nothing here keeps state between calls.
 */
#include "base/text.h"

#include <cstdint>
#include <cstring>

#include "base/limits.h"

static bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool hdr_find(const char* block, size_t len, const char* name, std::string_view* value) {
    if (!block || !name) return false;
    size_t nlen = strlen(name);
    // An empty name would otherwise match a line that starts with a colon.
    if (nlen == 0) return false;
    std::string_view b(block, len);
    for (size_t line = 0; line < len;) {
        // The name and the colon must lie within the block.
        if (line + nlen < len && b[line + nlen] == ':' && text_ieq(b.substr(line, nlen), name)) {
            size_t v = line + nlen + 1;
            size_t end = v;
            while (end < len && b[end] != '\n' && b[end] != '\r') end++;
            while (v < end && is_blank(b[v])) v++;
            while (end > v && is_blank(b[end - 1])) end--;
            *value = b.substr(v, end - v);
            return true;
        }
        // The search moves on only past a LF, so names are compared at line starts and never
        // inside a value.
        const void* nl = memchr(block + line, '\n', len - line);
        if (!nl) break;
        line = (size_t)((const char*)nl - block) + 1;
    }
    return false;
}

// Calls fn(item) for every '&'-separated item of query until it returns true.
template <typename F>
static bool query_items(const char* query, F fn) {
    if (!query) return false;
    std::string_view q(query);
    size_t pos = 0;
    // The bound is inclusive so that the item after a trailing '&' is visited: "a&" gives "a",
    // then an empty item at position 2. An empty query gives one empty item.
    while (pos <= q.size()) {
        size_t amp = q.find('&', pos);
        if (amp == std::string_view::npos) amp = q.size();
        if (fn(q.substr(pos, amp - pos))) return true;
        pos = amp + 1;
    }
    return false;
}

bool hdr_next(const char* block, size_t len, size_t* pos, std::string_view* name, std::string_view* value) {
    if (!block) return false;
    std::string_view b(block, len);
    while (*pos < len) {
        size_t line = *pos;
        size_t nl = b.find('\n', line);
        size_t line_end = nl == std::string_view::npos ? len : nl;
        *pos = nl == std::string_view::npos ? len : nl + 1;
        // The colon is looked for in this line only: a block of lines without one is walked
        // once, not once per line.
        size_t colon = b.substr(line, line_end - line).find(':');
        if (colon == std::string_view::npos || colon == 0) continue;
        // The colon was found relative to the line; from here it is an offset into the block.
        colon += line;
        std::string_view n = b.substr(line, colon - line);
        // This also passes over a continuation line that begins with a blank, even if it holds a
        // colon.
        if (n.find_first_of(" \t\r") != std::string_view::npos) continue;
        size_t v = colon + 1;
        size_t end = v;
        while (end < line_end && b[end] != '\r') end++;
        while (v < end && is_blank(b[v])) v++;
        while (end > v && is_blank(b[end - 1])) end--;
        *name = n;
        *value = b.substr(v, end - v);
        return true;
    }
    return false;
}

size_t hdr_count(const char* block, size_t len, std::string_view name) {
    size_t pos = 0, count = 0;
    std::string_view n, v;
    while (hdr_next(block, len, &pos, &n, &v))
        if (text_ieq(n, name)) count++;
    return count;
}

size_t query_pieces(const char* query, std::string_view* out, size_t cap) {
    size_t count = 0;
    query_items(query, [&](std::string_view item) {
        if (item.empty()) return false;
        // Pieces past cap are counted but not stored, so a result above cap tells the caller that
        // out is incomplete.
        if (count < cap) out[count] = item;
        count++;
        return false;
    });
    return count;
}

// An empty view still gives an allocated "", which keeps a present but empty value apart from the
// null of an absent one.
static heap_text heap_copy(std::string_view v) {
    char* p = (char*)malloc(v.size() + 1);
    if (!p) return nullptr;
    memcpy(p, v.data(), v.size());
    p[v.size()] = '\0';
    return heap_text(p);
}

heap_text hdr_value(const char* block, size_t len, const char* name) {
    std::string_view v;
    if (!hdr_find(block, len, name, &v)) return nullptr;
    return heap_copy(v);
}

bool qfind(const char* query, const char* name, std::string_view* value) {
    std::string_view n(name);
    return query_items(query, [&](std::string_view item) {
        // The size test comes first so that item[n.size()] is in range. Requiring '=' right there
        // keeps "part" from matching "partNumber=3".
        if (item.size() > n.size() && item.substr(0, n.size()) == n && item[n.size()] == '=') {
            *value = item.substr(n.size() + 1);
            return true;
        }
        return false;
    });
}

heap_text qparam(const char* query, const char* name) {
    std::string_view v;
    if (!qfind(query, name, &v)) return nullptr;
    return heap_copy(v);
}

int qhas(const char* query, const char* name) {
    std::string_view n(name);
    return query_items(query, [&](std::string_view item) {
        // Unlike qfind, this also accepts a bare item: "acl" counts as well as "acl=x".
        return item == n || (item.size() > n.size() && item.substr(0, n.size()) == n && item[n.size()] == '=');
    }) ? 1 : 0;
}

// Decoding in place works because o never passes i. Output is not scanned again, so "%2541"
// becomes "%41" and stays so. The buffer needs len + 1 bytes, since without escapes the NUL lands
// at s[len].
size_t pct_decode_len(char* s, size_t len) {
    size_t o = 0;
    for (size_t i = 0; i < len; i++) {
        int c = s[i] == '%' ? pct_escape_value(s + i, len - i) : -1;
        if (c >= 0) {
            s[o++] = (char)c;
            i += 2;
        } else {
            s[o++] = s[i];
        }
    }
    s[o] = '\0';
    return o;
}

// A decoded zero byte ends the text as a C string reads it.
void pct_decode(char* s) { pct_decode_len(s, strlen(s)); }

uint64_t parse_decimal_u64(std::string_view v) {
    size_t i = 0;
    while (i < v.size() && is_blank(v[i])) i++;
    if (i < v.size() && v[i] == '-') return UINT64_MAX;
    uint64_t n = 0;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; i++) {
        unsigned d = (unsigned)(v[i] - '0');
        // Tests before multiplying, so n cannot wrap. With n at 1844674407370955161, a next digit
        // of 5 gives exactly UINT64_MAX and passes, while 6 lowers the bound to
        // 1844674407370955160 and saturates.
        if (n > (UINT64_MAX - d) / 10) return UINT64_MAX;
        n = n * 10 + d;
    }
    return n;
}

bool parse_length_digits(std::string_view v, uint64_t* out) {
    // The digit limit replaces an overflow test in the loop: the largest 19-digit number,
    // 9999999999999999999, is below 2^64.
    if (v.empty() || v.size() > content_length_digits_max) return false;
    uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (uint64_t)(c - '0');
    }
    *out = n;
    return true;
}

// strtol needs a NUL, which a view may lack, hence the copy; only the first 63 characters are
// read. Values out of range come back as LONG_MIN or LONG_MAX.
long parse_long(std::string_view v) {
    char buf[64];
    text_copy(buf, v);
    return strtol(buf, nullptr, 10);
}

// out must hold 2n + 1 characters.
void hex_encode(const uint8_t* bytes, size_t n, char* out) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; i++) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    out[2 * n] = '\0';
}

int hex_decode(const char* hex, size_t n, uint8_t* out) {
    for (size_t i = 0; i < n; i++) {
        int hi = hex_digit_value((unsigned char)hex[2 * i]);
        // Returning before the second digit is read keeps a NUL-terminated string that is too
        // short from being read past its NUL. Bytes decoded earlier remain in out.
        if (hi < 0) return -1;
        int lo = hex_digit_value((unsigned char)hex[2 * i + 1]);
        if (lo < 0) return -1;
        out[i] = (uint8_t)(hi << 4 | lo);
    }
    return 0;
}

static int base64_value(int c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

size_t base64_encode(const uint8_t* bytes, size_t n, char* out) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t o = 0;
    // Each group of up to 3 bytes fills 24 bits and gives 4 characters, with '=' for those no
    // input byte reaches. The single byte 0x4D gives indexes 19 and 16, so "TQ==".
    for (size_t i = 0; i < n; i += 3) {
        uint32_t v = (uint32_t)bytes[i] << 16;
        if (i + 1 < n) v |= (uint32_t)bytes[i + 1] << 8;
        if (i + 2 < n) v |= bytes[i + 2];
        out[o++] = alphabet[(v >> 18) & 63];
        out[o++] = alphabet[(v >> 12) & 63];
        out[o++] = i + 1 < n ? alphabet[(v >> 6) & 63] : '=';
        out[o++] = i + 2 < n ? alphabet[v & 63] : '=';
    }
    out[o] = '\0';
    return o;
}

long base64_decode(std::string_view text, uint8_t* out, size_t cap, bool strict) {
    if (strict) {
        if (text.size() % 4 != 0) return -1;
        // At most two '=' are taken as padding; a third stays in the text and fails as a character
        // outside the alphabet.
        size_t pad = 0;
        while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') pad++;
        // The decoded size is known before any byte is written: "TQ==" has 4 / 4 * 3 - 2 = 1 byte,
        // so cap must be 1.
        if (text.size() / 4 * 3 - pad != cap) return -1;
        text.remove_suffix(pad);
    }
    size_t n = 0;
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < text.size() && n < cap; i++) {
        int v = base64_value((unsigned char)text[i]);
        if (v < 0) {
            if (strict) return -1;
            continue;
        }
        acc = (acc << 6) | (uint32_t)v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // acc holds bits not yet written, the oldest on top. For "TQ", 19 * 64 + 16 = 1232
            // with 12 bits; shifting by the 4 left over gives 77, which is 0x4D.
            out[n++] = (uint8_t)(acc >> bits);
            acc &= (1u << bits) - 1;
        }
    }
    if (strict && n != cap) return -1;
    return (long)n;
}
