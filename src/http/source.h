// The byte source of a request body: bytes that came with the head first, then the socket,
// optionally read through an HTTP chunked transfer-coding decoder.
#pragma once
#include <cstddef>
#include <cstdint>

struct http_request;

// Where the HTTP chunked layer of a source stands.
enum bs_chunked_state : int {
    bs_unchunked = 0,     // reads return the raw bytes
    bs_chunk_size,        // the next read starts with a chunk-size line
    bs_chunk_data,        // chunk_left data bytes remain in the current chunk
    bs_chunk_crlf,        // the two bytes after chunk data come next
    bs_chunk_end,         // the terminal chunk and its trailer section were read
    bs_chunk_gone_size,   // the connection ended in a chunk-size line, after chunk data or in the trailers
    bs_chunk_gone_data,   // the connection ended in chunk data
    bs_chunk_malformed,   // a chunk-size line that is not hex digits (and an extension), a size
                          // beyond 63 bits, or chunk data not followed by CRLF
};

struct byte_source {
    int sock;
    const char* pre;        // body bytes received with the head
    uint64_t pre_len;
    uint64_t pos;           // pre-read bytes consumed
    int chunked;            // a bs_chunked_state
    uint64_t chunk_left;    // data bytes left in the current chunk
    bool continue_pending;  // "100 Continue" goes out before the first receive from the socket
    bool timed_out;         // a receive ended because the peer sent nothing for the receive time-out
};

// What a request head says about its Content-Length: 1 with *out when there is one valid
// line (1 to 19 digits), 0 when there is none, -1 when a value is malformed or the header
// occurs more than once.
int http_content_length(const char* head, size_t head_len, uint64_t* out);
// True when the head's Transfer-Encoding is exactly "chunked" (letter case aside); the chunked
// coding then frames the body whatever Content-Length says.
bool http_chunked_coding(const char* head, size_t head_len);
// True when the head carries "Expect: 100-continue" (letter case aside).
bool http_expects_continue(const char* head, size_t head_len);

// A source over rq's socket and pre-read bytes, which answers rq's Expect: 100-continue.
byte_source bs_from_request(const http_request& rq);
// A source over sock and the given pre-read bytes (pre may be null when pre_len is 0).
byte_source bs_make(int sock, const char* pre, uint64_t pre_len);
// Makes s send the interim "100 Continue" just before its first receive from the socket when
// head asks for it: a request refused before its body is read gets its final answer alone,
// and a client that waits for the interim answer before sending never waits in vain.
void bs_answer_expect(byte_source* s, const char* head, size_t head_len);
// Makes every later read of s decode HTTP chunked transfer coding: bs_byte, bs_read and
// bs_discard then yield chunk data only and come up short once the terminal chunk was read.
void bs_start_chunked(byte_source* s);
// Reads the rest of a chunked source (at most max_bytes of data) through its terminal chunk
// and trailers, so that the connection closes with nothing of the request unread.
void bs_finish_chunked(byte_source* s, uint64_t max_bytes);
// The next byte (0..255), or -1 when the peer closed or the receive failed.
int bs_byte(byte_source* s);
// Reads up to n bytes into buf, never asking the socket for more than still needed;
// the count read (short only when the peer closed or failed).
uint64_t bs_read(byte_source* s, void* buf, uint64_t n);
// Reads and drops up to n bytes; the count dropped (short only when the peer closed or failed).
uint64_t bs_discard(byte_source* s, uint64_t n);
