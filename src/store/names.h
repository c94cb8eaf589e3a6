// The naming rules of the stored layout: which bucket names, object keys and upload ids can
// name something under the storage root, and the decoding of a key as a request target
// writes it. Pure: no file system, no globals.
#pragma once
#include <cstddef>
#include <string_view>

#include "base/errors.h"
#include "base/limits.h"

// 1 when name is a valid bucket name (3-63 of a-z, 0-9, '-'), else 0.
int bucket_name_valid(const char* name, size_t len);
// Why a key cannot name an object. Each fault is refused, never folded into another key: the
// file system would read "a//b" as "a/b" and a name cut at a NUL byte as a shorter one.
enum class key_fault {
    none,
    bad_path,       // a malformed percent escape, or a segment that is exactly "." or ".."
    nul_byte,       // a NUL byte anywhere
    empty_segment,  // a leading "/", or "//" anywhere ("a/" ends in a folder, not an empty segment)
    too_long,       // more than key_max_len bytes, or a segment longer than a file name
};
// Decodes a raw key (the request target after the bucket) segment-wise into out (4096 bytes)
// and checks it as key_check does; none, or the fault (out is then unspecified).
key_fault key_decode(const char* raw, size_t raw_len, char out[object_key_cap]);
// The fault of a decoded key (any bytes, NUL included), none when it can name an object; the
// empty key is a bad path.
key_fault key_check(std::string_view key);
// The answer to a key with fault f (not none).
const s3_error& key_fault_error(key_fault f);
// 1 when id (raw, len bytes) is a valid upload id: 1..64 characters without '/' or '.'.
int upload_id_valid(const char* id, size_t len);
// True when a path segment or directory entry is exactly "." or "..": such a name never
// names an object, since "a/./b" would be the same file as "a/b".
bool name_is_dot_segment(std::string_view name);

// Folder objects. A key that ends in '/' (and holds more than slashes) is a folder object: its
// bytes live in a hidden file, the folder marker, inside the directory the key names, since that
// directory is also where the keys below it live. No object key may end in a segment that is
// exactly the marker's name, so the marker is never another object's file.
//
// The folder marker's name (for the store's own path builders and walks).
std::string_view folder_marker_name();
// 1 when key names a folder object, else 0.
int key_is_folder(std::string_view key);
// What follows "/" and the key in the key's object and sidecar paths: for a folder key the
// marker's name, else "". The one mapping of keys to file names; every path builder uses it.
std::string_view key_path_leaf(std::string_view key);
// The server's own names, which no key segment may be: the forms of its temporary files (as
// tmp_name_kind knows them) and the folder marker. The text naming the reserved form of the
// first segment of key that has one (".upload-*.tmp", ".s3folder", ...), empty when none has.
std::string_view key_reserved_form(std::string_view key);
// True when a directory entry is one of the server's own names (a temporary or a folder
// marker): listings, reports and the emptiness test pass over it; every other name, one
// beginning with '.' included, is a key's.
bool name_is_reserved(std::string_view name);
// True when a directory entry is named as a folder marker.
bool name_is_folder_marker(std::string_view name);
