// The naming rules of the stored layout: which bucket names, object keys and upload ids can
// name something under the storage root, and the decoding of a key as a request target
// writes it. Pure: no file system, no globals.
#pragma once
#include <cstddef>
#include <string_view>

#include "base/limits.h"

// 1 when name is a valid bucket name (3-63 of a-z, 0-9, '-'), else 0.
int bucket_name_valid(const char* name, size_t len);
// Decodes a raw key segment-wise into out (4096 bytes); 0, or -1 for a bad path.
int key_decode(const char* raw, size_t raw_len, char out[object_key_cap]);
// 1 when key is not empty and has no segment that is exactly "." or "..", else 0.
int object_key_valid(std::string_view key);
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
// 1 when key's last segment is exactly the folder marker's name, which no object key may be.
int key_is_reserved(std::string_view key);
// True when a directory entry is named as a folder marker.
bool name_is_folder_marker(std::string_view name);
