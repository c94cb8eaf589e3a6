/*
 * Moves file bytes and names on disk: complete writes, whole-file locks, copies that hash as they
 * go, and renames that replace, hold open or refuse what stands at the target. A copy reads with
 * pread, writes through fd_write_all and feeds the same piece to MD5, directly for small copies
 * and through a lane of an intake_pipe for large ones. The rename functions build on one another
 * and report through errno, choosing their fallbacks by its value.
 */
#include "store/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "auth/md5.h"
#include "base/fd.h"
#include "base/intake_pipe.h"
#include "base/limits.h"
#include "store/paths.h"

// Copies move in pieces of this size.
static constexpr size_t copy_piece = 65536;

static void md5_lane(void* ctx, const unsigned char* p, size_t n) { md5_update(static_cast<md5_ctx*>(ctx), p, n); }

bool fd_write_all(int fd, const void* bytes, size_t n) {
    const unsigned char* b = (const unsigned char*)bytes;
    while (n > 0) {
        ssize_t k = write(fd, b, n);
        if (k < 0 && errno == EINTR) continue;
        // n is above zero here, so a write of 0 bytes made no progress; counting it as failure
        // keeps the loop from spinning.
        if (k <= 0) return false;
        b += k;
        n -= (size_t)k;
    }
    return true;
}

int fd_lock_wait(int fd) {
    // Zeroed fields matter: start 0 with length 0 covers the file however far it grows, and an
    // open file description lock requires l_pid to be 0.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    while (fcntl(fd, F_OFD_SETLKW, &fl) != 0)
        if (errno != EINTR) return -1;
    return 0;
}

int file_copy_md5(int src, uint64_t offset, uint64_t count, unique_fd* dst, char md5_out[33],
                  struct stat* dst_st) {
    unique_fd out(std::move(*dst));
    if (!out) return -1;
    md5_ctx c;
    md5_init(&c);
    struct stat src_st;
    // Only a size hint for choosing the pipe; a failed fstat gives 0 and so the plain loop. What
    // ends the copy is count or the end of src.
    uint64_t expect = count != copy_to_end ? count : fstat(src, &src_st) == 0 ? (uint64_t)src_st.st_size : 0;
    intake_pipe pipe;
    const pipe_lane_fn lanes[] = {md5_lane};
    bool overlap = expect >= overlap_min && pipe_start(&pipe, lanes, 1, &c, body_piece_size) == 0;
    unsigned char local[copy_piece];
    size_t piece = overlap ? body_piece_size : sizeof local;
    int rc = 0;
    while (count > 0) {
        unsigned char* buf = overlap ? pipe_acquire(&pipe) : local;
        size_t want = count < piece ? (size_t)count : piece;
        ssize_t n = pread(src, buf, want, (off_t)offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // End of file is success only for copy_to_end: asking for 100 bytes of a source
            // holding 60 fails on the second read.
            if (n < 0 || count != copy_to_end) rc = -1;
            break;
        }
        if (!fd_write_all(out.get(), buf, (size_t)n)) {
            rc = -1;
            break;
        }
        if (overlap)
            pipe_publish(&pipe, (size_t)n);
        else
            md5_update(&c, buf, (uint64_t)n);
        offset += (uint64_t)n;
        // copy_to_end is a marker, not a length, so it must stay unchanged for the test above to
        // recognise it.
        if (count != copy_to_end) count -= (uint64_t)n;
    }
    // Must come before md5_final_hex: the lane updates c, which may be finished only once every
    // published piece is hashed.
    pipe_stop(&pipe);
    if (rc != 0) return -1;
    if (dst_st && fstat(out.get(), dst_st) != 0) return -1;
    // Some file systems report a delayed write error only at close, so the copy counts as made
    // only after this succeeds.
    if (out.close() != 0) return -1;
    md5_final_hex(&c, md5_out);
    return 0;
}

void hold_for_removal(at_name file, unique_fd* held) {
    if (root_on_network_fs()) return;
    // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO.
    held->reset(openat(file.dir, file.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

int rename_replacing(at_name from, at_name to) {
    if (renameat(from.dir, from.name, to.dir, to.name) == 0) return 0;
    int e = errno;
    struct stat st;
    if (e == ENOENT && root_on_network_fs() && fstatat(from.dir, from.name, &st, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno == ENOENT)
        return 0;
    // The fstatat above may have overwritten errno; callers need the one from renameat.
    errno = e;
    return -1;
}

int rename_keeping_replaced(at_name from, at_name to, unique_fd* replaced) {
    hold_for_removal(to, replaced);
    return rename_replacing(from, to);
}

// A file system without RENAME_NOREPLACE answers one of these; what it answers for a link
// it cannot make is on the second list.
static bool no_such_operation(int e) { return e == EINVAL || e == ENOSYS || e == EOPNOTSUPP; }
static bool no_hard_links(int e) { return e == EPERM || e == ENOSYS || e == EOPNOTSUPP; }

place_result place_new(at_name from, at_name to) {
    if (renameat2(from.dir, from.name, to.dir, to.name, RENAME_NOREPLACE) == 0) return place_result::placed;
    if (errno == EEXIST) return place_result::exists;
    if (!no_such_operation(errno)) return place_result::failed;
    if (linkat(from.dir, from.name, to.dir, to.name, 0) == 0) {
        unlinkat(from.dir, from.name, 0);
        return place_result::placed;
    }
    if (errno == EEXIST) return place_result::exists;
    if (!no_hard_links(errno)) return place_result::failed;
    struct stat st;
    // Without following links, so even a dangling symbolic link counts as something standing at
    // the name.
    if (fstatat(to.dir, to.name, &st, AT_SYMLINK_NOFOLLOW) == 0) return place_result::exists;
    if (errno != ENOENT) return place_result::failed;
    return rename_replacing(from, to) == 0 ? place_result::placed : place_result::failed;
}
