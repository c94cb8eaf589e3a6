// Directory utilities: recursive removal, emptiness test, sorted reads, object enumeration.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// One name of a directory read (at most 255 bytes).
struct dir_name {
    char name[256];
};

// One object file met by enumerate_objects.
struct object_entry {
    char key[4096];
    uint64_t size;
    char etag[33];
    char last_modified[64];
};

// One entry of a whole-directory read.
struct dir_item {
    std::string name;
    bool is_dir;  // by the entry's recorded type; a symbolic link is not a directory
};

// Reads every name of dir ("." and ".." skipped, hidden kept, symbolic links left out), sorted by byte order;
// false when dir cannot be opened. No cap: callers that must see every entry use this.
bool list_dir_all(const char* dir, std::vector<dir_item>* out);
// Removes the tree at path (one directory open at a time); 0 when gone or never there, -1 on failure.
int delete_dir_recursive(const char* path);
// Removes the tree at path unless it holds a visible file: hidden files and empty
// directories go; 0 when the tree is gone, 1 when a visible file was met (it and its
// directories stay), -1 on failure.
int delete_dir_unless_visible(const char* path);
// 1 when the tree holds at least one visible (not hidden) file, else 0.
int dir_contains_files(const char* dir);
// Reads up to cap names of dir sorted by byte order ("." and ".." skipped, hidden kept);
// is_dir (may be null) gets 1 for directories; truncated (may be null) set when more existed.
int list_dir_names(const char* dir, dir_name* names, int cap, int* is_dir, int* truncated);
// Fills up to cap entries from the tree at dir (keys relative to bucket_dir), depth first
// in sorted name order, hidden names skipped; the number filled.
int enumerate_objects(const char* dir, const char* bucket_dir, object_entry* out, int cap, int* truncated);
