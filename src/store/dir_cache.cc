#include "store/dir_cache.h"

#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace {

struct dir_id {
    uint64_t dev, ino;
    bool operator==(const dir_id& o) const { return dev == o.dev && ino == o.ino; }
};

struct dir_id_hash {
    size_t operator()(const dir_id& k) const {
        uint64_t h = k.ino * 0x9E3779B97F4A7C15ULL ^ (k.dev + 0x632BE59BD9B4E019ULL);
        return (size_t)(h ^ (h >> 29));
    }
};

struct dir_entry {
    dir_id id;
    int64_t mtime_ns, ctime_ns;
    size_t bytes;
    std::shared_ptr<const dir_names> names;
};

// Entries in order of use, most recent first, with an index by directory.
struct dir_table {
    std::mutex mutex;  // guards every field below
    std::list<dir_entry> order;
    std::unordered_map<dir_id, std::list<dir_entry>::iterator, dir_id_hash> index;
    size_t bytes = 0;
    size_t max_bytes = dir_cache_default_bytes;
    size_t min_names = dir_cache_default_min_names;
};

}  // namespace

// Built on first use and never destroyed, so a connection thread still running
// while the process exits never meets a destroyed table.
static dir_table& dir_table_get() {
    static dir_table* t = new dir_table;
    return *t;
}

static std::atomic<long> s_dir_settle_ms{-1};

static int64_t ts_ns(const struct timespec& t) { return (int64_t)t.tv_sec * 1000000000LL + t.tv_nsec; }

static dir_id dir_id_of(const struct stat& st) { return dir_id{(uint64_t)st.st_dev, (uint64_t)st.st_ino}; }

static bool same_times(const struct stat& a, const struct stat& b) {
    return ts_ns(a.st_mtim) == ts_ns(b.st_mtim) && ts_ns(a.st_ctim) == ts_ns(b.st_ctim);
}

// A directory's times come from a coarse clock: a change is stamped with a time
// up to one tick (or, on file systems that keep whole seconds, up to a second or
// two) before the moment it happens, and two changes within one tick carry the
// same stamp. So a read is kept only when the times it was read under were
// older than that, by a safe margin, at the moment reading began (taken before
// the first stat). Every change made after that moment is then stamped later
// than the kept times, and the stat at each lookup sees the difference; every
// change made before it is in the read. A change still under way when reading
// began is in the read or moves the times seen by the second stat, unless it
// took its time stamp a whole margin before completing.
static int64_t dir_settle_ns(const struct stat& st) {
    long ms = s_dir_settle_ms.load(std::memory_order_relaxed);
    if (ms >= 0) return (int64_t)ms * 1000000LL;
    bool fine = st.st_ctim.tv_nsec != 0 || st.st_mtim.tv_nsec != 0;
    return fine ? 1000000000LL : 2100000000LL;
}

// Removes one entry and hands back its names, so that the caller frees them
// (when no listing holds them any more) after letting go of the mutex.
static std::shared_ptr<const dir_names> drop_locked(dir_table& t, std::list<dir_entry>::iterator it) {
    std::shared_ptr<const dir_names> names = std::move(it->names);
    t.bytes -= it->bytes;
    t.index.erase(it->id);
    t.order.erase(it);
    return names;
}

static std::shared_ptr<const dir_names> dir_lookup(const struct stat& st) {
    dir_table& t = dir_table_get();
    std::shared_ptr<const dir_names> stale;
    std::lock_guard<std::mutex> g(t.mutex);
    auto it = t.index.find(dir_id_of(st));
    if (it == t.index.end()) return nullptr;
    auto e = it->second;
    if (e->mtime_ns != ts_ns(st.st_mtim) || e->ctime_ns != ts_ns(st.st_ctim)) {
        stale = drop_locked(t, e);
        return nullptr;
    }
    t.order.splice(t.order.begin(), t.order, e);
    return e->names;
}

// Whether a read of this many names is worth keeping at all.
static bool dir_worth_keeping(size_t names) {
    dir_table& t = dir_table_get();
    std::lock_guard<std::mutex> g(t.mutex);
    return names >= t.min_names;
}

static void dir_store(const struct stat& st, const std::shared_ptr<const dir_names>& names) {
    dir_table& t = dir_table_get();
    size_t bytes = names->bytes() + sizeof(dir_entry) + sizeof(dir_names);
    std::vector<std::shared_ptr<const dir_names>> dropped;
    std::lock_guard<std::mutex> g(t.mutex);
    if (bytes > t.max_bytes) return;
    dir_id id = dir_id_of(st);
    auto old = t.index.find(id);
    if (old != t.index.end()) dropped.push_back(drop_locked(t, old->second));
    while (t.bytes + bytes > t.max_bytes) dropped.push_back(drop_locked(t, std::prev(t.order.end())));
    t.order.push_front(dir_entry{id, ts_ns(st.st_mtim), ts_ns(st.st_ctim), bytes, names});
    t.index.emplace(id, t.order.begin());
    t.bytes += bytes;
}

std::shared_ptr<const dir_names> dir_cache_names(const char* dir) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // The directory's own status, never a link's target: a link in its place finds no entry,
    // and the reading below refuses it.
    struct stat before;
    bool known = lstat(dir, &before) == 0;
    if (known) {
        if (auto hit = dir_lookup(before)) return hit;
    }
    auto names = std::make_shared<dir_names>();
    if (!list_dir_key_order(dir, names.get())) return nullptr;
    struct stat after;
    if (known && dir_worth_keeping(names->size()) &&
        ts_ns(before.st_mtim) + dir_settle_ns(before) < ts_ns(now) &&
        ts_ns(before.st_ctim) + dir_settle_ns(before) < ts_ns(now) && lstat(dir, &after) == 0 &&
        dir_id_of(after) == dir_id_of(before) && same_times(before, after))
        dir_store(before, names);
    return names;
}

size_t dir_cache_entries() {
    dir_table& t = dir_table_get();
    std::lock_guard<std::mutex> g(t.mutex);
    return t.index.size();
}

size_t dir_cache_bytes() {
    dir_table& t = dir_table_get();
    std::lock_guard<std::mutex> g(t.mutex);
    return t.bytes;
}

void dir_cache_reset(size_t max_bytes, size_t min_names, long settle_ms) {
    dir_table& t = dir_table_get();
    {
        std::lock_guard<std::mutex> g(t.mutex);
        t.index.clear();
        t.order.clear();
        t.bytes = 0;
        t.max_bytes = max_bytes;
        t.min_names = min_names;
    }
    s_dir_settle_ms.store(settle_ms < 0 ? -1 : settle_ms, std::memory_order_relaxed);
}
