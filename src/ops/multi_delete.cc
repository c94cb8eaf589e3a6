#include "ops/multi_delete.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "http/response.h"
#include "http/source.h"
#include "base/text.h"
#include "ops/object_read.h"
#include "server/state.h"
#include "store/names.h"
#include "store/paths.h"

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

// Quiet mode: "<Quiet>", later "</Quiet>", and the text between begins with "true".
static bool body_is_quiet(std::string_view body) {
    size_t q = body.find("<Quiet>");
    if (q == std::string_view::npos) return false;
    size_t start = q + 7;
    size_t end = body.find("</Quiet>", start);
    return end != std::string_view::npos && end - start >= 4 && body.substr(start, 4) == "true";
}

// An escaped key never needs more than six bytes per key byte, so the answer
// always shows the whole key.
static constexpr size_t escaped_key_cap = 6 * object_key_cap + 16;

// Once the answer could not grow, nothing more is added, so that what is sent
// ends at a whole entry.
static void append_entry(dynbuf* b, const char* open, const char* escaped, const char* close) {
    if (b->failed) return;
    size_t mark = b->len;
    dynbuf_append(b, open, strlen(open));
    dynbuf_append(b, escaped, strlen(escaped));
    dynbuf_append(b, close, strlen(close));
    if (b->failed && b->data) {
        b->len = mark;
        b->data[mark] = '\0';
    }
}

void op_delete_objects(const http_request& rq) {
    dynbuf_guard answer;
    byte_source src = bs_from_request(rq);
    uint64_t expect = small_body_default;
    std::string_view cl;
    if (hdr_find(rq.head, rq.header_len, "Content-Length", &cl)) {
        uint64_t n = parse_decimal_u64(cl);
        if (n > delete_body_max) {
            bs_discard(&src, n);
            count_request(0, 0);
            send_error(rq.sock, err_delete_body_large, rq.target);
            return;
        }
        if (n > 0) expect = n;
    }
    heap_text body_buf((char*)malloc(expect + 1));
    heap_text escaped((char*)malloc(escaped_key_cap));
    if (!body_buf || !escaped) return;
    uint64_t got = bs_read(&src, body_buf.get(), expect);
    body_buf.get()[got] = '\0';
    std::string_view body(body_buf.get(), got);
    bool quiet = body_is_quiet(body);

    dynbuf* b = &answer.b;
    dynbuf_printf(b, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DeleteResult>\n");
    size_t pos = 0;
    for (;;) {
        size_t open = body.find("<Key>", pos);
        if (open == std::string_view::npos) break;
        size_t start = open + 5;
        size_t close = body.find("</Key>", start);
        if (close == std::string_view::npos || close - start > key_max_len) break;
        pos = close + 6;

        std::string_view raw = body.substr(start, close - start);
        char key[object_key_cap];
        char path[path_buf_size];
        bool decoded = xml_key_decode(raw.data(), raw.size(), key) == 0;
        bool valid = decoded && object_key_valid(key) && object_path(rq.bucket, key, path) == 0;
        if (!decoded) text_copy(key, raw);  // shown as sent
        xml_escape_str(key, escaped.get(), escaped_key_cap);
        if (!valid)
            append_entry(b, "  <Error>\n    <Key>", escaped.get(),
                         "</Key>\n    <Code>InvalidRequest</Code>\n    <Message>Invalid key</Message>\n  </Error>\n");
        else if (object_remove(rq.bucket, key) != 0)
            append_entry(b, "  <Error>\n    <Key>", escaped.get(),
                         "</Key>\n    <Code>InternalError</Code>\n    <Message>Failed to delete</Message>\n  </Error>\n");
        else if (!quiet)
            append_entry(b, "  <Deleted>\n    <Key>", escaped.get(), "</Key>\n  </Deleted>\n");
    }
    if (!b->failed) dynbuf_printf(b, "</DeleteResult>\n");

    const char* doc = b->data ? b->data : "";
    size_t len = b->data ? b->len : 0;
    count_request(len, 0);
    http_send_obj_headers(rq.sock, 200, "application/xml", len, nullptr);
    http_write_all(rq.sock, doc, len);
}
