// Request body intake: Content-Length, HTTP chunked and aws-chunked bodies into a file,
// with every digest the upload declares computed while the bytes arrive.
#include "http/body.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "auth/stream.h"
#include "base/fd.h"
#include "base/last_error.h"
#include "base/limits.h"
#include "base/text.h"
#include "http/aws_chunked.h"
#include "http/checksums.h"
#include "http/intake.h"
#include "http/message.h"
#include "http/source.h"

// After an aws-chunked body inside HTTP chunked coding, at most this much of the outer
// layer is read to reach its end; a well-formed client has nothing left but the terminal chunk.
static constexpr uint64_t chunked_tail_max = 65536;

// True unless head declares an x-amz-decoded-content-length other than total (one that is not
// a length at all matches nothing).
static bool decoded_length_matches(const char* head, size_t head_len, uint64_t total) {
    std::string_view v;
    uint64_t declared = 0;
    if (!hdr_find(head, head_len, "x-amz-decoded-content-length", &v)) return true;
    return parse_length_digits(v, &declared) && declared == total;
}

// 0 when the chunked layer of in's source reached its end, else -1 with the last-error text
// and, for framing that breaks its own rules, the refusal set.
static int chunked_end_check(intake* in) {
    switch (in->src.chunked) {
        case bs_chunk_end: return 0;
        case bs_chunk_malformed:
            set_error("malformed chunked coding");
            in->refusal = &err_chunked_malformed;
            return -1;
        case bs_chunk_gone_size: return intake_cut(in, "client gone (chunked size)");
        default: return intake_cut(in, "client gone (chunked data)");
    }
}

// The per-thread stream state belongs to one body; it is cleared however the intake ends.
namespace {
struct stream_reset {
    ~stream_reset() { stream_clear(); }
};
}  // namespace

static int read_length_body(intake* in, uint64_t len) {
    if (len > content_length_max) {
        set_error("body too large");
        return -1;
    }
    in->expect = len;
    while (in->total < len) {
        uint64_t piece = len - in->total < body_piece_size ? len - in->total : body_piece_size;
        if (intake_take_piece(in, piece, nullptr, "client disconnected during body", "temp write fail") != 0) return -1;
    }
    return 0;
}

static int read_chunked_body(intake* in) {
    bs_start_chunked(&in->src);
    for (;;) {
        unsigned char* work = intake_piece_buffer(in);
        if (!work) return -1;
        uint64_t got = bs_read(&in->src, work, body_piece_size);
        if (got > 0 && intake_store(in, work, (size_t)got) != 0) {
            set_error("temp write fail");
            return -1;
        }
        if (got < body_piece_size) break;
    }
    return chunked_end_check(in);
}

// Receives the body into *file (closed at the end), computing in->want on the way. head may be null. The
// chunked coding frames a body whatever Content-Length says; a streaming body needs one or
// the other, or nothing of it could be read.
static int intake_run(intake* in, const char* head, uint64_t head_len, unique_fd* file) {
    stream_reset reset;
    uint64_t length = 0;
    int has_length = head ? http_content_length(head, (size_t)head_len, &length) : 0;
    bool chunked = head && http_chunked_coding(head, (size_t)head_len);
    if (head) bs_answer_expect(&in->src, head, (size_t)head_len);

    if (in->trailer_alg) in->want |= in->trailer_alg->bit;
    if (checksum_signed_crc_trailer()) in->want |= want_crc32;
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
        rc = aws_chunked_read(in);
        if (rc == 0) bs_finish_chunked(&in->src, chunked_tail_max);
        // The outer layer's own faults, when it broke first, are the answer.
        if (rc == 0 || in->src.chunked == bs_chunk_malformed) rc = chunked_end_check(in);
    } else if (chunked) {
        rc = read_chunked_body(in);
    } else if (has_length > 0) {
        rc = s_stream.active ? aws_chunked_read(in) : read_length_body(in, length);
    }

    pipe_stop(&in->pipe);
    intake_finish_digests(in);
    // An aws-chunked body declares its decoded size: one that decoded to another size lost or
    // gained bytes on the way, whatever its framing said.
    if (rc == 0 && s_stream.active && head && !decoded_length_matches(head, (size_t)head_len, in->total)) {
        set_error("x-amz-decoded-content-length differs from the decoded body");
        in->refusal = &err_incomplete_body;
        rc = -1;
    }
    if (rc == 0 && checksum_signed_crc_trailer()) rc = checksum_signed_trailer_check(in);
    if (rc == 0) rc = checksum_trailer_check(in);
    // A failed close can be the first report of a lost write.
    if (fd.close() != 0 && rc == 0) {
        set_error("temp write fail");
        rc = -1;
    }
    return rc;
}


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
    if (checksum_payload_hash_declared(declared)) in.want |= want_sha256;
    int rc = 0;
    if (head) {
        std::string_view v;
        for (const auto& alg : checksum_algs)
            if (hdr_find(head, (size_t)head_len, alg.name.data(), &v)) in.want |= alg.bit;
        rc = checksum_declarations_check(&in, head, (size_t)head_len);
    }
    // A refused declaration ends the intake before anything is received or stored; the
    // stream state is cleared as at the end of any intake.
    if (rc != 0) stream_clear();
    else rc = intake_run(&in, head, head_len, file);
    out->size = in.total;
    out->refusal = in.refusal;
    hex_encode(in.out.md5, sizeof in.out.md5, out->md5);
    out->sha256[0] = '\0';
    out->checksum_alg[0] = out->checksum[0] = '\0';
    if (rc != 0) return -1;
    if (in.want & want_sha256) hex_encode(in.out.sha256, sizeof in.out.sha256, out->sha256);
    if (checksum_declared_checks(&in, head, head_len, declared, out->sha256, &out->refusal) != 0) return -1;
    // The one checksum declared (checksum_declarations_check allows no second algorithm).
    if (const checksum_alg* met = head ? checksum_declared_alg(head, (size_t)head_len) : nullptr) {
        text_copy(out->checksum_alg, checksum_short_name(*met));
        checksum_body_b64(&in, *met, out->checksum);
    }
    return 0;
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
        if (cap > max) return small_body::too_large;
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
    return src->chunked == bs_chunk_malformed ? small_body::malformed : small_body::read;
}

small_body http_body_read_small(const http_request& rq, uint64_t max, bool zero_reads_default, heap_text* out,
                                size_t* len) {
    byte_source src = bs_from_request(rq);
    if (http_chunked_coding(rq.head, rq.header_len)) return read_small_chunked(&src, max, out, len);
    uint64_t size = small_body_default, n = 0;
    if (http_content_length(rq.head, rq.header_len, &n) > 0 && (n > 0 || !zero_reads_default)) size = n;
    // Refused from the declared length alone: no byte is read, and no 100 Continue invites it.
    if (size > max) return small_body::too_large;
    out->reset((char*)malloc((size_t)size + 1));
    if (!*out) return small_body::no_memory;
    uint64_t got = bs_read(&src, out->get(), size);
    out->get()[got] = '\0';
    *len = (size_t)got;
    return small_body::read;
}

void body_checksum_echo(const body_intake& in, std::string* lines) {
    if (!in.checksum_alg[0]) return;
    lines->append(checksum_prefix.data(), checksum_prefix.size()).append(in.checksum_alg).append(": ");
    lines->append(in.checksum).append("\r\n");
}

const s3_error& body_failure_answer(const body_intake& in, const s3_error& fallback) {
    if (in.refusal) return *in.refusal;
    return s_stream_sigfail ? err_signature : fallback;
}

int verify_payload_hash(const char* path, const char* value) {
    if (!path || !value || !checksum_payload_hash_declared(value)) return 0;
    char got[65];
    if (sha256_file(path, got) != 0) return 0;
    return checksum_payload_hash_differs(value, got);
}
