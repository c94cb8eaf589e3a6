#include "ops/mpu_store.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "auth/hash.h"
#include "auth/stream.h"
#include "http/body.h"
#include "http/source.h"
#include "http/xml.h"
#include "base/text.h"
#include "store/mpu_lock.h"
#include "ops/object_write.h"
#include "base/fd.h"
#include "server/state.h"
#include "store/filetime.h"
#include "store/fileio.h"
#include "store/meta.h"
#include "store/paths.h"
#include "store/tmpname.h"
#include "store/walk.h"


// The meta file holds a key and a content type with their line ends.
static constexpr size_t meta_read_max = key_max_len + 1 + content_type_cap - 1 + 1;

static size_t strip_line_end(char* s, size_t len) {
    while (len > 0 && (s[len - 1] == '\r' || s[len - 1] == '\n')) len--;
    s[len] = '\0';
    return len;
}

// Copies data[0..len) cut to cap-1 characters, trailing CR and LF removed.
template <size_t N>
static void copy_line(char (&out)[N], const char* data, size_t len) {
    if (len > N - 1) len = N - 1;
    memcpy(out, data, len);
    strip_line_end(out, len);
}

int mpu_meta_read(const char* bucket, const char* upload_id, char key_out[object_key_cap],
                  char ctype_out[content_type_cap], std::string* user_lines) {
    char dir[path_buf_size], path[path_buf_size];
    if (mpu_upload_path(bucket, upload_id, dir) != 0 || mpu_meta_path(dir, path) != 0) return -1;
    unique_file f(fopen(path, "rb"));
    if (!f) return -1;
    // Key and content type fit the stack; the metadata lines after them are read only when
    // asked for, into the caller's text.
    char buf[meta_read_max + 1];
    size_t n = fread(buf, 1, meta_read_max, f.get());
    if (n == 0) return -1;
    const char* lf = (const char*)memchr(buf, '\n', n);
    size_t line1 = lf ? (size_t)(lf - buf) : n;
    char key[object_key_cap], ctype[content_type_cap] = "";
    copy_line(key, buf, line1);
    const char* lf2 = nullptr;
    if (lf) {
        const char* rest = lf + 1;
        size_t rest_len = n - line1 - 1;
        lf2 = (const char*)memchr(rest, '\n', rest_len);
        copy_line(ctype, rest, lf2 ? (size_t)(lf2 - rest) : rest_len);
    }
    if (user_lines && lf2) {
        user_lines->assign(lf2 + 1, (size_t)(buf + n - (lf2 + 1)));
        char more[4096];
        size_t k;
        while (user_lines->size() < mpu_meta_file_max && (k = fread(more, 1, sizeof more, f.get())) > 0)
            user_lines->append(more, k);
    }
    memcpy(key_out, key, strlen(key) + 1);
    memcpy(ctype_out, ctype, strlen(ctype) + 1);
    return 0;
}

int mpu_part_etag(const char* bucket, const char* upload_id, uint64_t part, char etag_out[part_etag_cap]) {
    char dir[path_buf_size], path[path_buf_size];
    if (mpu_upload_path(bucket, upload_id, dir) != 0 || mpu_etag_path(dir, part, path) != 0) return -1;
    unique_file f(fopen(path, "rb"));
    if (!f) return -1;
    char buf[64];
    if (!fgets(buf, sizeof buf, f.get())) return -1;
    if (strip_line_end(buf, strlen(buf)) == 0) return -1;
    memcpy(etag_out, buf, strlen(buf) + 1);
    return 0;
}

void mpu_gc_sweep() {
    char area[path_buf_size];
    if (mpu_root_path(area) != 0) return;
    // Every level is opened below the one before it without following a link, so that a link
    // planted anywhere in the area never leads the removal outside the storage root.
    unique_fd area_fd(open_dir_nofollow(area));
    if (!area_fd) return;
    std::vector<dir_item> buckets, uploads;
    try {
        if (!list_dir_at(area_fd.get(), &buckets)) return;
        time_t now = time(nullptr);
        for (const dir_item& b : buckets) {
            unique_fd bucket(openat(area_fd.get(), b.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!bucket || !list_dir_at(bucket.get(), &uploads)) continue;
            for (const dir_item& u : uploads) {
                unique_fd upload(openat(bucket.get(), u.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                struct stat st;
                if (!upload) continue;
                if (fstatat(upload.get(), "meta", &st, AT_SYMLINK_NOFOLLOW) == 0) {
                    if ((long long)now - (long long)st.st_mtime > mpu_stale_seconds)
                        delete_tree_at(bucket.get(), u.name.c_str());
                } else if (errno == ENOENT && fstat(upload.get(), &st) == 0 &&
                           (long long)now - (long long)st.st_mtime > tmp_stale_seconds) {
                    // An upload ends with its meta; a crash before the rest of its directory
                    // went leaves the parts, which no request can reach any more.
                    delete_tree_at(bucket.get(), u.name.c_str());
                }
            }
        }
    } catch (const std::bad_alloc&) {
        // What was not reached waits for a later start.
    }
}

// The last resort when neither the kernel nor /dev/urandom gives bytes; shared by
// every connection thread.
static std::mutex s_fallback_mutex;
static uint32_t s_fallback_seed = 0;

static void fallback_fill(unsigned char* out, size_t n) {
    std::lock_guard<std::mutex> g(s_fallback_mutex);
    if (s_fallback_seed == 0) s_fallback_seed = (uint32_t)time(nullptr);
    for (size_t i = 0; i < n; i++) {
        s_fallback_seed = s_fallback_seed * 1664525u + 1013904223u;
        out[i] = (unsigned char)(s_fallback_seed >> 24);
    }
}

void mpu_random_bytes(unsigned char out[16]) {
    size_t got = 0;
    while (got < 16) {
        ssize_t n = getrandom(out + got, 16 - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    if (got == 16) return;
    unique_file f(fopen("/dev/urandom", "rb"));
    if (!f) return fallback_fill(out + got, 16 - got);
    size_t r = fread(out + got, 1, 16 - got, f.get());
    memset(out + got + r, 0, 16 - got - r);
}

void op_initiate_upload(const http_request& rq) {
    http_body_discard(rq);
    char object[path_buf_size], sidecar[path_buf_size];
    if (object_path(rq.bucket, rq.key, object) != 0 || meta_path(rq.bucket, rq.key, sidecar) != 0)
        return http_refuse(rq, err_key_too_long);
    if (strpbrk(rq.key, "\r\n")) return http_refuse(rq, err_mpu_key_chars);

    unsigned char random[16];
    mpu_random_bytes(random);
    char upload_id[upload_id_cap];
    hex_encode(random, 16, upload_id);

    char dir[path_buf_size], meta[path_buf_size];
    bool stored = mpu_upload_path(rq.bucket, upload_id, dir) == 0 && mpu_meta_path(dir, meta) == 0 &&
                  mkdir_p(dir) == 0;
    if (stored) {
        // The key and the content type, then the x-amz-meta-* lines in the form of a sidecar,
        // which the completed object's sidecar takes over. A build that knows only the first
        // two lines reads them as before.
        heap_text ctype = hdr_value(rq.head, rq.header_len, "Content-Type");
        std::string lines;
        meta_user_lines(rq.head, rq.header_len, &lines);
        unique_file f(fopen(meta, "w"));
        stored = f && fprintf(f.get(), "%s\n%s\n", rq.key, ctype ? ctype.get() : "") > 0 &&
                 fwrite(lines.data(), 1, lines.size(), f.get()) == lines.size() && fclose(f.release()) == 0;
        if (!stored) unlink(meta);
    }
    if (!stored) {
        set_error("cannot create upload %s", dir);
        return http_refuse(rq, err_mpu_create);
    }

    dynbuf_guard g;
    dynbuf* b = &g.b;
    dynbuf_printf(b, S3_XML_PROLOG "<InitiateMultipartUploadResult>\n"
                     "  <Bucket>%s</Bucket>\n  <Key>", rq.bucket);
    xml_append_escaped(b, rq.key);
    dynbuf_printf(b, "</Key>\n  <UploadId>%s</UploadId>\n</InitiateMultipartUploadResult>\n", upload_id);
    if (b->failed) return;
    count_request(0, 0);
    http_send_xml(rq.sock, 200, b->data, b->len);
}

// The parts of one UploadPart: the body and its ETag are first written under
// hidden names in the upload directory and only then moved onto N.part and
// N.etag together, under the upload's lock, so that a completion never pairs one
// request's bytes with another's ETag.
struct part_paths {
    char dir[path_buf_size];
    char meta[path_buf_size];
    char part[path_buf_size];
    char etag[path_buf_size];
    char part_tmp[path_buf_size];
    char etag_tmp[path_buf_size];
};

static bool part_paths_build(const char* bucket, const char* upload_id, uint64_t n, part_paths* p) {
    return mpu_upload_path(bucket, upload_id, p->dir) == 0 && mpu_meta_path(p->dir, p->meta) == 0 &&
           mpu_part_path(p->dir, n, p->part) == 0 && mpu_etag_path(p->dir, n, p->etag) == 0 &&
           upload_tmp_path(p->dir, p->part_tmp) == 0 && upload_tmp_path(p->dir, p->etag_tmp) == 0;
}

static bool write_etag_file(const char* path, const char* md5) {
    unique_file f(fopen(path, "w"));
    return f && fprintf(f.get(), "%s\n", md5) > 0 && fclose(f.release()) == 0;
}

enum class commit_result { stored, upload_gone, failed };

static commit_result commit_part(const char* bucket, const char* upload_id, const part_paths& p, bool etag_ready) {
    std::lock_guard<std::mutex> g(mpu_upload_lock(bucket, upload_id));
    struct stat st;
    if (stat(p.meta, &st) != 0) return commit_result::upload_gone;
    if (rename(p.part_tmp, p.part) != 0) return commit_result::failed;
    // A stale ETag beside new bytes would let a completion accept the wrong digest;
    // without one the part is refused until it is stored again.
    if (!etag_ready || rename(p.etag_tmp, p.etag) != 0) unlink(p.etag);
    return commit_result::stored;
}

// The partNumber of the query as strtoul reads it; 0 without one.
static unsigned long request_part_number(const http_request& rq) {
    heap_text number = qparam(rq.query, "partNumber");
    return number ? strtoul(number.get(), nullptr, 10) : 0;
}

void op_upload_part(const http_request& rq, const char* upload_id) {
    unsigned long n = request_part_number(rq);
    if (n < 1 || n > (unsigned long)mpu_max_parts) return http_refuse(rq, err_part_number);
    // A part copied from another object takes its bytes from that object, never
    // from the (empty) request body.
    std::string_view copy_source;
    if (hdr_find(rq.head, rq.header_len, "x-amz-copy-source", &copy_source) && !copy_source.empty())
        return op_upload_part_copy(rq, upload_id);
    part_paths p;
    struct stat st;
    if (!part_paths_build(rq.bucket, upload_id, n, &p) || stat(p.meta, &st) != 0)
        return http_refuse(rq, err_no_such_upload);

    body_intake body;
    uint64_t pre_len = rq.pre_read_len();
    if (read_upload_body(rq.sock, rq.head, rq.header_len, pre_len ? rq.pre_read() : nullptr, pre_len,
                         rq.content_sha256, p.part_tmp, &body) != 0) {
        unlink(p.part_tmp);
        count_request(0, body.size);
        send_error(rq.sock, body_failure_answer(body, err_store_part), rq.target);
        return;
    }
    const char* md5 = body.md5;
    uint64_t size = body.size;
    bool etag_ready = write_etag_file(p.etag_tmp, md5);
    commit_result r = commit_part(rq.bucket, upload_id, p, etag_ready);
    unlink(p.etag_tmp);
    count_request(0, size);
    if (r != commit_result::stored) {
        unlink(p.part_tmp);
        if (r == commit_result::upload_gone) {
            // The upload was aborted or completed while the body arrived.
            rmdir(p.dir);
            send_error(rq.sock, err_no_such_upload, rq.target);
        } else {
            set_error("cannot store part %s", p.part);
            send_error(rq.sock, err_store_part, rq.target);
        }
        return;
    }
    http_send_etag(rq.sock, md5);
}


// Digits only, without sign or blanks; false when empty or past 64 bits.
static bool parse_offset(std::string_view v, uint64_t* out) {
    if (v.empty()) return false;
    uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return false;
        uint64_t d = (uint64_t)(c - '0');
        if (n > (UINT64_MAX - d) / 10) return false;
        n = n * 10 + d;
    }
    *out = n;
    return true;
}

int mpu_parse_copy_range(std::string_view value, uint64_t size, uint64_t* first, uint64_t* last) {
    static constexpr std::string_view unit = "bytes=";
    if (value.compare(0, unit.size(), unit) != 0) return 0;
    std::string_view spec = value.substr(unit.size());
    size_t dash = spec.find('-');
    uint64_t a, b;
    if (dash == std::string_view::npos || !parse_offset(spec.substr(0, dash), &a) ||
        !parse_offset(spec.substr(dash + 1), &b) || a > b)
        return 0;
    if (b >= size) return -1;
    *first = a;
    *last = b;
    return 1;
}

void op_upload_part_copy(const http_request& rq, const char* upload_id) {
    unsigned long n = request_part_number(rq);
    if (n < 1 || n > (unsigned long)mpu_max_parts) return http_refuse(rq, err_part_number);
    part_paths p;
    struct stat st;
    if (!part_paths_build(rq.bucket, upload_id, n, &p) || stat(p.meta, &st) != 0)
        return http_refuse(rq, err_no_such_upload);

    heap_text value = hdr_value(rq.head, rq.header_len, "x-amz-copy-source");
    if (!value) return;
    // The range is checked against the file whose bytes are copied.
    copy_source cs;
    unique_fd src;
    copy_open opened = open_copy_source(value.get(), &cs, &src, &st);
    if (opened == copy_open::no_memory) return;
    if (opened == copy_open::invalid) return http_refuse(rq, err_copy_source);
    if (opened != copy_open::opened) return http_refuse(rq, err_copy_no_source);
    uint64_t size = (uint64_t)st.st_size;
    uint64_t first = 0, last = 0;
    std::string_view range;
    bool ranged = hdr_find(rq.head, rq.header_len, "x-amz-copy-source-range", &range) && !range.empty();
    if (ranged) {
        int r = mpu_parse_copy_range(range, size, &first, &last);
        if (r == 0) return http_refuse(rq, err_copy_range_form);
        if (r < 0) return http_refuse(rq, err_copy_range_size);
    }
    uint64_t count = ranged ? last - first + 1 : size;

    http_body_discard(rq);

    char md5[33];
    struct stat part_st;
    if (file_copy_md5(src.get(), first, count, p.part_tmp, md5, &part_st) != 0) {
        unlink(p.part_tmp);
        return http_refuse(rq, err_copy_failed);
    }
    bool etag_ready = write_etag_file(p.etag_tmp, md5);
    commit_result r = commit_part(rq.bucket, upload_id, p, etag_ready);
    unlink(p.etag_tmp);
    if (r != commit_result::stored) {
        unlink(p.part_tmp);
        if (r == commit_result::upload_gone) {
            rmdir(p.dir);
            return http_refuse(rq, err_no_such_upload);
        }
        set_error("cannot store part %s", p.part);
        return http_refuse(rq, err_store_part);
    }
    count_request(0, count);

    char modified[time_text_cap];
    format_iso8601(part_st.st_mtime, modified);
    send_copy_result(rq.sock, "CopyPartResult", md5, modified);
}

void op_abort_upload(const http_request& rq, const char* upload_id) {
    char dir[path_buf_size], meta[path_buf_size];
    char key[object_key_cap], ctype[content_type_cap];
    bool found = false;
    if (mpu_upload_path(rq.bucket, upload_id, dir) == 0 && mpu_meta_path(dir, meta) == 0) {
        // Removing meta under the lock ends the upload at once for every part
        // upload and completion; the rest of the tree can go without it.
        std::lock_guard<std::mutex> g(mpu_upload_lock(rq.bucket, upload_id));
        found = mpu_meta_read(rq.bucket, upload_id, key, ctype) == 0;
        if (found) unlink(meta);
    }
    if (!found) return http_refuse(rq, err_no_such_upload);
    count_request(0, 0);
    delete_dir_recursive(dir);
    set_error("%s", "");
    http_send_headers(rq.sock, 204, "", 0, 0);
}
