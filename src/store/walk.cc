#include "store/walk.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fd.h"
#include "base/limits.h"
#include "base/text.h"
#include "store/digest_cache.h"
#include "store/filetime.h"
#include "store/names.h"

static bool is_hidden(const char* name) { return name[0] == '.'; }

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

// The one directory read: hands add(name, is_dir) each name of dir ("." and
// ".." skipped) until add answers false; false when dir cannot be opened.
// Symbolic links are left out: the server never makes one, and a link planted
// in the tree would lead listings and reports outside the storage root.
template <class F>
static bool read_dir_each(const char* dir, F add) {
    unique_dir d(opendir(dir));
    if (!d) return false;
    std::string dir_text(dir);
    while (struct dirent* e = readdir(d.get())) {
        if (name_is_dot_segment(e->d_name) || entry_is_link(dir_text, e)) continue;
        if (!add(e->d_name, entry_is_dir(dir_text, e))) break;
    }
    return true;
}

// Up to limit names of dir sorted by byte order; *more set when another entry was left unread.
static bool read_dir_sorted(const char* dir, size_t limit, std::vector<dir_item>* out, bool* more) {
    out->clear();
    *more = false;
    bool ok = read_dir_each(dir, [&](const char* name, bool is_dir) {
        if (out->size() >= limit) {
            *more = true;
            return false;
        }
        out->push_back(dir_item{name, is_dir});
        return true;
    });
    std::sort(out->begin(), out->end(), [](const dir_item& a, const dir_item& b) { return a.name < b.name; });
    return ok;
}

// Compares a name in key order (a directory's name followed by '/') with key.
static int key_order_cmp(std::string_view name, bool dir, std::string_view key) {
    size_t n = std::min(name.size(), key.size());
    int c = memcmp(name.data(), key.data(), n);
    if (c != 0) return c;
    int a = name.size() > n ? (unsigned char)name[n] : dir ? '/' : -1;
    int b = key.size() > n ? (unsigned char)key[n] : -1;
    if (a != b || a == -1) return a < b ? -1 : a > b ? 1 : 0;
    // Both went on with '/' past the name: the directory's text ends there.
    return key.size() > n + 1 ? -1 : 0;
}

void dir_names::add(std::string_view name, bool dir) {
    size_t off = text_.size();
    text_.append(name.data(), name.size());
    refs_.push_back(ref{(uint32_t)off, (uint16_t)(off >> 32), (uint8_t)name.size(), (uint8_t)(dir ? 1 : 0)});
}

void dir_names::finish() {
    std::sort(refs_.begin(), refs_.end(), [this](const ref& a, const ref& b) {
        std::string_view na(text_.data() + a.offset(), a.len), nb(text_.data() + b.offset(), b.len);
        size_t n = std::min(na.size(), nb.size());
        int c = memcmp(na.data(), nb.data(), n);
        if (c != 0) return c < 0;
        int ca = na.size() > n ? (unsigned char)na[n] : a.dir ? '/' : -1;
        int cb = nb.size() > n ? (unsigned char)nb[n] : b.dir ? '/' : -1;
        return ca < cb;
    });
    text_.shrink_to_fit();
    refs_.shrink_to_fit();
}

size_t dir_names::lower_bound(std::string_view key) const {
    size_t lo = 0, hi = refs_.size();
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (key_order_cmp(name(mid), is_dir(mid), key) < 0) lo = mid + 1;
        else hi = mid;
    }
    // A directory whose text key begins with sorts before key but holds keys after it.
    if (lo > 0 && is_dir(lo - 1)) {
        std::string_view d = name(lo - 1);
        if (key.size() > d.size() && key.compare(0, d.size(), d) == 0 && key[d.size()] == '/') lo--;
    }
    return lo;
}

bool list_dir_key_order(const char* dir, dir_names* out) {
    *out = dir_names{};
    bool ok = read_dir_each(dir, [&](const char* name, bool is_dir) {
        size_t len = strlen(name);
        out->add(std::string_view(name, len > 255 ? 255 : len), is_dir);
        return true;
    });
    out->finish();
    return ok;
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
            if (name_is_dot_segment(e->d_name)) continue;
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

void object_file_facts(const char* path, const struct stat& st, uint64_t* size, char last_modified[time_text_cap],
                       char etag[33]) {
    *size = (uint64_t)st.st_size;
    format_iso8601(st.st_mtime, last_modified);
    // Only a regular file is read: opening a FIFO would wait for a writer forever.
    if (!S_ISREG(st.st_mode) || digest_md5_path(path, etag) != 0) {
        memcpy(etag, digest_unreadable_md5, 33);
    }
}

static void fill_entry(const std::string& path, size_t key_offset, const struct stat& st, object_entry* e) {
    const char* key = path.c_str() + key_offset;
    while (*key == '/') key++;
    text_copy(e->key, key);
    object_file_facts(path.c_str(), st, &e->size, e->last_modified, e->etag);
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
