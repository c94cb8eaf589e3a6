#include "ops/object_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/fd.h"
#include "base/last_error.h"
#include "base/stats.h"
#include "base/text.h"
#include "http/body.h"
#include "http/checksums.h"
#include "http/response.h"
#include "http/xml.h"
#include "ops/object_commit.h"
#include "ops/object_read.h"
#include "store/fileio.h"
#include "store/filetime.h"
#include "store/meta.h"
#include "store/names.h"
#include "store/paths.h"
#include "store/tmpname.h"


int parse_copy_source(const char* value, size_t len, copy_source* out) {
    size_t skip = 0;
    while (skip < len && value[skip] == '/') skip++;
    heap_text text((char*)malloc(len - skip + 1));
    if (!text) return -1;
    memcpy(text.get(), value + skip, len - skip);
    // Decoded bytes are kept whole, a NUL among them: the key is checked as a request's is.
    size_t decoded = pct_decode_len(text.get(), len - skip);
    std::string_view s(text.get(), decoded);
    size_t slash = s.find('/');
    if (slash == std::string_view::npos) return 0;
    if (!bucket_name_valid(s.data(), slash)) return 0;
    std::string_view key = s.substr(slash + 1);
    if (key_check(key) != key_fault::none || !key_reserved_form(key).empty()) return 0;
    text_copy(out->bucket, s.substr(0, slash));
    text_copy(out->key, key);
    return 1;
}

copy_open open_copy_source(const char* value, copy_source* cs, unique_fd* src, struct stat* st) {
    int parsed = parse_copy_source(value, strlen(value), cs);
    if (parsed < 0) return copy_open::no_memory;
    if (parsed == 0) return copy_open::invalid;
    // One opening through no link below the root (O_NONBLOCK: a FIFO planted in the tree
    // cannot stall it); what stands there is asked only when it cannot be opened.
    char path[path_buf_size];
    src->reset(open_object_file(cs->bucket, cs->key, path));
    if (!*src) {
        bool regular = path[0] && errno != ELOOP && lstat(path, st) == 0 && S_ISREG(st->st_mode);
        return regular ? copy_open::unopened : copy_open::missing;
    }
    if (fstat(src->get(), st) != 0 || !S_ISREG(st->st_mode)) return copy_open::missing;
    return copy_open::opened;
}

// A key whose object path or sidecar path would not fit is refused as a whole rather than
// stored under a cut path or without its metadata (write_target_paths).
//
// The object upload's temporary, made in the bucket directory: whatever the depth of the key,
// rename() never crosses file systems, and readers see a whole object.
static unique_fd upload_tmp_create(const write_target& t, tmp_name* tmp) {
    return unique_fd(t.bucket_dir ? tmp_create(t.bucket_dir.get(), tmp_kind::upload, tmp) : -1);
}

void op_put_object(const http_request& rq) {
    write_target t;
    if (!write_target_paths(rq.bucket, rq.key, &t)) return http_refuse(rq, err_key_too_long);
    write_cond cond;
    if (!write_cond_read(rq, &cond)) return http_refuse(rq, err_not_implemented);
    // A directory that cannot be had surfaces at the rename, which then names the cause.
    write_target_open(&t);
    tmp_name tmp;
    unique_fd file = upload_tmp_create(t, &tmp);
    at_name tmp_at{t.bucket_dir.get(), tmp.text};

    body_intake body;
    uint64_t pre_len = rq.pre_read_len();
    if (read_upload_body(rq.sock, rq.head, rq.header_len, pre_len ? rq.pre_read() : nullptr, pre_len,
                         rq.content_sha256, &file, &body) != 0) {
        tmp_remove(t.bucket_dir.get(), &tmp);
        send_error(rq.sock, body_failure_answer(body, err_store_body), rq.target);
        count_request(0, body.size);
        return;
    }
    const char* md5 = body.md5;
    uint64_t size = body.size;
    heap_text content_type = hdr_value(rq.head, rq.header_len, "Content-Type");
    // The checksum the body met is kept with it, for reads that ask for it.
    std::string object_lines;
    if (body.checksum_alg[0]) meta_append_checksum(body.checksum_alg, body.checksum, false, &object_lines);
    commit_meta meta{md5, content_type ? content_type.get() : "", rq.head, rq.header_len,
                     meta_lines_form::request_head, object_lines};
    unique_fd replaced, replaced_sidecar;
    commit_result r = object_commit(rq.bucket, rq.key, tmp_at, &t, meta, cond, &replaced, &replaced_sidecar);
    if (r != commit_result::placed) {
        const s3_error* refusal = commit_refusal(r, nullptr);
        if (!refusal) set_error("rename failed: %.*s/%s -> %s", (int)t.bucket_len, t.object, tmp.text, t.object);
        tmp_remove(t.bucket_dir.get(), &tmp);
        send_error(rq.sock, refusal ? *refusal : err_move_object, rq.target);
        count_request(0, size);
        return;
    }
    set_error("%s", "");
    // Counted once the sidecar is in place too: a request that shows in the
    // counters has left nothing half done.
    count_request(0, size);
    std::string answer;
    http_sse_echo(rq.head, rq.header_len, &answer);
    body_checksum_echo(body, &answer);
    if (body.checksum_alg[0]) checksum_type_line(false, &answer);
    http_send_etag(rq.sock, md5, answer.c_str());
    http_close_after_answer(rq, &replaced, &replaced_sidecar, &t.bucket_dir, &t.key_dir);
}

// The x-amz-metadata-directive of a copy.
enum class metadata_directive { copy, replace, invalid };

static metadata_directive read_metadata_directive(const http_request& rq) {
    std::string_view v;
    if (!hdr_find(rq.head, rq.header_len, "x-amz-metadata-directive", &v) || v == "COPY")
        return metadata_directive::copy;
    return v == "REPLACE" ? metadata_directive::replace : metadata_directive::invalid;
}

void op_copy_object(const http_request& rq) {
    heap_text value = hdr_value(rq.head, rq.header_len, "x-amz-copy-source");
    if (!value || !value.get()[0]) return op_put_object(rq);

    write_target t;
    if (!write_target_paths(rq.bucket, rq.key, &t)) return http_refuse(rq, err_key_too_long);
    // The failures of the copy itself are answered without counting the request.
    write_cond cond;
    if (!write_cond_read(rq, &cond)) return send_error(rq.sock, err_not_implemented, rq.target);
    metadata_directive directive = read_metadata_directive(rq);
    if (directive == metadata_directive::invalid) return send_error(rq.sock, err_metadata_directive, rq.target);
    copy_source cs;
    unique_fd src;
    struct stat st;
    copy_open opened = open_copy_source(value.get(), &cs, &src, &st);
    if (opened == copy_open::no_memory) return;
    if (opened == copy_open::invalid) return send_error(rq.sock, err_copy_source, rq.target);
    if (opened == copy_open::missing) return send_error(rq.sock, err_copy_no_source, rq.target);
    // The source's bytes and the sidecar of that version of them, read together: the ETag its
    // conditions compare with is the one a GET of it answers.
    object_view source;
    std::string src_lines;
    if (src) {
        src.reset();
        if (!object_open(cs.bucket, cs.key, &source, object_lock::free, copy_etag_cap, &src_lines))
            return send_error(rq.sock, err_copy_no_source, rq.target);
        src = std::move(source.fd);
        st = source.st;
    }
    if (src && !copy_conditions_hold(rq, source.meta.etag, st.st_mtime))
        return send_error(rq.sock, err_write_precondition, rq.target);
    uint64_t src_size = (uint64_t)st.st_size;

    http_body_discard(rq);
    // A source that could not be opened fails as the copy itself.
    write_target_open(&t);
    tmp_name tmp;
    unique_fd file = upload_tmp_create(t, &tmp);
    at_name tmp_at{t.bucket_dir.get(), tmp.text};
    char copied_md5[33];
    if (!src || file_copy_md5(src.get(), 0, copy_to_end, &file, copied_md5, nullptr) != 0) {
        tmp_remove(t.bucket_dir.get(), &tmp);
        send_error(rq.sock, err_copy_failed, rq.target);
        return;
    }

    // With COPY the content type is the request's, else the source's (else guessed), and the
    // user metadata and system headers the source's, as its sidecar holds them; with REPLACE all are the request's,
    // the type guessed when it sends none. A copy of an object onto itself with REPLACE is how
    // clients change metadata in place: the bytes are copied all the same.
    const meta_record& src_meta = source.meta;
    bool has_sidecar = source.sidecar;
    char content_type[content_type_cap];
    std::string_view req_type;
    bool has_type = hdr_find(rq.head, rq.header_len, "Content-Type", &req_type) && !req_type.empty();
    if (has_type)
        text_copy(content_type, req_type);
    else if (has_sidecar && directive == metadata_directive::copy)
        text_copy(content_type, src_meta.content_type);
    else
        text_copy(content_type, guess_content_type(rq.key));
    bool replace = directive == metadata_directive::replace;
    // A copy is an object of its own, stored by one write: its ETag is the MD5 of its bytes, the
    // one acknowledged, whatever the source's was (a multipart source's is "...-N"). A whole-object
    // checksum describes the bytes and is kept either way.
    std::string object_lines;
    meta_object_lines(src_lines, &object_lines);
    commit_meta meta{copied_md5, content_type,
                     replace ? rq.head : src_lines.data(), replace ? rq.header_len : src_lines.size(),
                     replace ? meta_lines_form::request_head : meta_lines_form::sidecar, object_lines};
    unique_fd replaced, replaced_sidecar;
    commit_result r = object_commit(rq.bucket, rq.key, tmp_at, &t, meta, cond, &replaced, &replaced_sidecar);
    if (r != commit_result::placed) {
        const s3_error* refusal = commit_refusal(r, nullptr);
        tmp_remove(t.bucket_dir.get(), &tmp);
        send_error(rq.sock, refusal ? *refusal : err_copy_failed, rq.target);
        return;
    }
    count_request(0, src_size);

    char last_modified[time_text_cap];
    format_iso8601(st.st_mtime, last_modified);
    std::string answer;
    http_sse_echo(rq.head, rq.header_len, &answer);
    send_copy_result(rq.sock, "CopyObjectResult", copied_md5, last_modified, answer.c_str());
    http_close_after_answer(rq, &src, &replaced, &replaced_sidecar, &t.bucket_dir, &t.key_dir);
}

void send_copy_result(int sock, const char* element, const char* etag, const char* last_modified,
                      const char* extra, const char* more) {
    char doc[1024];
    int n = snprintf(doc, sizeof doc,
                     S3_XML_PROLOG "<%s>\n  <ETag>\"%s\"</ETag>\n"
                     "  <LastModified>%s</LastModified>\n%s</%s>\n",
                     element, etag, last_modified, more ? more : "", element);
    if (n < 0 || (size_t)n >= sizeof doc) n = 0;
    http_send_xml(sock, 200, doc, (size_t)n, extra);
}
