// The request head: the end of the header block, the request line, the header
// copies, the query split, the bucket rules and the key decoding and its checks.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/config.h"
#include "base/errors.h"
#include "base/limits.h"
#include "base/text.h"
#include "http/source.h"
#include "reception/request.h"
#include "store/names.h"
#include "store/paths.h"
#include "support.h"

namespace {

bool has_dot_segment(std::string_view key) {
    size_t pos = 0;
    for (;;) {
        size_t slash = key.find('/', pos);
        std::string_view seg = key.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
        if (seg == "." || seg == "..") return true;
        if (slash == std::string_view::npos) return false;
        pos = slash + 1;
    }
}

// What a raw key must decode to: strictly percent-decoded as a whole, slashes kept. False when
// the raw key names no object: a bad escape, the empty key, a NUL byte, an empty segment but
// the last (a folder key's), a "." or ".." segment, a segment over 255 bytes or a key over 4095.
bool expected_key(std::string_view raw, std::string* out) {
    out->clear();
    for (size_t i = 0; i < raw.size(); i++) {
        if (raw[i] != '%') {
            out->push_back(raw[i]);
            continue;
        }
        if (i + 2 >= raw.size()) return false;
        int hi = hex_digit_value((unsigned char)raw[i + 1]), lo = hex_digit_value((unsigned char)raw[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out->push_back((char)(hi * 16 + lo));
        i += 2;
    }
    if (out->empty() || out->size() > key_max_len || out->find('\0') != std::string::npos) return false;
    std::vector<std::string> segs;
    size_t start = 0;
    for (;;) {
        size_t slash = out->find('/', start);
        segs.push_back(out->substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    for (size_t i = 0; i < segs.size(); i++) {
        if (segs[i].empty() && i + 1 < segs.size()) return false;
        if (segs[i] == "." || segs[i] == ".." || segs[i].size() > 255) return false;
    }
    return true;
}

void check_key_decode(std::string_view raw) {
    char key[object_key_cap];
    std::string want;
    bool good = expected_key(raw, &want);
    int r = key_decode(raw.data(), raw.size(), key) == key_fault::none ? 0 : -1;
    if (r == 0 && has_dot_segment(key)) fuzz_fail("key_decode accepted a '.' or '..' segment", raw);
    if (r == 0 && !good) fuzz_fail("key_decode accepted a bad path", raw);
    if (r != 0 && good) fuzz_fail("key_decode refused a good key", raw);
    if (r == 0 && want != key) fuzz_fail("key_decode decoded differently", raw);
}

// The head checks agree with what every reader later finds: a head let through has at most
// 64 query pieces, one well-formed Content-Length at most, and no second line of a header that
// is acted on; a refused one has the fault its answer names.
void check_head_checks(const http_request& rq) {
    s3_error_named named;
    const s3_error* refusal = http_check_head(rq, &named);
    uint64_t length = 0;
    int cl = http_content_length(rq.head, rq.header_len, &length);
    size_t pieces = query_pieces(rq.query, nullptr, 0);
    static const char* const acted[] = {"x-amz-copy-source", "x-amz-content-sha256", "x-amz-date", "Range",
                                        "Transfer-Encoding", "Content-Encoding", "Authorization", "If-Match",
                                        "If-None-Match", "x-amz-trailer", "x-amz-checksum-crc32"};
    if (!refusal) {
        if (pieces > query_pieces_max) fuzz_fail("too many query pieces let through", rq.query);
        if (cl < 0) fuzz_fail("malformed Content-Length let through", std::string_view(rq.head, rq.header_len));
        for (const char* name : acted)
            if (hdr_count(rq.head, rq.header_len, name) > 1)
                fuzz_fail("repeated header let through", std::string_view(rq.head, rq.header_len));
        if (cl > 0 && length > 9999999999999999999ULL) fuzz_fail("Content-Length beyond 19 digits", rq.head);
    } else if (refusal == &err_too_many_query) {
        if (pieces <= query_pieces_max) fuzz_fail("query refused within the limit", rq.query);
    } else if (refusal == &err_content_length) {
        if (cl >= 0) fuzz_fail("good Content-Length refused", std::string_view(rq.head, rq.header_len));
    } else if (refusal == &err_not_implemented) {
        std::string_view coding;
        if (!hdr_find(rq.head, rq.header_len, "Transfer-Encoding", &coding) || text_ieq(coding, "chunked"))
            fuzz_fail("refused as not implemented without another Transfer-Encoding", rq.head);
    } else if (refusal != &named.error && refusal != &err_checksum_type && refusal != &err_missing_length) {
        fuzz_fail("head refused with another answer", refusal->message);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    fuzz_storage_root();
    if (size <= 2 * key_max_len) check_key_decode(std::string_view(bytes, size));

    size_t end = http_find_head_end(bytes, size);
    std::string_view all(bytes, size);
    size_t crlf = all.find("\r\n\r\n"), lflf = all.find("\n\n");
    size_t want_end = crlf != std::string_view::npos ? crlf + 4 : lflf != std::string_view::npos ? lflf + 2 : 0;
    if (end != want_end) fuzz_fail("http_find_head_end", all.substr(0, 256));
    if (end == 0) return 0;

    // As received: the head and any body bytes after it, terminated.
    std::vector<char> head(bytes, bytes + size);
    head.push_back('\0');
    http_request rq;
    rq.head = head.data();
    rq.received = size;
    rq.header_len = end;
    parse_result pr = http_parse_head(&rq);

    std::string_view line = all.substr(0, std::min(all.find_first_of("\r\n"), end));
    size_t sp1 = line.find(' ');
    bool two_spaces = sp1 != std::string_view::npos && line.find(' ', sp1 + 1) != std::string_view::npos;
    bool must_close = line.size() > request_line_max || !two_spaces;
    if ((pr == parse_result::close) != must_close) fuzz_fail("request line verdict", line);
    if (pr == parse_result::close) return 0;
    check_head_checks(rq);
    if (pr != parse_result::ok) return 0;

    if (strchr(rq.target, '?')) fuzz_fail("target keeps a '?'", rq.target);
    if (rq.level == req_level::service) {
        if (rq.bucket[0] || rq.key[0]) fuzz_fail("service request with bucket or key", line);
        return 0;
    }
    if (!bucket_name_valid(rq.bucket, strlen(rq.bucket))) fuzz_fail("invalid bucket accepted", rq.bucket);
    size_t klen = strlen(rq.key);
    if ((rq.level == req_level::object) != (klen > 0)) fuzz_fail("level and key disagree", line);
    if (klen > key_max_len || has_dot_segment(rq.key)) fuzz_fail("bad key accepted", line);
    char path[path_buf_size];
    if (object_path(rq.bucket, rq.key, path) == 0) {
        size_t root = strlen(s_storage_root);
        if (strncmp(path, s_storage_root, root) != 0 || path[root] != '/') fuzz_fail("path left the root", path);
    }
    return 0;
}
