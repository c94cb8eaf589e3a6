/*
 * Fills buffers from up to three sources in turn, each continuing at the offset where the one
 * before stopped, and draws from them one 64-bit value that stays fixed for the process. The last
 * source is a linear congruential generator whose seed carries over between calls.
 */
#include "base/random.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/fd.h"

// The last resort when neither the kernel nor /dev/urandom gives bytes; shared by
// every thread.
static std::mutex s_fallback_mutex;
static uint32_t s_fallback_seed = 0;

static void fallback_fill(unsigned char* out, size_t n) {
    std::lock_guard<std::mutex> g(s_fallback_mutex);
    if (s_fallback_seed == 0) {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        s_fallback_seed = (uint32_t)ts.tv_sec ^ (uint32_t)ts.tv_nsec ^ ((uint32_t)getpid() << 16) ^ 1u;
    }
    for (size_t i = 0; i < n; i++) {
        s_fallback_seed = s_fallback_seed * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat with short periods.
        out[i] = (unsigned char)(s_fallback_seed >> 24);
    }
}

void random_bytes(unsigned char* out, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t k = getrandom(out + got, n - got, 0);
        // An interrupted call is repeated; other errors move on to the next source.
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        got += (size_t)k;
    }
    if (got == n) return;
    unique_file f(fopen("/dev/urandom", "rbe"));
    if (f) got += fread(out + got, 1, n - got, f.get());
    if (got < n) fallback_fill(out + got, n - got);
}

uint64_t random_per_process() {
    // Initialization of a local static runs once even when threads arrive together.
    static const uint64_t value = [] {
        unsigned char b[8];
        random_bytes(b, sizeof b);
        uint64_t v = 0;
        for (unsigned char c : b) v = v << 8 | c;
        return v;
    }();
    return value;
}
