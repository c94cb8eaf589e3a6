#include "ops/object_commit.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "http/conditions.h"
#include "ops/object_read.h"
#include "store/fileio.h"
#include "store/meta.h"
#include "store/names.h"
#include "store/paths.h"
#include "store/root_lock.h"
#include "store/walk.h"

write_target::~write_target() {
    if (opened && !placed && bucket && key && key[0]) key_dirs_remove_empty(bucket, key);
}

bool write_target_paths(const char* bucket, const char* key, write_target* t) {
    t->bucket = bucket;
    t->key = key;
    if (key && key[0] && !key_paths_fit(bucket, key, false)) return false;
    if (object_path_unchecked(bucket, key, t->object) != 0 || meta_path_unchecked(bucket, key, t->sidecar) != 0)
        return false;
    // object is the bucket directory, then (for a key) '/' and the key's file: the key itself,
    // or for a folder key the marker inside the directory it names.
    if (!key || !key[0]) {
        t->bucket_len = strlen(t->object);
        t->nested = false;
        t->leaf = "";
        return true;
    }
    t->bucket_len = strlen(t->object) - 1 - strlen(key) - key_path_leaf(key).size();
    const char* file = t->object + t->bucket_len + 1;
    const char* slash = strrchr(file, '/');
    t->nested = slash != nullptr;
    t->leaf = slash ? slash + 1 : file;
    return true;
}

// Opens (making it when missing) the key's directory below the bucket directory.
static void key_dir_open(write_target* t) {
    char rel[path_buf_size];
    const char* file = t->object + t->bucket_len + 1;
    size_t len = (size_t)(t->leaf - 1 - file);
    memcpy(rel, file, len);
    rel[len] = '\0';
    t->key_dir.reset(open_dir_made_at(t->bucket_dir.get(), rel));
}

void write_target_open(write_target* t) {
    t->opened = true;
    char bucket_dir[path_buf_size];
    memcpy(bucket_dir, t->object, t->bucket_len);
    bucket_dir[t->bucket_len] = '\0';
    t->bucket_dir.reset(open_dir_made(bucket_dir));
    if (t->nested && t->bucket_dir) key_dir_open(t);
}

int write_target_tmp_create(write_target* t, tmp_kind kind, tmp_name* name) {
    for (int attempt = 0;; attempt++) {
        int fd = t->dir() >= 0 ? tmp_create(t->dir(), kind, name) : -1;
        if (fd >= 0 || !t->nested || !t->bucket_dir || attempt + 1 == place_attempts) return fd;
        if (t->dir() >= 0 && !dir_gone_errno(errno)) return -1;
        key_dir_open(t);
    }
}

bool write_cond_read(const http_request& rq, write_cond* c) {
    *c = write_cond{};
    std::string_view v;
    if (hdr_find(rq.head, rq.header_len, "If-None-Match", &v) && !v.empty()) {
        if (v != "*") return false;
        c->absent = true;
    }
    if (hdr_find(rq.head, rq.header_len, "If-Match", &v) && !v.empty()) c->match = v;
    return true;
}

int write_cond_etag_listed(std::string_view value, std::string_view etag) { return http_etag_listed(value, etag, false); }

// The check and the placing (under the key's lock when there is a condition).
static commit_result place_checked(const char* bucket, const char* key, at_name tmp, write_target* t,
                                   const write_cond& cond, unique_fd* replaced) {
    at_name object = t->object_at();
    // The key's directories may have been taken, level by level, while they were being made.
    for (int attempt = 1; object.dir < 0 && t->nested && t->bucket_dir && attempt < place_attempts; attempt++) {
        key_dir_open(t);
        object = t->object_at();
    }
    if (object.dir < 0) {
        errno = ENOENT;
        return commit_result::failed;
    }
    if (!cond.match.empty()) {
        object_view current;
        if (!object_open(bucket, key, &current, object_lock::held)) return commit_result::no_such_key;
        if (!write_cond_etag_listed(cond.match, current.meta.etag)) return commit_result::precondition;
    }
    // The object's directory was opened before its body came in; a removal that left it empty
    // (of the last key below it, or of a folder object) may have taken it meanwhile, in any
    // process sharing the root: it is made again (unless the temporary itself lies in it: then
    // it was never empty). A directory where the object goes holds no object when it holds no
    // file at all (empty directories a removal or a failed write left): it goes, and the object
    // takes its place. One that holds a file (another key's, or a write's in flight) stays.
    auto retry = [&]() {
        int e = errno;
        struct stat st;
        if ((e == EISDIR || e == EEXIST || e == ENOTEMPTY) &&
            fstatat(object.dir, object.name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
            return delete_dirs_only_at(object.dir, object.name) == 0;
        if (!dir_gone_errno(e) || !t->nested || tmp.dir == t->dir()) return false;
        for (int k = 0; k < place_attempts; k++) {
            key_dir_open(t);
            object = t->object_at();
            if (object.dir >= 0) return true;
        }
        return false;
    };
    for (int attempt = 0;; attempt++) {
        bool again = attempt + 1 < place_attempts;
        if (!cond.absent) {
            if (rename_keeping_replaced(tmp, object, replaced) == 0) return commit_result::placed;
            if (again && retry()) continue;
            return commit_result::failed;
        }
        switch (place_new(tmp, object)) {
            case place_result::placed: return commit_result::placed;
            case place_result::failed:
                if (again && retry()) continue;
                return commit_result::failed;
            case place_result::exists: break;
        }
        errno = EEXIST;
        if (again && retry()) continue;
        // A directory that holds a file stays: the write fails as an unconditional one would.
        struct stat st;
        if (fstatat(object.dir, object.name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return commit_result::failed;
        }
        return commit_result::precondition;
    }
}

commit_result object_commit(const char* bucket, const char* key, at_name tmp, write_target* t,
                            const commit_meta& meta, const write_cond& cond, unique_fd* replaced,
                            unique_fd* replaced_sidecar) {
    // The sidecar names the version of the object it belongs to, and is written before the
    // lock is taken, so that only the two renames happen under it.
    struct stat st;
    if (fstatat(tmp.dir, tmp.name, &st, AT_SYMLINK_NOFOLLOW) != 0) return commit_result::failed;
    object_identity file = identity_of(st);
    meta_pending sidecar;
    meta_prepare(t->sidecar, meta, &file, &sidecar);
    // Every writer of the key places its object and then its sidecar under the key's lock, in
    // every process sharing the root: no writer's sidecar lands beside another's object, and
    // a conditional writer reads the ETag of the object it finds.
    root_lock lock;
    if (root_lock_acquire(lock_kind::key, bucket, key, &lock) != 0) return commit_result::lock_failed;
    // Readers take no lock, so the two steps are ordered for them. Where the key has a sidecar,
    // the object goes first: beside the old sidecar it reads as another version's. Where it has
    // none, the sidecar goes first: the new object beside no sidecar would read as an object
    // that never had one, while the new sidecar beside the old object (or none) reads as what it is.
    bool sidecar_first = sidecar.ready() && !meta_present(sidecar);
    if (sidecar_first) meta_place(&sidecar);
    commit_result r = place_checked(bucket, key, tmp, t, cond, replaced);
    t->placed = r == commit_result::placed;
    if (r == commit_result::placed && !sidecar_first) meta_place(&sidecar, replaced_sidecar);
    if (r != commit_result::placed && sidecar_first) meta_unplace(&sidecar);
    return r;
}

const s3_error* commit_refusal(commit_result r, const s3_error* on_failed) {
    switch (r) {
        case commit_result::placed: break;
        case commit_result::precondition: return &err_write_precondition;
        case commit_result::no_such_key: return &err_no_such_key;
        case commit_result::lock_failed: return &err_key_lock;
        case commit_result::failed: return on_failed;
    }
    return nullptr;
}
