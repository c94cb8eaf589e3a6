#include "ops/object_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/fd.h"
#include "base/last_error.h"
#include "base/stats.h"
#include "base/text.h"
#include "http/response.h"
#include "store/digest_cache.h"
#include "store/fileio.h"
#include "store/filetime.h"
#include "store/meta.h"
#include "store/paths.h"
#include "store/root_lock.h"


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
    auto trim = [](std::string_view t) {
        while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
        while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
        return t;
    };
    v = trim(v);
    if (!text_istarts(v, "bytes=")) return -1;
    // The first range of a list is served; the rest is not read.
    v = trim(v.substr(6));
    v = trim(v.substr(0, v.find(',')));
    size_t dash = v.find('-');
    if (dash == std::string_view::npos) return -1;
    std::string_view from = trim(v.substr(0, dash)), to = trim(v.substr(dash + 1));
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
    if (object_file_remove(key, path) != 0) return -1;
    meta_remove(bucket, key, held ? &(*held)[1] : nullptr);
    folder_dir_remove_if_empty(key, path);
    return 0;
}

bool object_exists(const char* bucket, const char* key) {
    char path[path_buf_size];
    unique_fd fd(open_object_file(bucket, key, path));
    struct stat st;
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

// GET or HEAD with the object's file kept in v, which the caller hands over after the answer.
static void serve_object(const http_request& rq, bool head_only, object_view& v) {
    std::string_view range, if_match, if_none;
    bool has_range = hdr_find(rq.head, rq.header_len, "Range", &range) && !range.empty();
    bool has_match = hdr_find(rq.head, rq.header_len, "If-Match", &if_match) && !if_match.empty();
    bool has_none = hdr_find(rq.head, rq.header_len, "If-None-Match", &if_none) && !if_none.empty();

    // Size, time and digest all come from the one file that is opened, so the
    // body always matches the header lines even when the object is replaced meanwhile.
    if (!object_open(rq.bucket, rq.key, &v)) return http_refuse(rq, err_no_such_key);
    const int fd = v.fd.get();
    uint64_t size = (uint64_t)v.st.st_size;
    meta_record& meta = v.meta;
    char* etag = meta.etag;
    char* content_type = meta.content_type;
    if (!content_type[0]) text_copy(meta.content_type, guess_content_type(rq.key));
    char last_modified[time_text_cap];
    format_http_date(v.st.st_mtime, last_modified);

    if (has_match && if_match != "*" && if_match.find(etag) == std::string_view::npos)
        return http_refuse(rq, err_precondition);

    // The ETag and Last-Modified lines, which a 304 carries too (as the 200 would have).
    char block[2048];
    size_t n = http_etag_line(etag, block, sizeof block);
    int k = snprintf(block + n, sizeof block - n, "Last-Modified: %s\r\n", last_modified);
    if (n == 0 || k < 0 || (size_t)k >= sizeof block - n) n = 0, block[0] = '\0';
    else n += (size_t)k;
    if (has_none && (if_none == "*" || if_none.find(etag) != std::string_view::npos)) {
        count_request(0, 0);
        if (head_only)
            http_send_headers(rq.sock, 304, block, 0, 0);
        else
            http_send_obj_headers(rq.sock, 304, content_type, 0, block);
        return;
    }
    static constexpr std::string_view ranges_line = "Accept-Ranges: bytes\r\n";
    if (n > 0 && n + ranges_line.size() < sizeof block) {
        memcpy(block + n, ranges_line.data(), ranges_line.size() + 1);
        n += ranges_line.size();
    } else {
        n = 0, block[0] = '\0';
    }
    size_t meta_len = strlen(meta.headers);
    if (n + meta_len < sizeof block) memcpy(block + n, meta.headers, meta_len + 1);

    uint64_t first = 0, last = size ? size - 1 : 0;
    // A Range that is no byte range (of a unit not known, or malformed) is ignored.
    int in_range = has_range ? parse_range(range, size, &first, &last) : -1;
    if (in_range == 0) {
        char extra[64];
        int e = snprintf(extra, sizeof extra, "Content-Range: bytes */%llu\r\n", (unsigned long long)size);
        return http_refuse(rq, err_invalid_range, head_only || e < 0 ? nullptr : extra);
    }
    if (in_range == 1) {
        char ranged[2200];
        int r = snprintf(ranged, sizeof ranged, "%sContent-Range: bytes %llu-%llu/%llu\r\n", block,
                         (unsigned long long)first, (unsigned long long)last, (unsigned long long)size);
        if (r < 0 || (size_t)r >= sizeof ranged) return;
        uint64_t len = last - first + 1;
        count_request(head_only ? 0 : len, 0);
        http_send_obj_headers(rq.sock, 206, content_type, len, ranged, !head_only && len > 0);
        if (!head_only) http_send_file(rq.sock, fd, first, len);
        return;
    }
    if (head_only) {
        count_request(0, 0);
        http_send_obj_headers(rq.sock, 200, content_type, size, block);
        return;
    }
    count_request(size, 0);
    http_send_obj_headers(rq.sock, 200, content_type, size, block, size > 0);
    http_send_file(rq.sock, fd, 0, size);
}

void op_get_object(const http_request& rq, bool head_only) {
    object_view v;
    serve_object(rq, head_only, v);
    http_close_after_answer(rq, &v.fd);
}

void op_delete_object(const http_request& rq) {
    unique_fd held[2];
    if (object_remove(rq.bucket, rq.key, &held) != 0) return http_refuse(rq, err_delete_object);
    count_request(0, 0);
    set_error("%s", "");
    http_send_headers(rq.sock, 204, "", 0, 0);
    http_close_after_answer(rq, &held[0], &held[1]);
}
