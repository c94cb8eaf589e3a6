// Request body intake: Content-Length, HTTP chunked and aws-chunked bodies into a file.
#include "http/body.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "auth/hash.h"
#include "auth/stream.h"
#include "http/source.h"
#include "http/text.h"
#include "server/fd.h"
#include "server/limits.h"
#include "server/state.h"
#include "server/text.h"

namespace {

// An HTTP chunk-size line is kept to this many characters; anything longer
// is an extension nobody reads, and it is skipped up to the line's end so that
// extension bytes never become body bytes.
constexpr size_t chunked_size_keep = 127;
// Trailer lines after an HTTP chunked body are skipped in pieces of this size.
constexpr size_t chunked_trailer_piece = 255;
// The largest HTTP chunk size: sizes are 63-bit so totals never wrap.
constexpr uint64_t chunked_size_max = INT64_MAX;

constexpr std::string_view chunk_sig_marker = ";chunk-signature=";
constexpr std::string_view crc_trailer_name = "x-amz-checksum-crc32:";
constexpr std::string_view trailer_sig_name = "x-amz-trailer-signature";
constexpr size_t signature_hex_len = 64;

// The per-thread stream state belongs to one body; it is cleared however the intake ends.
struct stream_reset {
    ~stream_reset() { stream_clear(); }
};

struct intake {
    byte_source src;
    int fd;
    md5_ctx md5;
    uint64_t total;     // decoded bytes passed to the file
    heap_bytes work;    // the one work buffer of plain and HTTP chunked bodies
};

unsigned char* work_buffer(intake* in) {
    if (!in->work) in->work.reset(static_cast<unsigned char*>(malloc(body_piece_size)));
    if (!in->work) set_error("oom (body buffer)");
    return in->work.get();
}

int write_all(int fd, const unsigned char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -1;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

// Writes decoded bytes to the file and the MD5; -1 on a short write.
int store(intake* in, const unsigned char* p, size_t n) {
    if (write_all(in->fd, p, n) != 0) return -1;
    md5_update(&in->md5, p, n);
    in->total += n;
    return 0;
}

int read_length_body(intake* in, std::string_view value) {
    uint64_t len = parse_decimal_u64(value);
    if (len > content_length_max) {
        set_error("body too large");
        return -1;
    }
    if (len == 0) return 0;
    unsigned char* work = work_buffer(in);
    if (!work) return -1;
    while (in->total < len) {
        uint64_t piece = len - in->total < body_piece_size ? len - in->total : body_piece_size;
        if (bs_read(&in->src, work, piece) != piece) {
            set_error("client disconnected during body");
            return -1;
        }
        if (store(in, work, (size_t)piece) != 0) {
            set_error("temp write fail");
            return -1;
        }
    }
    return 0;
}

// Skips the trailer section of an HTTP chunked body. It ends at an empty line
// (or a line of a lone CR); a connection that ends here ends the body too.
void skip_chunked_trailers(intake* in) {
    bool line_start = true;
    for (;;) {
        size_t n = 0;
        int first = -1;
        bool lf = false;
        while (n < chunked_trailer_piece) {
            int c = bs_byte(&in->src);
            if (c < 0) return;
            if (c == '\n') {
                lf = true;
                break;
            }
            if (n == 0) first = c;
            n++;
        }
        if (lf && line_start && (n == 0 || (n == 1 && first == '\r'))) return;
        line_start = lf;
    }
}

int read_chunked_body(intake* in) {
    char line[chunked_size_keep];
    for (;;) {
        size_t n = 0;
        for (;;) {
            int c = bs_byte(&in->src);
            if (c < 0) {
                set_error("client gone (chunked size)");
                return -1;
            }
            if (c == '\n') break;
            if (n < chunked_size_keep) line[n++] = (char)c;
        }
        uint64_t size = 0;
        for (size_t i = 0; i < n; i++) {
            int d = hex_digit_value((unsigned char)line[i]);
            if (d < 0) break;
            // A size beyond 63 bits announces more data than any connection delivers.
            if (size > (chunked_size_max - (uint64_t)d) / 16) {
                set_error("client gone (chunked data)");
                return -1;
            }
            size = size * 16 + (uint64_t)d;
        }
        if (size == 0) {
            skip_chunked_trailers(in);
            return 0;
        }
        unsigned char* work = work_buffer(in);
        if (!work) return -1;
        uint64_t left = size;
        while (left > 0) {
            uint64_t piece = left < body_piece_size ? left : body_piece_size;
            if (bs_read(&in->src, work, piece) != piece) {
                set_error("client gone (chunked data)");
                return -1;
            }
            if (store(in, work, (size_t)piece) != 0) {
                set_error("temp write fail");
                return -1;
            }
            left -= piece;
        }
        bs_byte(&in->src);
        bs_byte(&in->src);
    }
}

// One aws-chunked line, byte by byte so that nothing past it is received; one CR removed.
int read_aws_line(intake* in, char (&line)[aws_chunk_line_max + 1], size_t* len) {
    size_t n = 0;
    for (;;) {
        int c = bs_byte(&in->src);
        if (c < 0) {
            set_error("client gone (aws-chunked line)");
            return -1;
        }
        if (c == '\n') break;
        if (n == aws_chunk_line_max) {
            set_error("aws-chunked line too long");
            return -1;
        }
        line[n++] = (char)c;
    }
    if (n > 0 && line[n - 1] == '\r') n--;
    line[n] = '\0';
    *len = n;
    return 0;
}

// The chunk size at the start of a header line: blanks, a sign and a 0x prefix
// allowed, the ';' (or any other non-hex character) ends it. Sizes above the
// chunk limit saturate just past it.
void parse_aws_size(std::string_view s, bool* negative, uint64_t* size) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) i++;
    *negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) *negative = s[i++] == '-';
    if (i + 2 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X') &&
        hex_digit_value((unsigned char)s[i + 2]) >= 0)
        i += 2;
    uint64_t v = 0;
    for (; i < s.size(); i++) {
        int d = hex_digit_value((unsigned char)s[i]);
        if (d < 0) break;
        v = v * 16 + (uint64_t)d;
        if (v > aws_chunk_max) v = aws_chunk_max + 1;
    }
    *size = v;
}

// A chunk header line that verified becomes the chain's previous signature, as sent.
void take_signature(const char* line) {
    const char* p = strstr(line, chunk_sig_marker.data());
    if (p) text_copy(s_stream.prev_signature, std::string_view(p + chunk_sig_marker.size(), signature_hex_len));
}

// Checks a chunk header line; 1, 0 or -1 as the signature check gives. A line
// holding a zero byte is malformed: the check would see only its first part.
int check_chunk_line(const char* line, size_t len, const char* chunk_hash) {
    if (memchr(line, '\0', len)) return -1;
    return s3_verify_chunk_signature(line, chunk_hash);
}

void trailer_lines_add(std::string_view line) {
    char* t = s_stream.trailer_lines;
    size_t cur = strnlen(t, sizeof s_stream.trailer_lines);
    size_t room = sizeof s_stream.trailer_lines - 1 - cur;
    size_t k = line.size() < room ? line.size() : room;
    memcpy(t + cur, line.data(), k);
    cur += k;
    if (cur < sizeof s_stream.trailer_lines - 1) t[cur++] = '\n';
    t[cur] = '\0';
}

std::string_view skip_blanks(std::string_view v) {
    size_t i = 0;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) i++;
    return v.substr(i);
}

void take_trailer_line(std::string_view line) {
    if (text_istarts(line, crc_trailer_name)) {
        text_copy(s_stream_crc_trailer, skip_blanks(line.substr(crc_trailer_name.size())));
        trailer_lines_add(line);
    } else if (text_istarts(line, trailer_sig_name)) {
        size_t colon = line.find(':');
        if (colon != std::string_view::npos)
            text_copy(s_stream.trailer_signature, skip_blanks(line.substr(colon + 1)));
    } else {
        trailer_lines_add(line);
    }
}

int read_aws_chunk(intake* in, const char* line, size_t line_len, uint64_t size) {
    heap_bytes chunk(static_cast<unsigned char*>(malloc((size_t)size)));
    if (!chunk) {
        set_error("oom (aws-chunked chunk)");
        return -1;
    }
    for (uint64_t got = 0; got < size;) {
        uint64_t piece = size - got < body_piece_size ? size - got : body_piece_size;
        if (bs_read(&in->src, chunk.get() + got, piece) != piece) {
            set_error("client gone (aws-chunked data)");
            return -1;
        }
        got += piece;
    }
    if (store(in, chunk.get(), (size_t)size) != 0) {
        set_error("temp write fail (aws-chunked)");
        return -1;
    }
    bs_byte(&in->src);
    bs_byte(&in->src);
    if (!s_stream.verify) return 0;
    char hash[65];
    sha256_hex(chunk.get(), (size_t)size, hash);
    int r = check_chunk_line(line, line_len, hash);
    if (r == 0) {
        set_error("aws-chunked chunk signature mismatch");
        s_stream_sigfail = 1;
        return -1;
    }
    if (r < 0) {
        set_error("malformed aws-chunked chunk line");
        return -1;
    }
    take_signature(line);
    return 0;
}

int read_aws_chunked(intake* in) {
    char line[aws_chunk_line_max + 1];
    bool terminal_seen = false;
    for (;;) {
        size_t len = 0;
        if (read_aws_line(in, line, &len) != 0) return -1;
        std::string_view l(line, len);
        if (len == 0) {
            if (s_stream.verify && !terminal_seen) {
                set_error("malformed aws-chunked line");
                return -1;
            }
            return 0;
        }
        if (l.find(';') == std::string_view::npos) {
            if (!terminal_seen) {
                set_error("malformed aws-chunked line");
                return -1;
            }
            take_trailer_line(l);
            continue;
        }
        bool negative = false;
        uint64_t size = 0;
        parse_aws_size(l, &negative, &size);
        if (negative && size > 0) {
            set_error("bad aws-chunked size");
            return -1;
        }
        if (size == 0) {
            if (s_stream.verify) {
                int r = check_chunk_line(line, len, sha256_empty_hex);
                if (r == 0) {
                    set_error("aws-chunked terminal signature mismatch");
                    s_stream_sigfail = 1;
                    return -1;
                }
                if (r < 0) {
                    set_error("malformed aws-chunked terminal chunk");
                    return -1;
                }
                take_signature(line);
            }
            terminal_seen = true;
            continue;
        }
        if (size > aws_chunk_max) {
            set_error("aws-chunked chunk too large");
            return -1;
        }
        if (read_aws_chunk(in, line, len, size) != 0) return -1;
    }
}

// Standard Base64 of the checksum trailer, skipping anything outside the
// alphabet and stopping at 8 bytes; the number of bytes produced.
size_t crc_trailer_decode(const char* text, uint8_t out[8]) {
    size_t n = 0;
    uint32_t acc = 0;
    int bits = 0;
    for (const char* p = text; *p && n < 8; p++) {
        int c = (unsigned char)*p, v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else continue;
        acc = (acc << 6) | (uint32_t)v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[n++] = (uint8_t)(acc >> bits);
            acc &= (1u << bits) - 1;
        }
    }
    return n;
}

// The checksum trailer and the trailer signature, each checked only when sent.
int end_checks(const char* path) {
    if (s_stream_crc_trailer[0]) {
        uint8_t b[8];
        uint32_t crc = 0;
        if (crc_trailer_decode(s_stream_crc_trailer, b) != 4 || crc32_file(path, &crc) != 0) {
            set_error("x-amz-checksum-crc32 trailer malformed");
            s_stream_sigfail = 1;
            return -1;
        }
        uint32_t want = (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
        if (crc != want) {
            set_error("x-amz-checksum-crc32 mismatch (streamed payload)");
            s_stream_sigfail = 1;
            return -1;
        }
    }
    if (s_stream.trailer_signature[0] && s3_verify_trailer_signature() != 1) {
        set_error("x-amz-trailer-signature mismatch (streamed payload)");
        s_stream_sigfail = 1;
        return -1;
    }
    return 0;
}

}  // namespace

int read_body_to_file(int sock, const char* head, uint64_t head_len, const char* pre, uint64_t pre_len,
                      const char* tmp_path, char md5_out[33], uint64_t* size_out) {
    stream_reset reset;
    uint64_t size_sink = 0;
    if (!size_out) size_out = &size_sink;
    *size_out = 0;

    std::string_view length, coding;
    bool has_length = head && hdr_find(head, (size_t)head_len, "Content-Length", &length) && !length.empty();
    bool has_coding = head && hdr_find(head, (size_t)head_len, "Transfer-Encoding", &coding);

    intake in{};
    in.src = bs_make(sock, pre, pre_len);
    md5_init(&in.md5);
    unique_fd fd(tmp_path ? open(tmp_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666) : -1);
    if (!fd) {
        set_error("cannot open temp file %s", tmp_path ? tmp_path : "");
        return -1;
    }
    in.fd = fd.get();

    int rc = 0;
    if (has_length)
        rc = s_stream.active ? read_aws_chunked(&in) : read_length_body(&in, length);
    else if (has_coding && text_ieq(coding, "chunked"))
        rc = read_chunked_body(&in);
    *size_out = in.total;

    if (rc == 0 && s_stream.verify && s_stream.trailer) rc = end_checks(tmp_path);

    uint8_t digest[16];
    md5_final(&in.md5, digest);
    if (md5_out) hex_encode(digest, sizeof digest, md5_out);
    // A failed close can be the first report of a lost write.
    if (fd.close() != 0 && rc == 0) {
        set_error("temp write fail");
        rc = -1;
    }
    return rc;
}

int verify_payload_hash(const char* path, const char* value) {
    if (!path || !value) return 0;
    std::string_view v(value);
    if (v.empty() || v == "UNSIGNED-PAYLOAD" || v.substr(0, 10) == "STREAMING-" || v.size() != 64) return 0;
    for (char c : v)
        if (hex_digit_value((unsigned char)c) < 0) return 0;
    char got[65];
    if (sha256_file(path, got) != 0) return 0;
    for (size_t i = 0; i < 64; i++) {
        char c = v[i];
        if (c >= 'A' && c <= 'F') c = (char)(c + 32);
        if (c != got[i]) return 1;
    }
    return 0;
}
