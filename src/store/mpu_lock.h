// The lock of one multipart upload, held between the threads of this process and every
// process sharing the storage root (several servers over one cluster file system).
#pragma once
#include "base/fd.h"

// A held upload lock: an open-file-description write lock (fcntl F_OFD_SETLKW) on the
// upload's meta file, released when this is destroyed. It conflicts with every other opening
// of the file, in this process or another, and a killed holder's lock goes with its process.
struct mpu_lock {
    unique_fd meta;
};

// Takes the lock of the upload whose directory is open as upload_dir, waiting while another
// thread or process holds it. It serialises the commit steps of one upload: storing a received
// part under its number, completion's check-and-pin and its final rename, abort (which ends the
// upload by removing meta under it). 1 held and the upload live (its meta still there once the
// lock is had); 0 the upload has ended (nothing held); -1 the lock could not be had.
// REQUIRES: out holds no lock. Never held while a body is received; taken before a key's
// root_lock when both are needed.
[[nodiscard]] int mpu_lock_acquire(int upload_dir, mpu_lock* out);
