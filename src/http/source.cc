// The byte source of a request body: pre-read bytes first, then exactly-sized receives,
// optionally through an HTTP chunked decoder.
#include "http/source.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>

#include "http/message.h"
#include "http/response.h"
#include "base/text.h"

namespace {

// A chunk-size line is kept to this many characters; anything longer is an
// extension nobody reads, and it is skipped up to the line's end so that
// extension bytes never become body bytes.
constexpr size_t chunked_size_keep = 127;
// Trailer lines after the terminal chunk are skipped in pieces of this size.
constexpr size_t chunked_trailer_piece = 255;
// The largest chunk size: sizes are 63-bit so totals never wrap.
constexpr uint64_t chunked_size_max = INT64_MAX;
// Discards go through a stack buffer of this size.
constexpr size_t discard_piece = 65536;

constexpr char continue_answer[] = "HTTP/1.1 100 Continue\r\n\r\n";

// One receive of at most want bytes; the count, or 0 when the peer closed, the receive failed
// or the receive time-out expired (s->timed_out set).
size_t sock_recv(byte_source* s, void* buf, uint64_t want) {
    if (s->continue_pending) {
        s->continue_pending = false;
        // A failed send shows at the receive that follows.
        http_write_all(s->sock, continue_answer, sizeof continue_answer - 1);
    }
    size_t ask = want < (uint64_t)SSIZE_MAX ? (size_t)want : (size_t)SSIZE_MAX;
    for (;;) {
        ssize_t r = recv(s->sock, buf, ask, 0);
        if (r > 0) return (size_t)r;
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) s->timed_out = true;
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

int raw_byte(byte_source* s) {
    if (s->pos < s->pre_len) return (unsigned char)s->pre[s->pos++];
    unsigned char c;
    return sock_recv(s, &c, 1) == 1 ? c : -1;
}

// Reads n raw bytes into buf; the count.
uint64_t raw_read(byte_source* s, unsigned char* buf, uint64_t n) {
    uint64_t got = pre_take(s, buf, n);
    while (got < n) {
        size_t r = sock_recv(s, buf + got, n - got);
        if (r == 0) break;
        got += r;
    }
    return got;
}

// Reads and drops n raw bytes; the count.
uint64_t raw_discard(byte_source* s, uint64_t n) {
    uint64_t got = pre_take(s, nullptr, n);
    unsigned char scratch[discard_piece];
    while (got < n) {
        uint64_t want = n - got < sizeof scratch ? n - got : sizeof scratch;
        size_t r = sock_recv(s, scratch, want);
        if (r == 0) break;
        got += r;
    }
    return got;
}

// Reads one line up to its LF, keeping its first keep bytes in line (the rest of a longer line
// is read and dropped, so that nothing of it becomes body bytes); *len the bytes kept, *cut
// when more were dropped. False when the peer ended first.
bool read_line(byte_source* s, char* line, size_t keep, size_t* len, bool* cut) {
    *len = 0;
    *cut = false;
    for (;;) {
        int c = raw_byte(s);
        if (c < 0) return false;
        if (c == '\n') break;
        if (*len < keep) line[(*len)++] = (char)c;
        else *cut = true;
    }
    if (!*cut && *len > 0 && line[*len - 1] == '\r') (*len)--;
    return true;
}

// Skips the trailer section after the terminal chunk, up to the empty line that ends it.
void skip_trailers(byte_source* s) {
    char line[chunked_trailer_piece];
    for (;;) {
        size_t n = 0;
        bool cut = false;
        if (!read_line(s, line, sizeof line, &n, &cut)) {
            s->chunked = bs_chunk_gone_size;
            return;
        }
        if (n == 0 && !cut) {
            s->chunked = bs_chunk_end;
            return;
        }
    }
}

// Reads one chunk-size line and moves to its data, or to the end. The line is one or more hex
// digits, optionally followed by blanks and an extension after ';': anything else is no size,
// and taking it for one would end the body early or store the wrong bytes.
void read_size_line(byte_source* s) {
    char line[chunked_size_keep];
    size_t n = 0;
    bool cut = false;
    if (!read_line(s, line, sizeof line, &n, &cut)) {
        s->chunked = bs_chunk_gone_size;
        return;
    }
    uint64_t size = 0;
    size_t i = 0;
    for (; i < n; i++) {
        int d = hex_digit_value((unsigned char)line[i]);
        if (d < 0) break;
        // A size beyond 63 bits announces more data than any connection delivers.
        if (size > (chunked_size_max - (uint64_t)d) / 16) {
            s->chunked = bs_chunk_malformed;
            return;
        }
        size = size * 16 + (uint64_t)d;
    }
    size_t digits = i;
    while (i < n && (line[i] == ' ' || line[i] == '\t')) i++;
    if (digits == 0 || (i == n && cut) || (i < n && line[i] != ';')) {
        s->chunked = bs_chunk_malformed;
        return;
    }
    if (size == 0) {
        skip_trailers(s);
        return;
    }
    s->chunk_left = size;
    s->chunked = bs_chunk_data;
}

// Moves a chunked source to where data can be read; false at its end or failure.
// Each step is taken only when more data is wanted, so a reader that stops at the
// end of a chunk's data never waits for bytes the peer has not sent yet.
bool chunk_ready(byte_source* s) {
    for (;;) {
        switch (s->chunked) {
            case bs_chunk_data:
                if (s->chunk_left > 0) return true;
                s->chunked = bs_chunk_crlf;
                break;
            case bs_chunk_crlf: {
                // Chunk data ends in CR LF (a bare LF taken too, as for every line): anything
                // else means the sizes and the data disagree.
                int c = raw_byte(s);
                if (c == '\r') c = raw_byte(s);
                s->chunked = c < 0 ? bs_chunk_gone_size : c == '\n' ? bs_chunk_size : bs_chunk_malformed;
                break;
            }
            case bs_chunk_size:
                read_size_line(s);
                break;
            default:
                return false;
        }
    }
}

// Reads or drops (buf null) up to n bytes of chunk data; the count.
uint64_t chunked_read(byte_source* s, void* buf, uint64_t n) {
    unsigned char* out = static_cast<unsigned char*>(buf);
    uint64_t got = 0;
    while (got < n && chunk_ready(s)) {
        uint64_t want = n - got < s->chunk_left ? n - got : s->chunk_left;
        uint64_t r = out ? raw_read(s, out + got, want) : raw_discard(s, want);
        s->chunk_left -= r;
        got += r;
        if (r < want) {
            s->chunked = bs_chunk_gone_data;
            break;
        }
    }
    return got;
}

}  // namespace

int http_content_length(const char* head, size_t head_len, uint64_t* out) {
    size_t pos = 0, lines = 0;
    std::string_view name, value;
    while (hdr_next(head, head_len, &pos, &name, &value)) {
        if (!text_ieq(name, "Content-Length")) continue;
        // A second line, even with the same value, is one a proxy may read differently.
        if (++lines > 1 || !parse_length_digits(value, out)) return -1;
    }
    return lines ? 1 : 0;
}

bool http_chunked_coding(const char* head, size_t head_len) {
    std::string_view v;
    return hdr_find(head, head_len, "Transfer-Encoding", &v) && text_ieq(v, "chunked");
}

bool http_expects_continue(const char* head, size_t head_len) {
    std::string_view v;
    return hdr_find(head, head_len, "Expect", &v) && text_ieq(v, "100-continue");
}

byte_source bs_from_request(const http_request& rq) {
    byte_source s = !rq.head || rq.received <= rq.header_len ? bs_make(rq.sock, nullptr, 0)
                                                            : bs_make(rq.sock, rq.pre_read(), rq.pre_read_len());
    bs_answer_expect(&s, rq.head, rq.header_len);
    return s;
}

byte_source bs_make(int sock, const char* pre, uint64_t pre_len) {
    if (!pre) pre_len = 0;
    return byte_source{sock, pre, pre_len, 0, bs_unchunked, 0, false, false};
}

void bs_answer_expect(byte_source* s, const char* head, size_t head_len) {
    s->continue_pending = head && http_expects_continue(head, head_len);
}

void bs_start_chunked(byte_source* s) {
    s->chunked = bs_chunk_size;
    s->chunk_left = 0;
}

void bs_finish_chunked(byte_source* s, uint64_t max_bytes) {
    if (s->chunked == bs_unchunked) return;
    chunked_read(s, nullptr, max_bytes);
}

int bs_byte(byte_source* s) {
    if (s->chunked == bs_unchunked) return raw_byte(s);
    if (!chunk_ready(s)) return -1;
    int c = raw_byte(s);
    if (c < 0) {
        s->chunked = bs_chunk_gone_data;
        return -1;
    }
    s->chunk_left--;
    return c;
}

uint64_t bs_read(byte_source* s, void* buf, uint64_t n) {
    if (s->chunked == bs_unchunked) return raw_read(s, static_cast<unsigned char*>(buf), n);
    return chunked_read(s, buf, n);
}

uint64_t bs_discard(byte_source* s, uint64_t n) {
    if (s->chunked == bs_unchunked) return raw_discard(s, n);
    return chunked_read(s, nullptr, n);
}
