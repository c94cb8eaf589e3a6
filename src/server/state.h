// Process-wide configuration, lifecycle flags, statistics counters and the
// last-error text. Every s_ variable here is defined in state.cc.
//
// The one header every layer may include although it lives at the top: paths need the
// storage root, the gate the keys, operations the counters, and every layer sets the
// last-error text where a failure happens (as every redis file includes server.h). It
// includes base only, so including it never pulls in anything above the includer.
#pragma once
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <mutex>

#include "base/limits.h"

// Configuration: written only by a start under s_lifecycle_mutex, before the
// listening thread exists and while no connection thread lives; connection
// threads read it without a lock.
extern char s_storage_root[storage_root_cap];
extern char s_access_key[key_cap];
extern char s_secret_key[key_cap];
extern char s_bind_addr[bind_addr_cap];
extern int s_port;

// Guards s_running, s_listen_sock and the writing of the configuration (and
// its copying by the reports). The two atomics are changed under it by start
// and stop, and read and counted without it by the connection path.
extern std::mutex s_lifecycle_mutex;
extern int s_running;
extern std::atomic<int> s_stop_flag;
extern int s_listen_sock;
extern std::atomic<int> s_active_conns;  // admitted connections not yet answered

// True in a thread that keeps SIGPIPE blocked for good (every connection thread).
extern thread_local bool s_sigpipe_blocked;

// Guards the three counters.
extern std::mutex s_stats_mutex;
extern uint64_t s_requests_total;
extern uint64_t s_bytes_served;
extern uint64_t s_bytes_uploaded;

// Replaces the last-error text, printf-style; output beyond 1023 characters is cut.
void set_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Copies the last-error text into out (1024 bytes).
void error_copy(char out[error_cap]);
// Adds bytes served, bytes uploaded and one request to the counters.
void count_request(uint64_t served, uint64_t uploaded);
// Reads the three counters together.
void stats_read(uint64_t* requests, uint64_t* served, uint64_t* uploaded);

// True when both keys are set and requests must be signed.
inline bool auth_enabled() { return s_access_key[0] != '\0' && s_secret_key[0] != '\0'; }
