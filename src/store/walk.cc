#include "store/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "base/config.h"
#include "base/fd.h"
#include "base/limits.h"
#include "base/text.h"
#include "store/digest_cache.h"
#include "store/filetime.h"
#include "store/names.h"
#include "store/paths.h"
#include "store/tmpname.h"

// The type of entry e of the open directory dirfd: DT_DIR, DT_LNK, or DT_REG for anything
// else, by its recorded type, or where the file system records none, by fstatat without
// following a link (DT_REG when that fails too).
static unsigned char entry_type_at(int dirfd, const struct dirent* e) {
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
        struct stat st;
        if (fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_REG;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    return type == DT_DIR || type == DT_LNK ? type : (unsigned char)DT_REG;
}

// The one directory read: hands fn(name, type) each entry of the reading d from its position
// on ("." and ".." skipped, type as entry_type_at gives it) until fn answers false.
template <class F>
static void each_entry_at(DIR* d, F fn) {
    int fd = dirfd(d);
    while (struct dirent* e = readdir(d)) {
        if (name_is_dot_segment(e->d_name)) continue;
        if (!fn((const char*)e->d_name, entry_type_at(fd, e))) return;
    }
}

// A reading of the open directory fd, which it then owns (closed with it); null when it
// cannot be had (fd closed too).
static unique_dir dir_read_fd(unique_fd fd) {
    if (!fd) return unique_dir();
    unique_dir d(fdopendir(fd.get()));
    if (d) fd.release();
    return d;
}

// A reading of the open directory dirfd from its beginning, on a descriptor of its own (so
// that dirfd, which the caller keeps, is never moved); null when it cannot be had.
static unique_dir dir_read_at(int dirfd) {
    return dir_read_fd(unique_fd(openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
}

// A reading of the directory at dir, opened without following a link at any level below the
// storage root; null when it cannot be had.
static unique_dir dir_read_path(const char* dir) { return dir_read_fd(unique_fd(open_dir_nofollow(dir))); }

// Hands add(name, is_dir) each name of the reading d until add answers false; false when d
// is null. Symbolic links are left out: the server never makes one, and a link planted in
// the tree would lead listings and reports outside the storage root.
template <class F>
static bool each_name_at(DIR* d, F add) {
    if (!d) return false;
    each_entry_at(d, [&](const char* name, unsigned char type) {
        return type == DT_LNK || add(name, type == DT_DIR);
    });
    return true;
}

// Up to limit names of the reading d, sorted by byte order; *more set when another entry was
// left unread. False when d is null.
static bool read_dir_sorted(DIR* d, size_t limit, std::vector<dir_item>* out, bool* more) {
    out->clear();
    *more = false;
    bool ok = each_name_at(d, [&](const char* name, bool is_dir) {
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
    std::string_view marker = folder_marker_name();
    size_t at = lower_bound(marker);
    folder_ = at < refs_.size() && !is_dir(at) && name(at) == marker;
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
    bool ok = each_name_at(dir_read_path(dir).get(), [&](const char* name, bool is_dir) {
        size_t len = strlen(name);
        out->add(std::string_view(name, len > 255 ? 255 : len), is_dir);
        return true;
    });
    out->finish();
    return ok;
}

bool list_dir_all(const char* dir, std::vector<dir_item>* out) {
    bool more;
    return read_dir_sorted(dir_read_path(dir).get(), SIZE_MAX, out, &more);
}

bool list_dir_at(int dirfd, std::vector<dir_item>* out) {
    bool more;
    return read_dir_sorted(dir_read_at(dirfd).get(), SIZE_MAX, out, &more);
}

int list_dir_names(const char* dir, dir_name* names, int cap, int* is_dir, int* truncated) {
    if (truncated) *truncated = 0;
    std::vector<dir_item> items;
    bool more = false;
    if (!read_dir_sorted(dir_read_path(dir).get(), cap > 0 ? (size_t)cap : 0, &items, &more)) return 0;
    if (more && truncated) *truncated = 1;
    for (size_t i = 0; i < items.size(); i++) {
        text_copy(names[i].name, items[i].name);
        if (is_dir) is_dir[i] = items[i].is_dir ? 1 : 0;
    }
    return (int)items.size();
}

// ---- Walks that never follow a link
//
// Every walk below goes from directory to directory by descriptors: a level is opened with
// O_NOFOLLOW | O_DIRECTORY relative to the one above it, and left through "..", which must
// lead back to the directory the walk came from. A symbolic link, planted or swapped in at
// any level, is never passed: removals unlink the link itself, never what it points at.
// Neither open directories nor stack frames grow with the depth of the tree.

namespace {

// The identity of a directory, to know it again on the way back up.
struct dir_identity {
    dev_t dev = 0;
    ino_t ino = 0;
};

bool identity_of(int fd, dir_identity* out) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    out->dev = st.st_dev;
    out->ino = st.st_ino;
    return true;
}

// The subdirectory name of dirfd, never through a link; -1 when there is none (any more).
int open_subdir(int dirfd, const char* name) {
    return openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The directory above fd, which must be the one known as parent: a directory moved away
// while it was walked is never followed out of the tree. -1 otherwise.
int open_parent(int fd, const dir_identity& parent) {
    unique_fd up(openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    dir_identity id;
    if (!up || !identity_of(up.get(), &id) || id.dev != parent.dev || id.ino != parent.ino) return -1;
    return up.release();
}

// One entry of a directory read by a walk: DT_DIR, DT_LNK, or anything else as DT_REG.
struct walk_entry {
    std::string name;
    unsigned char type;
};

// Every entry of the reading d ("." and ".." skipped), sorted by byte order but for a folder
// marker, which comes first: the folder's key comes before the keys below it. False when d
// is null.
bool read_entries(DIR* d, std::vector<walk_entry>* out) {
    out->clear();
    if (!d) return false;
    each_entry_at(d, [&](const char* name, unsigned char type) {
        out->push_back(walk_entry{name, type});
        return true;
    });
    std::sort(out->begin(), out->end(), [](const walk_entry& a, const walk_entry& b) {
        bool ma = name_is_folder_marker(a.name), mb = name_is_folder_marker(b.name);
        return ma != mb ? ma : a.name < b.name;
    });
    return true;
}

// Whether the entry e is a folder object's file: a marker that is a file, below the bucket's top
// (where no folder key leads).
bool is_folder_file(bool below_bucket_top, const walk_entry& e) {
    return below_bucket_top && e.type == DT_REG && name_is_folder_marker(e.name);
}

enum class walk_step { skip, descend, stop };

// How a walk meets the entries of each directory.
enum class walk_order {
    by_name,  // all read first, then visited in byte order (memory grows with the directory)
    as_read,  // visited while the directory is read: only the directories gone into are kept
};

// Walks the tree below the reading top (from its position on) depth first: visit(dirfd, rel,
// entry) for each entry, dirfd its directory and rel that directory's path below top ("" at
// the top, else ending in '/'); descend on a directory goes into it (after the rest of its
// directory, as_read), stop ends the walk. Directories that cannot be read are passed over.
template <class F>
void walk_tree(DIR* top, walk_order order, F visit) {
    struct frame {
        std::vector<walk_entry> entries;  // as_read: the directories to go into, already visited
        size_t next = 0;
        dir_identity id;
        size_t rel_len = 0;
    };
    std::string rel;
    bool stopped = false;
    // Reads the directory d (whose path below top is rel) into f.
    auto load = [&](DIR* d, frame* f) {
        int fd = dirfd(d);
        if (!identity_of(fd, &f->id)) return false;
        f->rel_len = rel.size();
        if (order == walk_order::by_name) return read_entries(d, &f->entries);
        each_entry_at(d, [&](const char* name, unsigned char type) {
            walk_entry e{name, type};
            walk_step step = visit(fd, (const std::string&)rel, e);
            if (step == walk_step::stop) stopped = true;
            else if (step == walk_step::descend && e.type == DT_DIR) f->entries.push_back(std::move(e));
            return !stopped;
        });
        return !stopped;
    };
    std::vector<frame> stack(1);
    if (!top || !load(top, &stack[0])) return;
    // The current directory when it is not top: its reading when the walk went down into it,
    // a bare descriptor when it came back up (its entries are held by then).
    unique_dir below;
    unique_fd above;
    int cur = dirfd(top);
    while (!stack.empty()) {
        if (stack.back().next >= stack.back().entries.size()) {
            stack.pop_back();
            if (stack.empty()) return;
            if (stack.size() == 1) {
                below.reset();
                above.reset();
                cur = dirfd(top);
            } else {
                unique_fd up(open_parent(cur, stack.back().id));
                if (!up) return;
                below.reset();
                above = std::move(up);
                cur = above.get();
            }
            rel.resize(stack.back().rel_len);
            continue;
        }
        const walk_entry& e = stack.back().entries[stack.back().next++];
        walk_step step = order == walk_order::as_read ? walk_step::descend : visit(cur, (const std::string&)rel, e);
        if (step == walk_step::stop) return;
        if (step != walk_step::descend || e.type != DT_DIR) continue;
        unique_dir sub = dir_read_fd(unique_fd(open_subdir(cur, e.name.c_str())));
        if (!sub) continue;
        size_t rel_len = rel.size();
        rel.append(e.name).push_back('/');
        frame next;
        bool loaded = load(sub.get(), &next);
        if (stopped) return;
        if (!loaded) {
            rel.resize(rel_len);
            continue;
        }
        stack.push_back(std::move(next));
        cur = dirfd(sub.get());
        below = std::move(sub);
        above.reset();
    }
}

// Removes the entry top_name of the open directory parent: a directory with everything below
// it, reading each directory again from its beginning after a subdirectory is gone; a link
// is unlinked itself. With keep visible, only the server's own files (and everything below such
// directories) are unlinked and the walk stops at the first visible file, answering 1; with keep
// files, only directories go and the walk stops at the first entry that is not one: a file
// that appears while the tree is being removed is never taken with it. 0 when removed (or
// never there), -1 on failure (a regular file as top_name is no tree and stays).
enum class tree_keep { nothing, visible, files };
int remove_tree_at(int parent, const char* top_name, tree_keep keep) {
    const bool keep_visible = keep == tree_keep::visible;
    struct level {
        std::string name;
        dir_identity id;
        bool hidden;
    };
    unique_fd top(open_subdir(parent, top_name));
    if (!top) {
        if (errno == ENOENT) return 0;
        struct stat st;
        if (errno == ELOOP && fstatat(parent, top_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            if (keep == tree_keep::files) return 1;  // no directory: nothing of it is removed
            return unlinkat(parent, top_name, 0) == 0 || errno == ENOENT ? 0 : -1;
        }
        return -1;
    }
    std::vector<level> stack(1);
    stack[0].name = top_name;
    stack[0].hidden = false;
    if (!identity_of(top.get(), &stack[0].id)) return -1;
    unique_dir cur = dir_read_fd(std::move(top));  // the reading of the directory at the top of stack
    if (!cur) return -1;
    for (;;) {
        int fd = dirfd(cur.get());
        int result = 0;  // 1 or -1 once the removal ends there
        bool again = false;
        unique_fd sub;  // a subdirectory to go into
        level next;
        each_entry_at(cur.get(), [&](const char* name, unsigned char type) {
            if (type == DT_DIR) {
                sub.reset(open_subdir(fd, name));
                if (sub) {
                    next = level{name, {}, stack.back().hidden || name_is_reserved(name)};
                    return false;
                }
                if (errno == ENOENT) return true;
                // Replaced by a link or a file since it was read: unlinked as one.
                if (errno != ELOOP && errno != ENOTDIR) {
                    result = -1;
                    return false;
                }
            }
            if (keep == tree_keep::files) {
                result = 1;
                return false;
            }
            // Below the top, a folder marker is the visible object it stands for.
            if (keep_visible && !stack.back().hidden &&
                (!name_is_reserved(name) || (stack.size() > 1 && name_is_folder_marker(name)))) {
                result = 1;
                return false;
            }
            if (unlinkat(fd, name, 0) == 0 || errno == ENOENT) return true;
            if (errno != EISDIR) result = -1;
            else again = true;  // it became a directory: read this one again
            return false;
        });
        if (result != 0) return result;
        if (sub) {
            if (!identity_of(sub.get(), &next.id)) return -1;
            stack.push_back(std::move(next));
            cur = dir_read_fd(std::move(sub));
            if (!cur) return -1;
            continue;
        }
        if (again) {
            rewinddir(cur.get());
            continue;
        }
        // Empty as read: removed from the directory above it.
        level done = std::move(stack.back());
        stack.pop_back();
        unique_fd owned_up;
        int up = parent;
        if (!stack.empty()) {
            owned_up.reset(open_parent(fd, stack.back().id));
            if (!owned_up) return -1;
            up = owned_up.get();
        }
        cur.reset();
        if (unlinkat(up, done.name.c_str(), AT_REMOVEDIR) != 0) {
            if (keep != tree_keep::nothing && (errno == ENOTEMPTY || errno == EEXIST)) {
                // Something arrived since the directory was read: read it again.
                unique_fd again_fd(open_subdir(up, done.name.c_str()));
                dir_identity id;
                if (!again_fd || !identity_of(again_fd.get(), &id) || id.dev != done.id.dev || id.ino != done.id.ino)
                    return -1;
                cur = dir_read_fd(std::move(again_fd));
                if (!cur) return -1;
                stack.push_back(std::move(done));
                continue;
            }
            if (errno != ENOENT) return -1;
        }
        if (stack.empty()) return 0;
        // The directory above is read again from its beginning.
        cur = dir_read_fd(std::move(owned_up));
        if (!cur) return -1;
    }
}

// remove_tree_at for the tree at path: its parent directory is opened without following a
// link below the storage root.
int remove_tree_path(const char* path, tree_keep keep) {
    std::string p(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    if (slash == std::string::npos || slash + 1 >= p.size()) return -1;
    std::string parent = slash == 0 ? std::string("/") : p.substr(0, slash);
    unique_fd dir(open_dir_nofollow(parent.c_str()));
    if (!dir) return errno == ENOENT ? 0 : -1;
    return remove_tree_at(dir.get(), p.c_str() + slash + 1, keep);
}

}  // namespace

int delete_dir_recursive(const char* path) { return remove_tree_path(path, tree_keep::nothing); }

int delete_dir_unless_visible(const char* path) { return remove_tree_path(path, tree_keep::visible); }

int delete_tree_at(int dirfd, const char* name) { return remove_tree_at(dirfd, name, tree_keep::nothing); }

int delete_dirs_only_at(int dirfd, const char* name) { return remove_tree_at(dirfd, name, tree_keep::files); }

void key_dirs_remove_empty(const char* bucket, std::string_view key) {
    std::string_view rel = key_dir_part(key);
    if (rel.empty()) return;
    char dir[path_buf_size];
    for (int tree = 0; tree < 2; tree++) {
        if ((tree == 0 ? object_path(bucket, nullptr, dir) : meta_bucket_path(bucket, dir)) != 0) continue;
        unique_fd top(open_dir_nofollow(dir));
        if (top) dirs_remove_empty_up(top.get(), rel);
    }
}

void dirs_remove_empty_up(int top, std::string_view rel) {
    // Each level is opened below the one above it without following a link, and the empty ones
    // are removed deepest first; the first that holds anything ends it.
    std::vector<unique_fd> levels;
    std::vector<std::string> names;
    int at = top;
    for (size_t start = 0; start < rel.size();) {
        size_t slash = rel.find('/', start);
        size_t end = slash == std::string_view::npos ? rel.size() : slash;
        std::string name(rel.substr(start, end - start));
        start = end + 1;
        if (name.empty() || name_is_dot_segment(name)) return;
        unique_fd fd(open_subdir(at, name.c_str()));
        if (!fd) break;
        at = fd.get();
        levels.push_back(std::move(fd));
        names.push_back(std::move(name));
    }
    for (size_t i = levels.size(); i-- > 0;) {
        levels[i].reset();
        if (unlinkat(i == 0 ? top : levels[i - 1].get(), names[i].c_str(), AT_REMOVEDIR) != 0) return;
    }
}

int dir_contains_files(const char* dir) {
    unique_dir top = dir_read_path(dir);
    if (!top) return 0;
    int found = 0;
    walk_tree(top.get(), walk_order::as_read, [&](int, const std::string& rel, const walk_entry& e) {
        if (name_is_reserved(e.name) && !is_folder_file(!rel.empty(), e)) return walk_step::skip;
        if (e.type == DT_DIR) return walk_step::descend;
        found = 1;  // a file, or a link, which stands where an object could
        return walk_step::stop;
    });
    return found;
}

void object_file_facts(int dirfd, const char* name, const struct stat& st, uint64_t* size,
                       char last_modified[time_text_cap], char etag[33]) {
    *size = (uint64_t)st.st_size;
    format_iso8601(st.st_mtime, last_modified);
    if (digest_md5_at(dirfd, name, st, etag) != 0) memcpy(etag, digest_unreadable_md5, 33);
}

int enumerate_objects(const char* dir, const char* bucket_dir, object_entry* out, int cap, int* truncated) {
    if (truncated) *truncated = 0;
    std::string_view d(dir);
    size_t bucket_len = strlen(bucket_dir);
    // Keys are relative to the bucket directory, whichever directory below it the walk starts at.
    std::string key_base(d.compare(0, bucket_len, bucket_dir) == 0 ? d.substr(bucket_len) : std::string_view());
    key_base.erase(0, key_base.find_first_not_of('/'));
    if (!key_base.empty() && key_base.back() != '/') key_base.push_back('/');
    unique_dir top = dir_read_path(dir);
    if (!top) return 0;
    int filled = 0;
    walk_tree(top.get(), walk_order::by_name, [&](int dirfd, const std::string& rel, const walk_entry& e) {
        bool folder = is_folder_file(!key_base.empty() || !rel.empty(), e);
        if ((name_is_reserved(e.name) && !folder) || e.type == DT_LNK) return walk_step::skip;
        // An entry whose path would exceed the limit is never acted on.
        if (d.size() + 1 + rel.size() + e.name.size() > path_max_len) return walk_step::skip;
        if (e.type == DT_DIR) return walk_step::descend;
        // A full table stops the walk at the next file met, which is then reported as left out.
        if (filled >= cap) {
            if (truncated) *truncated = 1;
            return walk_step::stop;
        }
        struct stat st;
        if (fstatat(dirfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return walk_step::skip;
        object_entry& o = out[filled++];
        text_copy(o.key, folder ? key_base + rel : key_base + rel + e.name);
        object_file_facts(dirfd, e.name.c_str(), st, &o.size, o.last_modified, o.etag);
        return walk_step::skip;
    });
    return filled;
}

// ---- The sweep of temporaries at start

namespace {

bool stale(const struct stat& st, time_t now) { return (long long)now - (long long)st.st_mtime > tmp_stale_seconds; }

// Unlinks the regular file name of dirfd when it is stale.
void unlink_if_stale(int dirfd, const std::string& name, time_t now) {
    struct stat st;
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && stale(st, now))
        unlinkat(dirfd, name.c_str(), 0);
}

// Removes the temporaries of the tree read by top that keep(rel, kind) names as this
// place's own.
template <class F>
void sweep_tree(DIR* top, time_t now, F keep) {
    // As read: a bucket of millions of objects is swept without holding their names.
    walk_tree(top, walk_order::as_read, [&](int dirfd, const std::string& rel, const walk_entry& e) {
        if (e.type == DT_DIR) return walk_step::descend;
        if (e.type == DT_REG && keep(rel, tmp_name_kind(e.name))) unlink_if_stale(dirfd, e.name, now);
        return walk_step::skip;
    });
}

// The subdirectories of the reading d, each passed to fn(reading, name) as a reading of its
// own from its beginning.
template <class F>
void each_subdir(DIR* d, F fn) {
    std::vector<walk_entry> entries;
    if (!read_entries(d, &entries)) return;
    for (const walk_entry& e : entries) {
        if (e.type != DT_DIR) continue;
        unique_dir sub = dir_read_fd(unique_fd(open_subdir(dirfd(d), e.name.c_str())));
        if (sub) fn(sub.get(), e.name);
    }
}

}  // namespace

void mpu_gc_sweep(time_t now) {
    char area[path_buf_size];
    if (mpu_root_path(area) != 0) return;
    // Every level is opened below the one before it without following a link, so that a link
    // planted anywhere in the area never leads the removal outside the storage root.
    unique_fd area_fd(open_dir_nofollow(area));
    if (!area_fd) return;
    std::vector<dir_item> buckets, uploads;
    try {
        if (!list_dir_at(area_fd.get(), &buckets)) return;
        for (const dir_item& b : buckets) {
            unique_fd bucket(open_subdir(area_fd.get(), b.name.c_str()));
            if (!bucket || !list_dir_at(bucket.get(), &uploads)) continue;
            for (const dir_item& u : uploads) {
                unique_fd upload(open_subdir(bucket.get(), u.name.c_str()));
                struct stat st;
                if (!upload) continue;
                if (fstatat(upload.get(), mpu_meta_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                    if ((long long)now - (long long)st.st_mtime > mpu_stale_seconds)
                        delete_tree_at(bucket.get(), u.name.c_str());
                } else if (errno == ENOENT && fstat(upload.get(), &st) == 0 &&
                           (long long)now - (long long)st.st_mtime > tmp_stale_seconds) {
                    // An upload ends with its meta; a crash before the rest of its directory
                    // went leaves the parts, which no request can reach any more.
                    delete_tree_at(bucket.get(), u.name.c_str());
                }
            }
        }
    } catch (const std::bad_alloc&) {
        // What was not reached waits for a later start.
    }
}

void tmp_sweep(time_t now) {
    unique_dir root = dir_read_path(s_storage_root);
    if (!root) return;
    try {
        each_subdir(root.get(), [&](DIR* dir, const std::string& name) {
            root_entry kind = root_entry_of(name);
            if (kind == root_entry::sidecars) {
                // Sidecar replacements, at any level of each bucket's sidecar tree.
                each_subdir(dir, [&](DIR* bucket, const std::string& b) {
                    if (b[0] == '.') return;  // the lock files, and no bucket
                    sweep_tree(bucket, now, [](const std::string&, tmp_kind k) { return k == tmp_kind::sidecar; });
                });
            } else if (kind == root_entry::uploads) {
                // Part uploads, and the snapshot directories of completions, in upload directories.
                each_subdir(dir, [&](DIR* bucket, const std::string&) {
                    each_subdir(bucket, [&](DIR* reading, const std::string&) {
                        std::vector<walk_entry> entries;
                        if (!read_entries(reading, &entries)) return;
                        int upload = dirfd(reading);
                        for (const walk_entry& e : entries) {
                            if (tmp_name_kind(e.name) != tmp_kind::upload) continue;
                            struct stat st;
                            if (e.type == DT_REG) unlink_if_stale(upload, e.name, now);
                            else if (e.type == DT_DIR && fstatat(upload, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                     stale(st, now))
                                delete_tree_at(upload, e.name.c_str());
                        }
                    });
                });
            } else if (kind == root_entry::bucket) {
                // Object uploads at the top of a bucket; completions in the object's own directory.
                sweep_tree(dir, now, [](const std::string& rel, tmp_kind k) {
                    return k == tmp_kind::completion || (k == tmp_kind::upload && rel.empty());
                });
            }
        });
    } catch (const std::bad_alloc&) {
        // What was not reached waits for a later start.
    }
}
