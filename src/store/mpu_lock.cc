#include "store/mpu_lock.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "store/fileio.h"
#include "store/paths.h"

// What an opening or look-up of meta that fails for these reasons finds: no live upload.
static bool no_upload(int e) { return e == ENOENT || e == ENOTDIR || e == ELOOP; }

int mpu_lock_acquire(int upload_dir, mpu_lock* out) {
    // The meta file is the lock file: it is made once, at initiation, and never again under
    // the same upload id, so it needs no file of its own, nothing is left behind when the
    // upload goes, and no two uploads ever wait for each other.
    unique_fd fd(openat(upload_dir, mpu_meta_name, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return no_upload(errno) ? 0 : -1;
    if (fd_lock_wait(fd.get()) != 0) return -1;
    // An abort or a completion may have ended the upload (removing meta under the lock)
    // between the opening and the lock.
    struct stat st;
    if (fstatat(upload_dir, mpu_meta_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return no_upload(errno) ? 0 : -1;
    out->meta = std::move(fd);
    return 1;
}
