#include "ops/mpu_complete.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

#include "auth/hash.h"
#include "http/body.h"
#include "http/response.h"
#include "http/source.h"
#include "http/xml.h"
#include "base/text.h"
#include "store/mpu_lock.h"
#include "ops/mpu_store.h"
#include "base/fd.h"
#include "server/state.h"
#include "store/filetime.h"
#include "store/fileio.h"
#include "store/meta.h"
#include "store/paths.h"
#include "store/tmpname.h"
#include "store/walk.h"

// Joining falls back to plain reads and writes in pieces of this size.
static constexpr size_t join_piece = 65536;
// The most one copy_file_range call is asked to move.
static constexpr size_t join_cfr_chunk = (size_t)1 << 30;

struct complete_entry {
    uint64_t part;
    char etag[part_etag_cap];  // as given in the request, cut to fit
    uint8_t digest[16];  // the stored ETag's bytes
};

// Where the bytes of one distinct part are read from while joining: a hard link
// in the completion's snapshot directory, or (where links are not possible) a
// descriptor opened under the upload's lock. Either keeps the bytes that were
// checked even when the part is replaced meanwhile, since a replacement renames
// a new file onto the name.
struct part_source {
    uint64_t part;
    unique_fd fd;
};

enum class check_result { ok, upload_gone, not_found, etag_mismatch, missing };

// The body: Content-Length bytes (an explicit 0 is an empty body), or up to 1024
// bytes without the header, read up to its first zero byte; false when the answer was
// already sent (or there is none to send).
static bool read_complete_body(const http_request& rq, heap_text* body, size_t* len) {
    small_body r = http_body_read_small(rq, complete_body_max, false, body, len);
    if (r == small_body::too_large) http_refuse(rq, err_too_many_parts);
    if (r != small_body::read) return false;
    *len = strlen(body->get());
    return true;
}

// Reads the Part entries of the body into table; false when there are too many.
static bool parse_parts(const char* body, size_t len, std::vector<complete_entry>* table) {
    xml_elements parts{std::string_view(body, len)};
    std::string_view part;
    while (xml_next_element(&parts, "Part", &part)) {
        if (table->size() >= (size_t)mpu_max_parts) return false;
        heap_text number(xml_get_tag(part.data(), part.size(), "PartNumber"));
        if (!number) continue;
        unsigned long n = strtoul(number.get(), nullptr, 10);
        if (n < 1 || n > (unsigned long)mpu_max_parts) continue;
        complete_entry e{};
        e.part = n;
        heap_text etag(xml_get_tag(part.data(), part.size(), "ETag"));
        if (etag) text_copy(e.etag, etag.get());
        table->push_back(e);
    }
    return true;
}

// Under the upload's lock: every listed part must have a stored ETag that the given
// one contains, and every distinct part is pinned in sources (linked into snap, or
// held open). Reading the digests here pairs each with the bytes that are joined.
static check_result check_and_pin(const char* bucket, const char* upload_id, const char* dir, const char* snap,
                                  std::vector<complete_entry>* table, std::vector<part_source>* sources) {
    std::lock_guard<std::mutex> g(mpu_upload_lock(bucket, upload_id));
    char meta[path_buf_size];
    struct stat st;
    if (mpu_meta_path(dir, meta) != 0 || stat(meta, &st) != 0) return check_result::upload_gone;
    for (complete_entry& e : *table) {
        char stored[part_etag_cap];
        if (mpu_part_etag(bucket, upload_id, e.part, stored) != 0) return check_result::not_found;
        if (e.etag[0] && !strstr(e.etag, stored)) return check_result::etag_mismatch;
        if (strlen(stored) != 32 || hex_decode(stored, 16, e.digest) != 0) return check_result::not_found;
    }
    for (const complete_entry& e : *table) {
        if (!sources->empty() && sources->back().part == e.part) continue;
        char part[path_buf_size], pinned[path_buf_size];
        if (mpu_part_path(dir, e.part, part) != 0) return check_result::missing;
        sources->push_back(part_source{e.part, unique_fd()});
        if (snap[0] && mpu_part_path(snap, e.part, pinned) == 0) {
            if (link(part, pinned) == 0) continue;
            if (errno == ENOENT) return check_result::missing;
        }
        sources->back().fd.reset(open(part, O_RDONLY | O_CLOEXEC));
        if (!sources->back().fd) return check_result::missing;
    }
    return check_result::ok;
}

// Appends all of src to dst (at its file position); the bytes copied, or -1.
// The kernel copies where it can, so no part passes through this process.
static int64_t join_part(int src, int dst, bool* kernel_copy) {
    loff_t off = 0;
    while (*kernel_copy) {
        ssize_t n = copy_file_range(src, &off, dst, nullptr, join_cfr_chunk, 0);
        if (n > 0) continue;
        if (n == 0) return (int64_t)off;
        if (errno == EINTR) continue;
        if (off == 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
            *kernel_copy = false;
            break;
        }
        return -1;
    }
    unsigned char buf[join_piece];
    for (;;) {
        ssize_t n = pread(src, buf, sizeof buf, off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) return (int64_t)off;
        if (!fd_write_all(dst, buf, (size_t)n)) return -1;
        off += n;
    }
}

// Opens the pinned bytes of a part for joining.
static unique_fd open_pinned(const part_source& s, const char* snap) {
    if (s.fd) return unique_fd(dup(s.fd.get()));
    char pinned[path_buf_size];
    if (mpu_part_path(snap, s.part, pinned) != 0) return unique_fd();
    return unique_fd(open(pinned, O_RDONLY | O_CLOEXEC));
}

// Joins every entry in table order into tmp; bytes joined, or the error to answer.
static const s3_error* join_parts(const std::vector<complete_entry>& table, const std::vector<part_source>& sources,
                                  const char* snap, int tmp, uint64_t* total) {
    bool kernel_copy = true;
    size_t si = 0;
    for (const complete_entry& e : table) {
        while (sources[si].part != e.part) si++;
        unique_fd src = open_pinned(sources[si], snap);
        if (!src) return &err_part_missing;
        int64_t n = join_part(src.get(), tmp, &kernel_copy);
        if (n < 0) return &err_concat_write;
        *total += (uint64_t)n;
    }
    return nullptr;
}

enum class finish_result { done, upload_gone, rename_failed };

// Under the upload's lock: moves the joined object into place and ends the upload,
// unless an abort or another completion ended it first.
// The object it replaces is kept open in *replaced, to be closed after answering.
static finish_result finish_upload(const char* bucket, const char* upload_id, const char* meta, const char* tmp,
                                   const char* object, unique_fd* replaced) {
    std::lock_guard<std::mutex> g(mpu_upload_lock(bucket, upload_id));
    struct stat st;
    if (stat(meta, &st) != 0) return finish_result::upload_gone;
    if (rename_keeping_replaced(tmp, object, replaced) != 0) return finish_result::rename_failed;
    unlink(meta);
    return finish_result::done;
}

// Owns the completion's snapshot directory and temporary file until they are settled.
struct complete_scratch {
    char snap[path_buf_size] = "";
    char tmp[path_buf_size] = "";
    ~complete_scratch() {
        if (tmp[0]) unlink(tmp);
        if (snap[0]) delete_dir_recursive(snap);
    }
};

static void complete_upload(const http_request& rq, const char* upload_id) {
    heap_text body;
    size_t body_len = 0;
    if (!read_complete_body(rq, &body, &body_len)) return;

    char key[object_key_cap], ctype[content_type_cap];
    if (mpu_meta_read(rq.bucket, upload_id, key, ctype) != 0) return http_refuse(rq, err_no_such_upload);
    if (body_len == 0) return http_refuse(rq, err_no_parts);
    std::vector<complete_entry> table;
    if (!parse_parts(body.get(), body_len, &table)) return http_refuse(rq, err_too_many_parts);
    if (table.empty()) return http_refuse(rq, err_no_parts);
    body.reset();
    std::stable_sort(table.begin(), table.end(),
                     [](const complete_entry& a, const complete_entry& b) { return a.part < b.part; });

    char dir[path_buf_size], meta[path_buf_size], object[path_buf_size], sidecar[path_buf_size];
    complete_scratch scratch;
    if (mpu_upload_path(rq.bucket, upload_id, dir) != 0 || mpu_meta_path(dir, meta) != 0)
        return http_refuse(rq, err_no_such_upload);
    if (object_path(rq.bucket, key, object) != 0 || meta_path(rq.bucket, key, sidecar) != 0)
        return http_refuse(rq, err_key_too_long);
    char snap[path_buf_size];
    if (upload_tmp_path(dir, snap) == 0 && mkdir(snap, 0700) == 0) text_copy(scratch.snap, snap);

    std::vector<part_source> sources;
    sources.reserve(table.size());
    check_result checked = check_and_pin(rq.bucket, upload_id, dir, scratch.snap, &table, &sources);
    if (checked == check_result::upload_gone) return http_refuse(rq, err_no_such_upload);
    if (checked == check_result::not_found) return http_refuse(rq, err_part_not_found);
    if (checked == check_result::etag_mismatch) return http_refuse(rq, err_part_etag);

    mkdir_parent(object);
    char tmp[path_buf_size];
    if (completion_tmp_path(object, tmp) != 0) return http_refuse(rq, err_open_target);
    unique_fd out(open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out) return http_refuse(rq, err_open_target);
    text_copy(scratch.tmp, tmp);
    if (checked == check_result::missing) return http_refuse(rq, err_part_missing);

    uint64_t total = 0;
    const s3_error* failed = join_parts(table, sources, scratch.snap, out.get(), &total);
    sources.clear();
    if (!failed && out.close() != 0) failed = &err_concat_write;
    if (failed) return http_refuse(rq, *failed);

    unique_fd replaced;
    finish_result done = finish_upload(rq.bucket, upload_id, meta, tmp, object, &replaced);
    if (done == finish_result::upload_gone) return http_refuse(rq, err_no_such_upload);
    if (done == finish_result::rename_failed) return http_refuse(rq, err_rename_failed);
    scratch.tmp[0] = '\0';
    scratch.snap[0] = '\0';

    md5_ctx c;
    md5_init(&c);
    for (const complete_entry& e : table) md5_update(&c, e.digest, 16);
    char md5[33];
    md5_final_hex(&c, md5);
    char etag[48];
    snprintf(etag, sizeof etag, "%s-%d", md5, (int)table.size());
    unique_fd replaced_sidecar;
    meta_save(sidecar, etag, ctype[0] ? ctype : guess_content_type(key), "", 0, &replaced_sidecar);
    count_request(0, total);

    dynbuf_guard g;
    dynbuf* b = &g.b;
    dynbuf_printf(b, S3_XML_PROLOG "<CompleteMultipartUploadResult>\n"
                     "  <Location>http://");
    xml_append_escaped(b, rq.host[0] ? rq.host : "localhost");
    dynbuf_printf(b, "/%s/", rq.bucket);
    xml_append_escaped(b, key);
    dynbuf_printf(b, "</Location>\n  <Bucket>%s</Bucket>\n  <Key>", rq.bucket);
    xml_append_escaped(b, key);
    dynbuf_printf(b, "</Key>\n  <ETag>\"%s\"</ETag>\n</CompleteMultipartUploadResult>\n", etag);
    if (!b->failed) http_send_xml(rq.sock, 200, b->data, b->len);
    // The upload ended with its meta; freeing the parts' blocks can take as long as
    // the join itself, so the client does not wait for it.
    delete_dir_recursive(dir);
}

void op_complete_upload(const http_request& rq, const char* upload_id) {
    try {
        complete_upload(rq, upload_id);
    } catch (const std::bad_alloc&) {
        // The part table could not be had: the connection closes unanswered.
    }
}
