#include "store/paths.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/config.h"
#include "base/fd.h"
#include "store/fileio.h"
#include "store/names.h"

// The hidden directories of the root: sidecars, and open multipart uploads. The lock files
// and the stored listing tokens live in hidden directories of the sidecar tree, where no
// bucket (no bucket name begins with '.') can ever have its sidecars.
static constexpr const char* meta_dir = ".s3meta";
static constexpr const char* mpu_dir = ".mpu";
static constexpr const char* locks_dir = ".locks";
static constexpr const char* tokens_dir = ".tokens";

root_entry root_entry_of(std::string_view name) {
    if (name == meta_dir) return root_entry::sidecars;
    if (name == mpu_dir) return root_entry::uploads;
    return !name.empty() && name[0] != '.' ? root_entry::bucket : root_entry::other;
}

// Formats one path into out; -1 when it would be longer than the path limit,
// so that no caller ever works on a cut path.
__attribute__((format(printf, 2, 3))) static int path_format(char* out, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(out, path_buf_size, fmt, ap);
    va_end(ap);
    if (n < 0 || (size_t)n >= path_buf_size) {
        out[0] = '\0';
        return -1;
    }
    return 0;
}

// False when a level of path below the storage root (its first root_len
// characters) is a symbolic link. Every object, sidecar and upload the server
// makes is a plain file or directory; a link planted in the tree would lead
// reads, writes and removals outside the storage root.
static bool no_link_below_root(const char* path, size_t root_len) {
    char tmp[path_buf_size];
    size_t len = strlen(path);
    memcpy(tmp, path, len + 1);
    for (size_t i = root_len + 1; i <= len; i++) {
        if (i < len && tmp[i] != '/') continue;
        if (i > 0 && tmp[i - 1] == '/') continue;
        char saved = tmp[i];
        tmp[i] = '\0';
        struct stat st;
        int rc = lstat(tmp, &st);
        tmp[i] = saved;
        if (rc != 0) return true;  // what does not exist cannot be a link, nor what lies below it
        if (S_ISLNK(st.st_mode)) return false;
    }
    return true;
}

// path_format for a path under the storage root that must not pass through a link.
static int checked(int rc, char* out) {
    if (rc != 0) return rc;
    if (!no_link_below_root(out, strlen(s_storage_root))) {
        out[0] = '\0';
        return -1;
    }
    return 0;
}

// Whether the storage root as written passes through no symbolic link; then a
// single openat2 that refuses every link on the whole path has the same
// meaning as the per-level check, at one system call instead of one per level.
static std::atomic<bool> s_root_link_free;
// Whether the storage root lies on a network or cluster file system (see root_on_network_fs).
static std::atomic<bool> s_root_on_network;

// File systems whose every operation is a round trip to a server (linux/magic.h): FUSE
// (GlusterFS, ceph-fuse), NFS, CephFS, SMB and CIFS, 9P, Lustre, GPFS, GFS2, OCFS2, AFS.
static bool network_fs_magic(unsigned long magic) {
    static const unsigned long magics[] = {0x65735546, 0x6969,     0x00c36400, 0x517b,     0xff534d42, 0xfe534d42,
                                           0x01021997, 0x0bd00bd0, 0x47504653, 0x01161970, 0x7461636f, 0x5346414f};
    for (unsigned long m : magics)
        if ((magic & 0xffffffffUL) == m) return true;
    return false;
}

bool root_on_network_fs() { return s_root_on_network.load(std::memory_order_relaxed); }

void paths_root_changed() {
    // A root that exists has every level above it: then no level is missing, and the per-level
    // check is exactly "no level is a link".
    struct stat st;
    s_root_link_free = s_storage_root[0] && lstat(s_storage_root, &st) == 0 && no_link_below_root(s_storage_root, 0);
    struct statfs fs;
    s_root_on_network = statfs(s_storage_root, &fs) == 0 && network_fs_magic((unsigned long)fs.f_type);
}

// Opens path (under the storage root, not yet checked for links) through no
// symbolic link below the root; -1 when it cannot be opened or passes one.
static int open_below_root(const char* path, int flags, mode_t mode = 0) {
    if (s_root_link_free.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = (uint64_t)flags;
        how.mode = (flags & O_CREAT) ? mode : 0;
        how.resolve = RESOLVE_NO_SYMLINKS;
        long fd = syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
        if (fd >= 0 || errno != ENOSYS) return (int)fd;
        s_root_link_free = false;  // a kernel without openat2
    }
    if (!no_link_below_root(path, strlen(s_storage_root))) {
        errno = ELOOP;
        return -1;
    }
    return open(path, flags | O_NOFOLLOW, mode);
}

// The length of the storage root text when path is the root or lies below it, else 0.
static size_t root_prefix_len(const char* path) {
    size_t n = strlen(s_storage_root);
    if (n == 0 || strncmp(path, s_storage_root, n) != 0) return 0;
    return path[n] == '/' || path[n] == '\0' || s_storage_root[n - 1] == '/' ? n : 0;
}

// Opens the directory rel (relative; a "." or ".." segment is refused) below the directory
// dir one level at a time, each with O_NOFOLLOW: where openat2 is missing this has the
// meaning of RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH.
// Takes the next level of the relative path *rel (skipping empty ones) into name and moves
// *rel past it; 1, 0 at the end, or -1 (errno set) for a level too long or "." / "..", which
// no walk below a directory may take.
static int next_level(const char** rel, char name[file_name_cap]) {
    while (**rel == '/') (*rel)++;
    if (!**rel) return 0;
    size_t len = strcspn(*rel, "/");
    if (len >= file_name_cap || name_is_dot_segment(std::string_view(*rel, len))) {
        errno = len >= file_name_cap ? ENAMETOOLONG : EXDEV;
        return -1;
    }
    memcpy(name, *rel, len);
    name[len] = '\0';
    *rel += len;
    return 1;
}

static int open_levels_nofollow(int dir, const char* rel, int flags) {
    unique_fd cur(dup(dir));
    if (!cur) return -1;
    char name[file_name_cap];
    int more;
    while ((more = next_level(&rel, name)) > 0) {
        int next = openat(cur.get(), name, flags | O_NOFOLLOW);
        if (next < 0) return -1;
        cur.reset(next);
    }
    return more < 0 ? -1 : cur.release();
}

int open_dir_nofollow(const char* path) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    size_t root_len = root_prefix_len(path);
    if (root_len == 0) return open(path, flags | O_NOFOLLOW);
    // A root without links of its own: refusing every link on the whole path means the same,
    // in one system call.
    if (s_root_link_free.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = (uint64_t)(flags | O_NOFOLLOW);
        how.resolve = RESOLVE_NO_SYMLINKS;
        long fd = syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
        if (fd >= 0 || errno != ENOSYS) return (int)fd;
    }
    // The root is taken as configured, links in its own text included.
    unique_fd root(open(s_storage_root, flags));
    if (!root) return -1;
    const char* rel = path + root_len;
    while (*rel == '/') rel++;
    if (!*rel) return root.release();
    open_how how{};
    how.flags = (uint64_t)(flags | O_NOFOLLOW);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    long fd = syscall(SYS_openat2, root.get(), rel, &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return (int)fd;
    return open_levels_nofollow(root.get(), rel, flags);
}

int open_dir_made_at(int dir, const char* rel) {
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    while (*rel == '/') rel++;
    if (!*rel) return fcntl(dir, F_DUPFD_CLOEXEC, 0);
    open_how how{};
    how.flags = (uint64_t)flags;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    long fd = syscall(SYS_openat2, dir, rel, &how, sizeof how);
    if (fd >= 0 || (errno != ENOENT && errno != ENOSYS && errno != ESTALE)) return (int)fd;
    // Some level is missing (or openat2 is): one level at a time, each opened below the one
    // above it without following a link, and made where it is missing. Another writer making
    // the same level at once is no failure.
    unique_fd cur(fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (!cur) return -1;
    char name[file_name_cap];
    int more;
    while ((more = next_level(&rel, name)) > 0) {
        // A cluster file system may answer ESTALE (or ENOENT) for a level that another
        // machine made at the same moment: the level is looked up again.
        int next = -1;
        for (int attempt = 0; attempt < dir_make_attempts && next < 0; attempt++) {
            next = openat(cur.get(), name, flags);
            if (next >= 0) break;
            if (errno == ENOENT) {
                if (mkdirat(cur.get(), name, 0755) != 0 && errno != EEXIST) return -1;
            } else if (errno != ESTALE) {
                return -1;
            }
        }
        if (next < 0) return -1;
        cur.reset(next);
    }
    return more < 0 ? -1 : cur.release();
}

int open_dir_made(const char* path) {
    int fd = open_dir_nofollow(path);
    if (fd >= 0 || (errno != ENOENT && errno != ESTALE)) return fd;
    size_t root_len = root_prefix_len(path);
    if (root_len == 0) return -1;
    unique_fd root(open_dir_nofollow(s_storage_root));
    if (!root) return -1;
    return open_dir_made_at(root.get(), path + root_len);
}

// The directory name of each shared area under root/.s3meta.
static const char* area_dir(root_area area) { return area == root_area::locks ? locks_dir : tokens_dir; }

int open_area_dir(root_area area, bool create) {
    char path[path_buf_size];
    if (path_format(path, "%s/%s/%s", s_storage_root, meta_dir, area_dir(area)) != 0) return -1;
    return create ? open_dir_made(path) : open_dir_nofollow(path);
}

// A cluster file system may answer EEXIST to one of several clients that create the same file
// at once without O_EXCL: the file is there then, and another attempt opens it.
static bool created_meanwhile(int flags) { return errno == EEXIST && (flags & O_CREAT) && !(flags & O_EXCL); }

int open_area_file(root_area area, const char* name, int flags) {
    char path[path_buf_size];
    if (path_format(path, "%s/%s/%s/%s", s_storage_root, meta_dir, area_dir(area), name) != 0) return -1;
    for (int attempt = 0;; attempt++) {
        bool last = attempt + 1 == area_open_attempts;
        int fd = open_below_root(path, flags | O_CLOEXEC, 0644);
        if (fd >= 0 || !(flags & O_CREAT)) return fd;
        if (created_meanwhile(flags) && !last) continue;
        if (errno != ENOENT) return -1;
        // The first file of the area: make its directories, each level without following a link.
        unique_fd dir(open_area_dir(area, true));
        if (!dir) return -1;
        fd = openat(dir.get(), name, flags | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0 || !created_meanwhile(flags) || last) return fd;
    }
}

// object_path without the link check, which the opening makes.
int object_path_unchecked(const char* bucket, const char* key, char out[path_buf_size]) {
    if (path_format(out, "%s/%s", s_storage_root, bucket) != 0) return -1;
    if (key && key[0]) {
        // A key with a segment named as the server's own files could only stand for one of them.
        if (!key_reserved_form(key).empty()) {
            out[0] = '\0';
            return -1;
        }
        size_t len = strlen(out);
        std::string_view leaf = key_path_leaf(key);
        int n = snprintf(out + len, path_buf_size - len, "/%s%.*s", key, (int)leaf.size(), leaf.data());
        if (n < 0 || (size_t)n >= path_buf_size - len) {
            out[0] = '\0';
            return -1;
        }
    }
    return 0;
}

int meta_path_unchecked(const char* bucket, const char* key, char out[path_buf_size]) {
    if (!key) key = "";
    if (!key_reserved_form(key).empty()) {
        out[0] = '\0';
        return -1;
    }
    std::string_view leaf = key_path_leaf(key);
    return path_format(out, "%s/%s/%s/%s%.*s", s_storage_root, meta_dir, bucket, key, (int)leaf.size(), leaf.data());
}

int key_paths_fit(const char* bucket, const char* key, bool upload) {
    size_t root = strlen(s_storage_root), b = strlen(bucket), k = strlen(key);
    size_t file = k + key_path_leaf(key).size();
    size_t object = root + 1 + b + 1 + file;
    size_t sidecar = root + 1 + strlen(meta_dir) + 1 + b + 1 + file;
    // An upload directory holds N.part and N.etag files, and temporaries named up to tmp_name_cap.
    size_t in_upload = root + 1 + strlen(mpu_dir) + 1 + b + 1 + upload_id_max + 1 + tmp_name_cap;
    return object <= fs_path_max && sidecar <= fs_path_max && (!upload || in_upload <= fs_path_max) ? 1 : 0;
}

int object_path(const char* bucket, const char* key, char out[path_buf_size]) {
    return checked(object_path_unchecked(bucket, key, out), out);
}

int open_object_file(const char* bucket, const char* key, char out[path_buf_size]) {
    if (object_path_unchecked(bucket, key, out) != 0) return -1;
    return open_below_root(out, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

int open_meta_file(const char* bucket, const char* key, char out[path_buf_size]) {
    if (meta_path_unchecked(bucket, key, out) != 0) return -1;
    return open_below_root(out, O_RDONLY | O_CLOEXEC);
}

int meta_path(const char* bucket, const char* key, char out[path_buf_size]) {
    return checked(meta_path_unchecked(bucket, key, out), out);
}

int meta_bucket_path(const char* bucket, char out[path_buf_size]) {
    return path_format(out, "%s/%s/%s", s_storage_root, meta_dir, bucket);
}

int mpu_root_path(char out[path_buf_size]) { return path_format(out, "%s/%s", s_storage_root, mpu_dir); }

int mpu_bucket_path(const char* bucket, char out[path_buf_size]) {
    return path_format(out, "%s/%s/%s", s_storage_root, mpu_dir, bucket);
}

int mpu_upload_path(const char* bucket, const char* upload_id, char out[path_buf_size]) {
    return checked(path_format(out, "%s/%s/%s/%s", s_storage_root, mpu_dir, bucket, upload_id), out);
}

// The two files of a stored part: N.part holds its bytes, N.etag its MD5 hex.
static constexpr std::string_view part_ext = "part";
static constexpr std::string_view etag_ext = "etag";

static void part_file_name(uint64_t part, std::string_view ext, char out[file_name_cap]) {
    snprintf(out, file_name_cap, "%lu.%.*s", (unsigned long)part, (int)ext.size(), ext.data());
}

void mpu_part_name(uint64_t part, char out[file_name_cap]) { part_file_name(part, part_ext, out); }

void mpu_etag_name(uint64_t part, char out[file_name_cap]) { part_file_name(part, etag_ext, out); }

uint64_t mpu_part_number_of(std::string_view name) {
    if (name.empty() || name[0] == '.') return 0;
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || name.substr(dot + 1) != part_ext) return 0;
    // strtoul semantics on the name: leading digits, 0 without any.
    char text[file_name_cap];
    size_t k = name.size() < sizeof text - 1 ? name.size() : sizeof text - 1;
    memcpy(text, name.data(), k);
    text[k] = '\0';
    return strtoul(text, nullptr, 10);
}

int path_join(const char* dir, const char* name, char out[path_buf_size]) {
    return path_format(out, "%s/%s", dir, name);
}

int folder_file_path(const char* dir, char out[path_buf_size]) {
    std::string_view marker = folder_marker_name();
    return path_format(out, "%s/%.*s", dir, (int)marker.size(), marker.data());
}

int object_file_remove(const char* path) {
    // An object is only ever a file: a directory of its name holds the keys below it (or
    // nothing any more), never the object, and stays to the removal of empty directories.
    if (unlink(path) == 0) return 0;
    // A directory of the path that another client of a network file system removed meanwhile
    // (ESTALE) held no object any more either.
    if (dir_gone_errno(errno) || errno == ENOTDIR || errno == ENAMETOOLONG || errno == EISDIR) return 0;
    return -1;
}

std::string_view key_dir_part(std::string_view key) {
    std::string_view dir = key_is_folder(key) ? key.substr(0, key.size() - 1) : key;
    size_t slash = key_is_folder(key) ? dir.size() : dir.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : dir.substr(0, slash);
}

size_t path_dir_len(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? (size_t)(slash - path) : 0;
}

const char* path_split_dir(const char* path, char dir[path_buf_size]) {
    size_t len = path_dir_len(path);
    if (len == 0 || len >= path_buf_size) return nullptr;
    memcpy(dir, path, len);
    dir[len] = '\0';
    return path + len + 1;
}

int mkdir_p(const char* path) {
    size_t len = strlen(path);
    if (len > path_max_len) return -1;
    struct stat st;
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return 0;  // the usual case: nothing to make
    char tmp[path_buf_size];
    memcpy(tmp, path, len + 1);
    // The levels above usually exist already; only the final test decides.
    for (size_t i = 1; i < len; i++) {
        if (tmp[i] != '/') continue;
        tmp[i] = '\0';
        mkdir(tmp, 0755);
        tmp[i] = '/';
    }
    mkdir(tmp, 0755);
    return stat(tmp, &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}
