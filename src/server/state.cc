/*
 * Defines the process-wide variables and the functions that update and read the counters and the
 * last-error text. Counters and error text have separate mutexes, and no function here takes more
 * than one.
 */
#include "server/state.h"

#include <cstdio>
#include <cstring>

char s_storage_root[storage_root_cap];
char s_access_key[key_cap];
char s_secret_key[key_cap];
char s_bind_addr[bind_addr_cap] = "127.0.0.1";
int s_port;

std::mutex s_lifecycle_mutex;
int s_running;
std::atomic<int> s_stop_flag;
// -1 stands for no socket, since 0 is a valid descriptor.
int s_listen_sock = -1;
std::atomic<int> s_active_conns;
thread_local bool s_sigpipe_blocked;

std::mutex s_stats_mutex;
uint64_t s_requests_total;
uint64_t s_bytes_served;
uint64_t s_bytes_uploaded;

static std::mutex s_error_mutex;
static char s_error[error_cap];

void set_error(const char* fmt, ...) {
    // Formatting into a local buffer keeps the lock down to one copy.
    char tmp[error_cap];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(tmp, sizeof tmp, fmt, ap);
    va_end(ap);
    if (n < 0) tmp[0] = '\0';
    std::lock_guard<std::mutex> g(s_error_mutex);
    memcpy(s_error, tmp, sizeof tmp);
}

void error_copy(char out[error_cap]) {
    std::lock_guard<std::mutex> g(s_error_mutex);
    memcpy(out, s_error, error_cap);
}

void count_request(uint64_t served, uint64_t uploaded) {
    // One lock covers all three additions, so stats_read never sees a request without its bytes.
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
