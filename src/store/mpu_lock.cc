#include "store/mpu_lock.h"

#include <cstddef>
#include <cstdint>

// Enough stripes that 32 connection threads rarely meet on unrelated uploads.
static constexpr size_t lock_stripes = 256;
static std::mutex s_upload_locks[lock_stripes];

static uint64_t fnv1a(uint64_t h, const char* s) {
    for (; *s; s++) {
        h ^= (unsigned char)*s;
        h *= 1099511628211ULL;
    }
    return h;
}

std::mutex& mpu_upload_lock(const char* bucket, const char* upload_id) {
    uint64_t h = fnv1a(14695981039346656037ULL, bucket);
    h = fnv1a(h ^ '/', upload_id);
    return s_upload_locks[h % lock_stripes];
}
