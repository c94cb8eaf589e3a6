// The stored layout in one place: the paths of objects, sidecars and the multipart area under
// the storage root, the names of the files of an upload and their parser; directory creation.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/limits.h"

// root/bucket[/key] into out; 0, or -1 when it would exceed the path limit (never cut),
// not stay under the storage root, or pass through a symbolic link below the root.
[[nodiscard]] int object_path(const char* bucket, const char* key, char out[path_buf_size]);
// Opens the object file of bucket/key for reading (O_NONBLOCK, so a FIFO planted in
// the tree cannot stall the caller), its path left in out; a descriptor, or -1 when the
// path does not fit, passes through a symbolic link below the root, or cannot be opened.
[[nodiscard]] int open_object_file(const char* bucket, const char* key, char out[path_buf_size]);
// Opens the sidecar of bucket/key for reading as open_object_file does (without O_NONBLOCK).
[[nodiscard]] int open_meta_file(const char* bucket, const char* key, char out[path_buf_size]);
// Opens the directory at path without following a symbolic link: below the storage root no
// level may be one (the root itself is taken as configured), elsewhere the last level may not
// be one; a descriptor, or -1 (ELOOP or ENOTDIR when a level is a link or not a directory).
[[nodiscard]] int open_dir_nofollow(const char* path);
// Opens the directory at path (below the storage root) as open_dir_nofollow does, first making
// it and its missing parents (0755), each level below the one above it; a descriptor, or -1.
[[nodiscard]] int open_dir_made(const char* path);
// Opens the directory rel (relative; no "." or ".." segment) below the open directory dir,
// making its missing levels (0755), through no symbolic link; a descriptor, or -1.
[[nodiscard]] int open_dir_made_at(int dir, const char* rel);
// The hidden areas of the sidecar tree that belong to no bucket: the lock files, and the
// listing tokens too long to hand out whole.
enum class root_area { locks, tokens };
// Opens the directory root/.s3meta/<area> (with create, making it when missing), through no
// symbolic link below the root; a descriptor, or -1.
[[nodiscard]] int open_area_dir(root_area area, bool create);
// Opens root/.s3meta/<area>/name with flags (O_CREAT makes the area too, and the file 0644),
// through no symbolic link below the root; a descriptor, or -1.
[[nodiscard]] int open_area_file(root_area area, const char* name, int flags);
// What a name at the top of the storage root holds: the sidecar tree, the multipart area, a
// bucket (no bucket name begins with '.'), or nothing of ours.
enum class root_entry { sidecars, uploads, bucket, other };
root_entry root_entry_of(std::string_view name);
// Notes what the storage root (just configured) is made of; called by every start.
void paths_root_changed();
// True when the storage root (as last noted) lies on a network or cluster file system
// (FUSE, NFS, CephFS, SMB and others), where every file-system call is a round trip.
bool root_on_network_fs();
// object_path and meta_path without the check for links, for writers that reach every level
// only through open_dir_made or open_dir_nofollow, which refuse links themselves.
[[nodiscard]] int object_path_unchecked(const char* bucket, const char* key, char out[path_buf_size]);
[[nodiscard]] int meta_path_unchecked(const char* bucket, const char* key, char out[path_buf_size]);
// 1 when every path the store keeps for bucket/key is one the kernel takes whole (fs_path_max):
// the object's and the sidecar's, and with upload also the longest path in an upload's
// directory; else 0.
int key_paths_fit(const char* bucket, const char* key, bool upload);
// root/.s3meta/bucket/key into out; 0, or -1 when too long or through a symbolic link.
[[nodiscard]] int meta_path(const char* bucket, const char* key, char out[path_buf_size]);
// root/.s3meta/bucket into out; 0, or -1 when too long.
[[nodiscard]] int meta_bucket_path(const char* bucket, char out[path_buf_size]);
// root/.mpu (the multipart area) into out; 0, or -1 when too long.
[[nodiscard]] int mpu_root_path(char out[path_buf_size]);
// root/.mpu/bucket into out; 0, or -1 when too long.
[[nodiscard]] int mpu_bucket_path(const char* bucket, char out[path_buf_size]);
// root/.mpu/bucket/upload_id into out; 0, or -1 when too long or through a symbolic link.
[[nodiscard]] int mpu_upload_path(const char* bucket, const char* upload_id, char out[path_buf_size]);
// The name of an upload's meta file in its directory.
inline constexpr const char* mpu_meta_name = "meta";
// "N.part" and "N.etag", the names of part n's files in its upload directory, into out.
void mpu_part_name(uint64_t part, char out[file_name_cap]);
void mpu_etag_name(uint64_t part, char out[file_name_cap]);
// The part number of an upload directory's entry named "N.part" (N not 0), else 0; hidden
// names (the temporary files and snapshots of requests in flight) are never parts.
uint64_t mpu_part_number_of(std::string_view name);
// dir/name into out; 0, or -1 when too long.
[[nodiscard]] int path_join(const char* dir, const char* name, char out[path_buf_size]);
// Length of path's directory part (before its last '/'); 0 when there is no '/'.
size_t path_dir_len(const char* path);
// Copies path's directory part (path_dir_len) into dir; the name after it (within path), or
// nullptr (dir untouched) when the part is empty.
const char* path_split_dir(const char* path, char dir[path_buf_size]);
// dir/ and the folder marker's name into out: the file of the folder object whose key names the
// directory dir; 0, or -1 when too long.
[[nodiscard]] int folder_file_path(const char* dir, char out[path_buf_size]);
// Removes the object file at path (an object_path): 0 when it is gone or was never there (a
// missing path, one whose directory part runs into a file, one the file system cannot name, a
// directory in its place, which holds no object), -1 on failure.
int object_file_remove(const char* path);
// The directory part of key's path below the bucket ("a/b" for "a/b/c" and for the folder key
// "a/b/"; "" for a key at the top).
std::string_view key_dir_part(std::string_view key);
// Creates path and its missing parents (0755); 0 when it is a directory afterwards, else -1.
int mkdir_p(const char* path);
