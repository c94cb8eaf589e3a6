/*
 * Hashes bucket and name to a stripe number that picks both an in-process mutex and a lock file,
 * then takes them in that order.
 */
#include "store/root_lock.h"

#include <fcntl.h>

#include <cstdint>
#include <cstdio>

#include "base/limits.h"
#include "store/fileio.h"
#include "store/paths.h"

namespace {

struct kind_info {
    const char* file_prefix;
    std::mutex* mutexes;
};

std::mutex s_key_mutexes[lock_mutex_stripes];

kind_info info_of(lock_kind kind) {
    switch (kind) {
        case lock_kind::key: break;
    }
    return kind_info{"key", s_key_mutexes};
}

// FNV-1a: the same stripe for the same name in every process, whatever its build.
uint64_t fnv1a(uint64_t h, const char* s) {
    for (; *s; s++) {
        h ^= (unsigned char)*s;
        h *= 1099511628211ULL;
    }
    return h;
}

}  // namespace

int root_lock_acquire(lock_kind kind, const char* bucket, const char* name, root_lock* out) {
    kind_info info = info_of(kind);
    // The '/' mixed in between marks where the bucket ends, so "ab" with "c" and "a" with "bc"
    // hash differently.
    uint64_t h = fnv1a(fnv1a(14695981039346656037ULL, bucket) ^ '/', name);
    unsigned stripe = (unsigned)(h % lock_file_stripes);
    char file_name[32];
    // Stripe 26 gives "key-01a".
    snprintf(file_name, sizeof file_name, "%s-%03x", info.file_prefix, stripe);
    // Indexed by the stripe, so names sharing a lock file also share a mutex.
    std::unique_lock<std::mutex> local(info.mutexes[stripe % lock_mutex_stripes]);
    unique_fd fd(open_area_file(root_area::locks, file_name, O_RDWR | O_CREAT));
    if (!fd) return -1;
    if (fd_lock_wait(fd.get()) != 0) return -1;
    // Filled only once both are held; earlier returns release them through their destructors.
    out->file = std::move(fd);
    out->local = std::move(local);
    return 0;
}
