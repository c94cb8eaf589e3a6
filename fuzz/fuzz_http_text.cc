// Header lookups, query lookups, percent-decoding and the number readers.
// Input: a name, a zero byte, then the text searched (a header block, a query).
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/text.h"
#include "support.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Holds the two header lookups against each other, then checks the value found against the block
// itself: its bounds, its trimming and the name on its line.
void check_header(std::string_view block, const char* name) {
    std::string_view v;
    bool found = hdr_find(block.data(), block.size(), name, &v);
    heap_text copy = hdr_value(block.data(), block.size(), name);
    if (found != (copy != nullptr)) fuzz_fail("hdr_find and hdr_value disagree", block);
    if (!found) return;
    if (v.data() < block.data() || v.data() + v.size() > block.data() + block.size())
        fuzz_fail("hdr_find value outside the block", block);
    // The copy is read as a C string and so ends at a zero byte inside the value; only then may
    // the two differ.
    if (std::string_view(copy.get()) != v && memchr(v.data(), '\0', v.size()) == nullptr)
        fuzz_fail("hdr_value differs from hdr_find", block);
    if (v.find_first_of("\r\n") != std::string_view::npos) fuzz_fail("header value spans lines", block);
    if (!v.empty() && (is_blank(v.front()) || is_blank(v.back()))) fuzz_fail("header value not trimmed", block);
    // The line the value came from starts at the block's start or after a LF,
    // with the name and a colon.
    size_t nlen = strlen(name);
    size_t at = (size_t)(v.data() - block.data());
    // Finds the start of the value's line by searching backwards from just before it. In "A: b", a
    // line feed and "Host: x" the value is at 11, the line feed at 4 and the line at 5, so the
    // colon must be at 5 + 4 = 9.
    size_t line = block.rfind('\n', at == 0 ? 0 : at - 1);
    line = line == std::string_view::npos || line >= at ? 0 : line + 1;
    if (at == 0 && v.empty()) return;  // an empty value may sit anywhere on its line
    if (line + nlen >= block.size() || block[line + nlen] != ':' || !text_ieq(block.substr(line, nlen), name))
        fuzz_fail("header matched a line without the name", block);
}

// Splits the query at each '&' and works out the expected answers itself. A bare name counts for
// qhas only, and the first item with a value wins: "a&a=3&a=4" has "a", with the value "3".
void check_query(const char* query, const char* name) {
    std::string_view q(query), n(name);
    bool has = false, found = false;
    std::string first;
    for (size_t pos = 0; pos <= q.size();) {
        size_t amp = q.find('&', pos);
        if (amp == std::string_view::npos) amp = q.size();
        std::string_view item = q.substr(pos, amp - pos);
        bool with_value = item.size() > n.size() && item.substr(0, n.size()) == n && item[n.size()] == '=';
        if (item == n || with_value) has = true;
        if (with_value && !found) {
            found = true;
            first = std::string(item.substr(n.size() + 1));
        }
        pos = amp + 1;
    }
    if (qhas(query, name) != (has ? 1 : 0)) fuzz_fail("qhas", q);
    std::string_view v;
    if (qfind(query, name, &v) != found || (found && v != first)) fuzz_fail("qfind", q);
    heap_text p = qparam(query, name);
    if ((p != nullptr) != found || (found && first != p.get())) fuzz_fail("qparam", q);
}

// An escape counts only with two hex digits, otherwise its '%' stays, and a decoded zero byte ends
// the text: "%4a%zz%00x" gives "J%zz".
void check_pct_decode(const char* text) {
    std::string want;
    for (const char* p = text; *p; p++) {
        // The second digit is read only after the first proved to be one, so a '%' at the end of
        // the text never leads past the terminator.
        int hi = *p == '%' ? hex_digit_value((unsigned char)p[1]) : -1;
        int lo = hi >= 0 ? hex_digit_value((unsigned char)p[2]) : -1;
        if (lo < 0) {
            want.push_back(*p);
            continue;
        }
        char c = (char)(hi * 16 + lo);
        if (c == '\0') break;
        want.push_back(c);
        p += 2;
    }
    std::string buf(text);
    pct_decode(buf.data());
    if (want != buf.c_str()) fuzz_fail("pct_decode", text);
}

// The expected reading skips leading blanks and stops at the first non-digit, so "12x" is 12 and
// text without digits is 0. A minus sign gives UINT64_MAX, as overflow does.
void check_numbers(std::string_view v) {
    size_t i = 0;
    while (i < v.size() && is_blank(v[i])) i++;
    uint64_t want = 0;
    if (i < v.size() && v[i] == '-') {
        want = UINT64_MAX;
    } else {
        for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; i++) {
            unsigned d = (unsigned)(v[i] - '0');
            // Tested before multiplying, so want never wraps. After 1844674407370955161 a digit 5
            // still fits and gives exactly UINT64_MAX, while a 6 stops here.
            if (want > (UINT64_MAX - d) / 10) {
                want = UINT64_MAX;
                break;
            }
            want = want * 10 + d;
        }
    }
    if (parse_decimal_u64(v) != want) fuzz_fail("parse_decimal_u64", v);
    (void)parse_long(v);
}

const char* const k_names[] = {"Host", "Content-Length", "x-amz-date", "Authorization", "uploads",
                               "max-keys", "partNumber", "uploadId", "a"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    size_t zero = in.find('\0');
    // Without a zero byte the name is empty, and only the names in k_names are tried.
    std::string name(in.substr(0, zero == std::string_view::npos ? 0 : std::min<size_t>(zero, 128)));
    std::string_view block = zero == std::string_view::npos ? in : in.substr(zero + 1);
    // The query and decoding functions take C strings, so their text ends at the first zero byte,
    // while the header lookups get the block with its zero bytes.
    std::string text(block.substr(0, block.find('\0')));

    for (const char* n : k_names) {
        check_header(block, n);
        check_query(text.c_str(), n);
    }
    // Names are tokens in every caller: no line breaks, no colon.
    if (!name.empty() && name.find_first_of("\r\n:") == std::string::npos) {
        check_header(block, name.c_str());
        check_query(text.c_str(), name.c_str());
    }
    check_pct_decode(text.c_str());
    check_numbers(block.substr(0, 64));
    return 0;
}
