// The HTTP wire: response header blocks, S3 error documents (and the
// count-and-refuse of a request), XML documents and files as whole answers, request ids and
// growable answer text. Below the operations: it knows the request record, never the router.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/errors.h"

struct http_request;

// Reason phrase of a status as RFC 9110 names it ("" for a status it does not define).
const char* http_reason(int status);
// A request id: 16 upper-case hex digits and NUL.
inline constexpr size_t request_id_cap = 17;
// Writes a new request id into out, one that this process and any other never gave before.
void s3_request_id(char out[request_id_cap]);
// Sends status line, Server, Date, x-amz-request-id, [Content-Length], extra, Connection.
void http_send_headers(int sock, int status, const char* extra, uint64_t content_length, int with_length);
// Sends the block with Content-Type and Content-Length before extra (may be null);
// with body_follows the block waits for the body bytes sent next, to leave with them.
void http_send_obj_headers(int sock, int status, const char* content_type, uint64_t content_length,
                           const char* extra, bool body_follows = false);
// Sends the S3 error document of an entry of the error table (the resource XML-escaped, the
// entry's Region element when it has one; extra header lines may be null). The document's
// RequestId is the x-amz-request-id of its header block.
void send_error(int sock, const s3_error& e, const char* resource, const char* extra = nullptr);
// Counts one request without bytes and answers it with e for its target (extra may be null).
void http_refuse(const http_request& rq, const s3_error& e, const char* extra = nullptr);
// Sends status with an XML document of len bytes as the whole answer, extra (may be null) among
// its header lines.
void http_send_xml(int sock, int status, const char* doc, size_t len, const char* extra = nullptr);
// Formats the line `ETag: "etag"` with its line end into out; its length, or 0 (out empty)
// when it does not fit.
size_t http_etag_line(const char* etag, char* out, size_t cap);
// Answers 200 with the ETag line, extra (may be null) and no body (a stored object or part).
void http_send_etag(int sock, const char* etag, const char* extra = nullptr);
// Appends to *lines the x-amz-server-side-encryption line with which a write answers a head that
// asks for AES256 (which S3 gives every object; this server keeps the bytes as they came).
void http_sse_echo(const char* head, size_t head_len, std::string* lines);
// Sends len bytes of the file fd from off, never more (sendfile, or reads and sends where
// sendfile cannot serve it); stops early when the file ends or the peer stops taking data.
// Raises no SIGPIPE, in connection threads or any other.
void http_send_file(int sock, int fd, uint64_t off, uint64_t len);
// Marks the calling thread as one that keeps SIGPIPE blocked for good (every connection
// thread), so that sending a file skips masking it around each transfer.
void http_sigpipe_blocked_for_good();
// Sends all count bytes (no signal on a gone peer); 0, or -1 when a send failed.
int http_write_all(int sock, const void* bytes, size_t count);

// Growable, always terminated text; check failed once at the end.
struct dynbuf {
    char* data;
    size_t len;
    size_t cap;
    int failed;
};
// Starts a 4096-byte empty buffer (failed set when that cannot be had).
void dynbuf_init(dynbuf* b);
// Appends count bytes; the number appended, 0 on failure or a null pointer.
size_t dynbuf_append(dynbuf* b, const void* bytes, size_t count);
// Appends a printf expansion (cut to 4599 characters); 1 when all of it was appended.
int dynbuf_printf(dynbuf* b, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Frees the buffer's data (safe on a failed or already freed buffer).
void dynbuf_free(dynbuf* b);

// Owns a dynbuf for a scope.
struct dynbuf_guard {
    dynbuf b;
    dynbuf_guard() { dynbuf_init(&b); }
    ~dynbuf_guard() { dynbuf_free(&b); }
    dynbuf_guard(const dynbuf_guard&) = delete;
    dynbuf_guard& operator=(const dynbuf_guard&) = delete;
};
