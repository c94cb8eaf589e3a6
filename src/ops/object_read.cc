#include "ops/object_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "base/fd.h"
#include "base/last_error.h"
#include "base/stats.h"
#include "base/text.h"
#include "http/checksums.h"
#include "http/conditions.h"
#include "http/response.h"
#include "store/digest_cache.h"
#include "store/fileio.h"
#include "store/filetime.h"
#include "store/meta.h"
#include "store/paths.h"
#include "store/root_lock.h"
#include "store/names.h"
#include "store/walk.h"


// True with *n when v is one or more decimal digits and nothing else (saturating past 64 bits,
// which no object reaches).
static bool range_number(std::string_view v, uint64_t* n) {
    if (v.empty()) return false;
    for (char c : v)
        if (c < '0' || c > '9') return false;
    *n = parse_decimal_u64(v);
    return true;
}

int parse_range(std::string_view v, uint64_t size, uint64_t* first, uint64_t* last) {
    v = text_trim_blanks(v);
    if (!text_istarts(v, "bytes=")) return -1;
    // The first range of a list is served; the rest is not read.
    v = text_trim_blanks(v.substr(6));
    v = text_trim_blanks(v.substr(0, v.find(',')));
    size_t dash = v.find('-');
    if (dash == std::string_view::npos) return -1;
    std::string_view from = text_trim_blanks(v.substr(0, dash)), to = text_trim_blanks(v.substr(dash + 1));
    uint64_t a = 0, b = 0;
    if (from.empty()) {
        if (!range_number(to, &b)) return -1;
        if (b == 0 || size == 0) return 0;
        *first = b >= size ? 0 : size - b;
        *last = size - 1;
        return 1;
    }
    if (!range_number(from, &a) || (!to.empty() && !range_number(to, &b))) return -1;
    if (!to.empty() && b < a) return -1;
    if (a >= size) return 0;
    *first = a;
    *last = to.empty() || b > size - 1 ? size - 1 : b;
    return 1;
}

// A key made of slashes alone names the bucket directory itself, never an object.
static bool key_is_bucket_dir(const char* key) {
    // A null or empty key counts too; "//" is the bucket, "a/" is not.
    if (!key || !*key) return true;
    for (const char* p = key; *p; p++)
        if (*p != '/') return false;
    return true;
}

int object_remove(const char* bucket, const char* key, unique_fd (*held)[2]) {
    char path[path_buf_size];
    // No object can live where no path fits, or where the path is the bucket itself.
    if (key_is_bucket_dir(key) || object_path(bucket, key, path) != 0) return 0;
    // The object and its sidecar go together, never between a writer's two steps.
    root_lock lock;
    if (root_lock_acquire(lock_kind::key, bucket, key, &lock) != 0) return -1;
    if (held) hold_for_removal({AT_FDCWD, path}, &(*held)[0]);
    if (object_file_remove(path) != 0) return -1;
    meta_remove(bucket, key, held ? &(*held)[1] : nullptr);
    // A directory in the key's place holds no object: what of it is empty goes, so that it
    // blocks no key; and so do the key's own directories left empty.
    char dir[path_buf_size];
    if (!key_is_folder(key) && path_split_dir(path, dir)) {
        unique_fd parent(open_dir_nofollow(dir));
        const char* name = path + strlen(dir) + 1;
        if (parent) delete_dirs_only_at(parent.get(), name);
    }
    key_dirs_remove_empty(bucket, key);
    return 0;
}

bool object_exists(const char* bucket, const char* key) {
    char path[path_buf_size];
    unique_fd fd(open_object_file(bucket, key, path));
    struct stat st;
    // A directory can stand at the path as well, and it is no object.
    return fd && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
}

// What one reading of an object and its sidecar found.
enum class object_read { together, apart, moved, missing };

// The object file and the sidecar of bucket/key, read once into *v: together (the sidecar is
// this version's, or there is none while the file opened is still the one there), apart (a
// sidecar of another version, or none while the file opened is no longer there), moved (see
// meta_fit::moved), missing (no regular file stands there).
static object_read object_read_once(const char* bucket, const char* key, object_view* v, size_t etag_limit,
                                    std::string* user_lines) {
    char path[path_buf_size];
    v->meta = meta_record{};
    if (user_lines) user_lines->clear();
    v->fd.reset(open_object_file(bucket, key, path));
    if (!v->fd || fstat(v->fd.get(), &v->st) != 0 || !S_ISREG(v->st.st_mode)) return object_read::missing;
    if (meta_load(bucket, key, &v->meta, etag_limit, user_lines) == 1) {
        switch (meta_fit_of(v->meta, v->st)) {
            case meta_fit::same: return object_read::together;
            case meta_fit::moved: return object_read::moved;
            case meta_fit::other: return object_read::apart;
        }
    }
    // No sidecar: the file opened may have been removed with it meanwhile.
    struct stat now;
    bool current = lstat(path, &now) == 0 && now.st_ino == v->st.st_ino && now.st_dev == v->st.st_dev;
    return current ? object_read::together : object_read::apart;
}

bool object_open(const char* bucket, const char* key, object_view* v, object_lock lock, size_t etag_limit,
                 std::string* user_lines) {
    object_read r = object_read_once(bucket, key, v, etag_limit, user_lines);
    root_lock held;
    // A writer places the object and its sidecar one after the other: the pair is read again at
    // once, then once the writer has had a moment, then while its lock keeps writers out.
    if ((r == object_read::apart || r == object_read::moved) && lock == object_lock::free) {
        r = object_read_once(bucket, key, v, etag_limit, user_lines);
        if (r == object_read::apart || r == object_read::moved) {
            struct timespec pause{0, object_reread_pause_ns};
            nanosleep(&pause, nullptr);
            r = object_read_once(bucket, key, v, etag_limit, user_lines);
        }
        if ((r == object_read::apart || r == object_read::moved) &&
            root_lock_acquire(lock_kind::key, bucket, key, &held) == 0) {
            lock = object_lock::held;
            r = object_read_once(bucket, key, v, etag_limit, user_lines);
        }
    }
    if (r == object_read::missing) return false;
    // With no writer of the key at work, a sidecar that differs from its file only in the inode
    // belongs to it (the tree was copied or restored): it is taken, and names the file anew.
    if (r == object_read::moved && lock == object_lock::held) {
        meta_renew_identity(bucket, key, identity_of(v->st));
        r = object_read::together;
    }
    v->sidecar = r == object_read::together && v->meta.etag[0];
    if (r != object_read::together) {
        // Left by a write that never ended: the bytes are served on their own.
        v->meta = meta_record{};
        if (user_lines) user_lines->clear();
    }
    if (!v->meta.etag[0] && digest_md5_fd(v->fd.get(), v->st, v->meta.etag) != 0)
        text_copy(v->meta.etag, digest_unreadable_md5);
    return true;
}

bool copy_source_conditions_hold(const http_request& rq, const char* bucket, const char* key, int fd,
                                 const struct stat& st) {
    meta_record meta{};
    // The tag is read (and an MD5 made, for an object stored without one) only when compared:
    // the sidecar's when it belongs to the bytes open at fd, else their MD5.
    if (http_conditions_name_etags(rq.head, rq.header_len, http_copy_source_conditions)) {
        if (meta_load(bucket, key, &meta) == 1 && meta_fit_of(meta, st) != meta_fit::same) meta = meta_record{};
        if (!meta.etag[0] && digest_md5_fd(fd, st, meta.etag) != 0) text_copy(meta.etag, digest_unreadable_md5);
    }
    return copy_conditions_hold(rq, meta.etag, st.st_mtime);
}

bool copy_conditions_hold(const http_request& rq, const char* etag, time_t mtime) {
    return http_conditions(rq.head, rq.header_len, http_copy_source_conditions, etag, mtime) == http_condition::proceed;
}

// Appends to *lines the system headers the object keeps, each replaced by the value of its
// response-* parameter when the request gives one; *type the response-content-type given, else
// left empty. Null, or the refusal of a parameter whose value no header line could carry.
static const s3_error* stored_header_lines(const http_request& rq, const meta_record& meta, std::string* lines,
                                           std::string* type, s3_error_named* named) {
    // Most reads name no override: their query is not searched header by header.
    const bool overrides = strstr(rq.query, "response-") != nullptr;
    auto given = [&](std::string_view header, std::string* out) -> const s3_error* {
        if (!overrides) return nullptr;
        std::string param = "response-";
        for (char c : header) param.push_back((char)(c >= 'A' && c <= 'Z' ? c + 32 : c));
        std::string_view raw;
        if (!qfind(rq.query, param.c_str(), &raw)) return nullptr;
        out->assign(raw);
        out->resize(pct_decode_len(&(*out)[0], out->size()));
        for (unsigned char c : *out)
            if ((c < 0x20 && c != '\t') || c == 0x7f) return &named->set(err_header_chars, param);
        return nullptr;
    };
    if (const s3_error* refused = given("Content-Type", type)) return refused;
    for (size_t i = 0; i < meta_stored_count; i++) {
        std::string value;
        if (const s3_error* refused = given(meta_stored_headers[i], &value)) return refused;
        const std::string& v = value.empty() ? meta.stored[i] : value;
        if (v.empty()) continue;
        lines->append(meta_stored_headers[i].data(), meta_stored_headers[i].size()).append(": ").append(v).append("\r\n");
    }
    return nullptr;
}

// What part of an object an answer carries.
struct read_extent {
    int status = 200;
    uint64_t first = 0, len = 0;
    std::string refusal_lines;  // the header lines of a refusal (a GET's Content-Range of a 416)
};

// Appends the Content-Range line of first and len bytes of an object of size bytes.
static void content_range_line(uint64_t first, uint64_t len, uint64_t size, std::string* lines) {
    char line[96];
    snprintf(line, sizeof line, "Content-Range: bytes %llu-%llu/%llu\r\n", (unsigned long long)first,
             (unsigned long long)(first + len - 1), (unsigned long long)size);
    lines->append(line);
}

// Decides from Range (has_range, range) and partNumber what of the object of v the answer
// carries, into *e, and appends the lines that say so to *lines: Content-Range for a range or a
// part, x-amz-mp-parts-count for a part of an object completed from parts, and for the whole
// object its checksum when x-amz-checksum-mode asks for it. Null, or the refusal.
static const s3_error* read_extent_of(const http_request& rq, const object_view& v, bool has_range,
                                      std::string_view range, read_extent* e, std::string* lines) {
    const meta_record& meta = v.meta;
    uint64_t size = (uint64_t)v.st.st_size;
    e->len = size;
    std::string_view part;
    if (qfind(rq.query, "partNumber", &part)) {
        uint64_t n = 0;
        if (!range_number(part, &n) || n < 1 || n > (uint64_t)mpu_max_parts) return &err_read_part_number;
        if (has_range) return &err_range_and_part;
        uint64_t offset = 0, len = 0, count = 0;
        // The parts recorded at completion, when they make up this file; an object stored whole
        // (or completed by a build that recorded none) is its own part 1.
        int found = meta.parts.empty() ? -1 : meta_part_extent(meta.parts, n, &offset, &len, &count);
        if (found == 1 && offset + len > size) found = -1;
        if (found == 0 || (found < 0 && n != 1)) return &err_invalid_part_number;
        if (found < 0) offset = 0, len = size;
        if (len == 0) return nullptr;  // an empty object is answered whole: no range names it
        e->status = 206;
        e->first = offset;
        e->len = len;
        content_range_line(offset, len, size, lines);
        if (found == 1) lines->append("x-amz-mp-parts-count: ").append(std::to_string(count)).append("\r\n");
        return nullptr;
    }
    uint64_t first = 0, last = 0;
    // A Range that is no byte range (of a unit not known, or malformed) is ignored.
    int in_range = has_range ? parse_range(range, size, &first, &last) : -1;
    if (in_range == 0) {
        e->refusal_lines = "Content-Range: bytes */" + std::to_string(size) + "\r\n";
        return &err_invalid_range;
    }
    if (in_range == 1) {
        e->status = 206;
        e->first = first;
        e->len = last - first + 1;
        content_range_line(first, e->len, size, lines);
        return nullptr;
    }
    std::string_view mode;
    if (meta.checksum_alg[0] && hdr_find(rq.head, rq.header_len, "x-amz-checksum-mode", &mode) &&
        text_ieq(mode, "ENABLED")) {
        lines->append("x-amz-checksum-").append(meta.checksum_alg).append(": ").append(meta.checksum).append("\r\n");
        checksum_type_line(meta.checksum_composite, lines);
    }
    return nullptr;
}

// GET or HEAD with the object's file kept in v, which the caller hands over after the answer.
static void serve_object(const http_request& rq, bool head_only, object_view& v) {
    std::string_view range;
    bool has_range = hdr_find(rq.head, rq.header_len, "Range", &range) && !range.empty();

    // Size, time and digest all come from the one file that is opened, so the
    // body always matches the header lines even when the object is replaced meanwhile.
    if (!object_open(rq.bucket, rq.key, &v)) return http_refuse(rq, err_no_such_key);
    const int fd = v.fd.get();
    meta_record& meta = v.meta;
    char* etag = meta.etag;
    char* content_type = meta.content_type;
    if (!content_type[0]) text_copy(meta.content_type, guess_content_type(rq.key));
    char last_modified[time_text_cap];
    format_http_date(v.st.st_mtime, last_modified);

    http_condition cond = http_conditions(rq.head, rq.header_len, http_read_conditions, etag, v.st.st_mtime);
    if (cond == http_condition::failed) return http_refuse(rq, err_precondition);

    // The ETag and Last-Modified lines, which a 304 carries too (as the 200 would have).
    char block[2048];
    size_t n = http_etag_line(etag, block, sizeof block);
    int k = snprintf(block + n, sizeof block - n, "Last-Modified: %s\r\n", last_modified);
    if (n == 0 || k < 0 || (size_t)k >= sizeof block - n) n = 0, block[0] = '\0';
    else n += (size_t)k;
    if (cond == http_condition::not_modified) {
        count_request(0, 0);
        if (head_only)
            http_send_headers(rq.sock, 304, block, 0, 0);
        else
            http_send_obj_headers(rq.sock, 304, content_type, 0, block);
        return;
    }
    std::string lines(block, n);
    lines.append("Accept-Ranges: bytes\r\n").append(meta.headers);
    s3_error_named named;
    std::string type;
    if (const s3_error* refused = stored_header_lines(rq, meta, &lines, &type, &named)) return http_refuse(rq, *refused);
    if (type.empty()) type = content_type;
    read_extent e;
    if (const s3_error* refused = read_extent_of(rq, v, has_range, range, &e, &lines))
        return http_refuse(rq, *refused, head_only || e.refusal_lines.empty() ? nullptr : e.refusal_lines.c_str());
    count_request(head_only ? 0 : e.len, 0);
    http_send_obj_headers(rq.sock, e.status, type.c_str(), e.len, lines.c_str(), !head_only && e.len > 0);
    if (!head_only) http_send_file(rq.sock, fd, e.first, e.len);
}

// The view lives here so that each early return of serve_object still leads to the one hand-over
// of its descriptor.
void op_get_object(const http_request& rq, bool head_only) {
    object_view v;
    serve_object(rq, head_only, v);
    http_close_after_answer(rq, &v.fd);
}

void op_delete_object(const http_request& rq) {
    // Slot 0 keeps the object's file, slot 1 its sidecar. The space of a removed file is freed at
    // its last close, which these put off until the 204 is out.
    unique_fd held[2];
    if (object_remove(rq.bucket, rq.key, &held) != 0) return http_refuse(rq, err_delete_object);
    count_request(0, 0);
    set_error("%s", "");
    http_send_headers(rq.sock, 204, "", 0, 0);
    http_close_after_answer(rq, &held[0], &held[1]);
}
