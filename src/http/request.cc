/*
 * Receives one request head from a socket, parses it and either refuses the request or hands it on
 * to routing. Bytes gather in a growing heap buffer until a blank line ends the head; parsing then
 * copies the request line and a few headers into fixed fields and splits the target into bucket
 * and key. Authentication must pass before streaming is armed and the operation runs. The request
 * only points into the buffer, which therefore has to live until routing returns.
 */
#include "http/request.h"

#include <sys/socket.h>

#include <cstring>
#include <string_view>

#include "auth/sigv4.h"
#include "auth/stream.h"
#include "http/response.h"
#include "http/router.h"
#include "base/text.h"
#include "server/state.h"
#include "store/names.h"

static const void* find_bytes(const char* buf, size_t len, const char* pat, size_t plen) {
    return plen <= len ? memmem(buf, len, pat, plen) : nullptr;
}

// The CRLF form wins even when a bare LF pair comes earlier: "A\n\nB\r\n\r\n" gives 8, not 3.
size_t http_find_head_end(const char* buf, size_t len) {
    if (const void* p = find_bytes(buf, len, "\r\n\r\n", 4)) return (size_t)((const char*)p - buf) + 4;
    if (const void* p = find_bytes(buf, len, "\n\n", 2)) return (size_t)((const char*)p - buf) + 2;
    return 0;
}

// An absent header leaves an empty string, so callers can't tell it from one sent empty.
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
    // For "GET /b/k HTTP/1.1" the spaces are at 3 and 8, so the target is the 4 characters from 4.
    // Further spaces would stay in the version.
    size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return parse_result::close;
    text_copy(rq->method, line.substr(0, sp1));
    text_copy(rq->target, line.substr(sp1 + 1, sp2 - sp1 - 1));
    text_copy(rq->version, line.substr(sp2 + 1));

    copy_header(*rq, "Authorization", rq->authorization, sizeof rq->authorization);
    copy_header(*rq, "Host", rq->host, sizeof rq->host);
    copy_header(*rq, "x-amz-date", rq->amz_date, sizeof rq->amz_date);
    copy_header(*rq, "x-amz-content-sha256", rq->content_sha256, sizeof rq->content_sha256);

    // "/b?uploads" becomes target "/b" and query "uploads"; a later '?' stays in the query.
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
    // "/photos/a/b" gives bucket "photos" and raw key "a/b". "/photos" gives a null view of length
    // 0, which key_decode must accept.
    std::string_view raw_key = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // The limit applies to the key still percent-encoded, before decoding shortens it.
    if (raw_key.size() > key_max_len) return parse_result::bad_path;
    if (!bucket_name_valid(bucket.data(), bucket.size())) return parse_result::bad_path;
    text_copy(rq->bucket, bucket);
    if (key_decode(raw_key.data(), raw_key.size(), rq->key) != 0) return parse_result::bad_path;
    rq->level = rq->key[0] ? req_level::object : req_level::bucket;
    return parse_result::ok;
}

// Receives until the header block ends; false when the connection must end silently.
static bool receive_head(http_request* rq, heap_text* buf) {
    size_t cap = head_initial_size;
    buf->reset((char*)malloc(cap));
    if (!*buf) return false;
    size_t searched = 0;
    for (;;) {
        ssize_t n = recv(rq->sock, buf->get() + rq->received, cap - 1 - rq->received, 0);
        // End of stream, an error and a receive time-out all end the connection without an answer.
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
        // Growing once 64 or fewer bytes are left keeps the next recv length above zero; a
        // zero-length recv would return 0 and look like a closed peer.
        if (rq->received + 64 < cap) continue;
        if (cap * 2 > head_max_size) return false;
        char* grown = (char*)realloc(buf->get(), cap * 2);
        if (!grown) return false;
        // realloc has already disposed of the old block, so the owner must let go of it without
        // freeing. On failure above, the owner still holds it.
        buf->release();
        buf->reset(grown);
        cap *= 2;
    }
}

// True when the head declares no body and no byte arrived after it.
static bool head_only_request(const http_request& rq) {
    if (rq.received != rq.header_len) return false;
    std::string_view v;
    if (hdr_find(rq.head, rq.header_len, "Transfer-Encoding", &v)) return false;
    // Only the literal "0" counts as no body; "00" is treated as a body.
    return !hdr_find(rq.head, rq.header_len, "Content-Length", &v) || v == "0";
}

bool handle_connection(int sock) {
    s_stream_sigfail = 0;
    http_request rq;
    rq.sock = sock;
    heap_text buf;
    if (!receive_head(&rq, &buf)) return false;

    parse_result pr = http_parse_head(&rq);
    if (pr == parse_result::close) return false;
    // Settled before any answer is sent, since refusals and routed requests alike return it.
    bool quiet = head_only_request(rq);
    // The interim answer goes out before any validation or authentication.
    std::string_view expect;
    if (hdr_find(rq.head, rq.header_len, "Expect", &expect) && text_ieq(expect, "100-continue"))
        http_write_all(sock, "HTTP/1.1 100 Continue\r\n\r\n", 25);
    if (pr == parse_result::bad_path) {
        set_error("bad path: %s", rq.target);
        http_refuse(rq, err_bad_path);
        return quiet;
    }
    // A null result means the request may proceed; otherwise it points to the error to send.
    if (const s3_error* refusal = check_auth(rq.method, rq.target, rq.query, rq.authorization, rq.host, rq.amz_date,
                                             rq.content_sha256, rq.head, rq.header_len)) {
        http_refuse(rq, *refusal);
        return quiet;
    }
    if (rq.level != req_level::service) stream_arm_request(rq.head, rq.header_len, rq.authorization, rq.amz_date);
    route_request(rq);
    return quiet;
}
