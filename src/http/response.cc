#include "http/response.h"

#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "base/limits.h"
#include "base/random.h"
#include "base/stats.h"
#include "base/text.h"
#include "http/message.h"
#include "http/xml.h"
#include "store/filetime.h"

// The reason phrases of RFC 9110 (section 15), one for every status it defines.
static constexpr struct {
    int status;
    const char* reason;
} k_reasons[] = {
    {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
    {203, "Non-Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
    {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
    {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
    {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
    {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
    {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Content Too Large"}, {414, "URI Too Long"},
    {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
    {421, "Misdirected Request"}, {422, "Unprocessable Content"}, {426, "Upgrade Required"},
    {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
    {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
};

const char* http_reason(int status) {
    for (const auto& r : k_reasons)
        if (r.status == status) return r.reason;
    return "";
}

static std::atomic<uint64_t> s_request_seq{0};

void s3_request_id(char out[request_id_cap]) {
    // Random bits of this process plus a count: ids never repeat within a process, and two
    // processes (restarts, or servers sharing a root) would need their counts to reach each
    // other's start to meet.
    uint64_t id = random_per_process() + s_request_seq.fetch_add(1, std::memory_order_relaxed);
    snprintf(out, request_id_cap, "%016llX", (unsigned long long)id);
}

static int send_all(int sock, const void* bytes, size_t count, int flags) {
    const char* p = (const char*)bytes;
    while (count > 0) {
        ssize_t n = send(sock, p, count, MSG_NOSIGNAL | flags);
        if (n <= 0) return -1;
        p += n;
        count -= (size_t)n;
    }
    return 0;
}

int http_write_all(int sock, const void* bytes, size_t count) { return send_all(sock, bytes, count, 0); }

// The standard lines of every header block must fit in this many bytes.
static constexpr size_t header_block_size = 2048;

// Formats the standard lines (status to request id rid, then type and length when
// given) into block; their length, or 0 when they do not fit.
static size_t standard_lines(char (&block)[header_block_size], int status, const char* content_type,
                             bool with_length, uint64_t content_length, const char* rid) {
    // The Date line changes once a second; each thread formats it only then.
    static thread_local time_t date_of = -1;
    static thread_local char date[time_text_cap];
    time_t now = time(nullptr);
    if (now != date_of) {
        format_http_date(now, date);
        date_of = now;
    }
    int n = snprintf(block, sizeof block, "HTTP/1.1 %d %s\r\nServer: quorvane-s3/1.2.3\r\nDate: %s\r\nx-amz-request-id: %s\r\n",
                     status, http_reason(status), date, rid);
    if (n < 0 || (size_t)n >= sizeof block) return 0;
    size_t len = (size_t)n;
    if (content_type) {
        n = snprintf(block + len, sizeof block - len, "Content-Type: %s\r\n", content_type);
        if (n < 0 || (size_t)n >= sizeof block - len) return 0;
        len += (size_t)n;
    }
    if (with_length) {
        n = snprintf(block + len, sizeof block - len, "Content-Length: %llu\r\n", (unsigned long long)content_length);
        if (n < 0 || (size_t)n >= sizeof block - len) return 0;
        len += (size_t)n;
    }
    return len;
}

// Appends extra and the closing lines and sends the block; a block whose extra
// text does not fit grows on the heap rather than losing its closing line.
// With more set, the block is held back to leave in one segment with the body after it.
static void finish_and_send(int sock, char (&block)[header_block_size], size_t len, const char* extra,
                            bool more = false) {
    int flags = more ? MSG_MORE : 0;
    static constexpr std::string_view closing = "Connection: close\r\n\r\n";
    size_t extra_len = extra ? strlen(extra) : 0;
    size_t total = len + extra_len + closing.size();
    if (total <= sizeof block) {
        if (extra_len) memcpy(block + len, extra, extra_len);
        memcpy(block + len + extra_len, closing.data(), closing.size());
        send_all(sock, block, total, flags);
        return;
    }
    heap_text big((char*)malloc(total));
    if (!big) return;
    memcpy(big.get(), block, len);
    if (extra_len) memcpy(big.get() + len, extra, extra_len);
    memcpy(big.get() + len + extra_len, closing.data(), closing.size());
    send_all(sock, big.get(), total, flags);
}

// http_send_headers with the request id given.
static void send_headers_with_id(int sock, int status, const char* extra, uint64_t content_length, bool with_length,
                                 const char* rid) {
    char block[header_block_size];
    size_t len = standard_lines(block, status, nullptr, with_length, content_length, rid);
    if (len == 0) return;
    finish_and_send(sock, block, len, extra);
}

void http_send_headers(int sock, int status, const char* extra, uint64_t content_length, int with_length) {
    char rid[request_id_cap];
    s3_request_id(rid);
    send_headers_with_id(sock, status, extra, content_length, with_length != 0, rid);
}

void http_send_obj_headers(int sock, int status, const char* content_type, uint64_t content_length,
                           const char* extra, bool body_follows) {
    char block[header_block_size];
    char rid[request_id_cap];
    s3_request_id(rid);
    size_t len = standard_lines(block, status, content_type ? content_type : "", true, content_length, rid);
    if (len == 0) return;
    finish_and_send(sock, block, len, extra, body_follows);
}

void send_error(int sock, const s3_error& e, const char* resource, const char* extra) {
    char escaped[target_cap];
    xml_escape_str(resource ? resource : "", escaped, sizeof escaped);
    // The one id of the request, in its header line and in its document.
    char rid[request_id_cap];
    s3_request_id(rid);
    char region[128] = "";
    if (e.region) snprintf(region, sizeof region, "  <Region>%s</Region>\n", e.region);
    char doc[8192];
    int n = snprintf(doc, sizeof doc,
                     S3_XML_PROLOG "<Error>\n  <Code>%s</Code>\n  <Message>%s</Message>\n%s"
                     "  <Resource>%s</Resource>\n  <RequestId>%s</RequestId>\n"
                     "  <HostId>quorvanes3localhost</HostId>\n</Error>\n",
                     e.code, e.message, region, escaped, rid);
    if (n < 0) return;
    size_t doc_len = (size_t)n < sizeof doc ? (size_t)n : sizeof doc - 1;
    char ext[512];
    int m = snprintf(ext, sizeof ext, "Content-Type: application/xml\r\n%s", extra ? extra : "");
    if (m < 0 || (size_t)m >= sizeof ext) return;
    send_headers_with_id(sock, e.status, ext, doc_len, true, rid);
    http_write_all(sock, doc, doc_len);
}

void http_refuse(const http_request& rq, const s3_error& e, const char* extra) {
    count_request(0, 0);
    send_error(rq.sock, e, rq.target, extra);
}

void http_send_xml(int sock, int status, const char* doc, size_t len, const char* extra) {
    http_send_obj_headers(sock, status, "application/xml", len, extra);
    if (len) http_write_all(sock, doc, len);
}

size_t http_etag_line(const char* etag, char* out, size_t cap) {
    int n = snprintf(out, cap, "ETag: \"%s\"\r\n", etag);
    if (n < 0 || (size_t)n >= cap) {
        if (cap) out[0] = '\0';
        return 0;
    }
    return (size_t)n;
}

void http_send_etag(int sock, const char* etag, const char* extra) {
    std::string lines(etag_cap + 16, '\0');
    lines.resize(http_etag_line(etag, &lines[0], lines.size()));
    if (extra) lines.append(extra);
    http_send_headers(sock, 200, lines.c_str(), 0, 0);
}

void http_sse_echo(const char* head, size_t head_len, std::string* lines) {
    std::string_view v;
    if (hdr_find(head, head_len, "x-amz-server-side-encryption", &v) && v == "AES256")
        lines->append("x-amz-server-side-encryption: AES256\r\n");
}

// Files move to the socket in pieces of this size where sendfile cannot serve them.
static constexpr size_t send_piece = 65536;

// Copies with pread and send, for files sendfile cannot serve.
static void send_file_copy(int sock, int fd, uint64_t off, uint64_t len) {
    unsigned char buf[send_piece];
    while (len > 0) {
        size_t want = len < sizeof buf ? (size_t)len : sizeof buf;
        ssize_t n = pread(fd, buf, want, (off_t)off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        if (http_write_all(sock, buf, (size_t)n) != 0) return;
        off += (uint64_t)n;
        len -= (uint64_t)n;
    }
}

// Sends len bytes of fd from off, never more; stops early when the file ends
// or the peer stops taking data.
static void send_file_loop(int sock, int fd, uint64_t off, uint64_t len, bool* broken) {
    bool first = true;
    while (len > 0) {
        off_t o = (off_t)off;
        size_t want = len < (1u << 30) ? (size_t)len : (1u << 30);
        ssize_t n = sendfile(sock, fd, &o, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && first && (errno == EINVAL || errno == ENOSYS)) {
            send_file_copy(sock, fd, off, len);
            return;
        }
        if (n < 0) {
            *broken = errno == EPIPE;
            return;
        }
        if (n == 0) return;
        first = false;
        off += (uint64_t)n;
        len -= (uint64_t)n;
    }
}

// True in a thread that keeps SIGPIPE blocked for good (every connection thread).
static thread_local bool s_sigpipe_blocked;

void http_sigpipe_blocked_for_good() { s_sigpipe_blocked = true; }

// send_file_loop without SIGPIPE: sendfile has no no-signal flag, so outside
// the connection threads (which block it for good) SIGPIPE is blocked for the
// transfer and a SIGPIPE it raised is consumed.
void http_send_file(int sock, int fd, uint64_t off, uint64_t len) {
    bool broken = false;
    if (s_sigpipe_blocked) {
        send_file_loop(sock, fd, off, len, &broken);
        return;
    }
    sigset_t pipe_set, old_set, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    sigemptyset(&pending);
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    send_file_loop(sock, fd, off, len, &broken);
    if (broken && !was_pending) {
        timespec zero{0, 0};
        sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
}

void dynbuf_init(dynbuf* b) {
    b->len = 0;
    b->failed = 0;
    b->data = (char*)malloc(4096);
    if (!b->data) {
        b->cap = 0;
        b->failed = 1;
        return;
    }
    b->cap = 4096;
    b->data[0] = '\0';
}

// A dynbuf never grows past this (a capacity above 256 MiB is not doubled again).
static constexpr size_t dynbuf_doubling_limit = 268435456;

size_t dynbuf_append(dynbuf* b, const void* bytes, size_t count) {
    if (!bytes) return 0;
    // A count larger than the buffer is taken as text up to its first zero
    // byte, but never read past the count the caller gave.
    if (count > b->cap) count = strnlen((const char*)bytes, count);
    if (b->len + count + 1 > b->cap) {
        size_t cap = b->cap ? b->cap : 4096;
        while (cap < b->len + count + 1) {
            if (cap > dynbuf_doubling_limit) {
                b->failed = 1;
                return 0;
            }
            cap *= 2;
        }
        char* p = (char*)realloc(b->data, cap);
        if (!p) {
            b->failed = 1;
            return 0;
        }
        b->data = p;
        b->cap = cap;
    }
    memcpy(b->data + b->len, bytes, count);
    b->len += count;
    b->data[b->len] = '\0';
    return count;
}

int dynbuf_printf(dynbuf* b, const char* fmt, ...) {
    char scratch[4600];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(scratch, sizeof scratch, fmt, ap);
    va_end(ap);
    if (n < 0) return 0;
    size_t len = (size_t)n < sizeof scratch ? (size_t)n : sizeof scratch - 1;
    if (len == 0) return 1;
    return dynbuf_append(b, scratch, len) == len ? 1 : 0;
}

void dynbuf_free(dynbuf* b) {
    free(b->data);
    b->data = nullptr;
    b->len = 0;
    b->cap = 0;
}
