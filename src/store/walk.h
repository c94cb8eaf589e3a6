// Directory utilities: recursive removal, emptiness test, sorted reads, object enumeration.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/limits.h"

// One name of a directory read (at most 255 bytes).
struct dir_name {
    char name[file_name_cap];
};

// One object file met by enumerate_objects.
struct object_entry {
    char key[object_key_cap];
    uint64_t size;
    char etag[33];
    char last_modified[time_text_cap];
};

// One entry of a whole-directory read.
struct dir_item {
    std::string name;
    bool is_dir;  // by the entry's recorded type; a symbolic link is not a directory
};

// The names of one directory in key order: a directory sorts as its name followed
// by '/', where its keys begin ("a.txt" < "a/" < "a0"), so a depth-first walk
// over these meets keys sorted. Names are packed back to back in one text.
class dir_names {
public:
    size_t size() const { return refs_.size(); }
    std::string_view name(size_t i) const { return std::string_view(text_.data() + refs_[i].offset(), refs_[i].len); }
    bool is_dir(size_t i) const { return refs_[i].dir != 0; }
    // The first index whose name, or for a directory any key below it, is not
    // before key: every earlier entry holds keys less than key only.
    size_t lower_bound(std::string_view key) const;
    // Whether the directory holds a folder marker (as a file): the folder object whose key is
    // the directory's own key text.
    bool holds_folder() const { return folder_; }
    // Heap bytes held.
    size_t bytes() const { return text_.capacity() + refs_.capacity() * sizeof(ref); }
    // Appends one name (at most 255 bytes); finish() then puts them in key order
    // and gives back spare capacity.
    void add(std::string_view name, bool dir);
    void finish();

private:
    // Eight bytes per name: a 48-bit offset into text_, the length and the type.
    struct ref {
        uint32_t off_lo;
        uint16_t off_hi;
        uint8_t len;
        uint8_t dir;
        size_t offset() const { return (size_t)off_hi << 32 | off_lo; }
    };
    std::string text_;
    std::vector<ref> refs_;
    bool folder_ = false;
};

// Reads every name of dir as list_dir_all does, in key order; false when dir cannot be opened.
bool list_dir_key_order(const char* dir, dir_names* out);
// Reads every name of dir ("." and ".." skipped, hidden kept, symbolic links left out), sorted by byte order;
// false when dir cannot be opened. No cap: callers that must see every entry use this.
// Every directory read here is opened without following a link at any level below the root.
bool list_dir_all(const char* dir, std::vector<dir_item>* out);
// list_dir_all of the open directory dirfd (its position is left alone).
bool list_dir_at(int dirfd, std::vector<dir_item>* out);

// The walks below never follow a symbolic link, at any level, the top one included: each
// level is opened relative to the one above it with O_NOFOLLOW, and a link met is unlinked
// itself (removals) or taken for a file (tests), never passed through.
//
// Removes the tree at path; 0 when gone or never there, -1 on failure.
int delete_dir_recursive(const char* path);
// Removes the entry name of the open directory dirfd: a tree, or a link; 0 when gone or
// never there, -1 on failure.
int delete_tree_at(int dirfd, const char* name);
// Removes the directory name of the open directory dirfd when its whole tree holds directories
// only (no file of any kind: an object, a marker, or a temporary of a write in flight); 0 when
// removed or never there, 1 when an entry that is no directory was met (it and its directories
// stay), -1 on failure (also when name is no directory).
int delete_dirs_only_at(int dirfd, const char* name);
// Removes the directories of the relative path rel below the open directory top (its levels,
// "a/b/c" for a key "a/b/c/x"), deepest first, as long as each is empty; top stays. Never
// through a link.
void dirs_remove_empty_up(int top, std::string_view rel);
// Removes the directories the store keeps for key of bucket (its levels below the bucket, in
// the object tree and in the sidecar tree) where they are empty, deepest first: what a removal
// or a failed write leaves must never block a key. A directory another request writes into
// holds its temporary, or is made again by that request.
void key_dirs_remove_empty(const char* bucket, std::string_view key);
// Removes the tree at path unless it holds a visible file (any name but the server's own,
// name_is_reserved): the server's files and empty directories go; 0 when the tree is gone, 1
// when a visible file was met (it and its directories stay), -1 on failure.
int delete_dir_unless_visible(const char* path);
// 1 when the tree holds at least one visible file (any name but the server's own), else 0.
// Below the top, a folder marker is the visible object it stands for, here and in every walk below.
int dir_contains_files(const char* dir);
// Reads up to cap names of dir sorted by byte order ("." and ".." skipped, hidden kept);
// is_dir (may be null) gets 1 for directories; truncated (may be null) set when more existed.
int list_dir_names(const char* dir, dir_name* names, int cap, int* is_dir, int* truncated);
// Fills up to cap entries from the tree at dir (keys relative to bucket_dir), depth first
// in sorted name order, the server's own names and links skipped (a folder marker gives its
// folder's key, ending in '/', as the first entry of its directory); the number filled.
int enumerate_objects(const char* dir, const char* bucket_dir, object_entry* out, int cap, int* truncated);
// Removes below the storage root the temporaries of this server's naming (tmpname) whose
// modification time is more than tmp_stale_seconds before now: object uploads at the top of
// each bucket, completions at any level of a bucket, sidecar replacements at any level of the
// sidecar tree, part uploads and completion snapshots in upload directories. Run by every
// start, after the multipart sweep.
void tmp_sweep(time_t now);
// Removes uploads whose meta is more than mpu_stale_seconds older than now, and upload
// directories without meta untouched for more than tmp_stale_seconds (what an upload that
// ended left, or a crash between its end and its clean-up); run by every start before
// tmp_sweep. Nothing is followed through a link.
void mpu_gc_sweep(time_t now);
// What listings and reports show of the object file name of the open directory dirfd
// (AT_FDCWD: a path), whose lstat is st: its size, its modification time in ISO 8601 and its
// MD5 hex (digest_md5_at, or 32 zeros when that fails).
void object_file_facts(int dirfd, const char* name, const struct stat& st, uint64_t* size,
                       char last_modified[time_text_cap], char etag[33]);
