// The byte source of a request body: bytes that came with the head first, then the socket.
#pragma once
#include <cstdint>

struct http_request;

struct byte_source {
    int sock;
    const char* pre;      // body bytes received with the head
    uint64_t pre_len;
    uint64_t pos;         // pre-read bytes consumed
};

// A source over rq's socket and pre-read bytes.
byte_source bs_from_request(const http_request& rq);
// A source over sock and the given pre-read bytes (pre may be null when pre_len is 0).
byte_source bs_make(int sock, const char* pre, uint64_t pre_len);
// The next byte (0..255), or -1 when the peer closed or the receive failed.
int bs_byte(byte_source* s);
// Reads up to n bytes into buf, never asking the socket for more than still needed;
// the count read (short only when the peer closed or failed).
uint64_t bs_read(byte_source* s, void* buf, uint64_t n);
// Reads and drops up to n bytes; the count dropped (short only when the peer closed or failed).
uint64_t bs_discard(byte_source* s, uint64_t n);
