// Request body intake: Content-Length, HTTP chunked and aws-chunked bodies into a file,
// with every digest the upload declares computed while the bytes arrive.
#include "http/body.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "auth/hash.h"
#include "auth/stream.h"
#include "base/intake_pipe.h"
#include "http/message.h"
#include "http/source.h"
#include "base/text.h"
#include "base/fd.h"
#include "base/limits.h"
#include "server/state.h"
#include "store/fileio.h"

namespace {

constexpr std::string_view chunk_sig_marker = ";chunk-signature=";
constexpr std::string_view crc_trailer_name = "x-amz-checksum-crc32:";
constexpr std::string_view trailer_sig_name = "x-amz-trailer-signature";
constexpr size_t signature_hex_len = 64;
// After an aws-chunked body inside HTTP chunked coding, at most this much of the outer
// layer is read to reach its end; a well-formed client has nothing left but the terminal chunk.
constexpr uint64_t chunked_tail_max = 65536;

// Digests computed beside the MD5, as bits.
enum : unsigned { want_sha256 = 1, want_crc32 = 2, want_crc32c = 4, want_sha1 = 8, want_crc64nvme = 16 };

// A checksum an upload may declare, as a header or as the trailer of an unsigned streaming body.
struct checksum_alg {
    std::string_view name;  // the header and trailer name
    unsigned bit;
    size_t len;             // digest bytes
    const s3_error* mismatch;
};
constexpr checksum_alg checksum_algs[] = {
    {"x-amz-checksum-crc32", want_crc32, 4, &err_bad_crc32},
    {"x-amz-checksum-crc32c", want_crc32c, 4, &err_bad_crc32c},
    {"x-amz-checksum-crc64nvme", want_crc64nvme, 8, &err_bad_crc64nvme},
    {"x-amz-checksum-sha1", want_sha1, 20, &err_bad_sha1},
    {"x-amz-checksum-sha256", want_sha256, 32, &err_bad_sha256},
};
constexpr std::string_view checksum_prefix = "x-amz-checksum-";
// Headers of that prefix that carry no checksum value: the GET that asks for checksums back,
// the kind of checksum an upload keeps, the algorithm a multipart upload is initiated with.
constexpr std::string_view checksum_prefix_other[] = {"x-amz-checksum-mode", "x-amz-checksum-type",
                                                      "x-amz-checksum-algorithm"};
// Long enough for the Base64 of the largest digest.
constexpr size_t checksum_text_cap = 128;

// The per-thread stream state belongs to one body; it is cleared however the intake ends.
struct stream_reset {
    ~stream_reset() { stream_clear(); }
};

struct digests {
    uint8_t md5[16];
    uint8_t sha256[32];
    uint8_t sha1[20];
    uint8_t crc32[4];   // big-endian, as clients send them
    uint8_t crc32c[4];
    uint8_t crc64nvme[8];
};

struct intake {
    byte_source src;
    int fd;
    unsigned want;      // want_ bits
    md5_ctx md5;
    sha256_ctx sha256;
    sha1_ctx sha1;
    uint32_t crc32;
    uint32_t crc32c;
    uint64_t crc64nvme;
    uint64_t total;     // decoded bytes passed to the file
    uint64_t expect;    // the body length Content-Length declared, else 0
    heap_bytes work;    // the one work buffer every framing streams through while hashed here
    bool overlap_tried;
    // Once running, every piece is received into its ring and hashed by its lanes, and
    // the digest contexts above are the lanes' until it is stopped.
    intake_pipe pipe;
    // The checksum trailer x-amz-trailer announced, whether its line arrived, and its value
    // when it is checked here (every case but the signed CRC-32 trailer, checked at the end).
    const checksum_alg* trailer_alg;
    bool trailer_seen;
    char trailer_value[checksum_text_cap];
    const s3_error* refusal;
    s3_error_named* named;  // where a refusal that names its header is written
    bool declared;          // checksum trailers are checked against what the head declared
    digests out;
};

unsigned char* work_buffer(intake* in) {
    if (!in->work) in->work.reset(static_cast<unsigned char*>(malloc(body_piece_size)));
    if (!in->work) set_error("oom (body buffer)");
    return in->work.get();
}

// MD5 and the CRCs over one piece: the first lane's work.
void hash_main(void* ctx, const unsigned char* p, size_t n) {
    intake* in = static_cast<intake*>(ctx);
    md5_update(&in->md5, p, n);
    if (in->want & want_crc32) in->crc32 = crc32_update(in->crc32, p, n);
    if (in->want & want_crc32c) in->crc32c = crc32c_update(in->crc32c, p, n);
    if (in->want & want_crc64nvme) in->crc64nvme = crc64nvme_update(in->crc64nvme, p, n);
}

// SHA-256 and SHA-1 over one piece: the second lane's work, when either is wanted.
void hash_side(void* ctx, const unsigned char* p, size_t n) {
    intake* in = static_cast<intake*>(ctx);
    if (in->want & want_sha256) sha256_update(&in->sha256, p, n);
    if (in->want & want_sha1) sha1_update(&in->sha1, p, n);
}

// Hashes the rest of a large body beside the receiving thread, with MD5 and the SHAs on
// lanes of their own. When the lanes cannot be had the body stays hashed here.
void overlap_if_large(intake* in) {
    if (in->overlap_tried || (in->total < overlap_min && in->expect < overlap_min)) return;
    in->overlap_tried = true;
    const pipe_lane_fn fns[] = {hash_main, hash_side};
    int lanes = (in->want & (want_sha256 | want_sha1)) ? 2 : 1;
    if (pipe_start(&in->pipe, fns, lanes, in, body_piece_size) == 0) in->work.reset();
}

// The buffer the next piece (at most body_piece_size) is received into; it stays readable
// until the next call.
unsigned char* piece_buffer(intake* in) {
    overlap_if_large(in);
    if (pipe_running(&in->pipe)) return pipe_acquire(&in->pipe);
    return work_buffer(in);
}

// Writes decoded bytes, received into the last piece_buffer, to the file and feeds every
// digest asked for; -1 on a short write, whose bytes no digest sees. Pieces are at most
// one buffer, so each digest reads them while they are in cache.
int store(intake* in, const unsigned char* p, size_t n) {
    if (!fd_write_all(in->fd, p, n)) return -1;
    if (pipe_running(&in->pipe)) {
        pipe_publish(&in->pipe, n);
    } else {
        hash_main(in, p, n);
        hash_side(in, p, n);
    }
    in->total += n;
    return 0;
}

// Takes n body bytes into a piece buffer and stores them, leaving them readable at
// *data (when given) until the next piece; -1 with gone_text when the peer ended first,
// or write_text when the file took them short.
int take_piece(intake* in, uint64_t n, const unsigned char** data, const char* gone_text, const char* write_text) {
    unsigned char* buf = piece_buffer(in);
    if (!buf) return -1;
    if (bs_read(&in->src, buf, n) != n) {
        set_error("%s", gone_text);
        return -1;
    }
    if (store(in, buf, (size_t)n) != 0) {
        set_error("%s", write_text);
        return -1;
    }
    if (data) *data = buf;
    return 0;
}

int read_length_body(intake* in, uint64_t len) {
    if (len > content_length_max) {
        set_error("body too large");
        return -1;
    }
    in->expect = len;
    while (in->total < len) {
        uint64_t piece = len - in->total < body_piece_size ? len - in->total : body_piece_size;
        if (take_piece(in, piece, nullptr, "client disconnected during body", "temp write fail") != 0) return -1;
    }
    return 0;
}

int read_chunked_body(intake* in) {
    bs_start_chunked(&in->src);
    for (;;) {
        unsigned char* work = piece_buffer(in);
        if (!work) return -1;
        uint64_t got = bs_read(&in->src, work, body_piece_size);
        if (got > 0 && store(in, work, (size_t)got) != 0) {
            set_error("temp write fail");
            return -1;
        }
        if (got < body_piece_size) break;
    }
    if (in->src.chunked == bs_chunk_end) return 0;
    set_error(in->src.chunked == bs_chunk_gone_size ? "client gone (chunked size)" : "client gone (chunked data)");
    return -1;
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

// The hexadecimal digits of s from i on as *size, saturating just past the chunk
// limit; the position of the first character that is not one.
size_t take_hex_size(std::string_view s, size_t i, uint64_t* size) {
    uint64_t v = 0;
    for (; i < s.size(); i++) {
        int d = hex_digit_value((unsigned char)s[i]);
        if (d < 0) break;
        v = v * 16 + (uint64_t)d;
        if (v > aws_chunk_max) v = aws_chunk_max + 1;
    }
    *size = v;
    return i;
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
    take_hex_size(s, i, size);
}

// An unsigned chunk line: hexadecimal digits, optionally followed by an extension
// after ';'. Anything else is not a size, and taking it for one would end the body
// early or store the wrong bytes. Sizes above the chunk limit saturate just past it.
bool parse_unsigned_size(std::string_view s, uint64_t* size) {
    size_t i = take_hex_size(s, 0, size);
    return i > 0 && (i == s.size() || s[i] == ';');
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

// Checks a chunk header line against its data hash and, when it verifies, makes
// its signature the chain's previous one; 0, or -1 with the last-error text set
// (a mismatch also sets s_stream_sigfail).
static int verify_and_chain(const char* line, size_t len, const char* hash, const char* mismatch,
                            const char* malformed) {
    int r = check_chunk_line(line, len, hash);
    if (r == 0) {
        set_error("%s", mismatch);
        s_stream_sigfail = 1;
        return -1;
    }
    if (r < 0) {
        set_error("%s", malformed);
        return -1;
    }
    take_signature(line);
    return 0;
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

std::string_view trim_blanks(std::string_view v) {
    v = skip_blanks(v);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

const checksum_alg* checksum_named(std::string_view name) {
    for (const auto& alg : checksum_algs)
        if (text_ieq(name, alg.name)) return &alg;
    return nullptr;
}

// Fails the intake with a refusal whose message names name; -1.
int refuse_named(intake* in, const s3_error& e, std::string_view name, const char* what) {
    set_error("%s %.*s", what, (int)name.size(), name.data());
    in->refusal = &in->named->set(e, name);
    return -1;
}

// The signed trailer mode checks a CRC-32 trailer of its own, announced or not, at the end.
bool signed_crc_trailer() { return s_stream.verify && s_stream.trailer; }

// One trailer line after the terminal chunk; -1 (refused) for a checksum trailer that is not
// the one x-amz-trailer announced, or that names no algorithm this server knows.
int take_trailer_line(intake* in, std::string_view line) {
    if (signed_crc_trailer() && text_istarts(line, crc_trailer_name)) {
        text_copy(s_stream_crc_trailer, skip_blanks(line.substr(crc_trailer_name.size())));
        trailer_lines_add(line);
        if (in->trailer_alg && in->trailer_alg->bit == want_crc32) in->trailer_seen = true;
        return 0;
    }
    if (text_istarts(line, trailer_sig_name)) {
        size_t colon = line.find(':');
        if (colon != std::string_view::npos)
            text_copy(s_stream.trailer_signature, skip_blanks(line.substr(colon + 1)));
        return 0;
    }
    trailer_lines_add(line);
    size_t colon = line.find(':');
    if (!in->declared || colon == std::string_view::npos || !text_istarts(line, checksum_prefix)) return 0;
    std::string_view name = line.substr(0, colon);
    const checksum_alg* alg = checksum_named(name);
    if (!alg) return refuse_named(in, err_unknown_checksum, name, "unknown checksum trailer");
    if (alg != in->trailer_alg) return refuse_named(in, err_trailer_unannounced, name, "unannounced trailer");
    text_copy(in->trailer_value, trim_blanks(line.substr(colon + 1)));
    in->trailer_seen = true;
    return 0;
}

// Chunk data (at most 8 MiB a chunk) streams through the work buffer into the
// file; a signed chunk's hash is computed on the way and its line checked once
// the data is stored.
int read_aws_chunk(intake* in, const char* line, size_t line_len, uint64_t size) {
    if (size > aws_chunk_max) {
        set_error("aws-chunked chunk too large");
        return -1;
    }
    bool sign = s_stream.verify != 0;
    sha256_ctx chunk_hash;
    if (sign) sha256_init(&chunk_hash);
    for (uint64_t left = size; left > 0;) {
        uint64_t piece = left < body_piece_size ? left : body_piece_size;
        const unsigned char* data = nullptr;
        if (take_piece(in, piece, &data, "client gone (aws-chunked data)", "temp write fail (aws-chunked)") != 0)
            return -1;
        if (sign) sha256_update(&chunk_hash, data, piece);
        left -= piece;
    }
    bs_byte(&in->src);
    bs_byte(&in->src);
    if (!sign) return 0;
    uint8_t digest[32];
    sha256_final(&chunk_hash, digest);
    char hash[65];
    hex_encode(digest, sizeof digest, hash);
    return verify_and_chain(line, line_len, hash, "aws-chunked chunk signature mismatch",
                            "malformed aws-chunked chunk line");
}

// An unsigned streaming body: bare-size chunk lines, the terminal chunk, trailer
// lines, the empty line. Without a terminal chunk its trailer could not be checked,
// so an empty line before it is malformed.
int read_unsigned_chunked(intake* in) {
    char line[aws_chunk_line_max + 1];
    bool terminal_seen = false;
    for (;;) {
        size_t len = 0;
        if (read_aws_line(in, line, &len) != 0) return -1;
        std::string_view l(line, len);
        if (terminal_seen) {
            if (len == 0) return 0;
            if (take_trailer_line(in, l) != 0) return -1;
            continue;
        }
        uint64_t size = 0;
        if (!parse_unsigned_size(l, &size)) {
            set_error("malformed aws-chunked line");
            return -1;
        }
        if (size == 0) {
            terminal_seen = true;
            continue;
        }
        if (read_aws_chunk(in, line, len, size) != 0) return -1;
    }
}

int read_aws_chunked(intake* in) {
    if (s_stream.unsigned_chunks) return read_unsigned_chunked(in);
    char line[aws_chunk_line_max + 1];
    bool terminal_seen = false;
    for (;;) {
        size_t len = 0;
        if (read_aws_line(in, line, &len) != 0) return -1;
        std::string_view l(line, len);
        // A body that ends before its terminal chunk is cut short, signed or not.
        if (len == 0) {
            if (!terminal_seen) {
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
            if (take_trailer_line(in, l) != 0) return -1;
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
            if (s_stream.verify && verify_and_chain(line, len, sha256_empty_hex, "aws-chunked terminal signature mismatch",
                                                    "malformed aws-chunked terminal chunk") != 0)
                return -1;
            terminal_seen = true;
            continue;
        }
        if (read_aws_chunk(in, line, len, size) != 0) return -1;
    }
}

// Strict standard Base64 of exactly len bytes into out; false for any other text, which
// then matches no digest.
bool digest_decode(std::string_view text, uint8_t* out, size_t len) {
    return base64_decode(text, out, len, true) == (long)len;
}

const uint8_t* digest_of(const intake* in, unsigned bit) {
    switch (bit) {
        case want_sha256: return in->out.sha256;
        case want_crc32: return in->out.crc32;
        case want_crc32c: return in->out.crc32c;
        case want_crc64nvme: return in->out.crc64nvme;
        default: return in->out.sha1;
    }
}

bool digest_matches(const intake* in, const checksum_alg& alg, std::string_view text) {
    uint8_t claimed[32];
    return digest_decode(text, claimed, alg.len) && memcmp(claimed, digest_of(in, alg.bit), alg.len) == 0;
}

void put_be32(uint32_t v, uint8_t out[4]) {
    out[0] = (uint8_t)(v >> 24);
    out[1] = (uint8_t)(v >> 16);
    out[2] = (uint8_t)(v >> 8);
    out[3] = (uint8_t)v;
}

void finish_digests(intake* in) {
    md5_final(&in->md5, in->out.md5);
    if (in->want & want_sha256) sha256_final(&in->sha256, in->out.sha256);
    if (in->want & want_sha1) sha1_final(&in->sha1, in->out.sha1);
    put_be32(in->crc32, in->out.crc32);
    put_be32(in->crc32c, in->out.crc32c);
    put_be32((uint32_t)(in->crc64nvme >> 32), in->out.crc64nvme);
    put_be32((uint32_t)in->crc64nvme, in->out.crc64nvme + 4);
}

// The signed checksum trailer and the trailer signature, each checked only when sent.
int end_checks(intake* in) {
    if (s_stream_crc_trailer[0]) {
        uint8_t b[8];
        // The signed trailer is read leniently: characters outside the alphabet are skipped.
        if (base64_decode(s_stream_crc_trailer, b, sizeof b, false) != 4) {
            set_error("x-amz-checksum-crc32 trailer malformed");
            s_stream_sigfail = 1;
            return -1;
        }
        if (memcmp(b, in->out.crc32, 4) != 0) {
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

// The checksum trailer x-amz-trailer announced: it must have arrived, and (but for the signed
// CRC-32 trailer, which end_checks reads) match the body.
int trailer_check(intake* in) {
    const checksum_alg* alg = in->trailer_alg;
    if (!alg) return 0;
    if (!in->trailer_seen) return refuse_named(in, err_trailer_missing, alg->name, "missing trailer");
    if (signed_crc_trailer() && alg->bit == want_crc32) return 0;
    if (digest_matches(in, *alg, in->trailer_value)) return 0;
    set_error("%.*s mismatch (trailer)", (int)alg->name.size(), alg->name.data());
    in->refusal = alg->mismatch;
    return -1;
}

// The value is a SHA-256 in hex that a stored body is compared with.
bool payload_hash_declared(std::string_view v) {
    if (v.empty() || v == "UNSIGNED-PAYLOAD" || v.substr(0, 10) == "STREAMING-" || v.size() != 64) return false;
    return text_all_hex(v);
}

// 1 when the declared hex value differs from the digest (hex, lower case).
int payload_hash_differs(std::string_view declared, const char got[65]) {
    for (size_t i = 0; i < 64; i++) {
        char c = declared[i];
        if (c >= 'A' && c <= 'F') c = (char)(c + 32);
        if (c != got[i]) return 1;
    }
    return 0;
}

// Receives the body into *file (closed at the end), computing in->want on the way. head may be null. The
// chunked coding frames a body whatever Content-Length says; a streaming body needs one or
// the other, or nothing of it could be read.
int intake_run(intake* in, const char* head, uint64_t head_len, unique_fd* file) {
    stream_reset reset;
    uint64_t length = 0;
    int has_length = head ? http_content_length(head, (size_t)head_len, &length) : 0;
    bool chunked = head && http_chunked_coding(head, (size_t)head_len);
    if (head) bs_answer_expect(&in->src, head, (size_t)head_len);

    if (in->trailer_alg) in->want |= in->trailer_alg->bit;
    if (signed_crc_trailer()) in->want |= want_crc32;
    md5_init(&in->md5);
    if (in->want & want_sha256) sha256_init(&in->sha256);
    if (in->want & want_sha1) sha1_init(&in->sha1);

    if (!chunked && has_length < 0) {
        set_error("invalid Content-Length");
        in->refusal = &err_content_length;
        return -1;
    }
    if (!chunked && has_length == 0 && s_stream.active) {
        set_error("streaming body without Content-Length");
        in->refusal = &err_missing_length;
        return -1;
    }

    unique_fd fd(std::move(*file));
    if (!fd) {
        set_error("cannot open temp file");
        return -1;
    }
    in->fd = fd.get();

    int rc = 0;
    if (chunked && s_stream.active) {
        // Streaming clients that know no length send the aws-chunked framing inside
        // HTTP chunked coding: the outer layer is removed first, the inner second.
        bs_start_chunked(&in->src);
        rc = read_aws_chunked(in);
        if (rc == 0) bs_finish_chunked(&in->src, chunked_tail_max);
    } else if (chunked) {
        rc = read_chunked_body(in);
    } else if (has_length > 0) {
        rc = s_stream.active ? read_aws_chunked(in) : read_length_body(in, length);
    }

    pipe_stop(&in->pipe);
    finish_digests(in);
    if (rc == 0 && signed_crc_trailer()) rc = end_checks(in);
    if (rc == 0) rc = trailer_check(in);
    // A failed close can be the first report of a lost write.
    if (fd.close() != 0 && rc == 0) {
        set_error("temp write fail");
        rc = -1;
    }
    return rc;
}

// The checksums the head declares, checked before any body byte is read: every
// x-amz-checksum-* value header and x-amz-trailer item names a known algorithm (the
// trailer's is noted in in->trailer_alg), a trailer is announced only for a streaming body
// that can carry it, and an x-amz-sdk-checksum-algorithm names a known algorithm whose header
// or trailer is there. 0, or -1 refused.
int declarations_check(intake* in, const char* head, size_t head_len) {
    size_t pos = 0;
    std::string_view name, value;
    while (hdr_next(head, head_len, &pos, &name, &value)) {
        if (!text_istarts(name, checksum_prefix)) continue;
        bool other = false;
        for (std::string_view o : checksum_prefix_other) other = other || text_ieq(name, o);
        if (!other && !checksum_named(name)) return refuse_named(in, err_unknown_checksum, name, "unknown checksum");
    }
    std::string_view trailer;
    if (hdr_find(head, head_len, "x-amz-trailer", &trailer)) {
        for (size_t at = 0; at <= trailer.size();) {
            size_t comma = trailer.find(',', at);
            if (comma == std::string_view::npos) comma = trailer.size();
            std::string_view item = trim_blanks(trailer.substr(at, comma - at));
            at = comma + 1;
            if (!text_istarts(item, checksum_prefix)) continue;
            const checksum_alg* alg = checksum_named(item);
            if (!alg) return refuse_named(in, err_unknown_checksum, item, "unknown checksum trailer");
            // Only an aws-chunked body has trailer lines, and an upload has one checksum.
            if (!s_stream.active || in->trailer_alg)
                return refuse_named(in, err_trailer_missing, item, "announced trailer that cannot arrive:");
            in->trailer_alg = alg;
        }
    }
    std::string_view sdk;
    if (hdr_find(head, head_len, "x-amz-sdk-checksum-algorithm", &sdk)) {
        const checksum_alg* alg = nullptr;
        for (const auto& a : checksum_algs)
            if (text_ieq(sdk, a.name.substr(checksum_prefix.size()))) alg = &a;
        if (!alg) return refuse_named(in, err_unknown_checksum, sdk, "unknown x-amz-sdk-checksum-algorithm");
        std::string_view v;
        if (alg != in->trailer_alg && !hdr_find(head, head_len, alg->name.data(), &v))
            return refuse_named(in, err_checksum_missing, alg->name, "no value for x-amz-sdk-checksum-algorithm");
    }
    return 0;
}

// The first declaration of the request that the stored body does not meet; 0 when all hold.
int declared_checks(const intake* in, const char* head, uint64_t head_len, std::string_view content_sha256,
                    const char sha256_hex[65], const s3_error** refusal) {
    if (payload_hash_declared(content_sha256) && payload_hash_differs(content_sha256, sha256_hex)) {
        set_error("x-amz-content-sha256 mismatch (payload swap)");
        *refusal = &err_sha256_mismatch;
        return -1;
    }
    if (!head) return 0;
    std::string_view v;
    if (hdr_find(head, (size_t)head_len, "Content-MD5", &v)) {
        uint8_t claimed[16];
        if (!digest_decode(v, claimed, sizeof claimed)) {
            set_error("Content-MD5 invalid");
            *refusal = &err_invalid_md5;
            return -1;
        }
        if (memcmp(claimed, in->out.md5, sizeof claimed) != 0) {
            set_error("Content-MD5 mismatch");
            *refusal = &err_bad_md5;
            return -1;
        }
    }
    for (const auto& alg : checksum_algs) {
        if (hdr_find(head, (size_t)head_len, alg.name.data(), &v) && !digest_matches(in, alg, v)) {
            set_error("%.*s mismatch", (int)alg.name.size(), alg.name.data());
            *refusal = alg.mismatch;
            return -1;
        }
    }
    return 0;
}

}  // namespace

int read_body_to_file(int sock, const char* head, uint64_t head_len, const char* pre, uint64_t pre_len,
                      unique_fd* file, char md5_out[33], uint64_t* size_out) {
    s3_error_named named;
    intake in{};
    in.named = &named;
    in.src = bs_make(sock, pre, pre_len);
    int rc = intake_run(&in, head, head_len, file);
    if (size_out) *size_out = in.total;
    if (md5_out) hex_encode(in.out.md5, sizeof in.out.md5, md5_out);
    return rc;
}

int read_upload_body(int sock, const char* head, uint64_t head_len, const char* pre, uint64_t pre_len,
                     const char* content_sha256, unique_fd* file, body_intake* out) {
    std::string_view declared = content_sha256 ? content_sha256 : "";
    intake in{};
    in.named = &out->named;
    in.declared = true;
    in.src = bs_make(sock, pre, pre_len);
    if (payload_hash_declared(declared)) in.want |= want_sha256;
    int rc = 0;
    if (head) {
        std::string_view v;
        for (const auto& alg : checksum_algs)
            if (hdr_find(head, (size_t)head_len, alg.name.data(), &v)) in.want |= alg.bit;
        rc = declarations_check(&in, head, (size_t)head_len);
    }
    // A refused declaration ends the intake before anything is received or stored; the
    // stream state is cleared as at the end of any intake.
    if (rc != 0) stream_clear();
    else rc = intake_run(&in, head, head_len, file);
    out->size = in.total;
    out->refusal = in.refusal;
    hex_encode(in.out.md5, sizeof in.out.md5, out->md5);
    out->sha256[0] = '\0';
    if (rc != 0) return -1;
    if (in.want & want_sha256) hex_encode(in.out.sha256, sizeof in.out.sha256, out->sha256);
    return declared_checks(&in, head, head_len, declared, out->sha256, &out->refusal);
}

void http_body_discard(const http_request& rq) {
    byte_source body = bs_from_request(rq);
    uint64_t length = 0;
    if (http_chunked_coding(rq.head, rq.header_len)) {
        bs_start_chunked(&body);
        bs_finish_chunked(&body, UINT64_MAX);
    } else if (http_content_length(rq.head, rq.header_len, &length) > 0) {
        bs_discard(&body, length);
    }
}

// A chunked body of at most max bytes into *out, the buffer growing as it fills; too_large
// (with the rest read and dropped) beyond max.
static small_body read_small_chunked(byte_source* src, uint64_t max, heap_text* out, size_t* len) {
    bs_start_chunked(src);
    size_t cap = small_body_default, got = 0;
    out->reset((char*)malloc(cap + 1));
    if (!*out) return small_body::no_memory;
    for (;;) {
        uint64_t n = bs_read(src, out->get() + got, cap - got);
        got += (size_t)n;
        if (got < cap) break;
        if (cap > max) {
            bs_finish_chunked(src, UINT64_MAX);
            return small_body::too_large;
        }
        // One byte past max tells a body of exactly max from a longer one.
        size_t grown = cap * 2 < max + 1 ? cap * 2 : (size_t)max + 1;
        char* p = (char*)realloc(out->get(), grown + 1);
        if (!p) return small_body::no_memory;
        out->release();
        out->reset(p);
        cap = grown;
    }
    out->get()[got] = '\0';
    *len = got;
    return small_body::read;
}

small_body http_body_read_small(const http_request& rq, uint64_t max, bool zero_reads_default, heap_text* out,
                                size_t* len) {
    byte_source src = bs_from_request(rq);
    if (http_chunked_coding(rq.head, rq.header_len)) return read_small_chunked(&src, max, out, len);
    uint64_t size = small_body_default, n = 0;
    if (http_content_length(rq.head, rq.header_len, &n) > 0 && (n > 0 || !zero_reads_default)) size = n;
    if (size > max) {
        bs_discard(&src, size);
        return small_body::too_large;
    }
    out->reset((char*)malloc((size_t)size + 1));
    if (!*out) return small_body::no_memory;
    uint64_t got = bs_read(&src, out->get(), size);
    out->get()[got] = '\0';
    *len = (size_t)got;
    return small_body::read;
}

const s3_error& body_failure_answer(const body_intake& in, const s3_error& fallback) {
    if (in.refusal) return *in.refusal;
    return s_stream_sigfail ? err_signature : fallback;
}

int verify_payload_hash(const char* path, const char* value) {
    if (!path || !value || !payload_hash_declared(value)) return 0;
    char got[65];
    if (sha256_file(path, got) != 0) return 0;
    return payload_hash_differs(value, got);
}
