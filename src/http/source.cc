// The byte source of a request body: pre-read bytes first, then exactly-sized receives.
#include "http/source.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "http/request.h"

namespace {

// One receive of at most want bytes; the count, or 0 when the peer closed,
// the receive failed or the receive time-out expired.
size_t sock_recv(int sock, void* buf, uint64_t want) {
    size_t ask = want < (uint64_t)SSIZE_MAX ? (size_t)want : (size_t)SSIZE_MAX;
    for (;;) {
        ssize_t r = recv(sock, buf, ask, 0);
        if (r > 0) return (size_t)r;
        if (r < 0 && errno == EINTR) continue;
        return 0;
    }
}

uint64_t pre_take(byte_source* s, void* buf, uint64_t n) {
    uint64_t left = s->pre_len - s->pos;
    uint64_t k = n < left ? n : left;
    if (k > 0) {
        if (buf) memcpy(buf, s->pre + s->pos, (size_t)k);
        s->pos += k;
    }
    return k;
}

}  // namespace

byte_source bs_from_request(const http_request& rq) {
    if (!rq.head || rq.received <= rq.header_len) return bs_make(rq.sock, nullptr, 0);
    return bs_make(rq.sock, rq.pre_read(), rq.pre_read_len());
}

byte_source bs_make(int sock, const char* pre, uint64_t pre_len) {
    if (!pre) pre_len = 0;
    return byte_source{sock, pre, pre_len, 0};
}

int bs_byte(byte_source* s) {
    if (s->pos < s->pre_len) return (unsigned char)s->pre[s->pos++];
    unsigned char c;
    return sock_recv(s->sock, &c, 1) == 1 ? c : -1;
}

uint64_t bs_read(byte_source* s, void* buf, uint64_t n) {
    unsigned char* out = static_cast<unsigned char*>(buf);
    uint64_t got = pre_take(s, out, n);
    while (got < n) {
        size_t r = sock_recv(s->sock, out + got, n - got);
        if (r == 0) break;
        got += r;
    }
    return got;
}

uint64_t bs_discard(byte_source* s, uint64_t n) {
    uint64_t got = pre_take(s, nullptr, n);
    unsigned char scratch[65536];
    while (got < n) {
        uint64_t want = n - got < sizeof scratch ? n - got : sizeof scratch;
        size_t r = sock_recv(s->sock, scratch, want);
        if (r == 0) break;
        got += r;
    }
    return got;
}
