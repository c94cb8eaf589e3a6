// The byte source of a request body: bytes that came with the head first, then the socket,
// optionally read through an HTTP chunked transfer-coding decoder.
#pragma once
#include <cstdint>

struct http_request;

// Where the HTTP chunked layer of a source stands.
enum bs_chunked_state : int {
    bs_unchunked = 0,     // reads return the raw bytes
    bs_chunk_size,        // the next read starts with a chunk-size line
    bs_chunk_data,        // chunk_left data bytes remain in the current chunk
    bs_chunk_crlf,        // the two bytes after chunk data come next
    bs_chunk_end,         // the terminal chunk and its trailer section were read
    bs_chunk_gone_size,   // the connection ended in a chunk-size line
    bs_chunk_gone_data,   // the connection ended in chunk data, or a size beyond 63 bits
};

struct byte_source {
    int sock;
    const char* pre;      // body bytes received with the head
    uint64_t pre_len;
    uint64_t pos;         // pre-read bytes consumed
    int chunked;          // a bs_chunked_state
    uint64_t chunk_left;  // data bytes left in the current chunk
};

// A source over rq's socket and pre-read bytes.
byte_source bs_from_request(const http_request& rq);
// A source over sock and the given pre-read bytes (pre may be null when pre_len is 0).
byte_source bs_make(int sock, const char* pre, uint64_t pre_len);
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
