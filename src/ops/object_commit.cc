#include "ops/object_commit.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "ops/object_read.h"
#include "store/fileio.h"
#include "store/meta.h"
#include "store/names.h"
#include "store/paths.h"
#include "store/root_lock.h"

bool write_target_paths(const char* bucket, const char* key, write_target* t) {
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
    char bucket_dir[path_buf_size];
    memcpy(bucket_dir, t->object, t->bucket_len);
    bucket_dir[t->bucket_len] = '\0';
    t->bucket_dir.reset(open_dir_made(bucket_dir));
    if (t->nested && t->bucket_dir) key_dir_open(t);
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

static std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

int write_cond_etag_listed(std::string_view value, std::string_view etag) {
    while (!value.empty()) {
        size_t comma = value.find(',');
        std::string_view tag = trim_blanks(value.substr(0, comma));
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        if (tag == "*") return 1;
        if (tag.substr(0, 2) == "W/") continue;
        if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') tag = tag.substr(1, tag.size() - 2);
        if (!tag.empty() && tag == etag) return 1;
    }
    return 0;
}

// The check and the placing (under the key's lock when there is a condition).
static commit_result place_checked(const char* bucket, const char* key, at_name tmp, write_target* t,
                                   const write_cond& cond, unique_fd* replaced) {
    at_name object = t->object_at();
    if (object.dir < 0) {
        errno = ENOENT;
        return commit_result::failed;
    }
    if (!cond.match.empty()) {
        object_view current;
        if (!object_open(bucket, key, &current, object_lock::held)) return commit_result::no_such_key;
        if (!write_cond_etag_listed(cond.match, current.meta.etag)) return commit_result::precondition;
    }
    // The object's directory was opened before its body came in; a DELETE of the folder object
    // it holds removes it when it is empty, which it may be meanwhile. It is made again once
    // (not when the temporary itself lies in it: then it was never empty).
    auto retry = [&]() {
        if (errno != ENOENT || !t->nested || tmp.dir == t->dir()) return false;
        key_dir_open(t);
        object = t->object_at();
        return object.dir >= 0;
    };
    if (!cond.absent) {
        int rc = rename_keeping_replaced(tmp, object, replaced);
        if (rc != 0 && retry()) rc = rename_keeping_replaced(tmp, object, replaced);
        return rc == 0 ? commit_result::placed : commit_result::failed;
    }
    place_result placed = place_new(tmp, object);
    if (placed == place_result::failed && retry()) placed = place_new(tmp, object);
    switch (placed) {
        case place_result::placed: return commit_result::placed;
        case place_result::failed: return commit_result::failed;
        case place_result::exists: break;
    }
    // A directory in the way holds no object: the write fails as an unconditional one would.
    struct stat st;
    if (fstatat(object.dir, object.name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return commit_result::failed;
    }
    return commit_result::precondition;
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
