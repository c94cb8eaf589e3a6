#include "http/aws_chunked.h"

#include <cstring>

#include "auth/stream.h"
#include "base/last_error.h"
#include "base/limits.h"
#include "base/text.h"
#include "http/checksums.h"

static constexpr std::string_view chunk_sig_marker = ";chunk-signature=";
static constexpr std::string_view crc_trailer_name = "x-amz-checksum-crc32:";
static constexpr std::string_view trailer_sig_name = "x-amz-trailer-signature";
static constexpr size_t signature_hex_len = 64;

// Fails the intake on framing that breaks its own rules (answered 400, nothing stored); -1.
static int malformed(intake* in, const char* what) {
    set_error("%s", what);
    in->refusal = &err_chunked_malformed;
    return -1;
}

// One aws-chunked line, byte by byte so that nothing past it is received; one CR removed.
static int read_aws_line(intake* in, char (&line)[aws_chunk_line_max + 1], size_t* len) {
    size_t n = 0;
    for (;;) {
        int c = bs_byte(&in->src);
        if (c < 0) return intake_cut(in, "client gone (aws-chunked line)");
        if (c == '\n') break;
        if (n == aws_chunk_line_max) return malformed(in, "aws-chunked line too long");
        line[n++] = (char)c;
    }
    if (n > 0 && line[n - 1] == '\r') n--;
    line[n] = '\0';
    *len = n;
    return 0;
}

// The hexadecimal digits of s from i on as *size, saturating just past the chunk
// limit; the position of the first character that is not one.
static size_t take_hex_size(std::string_view s, size_t i, uint64_t* size) {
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

// A chunk line: hexadecimal digits, optionally followed by an extension after ';' (the chunk
// signature of a signed body). Anything else is not a size, and taking it for one would end
// the body early or store the wrong bytes. Sizes above the chunk limit saturate just past it.
static bool parse_unsigned_size(std::string_view s, uint64_t* size) {
    size_t i = take_hex_size(s, 0, size);
    return i > 0 && (i == s.size() || s[i] == ';');
}

// A chunk header line that verified becomes the chain's previous signature, as sent.
static void take_signature(const char* line) {
    const char* p = strstr(line, chunk_sig_marker.data());
    if (p) text_copy(s_stream.prev_signature, std::string_view(p + chunk_sig_marker.size(), signature_hex_len));
}

// Checks a chunk header line; 1, 0 or -1 as the signature check gives. A line
// holding a zero byte is malformed: the check would see only its first part.
static int check_chunk_line(const char* line, size_t len, const char* chunk_hash) {
    if (memchr(line, '\0', len)) return -1;
    return s3_verify_chunk_signature(line, chunk_hash);
}

// Checks a chunk header line against its data hash and, when it verifies, makes
// its signature the chain's previous one; 0, or -1 with the last-error text set
// (a mismatch also sets s_stream_sigfail).
static int verify_and_chain(intake* in, const char* line, size_t len, const char* hash, const char* mismatch,
                            const char* bad_line) {
    int r = check_chunk_line(line, len, hash);
    if (r == 0) {
        set_error("%s", mismatch);
        s_stream_sigfail = 1;
        return -1;
    }
    if (r < 0) return malformed(in, bad_line);
    take_signature(line);
    return 0;
}

static void trailer_lines_add(std::string_view line) {
    char* t = s_stream.trailer_lines;
    size_t cur = strnlen(t, sizeof s_stream.trailer_lines);
    size_t room = sizeof s_stream.trailer_lines - 1 - cur;
    size_t k = line.size() < room ? line.size() : room;
    memcpy(t + cur, line.data(), k);
    cur += k;
    if (cur < sizeof s_stream.trailer_lines - 1) t[cur++] = '\n';
    t[cur] = '\0';
}

// One trailer line after the terminal chunk; -1 (refused) for a checksum trailer that is not
// the one x-amz-trailer announced, or that names no algorithm this server knows.
static int take_trailer_line(intake* in, std::string_view line) {
    if (checksum_signed_crc_trailer() && text_istarts(line, crc_trailer_name)) {
        text_copy(s_stream_crc_trailer, text_skip_blanks(line.substr(crc_trailer_name.size())));
        trailer_lines_add(line);
        if (in->trailer_alg && in->trailer_alg->bit == want_crc32) in->trailer_seen = true;
        return 0;
    }
    if (text_istarts(line, trailer_sig_name)) {
        size_t colon = line.find(':');
        if (colon != std::string_view::npos)
            text_copy(s_stream.trailer_signature, text_skip_blanks(line.substr(colon + 1)));
        return 0;
    }
    trailer_lines_add(line);
    size_t colon = line.find(':');
    if (!in->declared || colon == std::string_view::npos || !text_istarts(line, checksum_prefix)) return 0;
    std::string_view name = line.substr(0, colon);
    const checksum_alg* alg = checksum_named(name);
    if (!alg) return intake_refuse_named(in, err_unknown_checksum, name, "unknown checksum trailer");
    if (alg != in->trailer_alg) return intake_refuse_named(in, err_trailer_unannounced, name, "unannounced trailer");
    text_copy(in->trailer_value, text_trim_blanks(line.substr(colon + 1)));
    in->trailer_seen = true;
    return 0;
}

// Chunk data (at most 8 MiB a chunk) streams through the work buffer into the
// file; a signed chunk's hash is computed on the way and its line checked once
// the data is stored.
static int read_aws_chunk(intake* in, const char* line, size_t line_len, uint64_t size) {
    if (size > aws_chunk_max) return malformed(in, "aws-chunked chunk too large");
    bool sign = s_stream.verify != 0;
    sha256_ctx chunk_hash;
    if (sign) sha256_init(&chunk_hash);
    for (uint64_t left = size; left > 0;) {
        uint64_t piece = left < body_piece_size ? left : body_piece_size;
        const unsigned char* data = nullptr;
        if (intake_take_piece(in, piece, &data, "client gone (aws-chunked data)", "temp write fail (aws-chunked)") != 0)
            return -1;
        if (sign) sha256_update(&chunk_hash, data, piece);
        left -= piece;
    }
    // Chunk data ends in CR LF (a bare LF taken too, as for every line): anything else means
    // the sizes and the data disagree.
    int c = bs_byte(&in->src);
    if (c == '\r') c = bs_byte(&in->src);
    if (c < 0) return intake_cut(in, "client gone (aws-chunked data)");
    if (c != '\n') return malformed(in, "aws-chunked data not followed by CRLF");
    if (!sign) return 0;
    uint8_t digest[32];
    sha256_final(&chunk_hash, digest);
    char hash[65];
    hex_encode(digest, sizeof digest, hash);
    return verify_and_chain(in, line, line_len, hash, "aws-chunked chunk signature mismatch",
                            "malformed aws-chunked chunk line");
}

// An unsigned streaming body: bare-size chunk lines, the terminal chunk, trailer
// lines, the empty line. Without a terminal chunk its trailer could not be checked,
// so an empty line before it is malformed.
static int read_unsigned_chunked(intake* in) {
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
        if (!parse_unsigned_size(l, &size)) return malformed(in, "malformed aws-chunked line");
        if (size == 0) {
            terminal_seen = true;
            continue;
        }
        if (read_aws_chunk(in, line, len, size) != 0) return -1;
    }
}

int aws_chunked_read(intake* in) {
    if (s_stream.unsigned_chunks) return read_unsigned_chunked(in);
    char line[aws_chunk_line_max + 1];
    bool terminal_seen = false;
    for (;;) {
        size_t len = 0;
        if (read_aws_line(in, line, &len) != 0) return -1;
        std::string_view l(line, len);
        // A body that ends before its terminal chunk is cut short, signed or not.
        if (len == 0) return terminal_seen ? 0 : malformed(in, "malformed aws-chunked line");
        if (l.find(';') == std::string_view::npos) {
            if (!terminal_seen) return malformed(in, "malformed aws-chunked line");
            if (take_trailer_line(in, l) != 0) return -1;
            continue;
        }
        uint64_t size = 0;
        if (terminal_seen || !parse_unsigned_size(l, &size)) return malformed(in, "malformed aws-chunked line");
        if (size == 0) {
            if (s_stream.verify && verify_and_chain(in, line, len, sha256_empty_hex,
                                                    "aws-chunked terminal signature mismatch",
                                                    "malformed aws-chunked terminal chunk") != 0)
                return -1;
            terminal_seen = true;
            continue;
        }
        if (read_aws_chunk(in, line, len, size) != 0) return -1;
    }
}
