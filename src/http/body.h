// Request body intake: into files (Content-Length, HTTP chunked, aws-chunked),
// with the digests an upload declares computed on the way; small bodies held in memory;
// bodies read and dropped.
#pragma once
#include <cstdint>
#include <string>

#include "base/errors.h"
#include "base/fd.h"
#include "base/limits.h"
#include "base/text.h"

struct http_request;

// What one upload body's intake found, and on failure how the request is answered.
struct body_intake {
    char md5[33];             // MD5 hex of the stored body (its ETag); meaningful on success
    char sha256[65];          // SHA-256 hex of the stored body when it was asked for, else empty
    uint64_t size;            // decoded bytes passed to the file so far, on every return
    const s3_error* refusal;  // on failure: the answer the request's own declarations earned, else null
    s3_error_named named;     // the refusal when its message names a header or value
    // On success: the checksum the request declared (header or trailer) and the body met, by
    // its algorithm's name after "x-amz-checksum-" and its Base64 value; both empty when none.
    char checksum_alg[checksum_alg_cap];
    char checksum[checksum_text_cap];
};

// Receives the body into the new, empty file *file (opened for writing; closed here, a failed
// close counting as a failed write) with its MD5; 0, or -1 with the last-error text set
// (s_stream_sigfail set for signature and checksum failures). size_out set on every return.
// A large body is hashed on up to two threads of its own, always ended before the return.
int read_body_to_file(int sock, const char* head, uint64_t head_len, const char* pre, uint64_t pre_len,
                      unique_fd* file, char md5_out[33], uint64_t* size_out);
// Receives an upload body into *file as read_body_to_file does and checks it against what
// the request declares: a hex content_sha256 (the request's x-amz-content-sha256 copy),
// Content-MD5, x-amz-checksum-crc32/-crc32c/-crc64nvme/-sha1/-sha256 headers and the checksum
// trailer named by x-amz-trailer, each digest computed while receiving and only when declared.
// A checksum header, trailer or x-amz-sdk-checksum-algorithm naming an algorithm it does not
// know, or one whose value never arrives, is refused (before any body byte is read when the
// head shows it). 0, or -1 with the last-error text set and out->refusal set when the request
// earned the failure; the caller deletes the file and answers with body_failure_answer.
[[nodiscard]] int read_upload_body(int sock, const char* head, uint64_t head_len, const char* pre, uint64_t pre_len,
                                   const char* content_sha256, unique_fd* file, body_intake* out);
// Appends to *lines the x-amz-checksum-<algorithm> line with which a write answers the checksum
// its body met, when it declared one.
void body_checksum_echo(const body_intake& in, std::string* lines);
// The answer to a failed read_upload_body: its refusal, else 403 "SignatureDoesNotMatch" after a
// streaming signature or checksum failure, else fallback.
const s3_error& body_failure_answer(const body_intake& in, const s3_error& fallback);
// 1 when value is a 64-hex SHA-256 that differs from the file's, else 0.
int verify_payload_hash(const char* path, const char* value);

// Reads and drops the request's body, as its chunked coding or Content-Length frames it
// (requests whose body carries nothing the operation reads: copies, initiations).
void http_body_discard(const http_request& rq);
// What http_body_read_small did.
enum class small_body { read, too_large, no_memory, malformed };
// Reads a body that is held in memory into *out (terminated; *len bytes, short when the peer
// ended first): its chunked coding's data, else its Content-Length bytes, else
// small_body_default bytes (and, with zero_reads_default, also for a length of 0). too_large
// as soon as the body is known to exceed max (from its Content-Length, before anything is read),
// the rest left unread for the connection's close to drop; no_memory when the buffer cannot be had;
// malformed when its chunked coding breaks its own rules (nothing of it is to be acted on).
// Every reader of this header answers an Expect: 100-continue just before its first receive.
small_body http_body_read_small(const http_request& rq, uint64_t max, bool zero_reads_default, heap_text* out,
                                size_t* len);
