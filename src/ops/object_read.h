// GetObject, HeadObject, DeleteObject.
#pragma once
#include <cstdint>
#include <string_view>

#include <sys/stat.h>

#include "base/fd.h"
#include "http/message.h"
#include "store/meta.h"

// True when bucket/key names a regular file reached through no symbolic link below the root:
// an object there, with nothing of it read.
bool object_exists(const char* bucket, const char* key);
// One object file as served: open, its status and its sidecar.
struct object_view {
    unique_fd fd;
    struct stat st;
    meta_record meta{};  // meta.etag always set: the sidecar's, else the MD5 of the bytes
    bool sidecar = false;  // meta came from the sidecar of this version of the file
};
// Whether the caller holds the key's lock (root_lock) while it opens an object.
enum class object_lock { free, held };
// Opens the object of bucket/key into *v: the file, its status, the sidecar that belongs to
// that version of it (meta_fit_of), and its ETag (the MD5 of the file's bytes when no such
// sidecar gives one; 32 zeros when they cannot be read); false when no regular file stands
// there. A sidecar of another version means a writer is between placing the object and its
// sidecar: both are read again, and after a second miss once more under the key's lock (unless
// lock says it is held), which that writer holds. Under the lock a sidecar that differs from
// the file in the inode alone is taken and renewed (the tree was copied or restored); one that
// is still another version's was left by a write that never ended, and the object is served
// without it. etag_limit and user_lines as meta_load takes them.
bool object_open(const char* bucket, const char* key, object_view* v, object_lock lock = object_lock::free,
                 size_t etag_limit = etag_cap, std::string* user_lines = nullptr);

// True when the x-amz-copy-source-if-* conditions of rq hold for a copy source whose ETag is
// etag and whose modification time is mtime (also when rq sets none): S3 copies nothing
// otherwise (412).
bool copy_conditions_hold(const http_request& rq, const char* etag, time_t mtime);
// copy_conditions_hold for the copy source bucket/key open at fd with status st, its ETag read
// (or made) only when a condition names one.
bool copy_source_conditions_hold(const http_request& rq, const char* bucket, const char* key, int fd,
                                 const struct stat& st);
// A Range value against size: 1 satisfiable (first/last set, of the first range of a list), 0
// unsatisfiable (a valid byte range that starts past the end, a suffix of 0, any of an empty
// object), -1 no valid byte range (another unit, malformed, last before first), which a read
// ignores.
int parse_range(std::string_view value, uint64_t size, uint64_t* first, uint64_t* last);
// Removes the object file (or an empty directory) at bucket/key and its sidecar, under the key's lock;
// 0 when removed or absent, -1 when it could not be removed. With held given, both removed
// files are kept open there (see hold_for_removal), to be closed after answering.
int object_remove(const char* bucket, const char* key, unique_fd (*held)[2] = nullptr);
// GET or HEAD on an object.
void op_get_object(const http_request& rq, bool head_only);
// DELETE on an object.
void op_delete_object(const http_request& rq);
