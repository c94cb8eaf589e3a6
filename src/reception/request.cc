#include "reception/request.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "auth/sigv4.h"
#include "auth/stream.h"
#include "base/clock.h"
#include "base/config.h"
#include "base/last_error.h"
#include "base/text.h"
#include "http/response.h"
#include "http/source.h"
#include "reception/router.h"
#include "store/meta.h"
#include "store/names.h"

static const void* find_bytes(const char* buf, size_t len, const char* pat, size_t plen) {
    return plen <= len ? memmem(buf, len, pat, plen) : nullptr;
}

size_t http_find_head_end(const char* buf, size_t len) {
    if (const void* p = find_bytes(buf, len, "\r\n\r\n", 4)) return (size_t)((const char*)p - buf) + 4;
    if (const void* p = find_bytes(buf, len, "\n\n", 2)) return (size_t)((const char*)p - buf) + 2;
    return 0;
}

static void copy_header(const http_request& rq, const char* name, char* dst, size_t cap) {
    std::string_view v;
    size_t k = 0;
    if (hdr_find(rq.head, rq.header_len, name, &v)) {
        k = v.size() < cap - 1 ? v.size() : cap - 1;
        memcpy(dst, v.data(), k);
    }
    dst[k] = '\0';
}

parse_result http_parse_head(http_request* rq) {
    const char* h = rq->head;
    size_t line_len = 0;
    while (line_len < rq->header_len && h[line_len] != '\r' && h[line_len] != '\n') line_len++;
    if (line_len > request_line_max) return parse_result::close;
    std::string_view line(h, line_len);
    size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return parse_result::close;
    size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return parse_result::close;
    text_copy(rq->method, line.substr(0, sp1));
    text_copy(rq->target, line.substr(sp1 + 1, sp2 - sp1 - 1));
    text_copy(rq->version, line.substr(sp2 + 1));

    copy_header(*rq, "Authorization", rq->authorization, sizeof rq->authorization);
    copy_header(*rq, "Host", rq->host, sizeof rq->host);
    copy_header(*rq, "x-amz-date", rq->amz_date, sizeof rq->amz_date);
    copy_header(*rq, "x-amz-content-sha256", rq->content_sha256, sizeof rq->content_sha256);

    if (char* q = strchr(rq->target, '?')) {
        text_copy(rq->query, q + 1);
        *q = '\0';
    }

    std::string_view target(rq->target);
    if (target == "/" || target.find('/') == std::string_view::npos) {
        rq->level = req_level::service;
        return parse_result::ok;
    }
    // The first character (a '/' in a well-formed request) is skipped unseen.
    std::string_view rest = target.substr(1);
    size_t slash = rest.find('/');
    std::string_view bucket = rest.substr(0, slash);
    std::string_view raw_key = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (!bucket_name_valid(bucket.data(), bucket.size())) return parse_result::bad_path;
    text_copy(rq->bucket, bucket);
    if (raw_key.empty()) {
        rq->level = req_level::bucket;
        return parse_result::ok;
    }
    rq->key_refusal = key_decode(raw_key.data(), raw_key.size(), rq->key);
    if (rq->key_refusal != key_fault::none) {
        rq->key[0] = '\0';
        return parse_result::bad_path;
    }
    rq->level = req_level::object;
    return parse_result::ok;
}

// The headers the server acts on. Two lines of one could be read one way by the server and
// another by a proxy or by whoever signed the request, so a head with two is refused; so is
// one with two x-amz-checksum-* lines of one name. Content-Length is checked with its value.
static constexpr std::string_view acted_on_headers[] = {
    "x-amz-copy-source", "x-amz-copy-source-range", "x-amz-metadata-directive", "x-amz-content-sha256",
    "x-amz-decoded-content-length", "x-amz-trailer", "x-amz-date", "If-Match", "If-None-Match", "Range",
    "Transfer-Encoding", "Content-Encoding", "Authorization"};
static constexpr std::string_view checksum_header_prefix = "x-amz-checksum-";
// Acted-on lines compared one by one; a head with more has them sorted instead, so that no
// head, however many such lines it holds, costs more than a sort of them.
static constexpr size_t acted_on_seen_max = 64;

static bool acted_on(std::string_view name) {
    if (text_istarts(name, checksum_header_prefix)) return true;
    for (std::string_view h : acted_on_headers)
        if (text_ieq(name, h)) return true;
    return false;
}

static bool name_iless(std::string_view a, std::string_view b) {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; i++) {
        int x = tolower((unsigned char)a[i]), y = tolower((unsigned char)b[i]);
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

// True with *name set when an acted-on header occurs twice (letter case aside).
static bool repeated_header(const http_request& rq, std::string_view* name) {
    std::string_view seen[acted_on_seen_max];
    size_t count = 0, pos = 0;
    std::string_view n, v;
    while (hdr_next(rq.head, rq.header_len, &pos, &n, &v)) {
        if (!acted_on(n)) continue;
        if (count == acted_on_seen_max) break;
        for (size_t i = 0; i < count; i++)
            if (text_ieq(seen[i], n)) {
                *name = n;
                return true;
            }
        seen[count++] = n;
    }
    if (count < acted_on_seen_max) return false;
    // A hostile head: every acted-on name, sorted, neighbours compared.
    std::vector<std::string_view> all;
    pos = 0;
    try {
        while (hdr_next(rq.head, rq.header_len, &pos, &n, &v))
            if (acted_on(n)) all.push_back(n);
    } catch (const std::bad_alloc&) {
        *name = n;  // refused as repeated rather than read half-checked
        return true;
    }
    std::sort(all.begin(), all.end(), name_iless);
    for (size_t i = 1; i < all.size(); i++)
        if (text_ieq(all[i - 1], all[i])) {
            *name = all[i];
            return true;
        }
    return false;
}

// A body in a streaming form (any of them: signed, unsigned, with trailer) frames itself only
// inside a length or the chunked coding; without both its end could not be told. length_present
// is what http_content_length answered for the head (0: no Content-Length line).
static bool streaming_unframed(const http_request& rq, int length_present) {
    std::string_view sha, encoding;
    bool streaming = (hdr_find(rq.head, rq.header_len, "x-amz-content-sha256", &sha) &&
                      text_istarts(sha, "STREAMING-")) ||
                     (hdr_find(rq.head, rq.header_len, "Content-Encoding", &encoding) &&
                      text_icontains(encoding, "aws-chunked"));
    return streaming && !http_chunked_coding(rq.head, rq.header_len) && length_present == 0;
}

const s3_error* http_check_head(const http_request& rq, s3_error_named* named) {
    if (query_pieces(rq.query, nullptr, 0) > query_pieces_max) {
        set_error("too many query parameters");
        return &err_too_many_query;
    }
    uint64_t length = 0;
    int length_present = http_content_length(rq.head, rq.header_len, &length);
    if (length_present < 0) {
        set_error("invalid Content-Length");
        return &err_content_length;
    }
    std::string_view name;
    if (repeated_header(rq, &name)) {
        set_error("repeated header %.*s", (int)name.size(), name.data());
        return &named->set(err_repeated_header, name);
    }
    // Only the chunked coding is read; any other coding would be taken for the body's bytes
    // or for no body at all.
    std::string_view coding;
    if (hdr_find(rq.head, rq.header_len, "Transfer-Encoding", &coding) && !text_ieq(coding, "chunked")) {
        set_error("unsupported Transfer-Encoding");
        return &err_not_implemented;
    }
    std::string_view type;
    if (hdr_find(rq.head, rq.header_len, "x-amz-checksum-type", &type) && type != checksum_type_full_object &&
        type != checksum_type_composite) {
        set_error("invalid x-amz-checksum-type");
        return &err_checksum_type;
    }
    if (streaming_unframed(rq, length_present)) {
        set_error("streaming body without Content-Length");
        return &err_missing_length;
    }
    return nullptr;
}

static std::atomic<int> s_head_deadline_ms{head_deadline_seconds * 1000};

void http_set_head_deadline_ms(int ms) { s_head_deadline_ms = ms > 0 ? ms : head_deadline_seconds * 1000; }

// Receives until the header block ends, all of it before the head deadline (counted from
// admitted_ms); false when the connection must end silently.
static bool receive_head(http_request* rq, heap_text* buf, long long admitted_ms) {
    size_t cap = head_initial_size;
    buf->reset((char*)malloc(cap));
    if (!*buf) return false;
    size_t searched = 0;
    const long long deadline = admitted_ms + s_head_deadline_ms.load();
    for (;;) {
        // The receive time-out measures silence only; the deadline bounds the whole head.
        long long left = deadline - monotonic_ms();
        if (left <= 0) return false;
        // What has arrived is taken at once (a request is usually there by the time its
        // thread runs); only when nothing has is the wait made, up to the deadline.
        ssize_t n = recv(rq->sock, buf->get() + rq->received, cap - 1 - rq->received, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const long long silence_ms = socket_timeout_seconds * 1000LL;
            pollfd p{rq->sock, POLLIN, 0};
            int ready = poll(&p, 1, (int)(left > silence_ms ? silence_ms : left));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return false;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        rq->received += (size_t)n;
        buf->get()[rq->received] = '\0';
        // Only the new bytes (and the three before them) can complete a terminator.
        size_t from = searched > 3 ? searched - 3 : 0;
        size_t end = http_find_head_end(buf->get() + from, rq->received - from);
        if (end) {
            // The CRLFCRLF form wins over an earlier LFLF only when both are
            // in the same new stretch; look at the whole buffer to decide.
            rq->header_len = http_find_head_end(buf->get(), rq->received);
            rq->head = buf->get();
            return true;
        }
        searched = rq->received;
        if (rq->received + 64 < cap) continue;
        if (cap * 2 > head_max_size) return false;
        char* grown = (char*)realloc(buf->get(), cap * 2);
        if (!grown) return false;
        buf->release();
        buf->reset(grown);
        cap *= 2;
    }
}

// True when the head declares a body: the chunked coding, or a Content-Length above 0.
static bool request_has_body(const http_request& rq) {
    uint64_t length = 0;
    return http_chunked_coding(rq.head, rq.header_len) || (http_content_length(rq.head, rq.header_len, &length) > 0 && length > 0);
}

// True when the head declares no body and no byte arrived after it.
static bool head_only_request(const http_request& rq) {
    if (rq.received != rq.header_len) return false;
    std::string_view v;
    if (hdr_find(rq.head, rq.header_len, "Transfer-Encoding", &v)) return false;
    return !hdr_find(rq.head, rq.header_len, "Content-Length", &v) || v == "0";
}

bool handle_connection(int sock, answer_leftovers* leftovers) {
    const long long admitted_ms = monotonic_ms();
    s_stream_sigfail = 0;
    http_request rq;
    rq.sock = sock;
    rq.leftovers = leftovers;
    heap_text buf;
    if (!receive_head(&rq, &buf, admitted_ms)) return false;

    parse_result pr = http_parse_head(&rq);
    if (pr == parse_result::close) return false;
    bool quiet = head_only_request(rq);
    // An Expect: 100-continue is answered by the body reader of the operation, once the
    // request has passed all of this: a refused client never sends its body.
    s3_error_named named;
    if (const s3_error* refusal = http_check_head(rq, &named)) {
        http_refuse(rq, *refusal);
        return quiet;
    }
    if (pr == parse_result::bad_path) {
        set_error("bad path: %s", rq.target);
        http_refuse(rq, key_fault_error(rq.key_refusal));  // a bad bucket name has no key fault
        return quiet;
    }
    if (const s3_error* refusal = check_auth(rq.method, rq.target, rq.query, rq.authorization, rq.amz_date,
                                             rq.content_sha256, rq.head, rq.header_len, &named)) {
        http_refuse(rq, *refusal);
        return quiet;
    }
    // A signature over a request without x-amz-content-sha256 covers the empty payload only:
    // a body sent with it would be stored unsigned.
    if (auth_enabled() && !rq.content_sha256[0] && request_has_body(rq)) {
        set_error("missing x-amz-content-sha256 for a body");
        http_refuse(rq, err_missing_content_sha256);
        return quiet;
    }
    if (rq.level != req_level::service) stream_arm_request(rq.head, rq.header_len, rq.authorization, rq.amz_date);
    route_request(rq);
    return quiet;
}
