#include "http/intake.h"

#include <cstdlib>

#include "auth/crc.h"
#include "auth/hash_bytes.h"
#include "base/fd.h"
#include "base/last_error.h"
#include "base/limits.h"
#include "store/fileio.h"

static unsigned char* work_buffer(intake* in) {
    if (!in->work) in->work.reset(static_cast<unsigned char*>(malloc(body_piece_size)));
    if (!in->work) set_error("oom (body buffer)");
    return in->work.get();
}

// MD5 and the CRCs over one piece: the first lane's work.
static void hash_main(void* ctx, const unsigned char* p, size_t n) {
    intake* in = static_cast<intake*>(ctx);
    md5_update(&in->md5, p, n);
    if (in->want & want_crc32) in->crc32 = crc32_update(in->crc32, p, n);
    if (in->want & want_crc32c) in->crc32c = crc32c_update(in->crc32c, p, n);
    if (in->want & want_crc64nvme) in->crc64nvme = crc64nvme_update(in->crc64nvme, p, n);
}

// SHA-256 and SHA-1 over one piece: the second lane's work, when either is wanted.
static void hash_side(void* ctx, const unsigned char* p, size_t n) {
    intake* in = static_cast<intake*>(ctx);
    if (in->want & want_sha256) sha256_update(&in->sha256, p, n);
    if (in->want & want_sha1) sha1_update(&in->sha1, p, n);
}

// Hashes the rest of a large body beside the receiving thread, with MD5 and the SHAs on
// lanes of their own. When the lanes cannot be had the body stays hashed here.
static void overlap_if_large(intake* in) {
    if (in->overlap_tried || (in->total < overlap_min && in->expect < overlap_min)) return;
    in->overlap_tried = true;
    const pipe_lane_fn fns[] = {hash_main, hash_side};
    int lanes = (in->want & (want_sha256 | want_sha1)) ? 2 : 1;
    if (pipe_start(&in->pipe, fns, lanes, in, body_piece_size) == 0) in->work.reset();
}

// The buffer the next piece (at most body_piece_size) is received into; it stays readable
// until the next call.
unsigned char* intake_piece_buffer(intake* in) {
    overlap_if_large(in);
    if (pipe_running(&in->pipe)) return pipe_acquire(&in->pipe);
    return work_buffer(in);
}

// Writes decoded bytes, received into the last intake_piece_buffer, to the file and feeds every
// digest asked for; -1 on a short write, whose bytes no digest sees. Pieces are at most
// one buffer, so each digest reads them while they are in cache.
int intake_store(intake* in, const unsigned char* p, size_t n) {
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

int intake_cut(intake* in, const char* what) {
    set_error("%s", what);
    if (in->src.chunked != bs_chunk_malformed)
        in->refusal = in->src.timed_out ? &err_request_timeout : &err_incomplete_body;
    return -1;
}

int intake_take_piece(intake* in, uint64_t n, const unsigned char** data, const char* gone_text, const char* write_text) {
    unsigned char* buf = intake_piece_buffer(in);
    if (!buf) return -1;
    uint64_t got = bs_read(&in->src, buf, n);
    if (got != n) {
        // What did arrive is stored like any piece, so that the counts say what was received;
        // the file is removed all the same.
        if (got > 0 && intake_store(in, buf, (size_t)got) != 0) {
            set_error("%s", write_text);
            return -1;
        }
        return intake_cut(in, gone_text);
    }
    if (intake_store(in, buf, (size_t)n) != 0) {
        set_error("%s", write_text);
        return -1;
    }
    if (data) *data = buf;
    return 0;
}

void intake_finish_digests(intake* in) {
    md5_final(&in->md5, in->out.md5);
    if (in->want & want_sha256) sha256_final(&in->sha256, in->out.sha256);
    if (in->want & want_sha1) sha1_final(&in->sha1, in->out.sha1);
    store_be32(in->out.crc32, in->crc32);
    store_be32(in->out.crc32c, in->crc32c);
    store_be32(in->out.crc64nvme, (uint32_t)(in->crc64nvme >> 32));
    store_be32(in->out.crc64nvme + 4, (uint32_t)in->crc64nvme);
}

// Fails the intake with a refusal whose message names name; -1.
int intake_refuse_named(intake* in, const s3_error& e, std::string_view name, const char* what) {
    set_error("%s %.*s", what, (int)name.size(), name.data());
    in->refusal = &in->named->set(e, name);
    return -1;
}

