#include "ops/object_read.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "http/response.h"
#include "base/text.h"
#include "base/fd.h"
#include "server/state.h"
#include "store/digest_cache.h"
#include "store/fileio.h"
#include "store/filetime.h"
#include "store/meta.h"
#include "store/paths.h"

// Object bodies and digests move in pieces of this size.
static constexpr size_t send_piece = 65536;
static constexpr const char* zero_etag = "00000000000000000000000000000000";

int parse_range(std::string_view v, uint64_t size, uint64_t* first, uint64_t* last) {
    size_t i = 0;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) i++;
    v.remove_prefix(i);
    if (!text_istarts(v, "bytes=")) return 0;
    v.remove_prefix(6);
    size_t dash = v.find('-');
    if (dash == std::string_view::npos || size == 0) return 0;
    std::string_view after = v.substr(dash + 1);
    if (dash == 0) {
        uint64_t n = parse_decimal_u64(after);
        if (n == 0) return 0;
        *first = n >= size ? 0 : size - n;
        *last = size - 1;
        return 1;
    }
    uint64_t a = parse_decimal_u64(v.substr(0, dash));
    uint64_t b = after.empty() ? size - 1 : parse_decimal_u64(after);
    if (b > size - 1) b = size - 1;
    if (a >= size || b < a) return 0;
    *first = a;
    *last = b;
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
    if (held) hold_for_removal(path, &(*held)[0]);
    // A missing path, one whose directory part runs into a file, and one the file
    // system cannot even name hold no object.
    if (remove(path) != 0 && errno != ENOENT && errno != ENOTDIR && errno != ENAMETOOLONG) return -1;
    meta_remove(bucket, key, held ? &(*held)[1] : nullptr);
    return 0;
}

// Copies with pread and send, for files sendfile cannot serve.
static void send_file_copy(int sock, int fd, uint64_t off, uint64_t len) {
    unsigned char buf[send_piece];
    while (len > 0) {
        size_t want = len < sizeof buf ? (size_t)len : sizeof buf;
        ssize_t n = pread(fd, buf, want, (off_t)off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        if (http_write_all(sock, buf, (size_t)n) != 0) return;
        off += (uint64_t)n;
        len -= (uint64_t)n;
    }
}

// Sends len bytes of fd from off, never more; stops early when the file ends
// or the peer stops taking data.
static void send_file_loop(int sock, int fd, uint64_t off, uint64_t len, bool* broken) {
    bool first = true;
    while (len > 0) {
        off_t o = (off_t)off;
        size_t want = len < (1u << 30) ? (size_t)len : (1u << 30);
        ssize_t n = sendfile(sock, fd, &o, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && first && (errno == EINVAL || errno == ENOSYS)) {
            send_file_copy(sock, fd, off, len);
            return;
        }
        if (n < 0) {
            *broken = errno == EPIPE;
            return;
        }
        if (n == 0) return;
        first = false;
        off += (uint64_t)n;
        len -= (uint64_t)n;
    }
}

// send_file_loop without SIGPIPE: sendfile has no no-signal flag, so outside
// the connection threads (which block it for good) SIGPIPE is blocked for the
// transfer and a SIGPIPE it raised is consumed.
static void send_file_range(int sock, int fd, uint64_t off, uint64_t len) {
    bool broken = false;
    if (s_sigpipe_blocked) {
        send_file_loop(sock, fd, off, len, &broken);
        return;
    }
    sigset_t pipe_set, old_set, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    sigemptyset(&pending);
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    send_file_loop(sock, fd, off, len, &broken);
    if (broken && !was_pending) {
        timespec zero{0, 0};
        sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
}

void op_get_object(const http_request& rq, bool head_only) {
    std::string_view range, if_match, if_none;
    bool has_range = hdr_find(rq.head, rq.header_len, "Range", &range) && !range.empty();
    bool has_match = hdr_find(rq.head, rq.header_len, "If-Match", &if_match) && !if_match.empty();
    bool has_none = hdr_find(rq.head, rq.header_len, "If-None-Match", &if_none) && !if_none.empty();

    // Size, time and digest all come from the one file that is opened, so the
    // body always matches the header lines even when the object is replaced meanwhile.
    char path[path_buf_size];
    unique_fd fd;
    struct stat st;
    fd.reset(open_object_file(rq.bucket, rq.key, path));
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        count_request(0, 0);
        send_error(rq.sock, err_no_such_key, rq.target);
        return;
    }
    uint64_t size = (uint64_t)st.st_size;

    char content_type[256] = "";
    char etag[96] = "";
    char meta_lines[1024] = "";
    meta_load(rq.bucket, rq.key, content_type, etag, sizeof etag, meta_lines);
    if (!etag[0] && digest_md5_fd(fd.get(), st, etag) != 0) text_copy(etag, zero_etag);
    if (!content_type[0]) text_copy(content_type, guess_content_type(rq.key));
    char last_modified[time_text_cap];
    format_http_date(st.st_mtime, last_modified);

    if (has_match && if_match != "*" && if_match.find(etag) == std::string_view::npos) {
        count_request(0, 0);
        send_error(rq.sock, err_precondition, rq.target);
        return;
    }
    if (has_none && (if_none == "*" || if_none.find(etag) != std::string_view::npos)) {
        count_request(0, 0);
        if (head_only)
            http_send_headers(rq.sock, 304, "", 0, 0);
        else
            http_send_obj_headers(rq.sock, 304, content_type, 0, nullptr);
        return;
    }

    char block[2048];
    int n = snprintf(block, sizeof block, "ETag: \"%s\"\r\nLast-Modified: %s\r\nAccept-Ranges: bytes\r\n", etag,
                     last_modified);
    if (n < 0 || (size_t)n >= sizeof block) n = 0, block[0] = '\0';
    size_t meta_len = strlen(meta_lines);
    if ((size_t)n + meta_len < sizeof block) memcpy(block + n, meta_lines, meta_len + 1);

    uint64_t first = 0, last = size ? size - 1 : 0;
    if (has_range && !parse_range(range, size, &first, &last)) {
        count_request(0, 0);
        char extra[64];
        int k = snprintf(extra, sizeof extra, "Content-Range: bytes */%llu\r\n", (unsigned long long)size);
        send_error(rq.sock, err_invalid_range, rq.target, head_only || k < 0 ? nullptr : extra);
        return;
    }
    if (head_only) {
        count_request(0, 0);
        http_send_obj_headers(rq.sock, 200, content_type, size, block);
        return;
    }
    if (has_range) {
        char ranged[2200];
        int k = snprintf(ranged, sizeof ranged, "%sContent-Range: bytes %llu-%llu/%llu\r\n", block,
                         (unsigned long long)first, (unsigned long long)last, (unsigned long long)size);
        if (k < 0 || (size_t)k >= sizeof ranged) return;
        uint64_t len = last - first + 1;
        count_request(len, 0);
        http_send_obj_headers(rq.sock, 206, content_type, len, ranged, len > 0);
        send_file_range(rq.sock, fd.get(), first, len);
        return;
    }
    count_request(size, 0);
    http_send_obj_headers(rq.sock, 200, content_type, size, block, size > 0);
    send_file_range(rq.sock, fd.get(), 0, size);
}

void op_delete_object(const http_request& rq) {
    count_request(0, 0);
    unique_fd held[2];
    if (object_remove(rq.bucket, rq.key, &held) != 0) {
        send_error(rq.sock, err_delete_object, rq.target);
        return;
    }
    set_error("%s", "");
    http_send_headers(rq.sock, 204, "", 0, 0);
}
