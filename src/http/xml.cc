#include "http/xml.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/text.h"

// Control characters are written as numeric character references, as S3 writes them: raw,
// most of them make a document ill-formed, and tab, LF and CR would not survive a parser's
// normalisation of white space. DEL goes the same way.
static const char* const k_control_refs[32] = {
    "&#x0;", "&#x1;", "&#x2;", "&#x3;", "&#x4;", "&#x5;", "&#x6;", "&#x7;",
    "&#x8;", "&#x9;", "&#xA;", "&#xB;", "&#xC;", "&#xD;", "&#xE;", "&#xF;",
    "&#x10;", "&#x11;", "&#x12;", "&#x13;", "&#x14;", "&#x15;", "&#x16;", "&#x17;",
    "&#x18;", "&#x19;", "&#x1A;", "&#x1B;", "&#x1C;", "&#x1D;", "&#x1E;", "&#x1F;",
};

// The entity that stands for c in element text, or null when c stands for itself.
static const char* entity_of(char c) {
    switch (c) {
        case '&': return "&amp;";
        case '<': return "&lt;";
        case '>': return "&gt;";
        case '"': return "&quot;";
        case '\'': return "&apos;";
        case '\x7f': return "&#x7F;";
        default: return (unsigned char)c < 0x20 ? k_control_refs[(unsigned char)c] : nullptr;
    }
}

// The one escaping rule: hands emit(bytes, n) the escaped text of src in pieces (runs of
// plain characters whole). Before each character after the first, the written length plus
// 10 must stay below cap, and a piece must leave room for the terminator, else it stops.
template <class F>
static void escape_each(const char* src, size_t cap, F emit) {
    size_t w = 0, run = 0;  // run: plain characters ending just before src[i], not yet emitted
    size_t i = 0;
    for (; src[i]; i++) {
        if (i > 0 && w + 10 >= cap) break;
        const char* rep = entity_of(src[i]);
        size_t k = rep ? strlen(rep) : 1;
        if (w + k + 1 > cap) break;
        if (rep) {
            if (run) emit(src + i - run, run);
            run = 0;
            emit(rep, k);
        } else {
            run++;
        }
        w += k;
    }
    if (run) emit(src + i - run, run);
}

void xml_escape_str(const char* src, char* dst, size_t cap) {
    if (!dst || cap == 0) return;
    size_t w = 0;
    if (src)
        escape_each(src, cap, [&](const char* p, size_t n) {
            memcpy(dst + w, p, n);
            w += n;
        });
    dst[w] = '\0';
}

void xml_append_escaped(dynbuf* b, const char* text, size_t cap) {
    if (!text) return;
    escape_each(text, cap, [&](const char* p, size_t n) { dynbuf_append(b, p, n); });
}

// The opening and closing tags of name; false when they do not fit.
static bool element_tags(std::string_view name, char (&open)[xml_tag_cap], char (&close)[xml_tag_cap]) {
    int a = snprintf(open, sizeof open, "<%.*s>", (int)name.size(), name.data());
    int b = snprintf(close, sizeof close, "</%.*s>", (int)name.size(), name.data());
    return a >= 0 && b >= 0 && (size_t)a < sizeof open && (size_t)b < sizeof close;
}

void xml_append_owner(dynbuf* b, const char* element, int indent) {
    dynbuf_printf(b,
                  "%*s<%s>\n%*s<ID>" S3_OWNER_ID "</ID>\n%*s<DisplayName>" S3_OWNER_NAME "</DisplayName>\n%*s</%s>\n",
                  indent, "", element, indent + 2, "", indent + 2, "", indent, "", element);
}

char* xml_get_tag(const char* bytes, size_t n, const char* name) {
    if (!bytes || !name) return nullptr;
    char open[xml_tag_cap], close[xml_tag_cap];
    if (!element_tags(name, open, close)) return nullptr;
    std::string_view text(bytes, n), o(open), c(close);
    size_t at = text.find(o);
    if (at == std::string_view::npos) return nullptr;
    size_t start = at + o.size();
    size_t lt = text.find('<', start);
    if (lt == std::string_view::npos || text.substr(lt, c.size()) != c) return nullptr;
    size_t len = lt - start;
    char* out = (char*)malloc(len + 1);
    if (!out) return nullptr;
    memcpy(out, bytes + start, len);
    out[len] = '\0';
    return out;
}

bool xml_next_element(xml_elements* it, std::string_view name, std::string_view* inner) {
    char open[xml_tag_cap], close[xml_tag_cap];
    if (!element_tags(name, open, close)) return false;
    std::string_view o(open), c(close);
    size_t at = it->doc.find(o, it->pos);
    if (at == std::string_view::npos) return false;
    size_t start = at + o.size();
    size_t end = it->doc.find(c, start);
    if (end == std::string_view::npos) return false;
    *inner = it->doc.substr(start, end - start);
    it->pos = end + c.size();
    return true;
}

// Value of one character reference body ("#65", "#x41"); 0 when malformed.
static uint32_t char_ref_value(std::string_view ref) {
    if (ref.size() < 2 || ref[0] != '#') return 0;
    bool hex = ref[1] == 'x';
    size_t i = hex ? 2 : 1;
    if (i >= ref.size()) return 0;
    uint32_t v = 0;
    for (; i < ref.size(); i++) {
        int d = hex ? hex_digit_value(ref[i]) : (ref[i] >= '0' && ref[i] <= '9' ? ref[i] - '0' : -1);
        if (d < 0) return 0;
        v = v * (hex ? 16 : 10) + (uint32_t)d;
        if (v > 0x10FFFF) return 0;
    }
    if (v >= 0xD800 && v <= 0xDFFF) return 0;
    return v;
}

// UTF-8 of code point v (1..0x10FFFF, no surrogates) into out; the byte count.
static size_t utf8_encode(uint32_t v, char out[4]) {
    if (v < 0x80) {
        out[0] = (char)v;
        return 1;
    }
    if (v < 0x800) {
        out[0] = (char)(0xC0 | (v >> 6));
        out[1] = (char)(0x80 | (v & 0x3F));
        return 2;
    }
    if (v < 0x10000) {
        out[0] = (char)(0xE0 | (v >> 12));
        out[1] = (char)(0x80 | ((v >> 6) & 0x3F));
        out[2] = (char)(0x80 | (v & 0x3F));
        return 3;
    }
    out[0] = (char)(0xF0 | (v >> 18));
    out[1] = (char)(0x80 | ((v >> 12) & 0x3F));
    out[2] = (char)(0x80 | ((v >> 6) & 0x3F));
    out[3] = (char)(0x80 | (v & 0x3F));
    return 4;
}

int xml_key_decode(const char* text, size_t len, char out[object_key_cap]) {
    size_t o = 0;
    for (size_t i = 0; i < len;) {
        char piece[4];
        size_t n;
        if (text[i] == '\0') return -1;
        if (text[i] != '&') {
            piece[0] = text[i];
            n = 1;
            i++;
        } else {
            const void* semi = memchr(text + i + 1, ';', len - i - 1);
            if (!semi) return -1;
            size_t end = (size_t)((const char*)semi - text);
            std::string_view ref(text + i + 1, end - i - 1);
            i = end + 1;
            n = 1;
            if (ref == "amp") piece[0] = '&';
            else if (ref == "lt") piece[0] = '<';
            else if (ref == "gt") piece[0] = '>';
            else if (ref == "quot") piece[0] = '"';
            else if (ref == "apos") piece[0] = '\'';
            else {
                uint32_t v = char_ref_value(ref);
                if (v == 0) return -1;
                n = utf8_encode(v, piece);
            }
        }
        if (o + n > key_max_len) return -1;
        memcpy(out + o, piece, n);
        o += n;
    }
    out[o] = '\0';
    return 0;
}
