// Metadata sidecars: content type, ETag and x-amz-meta-* lines of an object.
//
// A sidecar names the version of the object file it was written for (its inode, size and
// modification time, which a rename keeps and which no later version shares with the one it
// replaces): the object and its sidecar are placed in two steps, and a reader that meets the
// new object beside the old sidecar, or the other way round, knows it. The line that names
// it ("#object INO SIZE SECONDS NANOSECONDS") holds no ':', so readers of earlier builds,
// which take only lines with one, pass over it.
#pragma once
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "base/fd.h"
#include "base/limits.h"
#include "store/tmpname.h"

// The version of an object file a sidecar belongs to.
struct object_identity {
    uint64_t ino = 0;
    uint64_t size = 0;
    int64_t mtime_sec = 0;
    long mtime_nsec = 0;
};
// The identity of the object file whose status is st.
object_identity identity_of(const struct stat& st);

// What a sidecar holds, as meta_load hands it back.
struct meta_record {
    char content_type[content_type_cap];
    char etag[etag_cap];
    char headers[meta_headers_cap];  // "name:value\r\n" lines, appended to what the caller put there
    bool has_identity;               // the sidecar names the object version it was written for
    object_identity identity;
    timespec written;                // the sidecar's modification time, read when it names no version
};
// How a sidecar read into m stands to the object file whose status is st.
enum class meta_fit {
    same,   // written for that version of the file; or, by an earlier build that named none, no
            // older than the file (those builds wrote the sidecar after placing the object)
    moved,  // written for a file of that size and modification time but another inode: what a
            // copy or a restore of the tree that keeps times makes of every file
    other,  // written for another version
};
meta_fit meta_fit_of(const meta_record& m, const struct stat& st);
// Rewrites the version line of the sidecar of bucket/key to name file, the rest kept as it is;
// failures are not reported. REQUIRES: the key's lock is held.
void meta_renew_identity(const char* bucket, const char* key, const object_identity& file);

// A sidecar written beside the one it is to replace, not yet in place; its file is removed
// when the record goes unplaced.
struct meta_pending {
    unique_fd dir;
    tmp_name tmp;
    const char* name = nullptr;  // the sidecar's own name, within the path given to meta_prepare
    bool placed = false;         // meta_place put it in place
    bool ready() const { return dir && tmp.text[0]; }
    meta_pending() = default;
    meta_pending(const meta_pending&) = delete;
    meta_pending& operator=(const meta_pending&) = delete;
    ~meta_pending();
};
// Writes the sidecar for sidecar_path (the object's, as meta_path_unchecked builds it: its
// directory is opened, and made when missing, through no symbolic link below the root) beside
// it: content type (may be null), ETag, the x-amz-meta-* lines of head (may be empty) as
// meta_user_lines keeps them, and file, the version of the object it belongs to (may be null);
// true when written, false (nothing left) when it could not be.
bool meta_prepare(const char* sidecar_path, const char* etag, const char* content_type, const char* head,
                  size_t head_len, const object_identity* file, meta_pending* out);
// True when a sidecar stands where the prepared one p would go (or that cannot be told).
bool meta_present(const meta_pending& p);
// Removes the sidecar p put in place (meta_place), when it did.
void meta_unplace(meta_pending* p);
// Puts a prepared sidecar in place of the old one as a whole; failures are not reported. With
// replaced given, the sidecar it replaces is kept open there (see rename_keeping_replaced), to
// be closed after answering.
void meta_place(meta_pending* p, unique_fd* replaced = nullptr);
// Appends to *out, one "name:value" line with its LF each, the x-amz-meta-* lines of block (a
// request head, or lines as a sidecar holds them): name (any letter case) at most 255 bytes
// without blanks or control characters, value trimmed, up to its CR or LF and at most 1023
// bytes, without control characters but tab, and without DEL. Other lines are left out.
void meta_user_lines(const char* block, size_t len, std::string* out);
// Reads the sidecar of bucket/key into *out: 1 when found (the fields it gives are filled, the
// others left as the caller set them; has_identity and written always set), 0 when there is
// none (out untouched). Each line is read
// up to its first NUL. The ETag line is taken when shorter than etag_limit (at most etag_cap).
// With user_lines given, every non-empty line after the second is appended there whole, as
// stored, with its LF.
int meta_load(const char* bucket, const char* key, meta_record* out, size_t etag_limit = etag_cap,
              std::string* user_lines = nullptr);
// Removes the sidecar of bucket/key (its directory reached through no symbolic link), ignoring
// the result; with held given, the removed sidecar is kept open there (see hold_for_removal),
// to be closed after answering.
void meta_remove(const char* bucket, const char* key, unique_fd* held = nullptr);
