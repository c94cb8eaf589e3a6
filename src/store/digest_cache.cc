#include "store/digest_cache.h"

#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "auth/md5.h"
#include "base/fd.h"
#include "base/limits.h"

namespace {

struct digest_key {
    uint64_t dev, ino, size;
    int64_t mtime_ns, ctime_ns;
    bool operator==(const digest_key& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns;
    }
};

struct digest_key_hash {
    size_t operator()(const digest_key& k) const {
        uint64_t h = k.ino * 0x9E3779B97F4A7C15ULL;
        h ^= (k.dev + (h << 6) + (h >> 2));
        h ^= (k.size + 0x632BE59BD9B4E019ULL + (h << 6) + (h >> 2));
        h ^= ((uint64_t)k.mtime_ns + (h << 6) + (h >> 2));
        h ^= ((uint64_t)k.ctime_ns + (h << 6) + (h >> 2));
        return (size_t)(h ^ (h >> 29));
    }
};

struct digest_slot {
    digest_key key;
    char md5[33];
    bool referenced;  // looked up since the clock hand last passed
};

// The table: a hash index over a ring of slots swept by a clock hand, which
// gives each entry hit since the last sweep a second chance before eviction.
struct digest_table {
    std::mutex mutex;  // guards every field below
    std::unordered_map<digest_key, size_t, digest_key_hash> index;
    std::vector<digest_slot> slots;
    size_t hand = 0;
    size_t capacity = digest_cache_default_capacity;
};

}  // namespace

// Built on first use and never destroyed, so a connection thread still running
// while the process exits never meets a destroyed table.
static digest_table& digest_table_get() {
    static digest_table* t = new digest_table;
    return *t;
}

static std::atomic<uint64_t> s_digest_computations{0};
static std::atomic<long> s_digest_settle_ms{-1};

static int64_t ts_ns(const struct timespec& t) { return (int64_t)t.tv_sec * 1000000000LL + t.tv_nsec; }

static digest_key digest_key_of(const struct stat& st) {
    return digest_key{(uint64_t)st.st_dev, (uint64_t)st.st_ino, (uint64_t)st.st_size, ts_ns(st.st_mtim),
                      ts_ns(st.st_ctim)};
}

// File systems stamp times from a coarse clock (a scheduler tick, or whole
// seconds on some), so a write within the same tick as the last one leaves the
// times unchanged. A digest is therefore kept only when the change time is
// older, at the moment reading began, than any tick can be long: a later write
// then necessarily moves the change time and misses the entry. Times with a
// nanosecond part come from a fine clock whose tick is at most a few
// milliseconds; times on whole seconds may come from a file system that keeps
// only seconds (or two).
static int64_t digest_settle_ns(const struct stat& st) {
    long ms = s_digest_settle_ms.load(std::memory_order_relaxed);
    if (ms >= 0) return (int64_t)ms * 1000000LL;
    bool fine = st.st_ctim.tv_nsec != 0 || st.st_mtim.tv_nsec != 0;
    return fine ? 100000000LL : 2100000000LL;
}

static bool digest_lookup(const digest_key& k, char out[33]) {
    digest_table& t = digest_table_get();
    std::lock_guard<std::mutex> g(t.mutex);
    auto it = t.index.find(k);
    if (it == t.index.end()) return false;
    digest_slot& s = t.slots[it->second];
    s.referenced = true;
    memcpy(out, s.md5, 33);
    return true;
}

static void digest_store(const digest_key& k, const char md5[33]) {
    digest_table& t = digest_table_get();
    std::lock_guard<std::mutex> g(t.mutex);
    if (t.capacity == 0 || t.index.count(k)) return;
    size_t at;
    if (t.slots.size() < t.capacity) {
        at = t.slots.size();
        t.slots.push_back(digest_slot{});
    } else {
        for (;;) {
            if (t.hand >= t.slots.size()) t.hand = 0;
            digest_slot& s = t.slots[t.hand];
            if (!s.referenced) break;
            s.referenced = false;
            t.hand++;
        }
        at = t.hand++;
        t.index.erase(t.slots[at].key);
    }
    digest_slot& s = t.slots[at];
    s.key = k;
    memcpy(s.md5, md5, 33);
    s.referenced = false;
    t.index.emplace(k, at);
}

// MD5 hex of fd's bytes read with pread from offset 0; -1 when a read fails.
static int md5_pread(int fd, char out[33]) {
    md5_ctx c;
    md5_init(&c);
    unsigned char buf[md5_file_piece];
    off_t off = 0;
    for (;;) {
        ssize_t n = pread(fd, buf, sizeof buf, off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        md5_update(&c, buf, (uint64_t)n);
        off += n;
    }
    md5_final_hex(&c, out);
    return 0;
}

// The digest of fd, whose state just before reading is before, taken after now. The key
// stored is that state, and only for a regular file whose state is the same after reading (a
// write meanwhile keeps its digest out) and whose change time had settled by now. 0, or -1
// when a read fails.
static int digest_compute(int fd, const struct timespec& now, const struct stat& before, char out[33]) {
    char md5[33];
    if (md5_pread(fd, md5) != 0) return -1;
    s_digest_computations.fetch_add(1, std::memory_order_relaxed);
    struct stat after;
    digest_key k = digest_key_of(before);
    if (S_ISREG(before.st_mode) && fstat(fd, &after) == 0 && digest_key_of(after) == k &&
        ts_ns(before.st_ctim) + digest_settle_ns(before) < ts_ns(now))
        digest_store(k, md5);
    memcpy(out, md5, 33);
    return 0;
}

int digest_md5_fd(int fd, const struct stat& st, char out[33]) {
    if (S_ISREG(st.st_mode) && digest_lookup(digest_key_of(st), out)) return 0;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct stat before;
    if (fstat(fd, &before) != 0) return -1;
    return digest_compute(fd, now, before, out);
}

int digest_md5_at(int dirfd, const char* name, const struct stat& st, char out[33]) {
    // Only a regular file is opened: opening a FIFO would wait for a writer forever.
    if (!S_ISREG(st.st_mode)) return -1;
    digest_key k = digest_key_of(st);
    if (digest_lookup(k, out)) return 0;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // O_NONBLOCK: a FIFO put in the file's place since st opens at once and is never read.
    unique_fd fd(openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat now_st;
    if (!fd || fstat(fd.get(), &now_st) != 0 || !S_ISREG(now_st.st_mode)) return -1;
    // Another file, or this one changed, since st: the digest is of the file as it is now.
    if (!(digest_key_of(now_st) == k)) return digest_md5_fd(fd.get(), now_st, out);
    return digest_compute(fd.get(), now, now_st, out);
}

uint64_t digest_cache_computations() { return s_digest_computations.load(std::memory_order_relaxed); }

size_t digest_cache_size() {
    digest_table& t = digest_table_get();
    std::lock_guard<std::mutex> g(t.mutex);
    return t.index.size();
}

void digest_cache_reset(size_t capacity, long settle_ms) {
    digest_table& t = digest_table_get();
    {
        std::lock_guard<std::mutex> g(t.mutex);
        t.index.clear();
        t.slots.clear();
        t.slots.shrink_to_fit();
        t.hand = 0;
        t.capacity = capacity;
    }
    s_digest_settle_ms.store(settle_ms < 0 ? -1 : settle_ms, std::memory_order_relaxed);
}
