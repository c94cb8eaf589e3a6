/*
 * Keeps running totals under one mutex, so a reader never sees a request counted without its
 * bytes; the totals start at zero and wrap modulo 2^64.
 */
#include "base/stats.h"

#include <mutex>

// Guards the three counters.
static std::mutex s_stats_mutex;
static uint64_t s_requests_total;
static uint64_t s_bytes_served;
static uint64_t s_bytes_uploaded;

void count_request(uint64_t served, uint64_t uploaded) {
    std::lock_guard<std::mutex> g(s_stats_mutex);
    s_bytes_served += served;
    s_bytes_uploaded += uploaded;
    s_requests_total++;
}

void stats_read(uint64_t* requests, uint64_t* served, uint64_t* uploaded) {
    std::lock_guard<std::mutex> g(s_stats_mutex);
    *requests = s_requests_total;
    *served = s_bytes_served;
    *uploaded = s_bytes_uploaded;
}
