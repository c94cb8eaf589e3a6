#include "ops/multi_delete.h"

#include <cstring>
#include <string_view>

#include "base/stats.h"
#include "base/text.h"
#include "http/body.h"
#include "http/response.h"
#include "http/xml.h"
#include "ops/object_read.h"
#include "store/names.h"
#include "store/paths.h"

// Quiet mode: a Quiet element whose text begins with "true".
static bool body_is_quiet(std::string_view body) {
    // This iterator is separate from the caller's, so Quiet is found whether it stands before or
    // after the keys.
    xml_elements it{body};
    std::string_view quiet;
    return xml_next_element(&it, "Quiet", &quiet) && quiet.substr(0, 4) == "true";
}

// Appends one entry of the answer: open, the escaped key, close (and for an error its code
// and message). Once the answer could not grow, nothing more is added, so that what is sent
// ends at a whole entry.
static void append_entry(dynbuf* b, const char* open, const char* key, const char* close,
                         const s3_error* error = nullptr) {
    if (b->failed) return;
    size_t mark = b->len;
    dynbuf_append(b, open, strlen(open));
    xml_append_escaped(b, key);
    dynbuf_append(b, close, strlen(close));
    if (error)
        dynbuf_printf(b, "    <Code>%s</Code>\n    <Message>%s</Message>\n  </Error>\n", error->code, error->message);
    // A failure halfway would leave an element open; going back to mark drops the partial entry
    // and keeps those before it.
    if (b->failed && b->data) {
        b->len = mark;
        b->data[mark] = '\0';
    }
}

void op_delete_objects(const http_request& rq) {
    dynbuf_guard answer;
    heap_text body_buf;
    size_t got = 0;
    small_body r = http_body_read_small(rq, delete_body_max, true, &body_buf, &got);
    if (r == small_body::too_large) return http_refuse(rq, err_delete_body_large);
    if (r == small_body::malformed) return http_refuse(rq, err_chunked_malformed);
    if (r != small_body::read) return;
    std::string_view body(body_buf.get(), got);
    bool quiet = body_is_quiet(body);

    // More keys than one request may name delete nothing.
    xml_elements counting{body};
    std::string_view raw;
    for (size_t keys = 0; xml_next_element(&counting, "Key", &raw);)
        if (++keys > delete_keys_max) return http_refuse(rq, err_delete_too_many);

    dynbuf* b = &answer.b;
    dynbuf_printf(b, S3_XML_PROLOG "<DeleteResult>\n");
    xml_elements keys{body};
    while (xml_next_element(&keys, "Key", &raw)) {
        char key[object_key_cap];
        bool decoded = xml_key_decode(raw.data(), raw.size(), key) == 0;
        if (!decoded) text_copy(key, raw);  // shown as sent
        // A key that does not decode is malformed, or longer than any key can be.
        key_fault fault = decoded ? key_check(key) : raw.size() > key_max_len ? key_fault::too_long : key_fault::bad_path;
        std::string_view reserved = fault == key_fault::none ? key_reserved_form(key) : std::string_view();
        s3_error_named named;
        if (!reserved.empty())
            append_entry(b, "  <Error>\n    <Key>", key, "</Key>\n", &named.set(err_reserved_key, reserved));
        else if (fault == key_fault::bad_path)
            append_entry(b, "  <Error>\n    <Key>", key, "</Key>\n", &err_delete_invalid_key);
        else if (fault != key_fault::none)
            append_entry(b, "  <Error>\n    <Key>", key, "</Key>\n", &key_fault_error(fault));
        else if (object_remove(rq.bucket, key) != 0)
            append_entry(b, "  <Error>\n    <Key>", key, "</Key>\n", &err_delete_failed);
        else if (!quiet)
            append_entry(b, "  <Deleted>\n    <Key>", key, "</Key>\n  </Deleted>\n");
    }
    if (!b->failed) dynbuf_printf(b, "</DeleteResult>\n");

    const char* doc = b->data ? b->data : "";
    size_t len = b->data ? b->len : 0;
    count_request(len, 0);
    http_send_xml(rq.sock, 200, doc, len);
}
