#include "store/walk.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "server/fd.h"
#include "server/limits.h"
#include "server/text.h"
#include "store/digest_cache.h"
#include "store/filetime.h"

static bool is_hidden(const char* name) { return name[0] == '.'; }
static bool is_dot_or_dotdot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Appends "/name" to path unless the result would exceed the path limit; the
// walkers skip such an entry instead of acting on a cut path.
static bool path_push(std::string* path, const char* name) {
    size_t name_len = strlen(name);
    if (path->size() + 1 + name_len > path_max_len) return false;
    path->push_back('/');
    path->append(name, name_len);
    return true;
}

// Directory or not by the entry's recorded type; file systems that record no
// type are asked with lstat, so a symbolic link is never taken for a directory.
static bool entry_is_dir(const std::string& dir, const struct dirent* e) {
    if (e->d_type == DT_DIR) return true;
    if (e->d_type != DT_UNKNOWN) return false;
    std::string p = dir;
    if (!path_push(&p, e->d_name)) return false;
    struct stat st;
    return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True when the entry is a symbolic link (asked with lstat where the type is not recorded).
static bool entry_is_link(const std::string& dir, const struct dirent* e) {
    if (e->d_type == DT_LNK) return true;
    if (e->d_type != DT_UNKNOWN) return false;
    std::string p = dir;
    if (!path_push(&p, e->d_name)) return false;
    struct stat st;
    return lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The one directory read: up to limit names of dir ("." and ".." skipped),
// sorted by byte order; *more set when another entry was left unread.
// Symbolic links are left out: the server never makes one, and a link planted
// in the tree would lead listings and reports outside the storage root.
static bool read_dir_sorted(const char* dir, size_t limit, std::vector<dir_item>* out, bool* more) {
    out->clear();
    *more = false;
    unique_dir d(opendir(dir));
    if (!d) return false;
    std::string dir_text(dir);
    while (struct dirent* e = readdir(d.get())) {
        if (is_dot_or_dotdot(e->d_name) || entry_is_link(dir_text, e)) continue;
        if (out->size() >= limit) {
            *more = true;
            break;
        }
        out->push_back(dir_item{e->d_name, entry_is_dir(dir_text, e)});
    }
    std::sort(out->begin(), out->end(), [](const dir_item& a, const dir_item& b) { return a.name < b.name; });
    return true;
}

bool list_dir_all(const char* dir, std::vector<dir_item>* out) {
    bool more;
    return read_dir_sorted(dir, SIZE_MAX, out, &more);
}

int list_dir_names(const char* dir, dir_name* names, int cap, int* is_dir, int* truncated) {
    if (truncated) *truncated = 0;
    std::vector<dir_item> items;
    bool more = false;
    if (!read_dir_sorted(dir, cap > 0 ? (size_t)cap : 0, &items, &more)) return 0;
    if (more && truncated) *truncated = 1;
    for (size_t i = 0; i < items.size(); i++) {
        text_copy(names[i].name, items[i].name);
        if (is_dir) is_dir[i] = items[i].is_dir ? 1 : 0;
    }
    return (int)items.size();
}

// Walks down one directory at a time, with the path kept in one heap string, so
// neither open directories nor stack frames grow with the depth of the tree.
// True when the part of cur below the top (top_len characters) has a hidden segment.
static bool below_hidden(const std::string& cur, size_t top_len) {
    return cur.find("/.", top_len) != std::string::npos;
}

// Removes the tree at path, one directory open at a time. With keep_visible,
// only hidden files (and everything below hidden directories) are unlinked and
// the walk stops at the first visible file, answering 1: a file that appears
// while the tree is being removed is never taken with it.
static int remove_tree(const char* path, bool keep_visible) {
    std::string cur(path);
    const size_t top_len = cur.size();
    for (;;) {
        unique_dir d(opendir(cur.c_str()));
        if (!d) {
            // Only a missing directory counts as removed; one that cannot be read
            // is still there.
            if (errno == ENOENT && cur.size() == top_len) return 0;
            if (errno == ENOENT) {
                cur.resize(cur.rfind('/'));
                continue;
            }
            return -1;
        }
        bool hidden_dir = keep_visible && below_hidden(cur, top_len);
        bool descended = false;
        while (struct dirent* e = readdir(d.get())) {
            if (is_dot_or_dotdot(e->d_name)) continue;
            bool dir = entry_is_dir(cur, e);
            size_t len = cur.size();
            if (!path_push(&cur, e->d_name)) continue;
            if (dir) {
                descended = true;
                break;
            }
            if (keep_visible && !hidden_dir && e->d_name[0] != '.') return 1;
            if (unlink(cur.c_str()) != 0 && errno != ENOENT) return -1;
            cur.resize(len);
        }
        if (descended) continue;
        d.reset();
        if (rmdir(cur.c_str()) != 0) {
            // Something arrived since the directory was read: read it again.
            if (keep_visible && (errno == ENOTEMPTY || errno == EEXIST)) continue;
            if (errno != ENOENT) return -1;
        }
        if (cur.size() == top_len) return 0;
        cur.resize(cur.rfind('/'));
    }
}

int delete_dir_recursive(const char* path) { return remove_tree(path, false); }

int delete_dir_unless_visible(const char* path) { return remove_tree(path, true); }

int dir_contains_files(const char* dir) {
    // Directories still to be searched, as full paths: depth is bounded by the
    // path limit only, so the work list lives on the heap.
    std::vector<std::string> pending{std::string(dir)};
    std::vector<std::string> subdirs;
    while (!pending.empty()) {
        std::string cur = std::move(pending.back());
        pending.pop_back();
        unique_dir d(opendir(cur.c_str()));
        if (!d) continue;
        subdirs.clear();
        while (struct dirent* e = readdir(d.get())) {
            if (is_hidden(e->d_name)) continue;
            std::string p = cur;
            if (!path_push(&p, e->d_name)) continue;
            if (!entry_is_dir(cur, e)) return 1;
            subdirs.push_back(std::move(p));
        }
        for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) pending.push_back(std::move(*it));
    }
    return 0;
}

namespace {
// One directory level of an enumeration: its sorted names and the next to visit.
struct walk_level {
    std::vector<dir_item> items;
    size_t next = 0;
    size_t path_len = 0;
};
}  // namespace

static void fill_entry(const std::string& path, size_t key_offset, const struct stat& st, object_entry* e) {
    const char* key = path.c_str() + key_offset;
    while (*key == '/') key++;
    text_copy(e->key, key);
    e->size = (uint64_t)st.st_size;
    if (file_mtime_iso8601(path.c_str(), e->last_modified) != 0) format_iso8601(st.st_mtime, e->last_modified);
    // Only a regular file is read: opening a FIFO would wait for a writer forever.
    if (!S_ISREG(st.st_mode) || digest_md5_path(path.c_str(), e->etag) != 0) {
        memset(e->etag, '0', 32);
        e->etag[32] = '\0';
    }
}

int enumerate_objects(const char* dir, const char* bucket_dir, object_entry* out, int cap, int* truncated) {
    if (truncated) *truncated = 0;
    std::string path(dir);
    size_t bucket_len = strlen(bucket_dir);
    size_t key_offset = path.compare(0, bucket_len, bucket_dir) == 0 ? bucket_len : 0;
    std::vector<walk_level> stack(1);
    if (!list_dir_all(dir, &stack[0].items)) return 0;
    stack[0].path_len = path.size();
    int filled = 0;
    while (!stack.empty()) {
        walk_level& level = stack.back();
        path.resize(level.path_len);
        if (level.next >= level.items.size()) {
            stack.pop_back();
            continue;
        }
        const dir_item& item = level.items[level.next++];
        if (is_hidden(item.name.c_str()) || !path_push(&path, item.name.c_str())) continue;
        if (item.is_dir) {
            walk_level sub;
            sub.path_len = path.size();
            if (list_dir_all(path.c_str(), &sub.items)) stack.push_back(std::move(sub));
            continue;
        }
        // A full table stops the walk at the next file met, which is then
        // reported as left out.
        if (filled >= cap) {
            if (truncated) *truncated = 1;
            break;
        }
        struct stat st;
        if (stat(path.c_str(), &st) != 0) continue;
        fill_entry(path, key_offset, st, &out[filled]);
        filled++;
    }
    return filled;
}
