// Putting a finished object in place, for PutObject, CopyObject and CompleteMultipartUpload:
// unconditionally, or under the conditions of the request (If-None-Match: *, If-Match), which
// are checked at the moment of placing, together with the sidecar.
#pragma once
#include <cstddef>
#include <string_view>

#include "base/errors.h"
#include "base/fd.h"
#include "base/limits.h"
#include "http/message.h"
#include "store/fileio.h"
#include "store/meta.h"
#include "store/tmpname.h"

// The conditions a write sets on the object it replaces.
struct write_cond {
    bool absent = false;     // If-None-Match: *: only where no object stands
    std::string_view match;  // If-Match (not empty): only over an object with a listed ETag
    bool any() const { return absent || !match.empty(); }
};
// Reads If-None-Match and If-Match of rq into *c (views into rq.head); false when
// If-None-Match holds anything but "*", which a write does not implement.
bool write_cond_read(const http_request& rq, write_cond* c);
// 1 when the If-Match value lists etag: "*", or one of its comma-separated entity tags, quoted
// or bare, equal to it (a weak tag never is); else 0.
int write_cond_etag_listed(std::string_view value, std::string_view etag);

// Where a write of bucket/key puts its object. Every file-system call of the write goes
// relative to the two directories opened here once (and made when missing), each reached
// through no symbolic link below the root, so that no path is looked up level by level again.
struct write_target {
    write_target() = default;
    write_target(const write_target&) = delete;
    write_target& operator=(const write_target&) = delete;
    // A write that opened (and so perhaps made) the key's directories and placed nothing removes
    // those left empty: a refused or failed write never leaves a directory to block a key.
    ~write_target();
    const char* bucket = nullptr;  // as given to write_target_paths, which must outlive this
    const char* key = nullptr;
    bool opened = false;           // write_target_open ran
    bool placed = false;           // object_commit placed the object
    char object[path_buf_size];   // root/bucket/key, as text (for messages)
    char sidecar[path_buf_size];  // root/.s3meta/bucket/key
    size_t bucket_len = 0;        // object[0..bucket_len) is the bucket directory
    const char* leaf = nullptr;   // the key's last segment, within object
    unique_fd bucket_dir;         // the bucket directory: object uploads are received here
    unique_fd key_dir;            // the key's own directory, when the key has a '/'
    bool nested = false;          // the key has a '/'
    // The directory the object is placed in (-1 when it could not be opened or made).
    int dir() const { return nested ? key_dir.get() : bucket_dir.get(); }
    at_name object_at() const { return at_name{dir(), leaf}; }
};
// Builds the paths of bucket/key into *t, touching nothing; false when one would not fit.
bool write_target_paths(const char* bucket, const char* key, write_target* t);
// Opens (making them when missing) the bucket directory and the key's directory of *t; a
// directory that cannot be had stays empty, and what needs it fails then.
void write_target_open(write_target* t);
// Creates a temporary of kind in t's object directory (tmp_create), making the directory again
// when a removal took it meanwhile; the descriptor, or -1.
[[nodiscard]] int write_target_tmp_create(write_target* t, tmp_kind kind, tmp_name* name);

// The sidecar a commit writes (meta_prepare, meta_place) at the write target's sidecar path.
using commit_meta = meta_content;

enum class commit_result {
    placed,         // the object and its sidecar are in place
    precondition,   // If-None-Match: * over an object, or If-Match over another ETag
    no_such_key,    // If-Match where no object stands
    failed,         // the temporary could not be moved (errno tells why), or a directory stands there
    lock_failed,    // the key's lock could not be had
};
// The answer to a commit that did not place the object: null when it was placed, on_failed
// (which each operation chooses: null when it answers a failed move its own way) when the
// temporary could not be moved.
const s3_error* commit_refusal(commit_result r, const s3_error* on_failed);
// Moves the finished temporary tmp onto t's object, bucket/key's file in its directory, and puts
// its sidecar (naming that version of the file, see store/meta) in place. Both happen under the
// key's root_lock, which every writer and remover of one key takes in every process sharing
// the root, and the conditions are decided at that moment: without them whatever stood there
// is replaced; If-None-Match: * places only where nothing stands, in one step of the file
// system (place_new); If-Match needs the object there with a listed ETag. replaced and
// replaced_sidecar keep what was replaced open, to be closed after answering. Anything but
// placed changes nothing and leaves tmp to the caller.
commit_result object_commit(const char* bucket, const char* key, at_name tmp, write_target* t,
                            const commit_meta& meta, const write_cond& cond, unique_fd* replaced,
                            unique_fd* replaced_sidecar);
