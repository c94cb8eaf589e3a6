// Locks that hold between the threads of this process and between server processes sharing
// one storage root (several servers over one cluster file system): an in-process striped mutex
// in front of an open-file-description lock (fcntl F_OFD_SETLKW) on a lock file under
// root/.s3meta/.locks. Names share stripes by a hash every process computes alike.
#pragma once
#include <mutex>

#include "base/fd.h"

// What a lock guards; each kind has its own mutexes and lock files, so that a thread may hold
// one lock of each kind at once when it takes them in this order (an upload's, then a key's).
enum class lock_kind {
    key,  // an object key: placing or removing its object and sidecar, and a write's conditions
};

// A lock held until destroyed (the file lock is released before the mutex).
struct root_lock {
    std::unique_lock<std::mutex> local;
    unique_fd file;
};

// Takes the lock of (bucket, name) of kind into *out, waiting while another thread or process
// holds it; 0, or -1 when the lock file cannot be opened or locked (then nothing is held).
// REQUIRES: out holds no lock. Never held while a body is received.
[[nodiscard]] int root_lock_acquire(lock_kind kind, const char* bucket, const char* name, root_lock* out);
