// The lifecycle's own state: the running and stop flags, the listening socket and the
// count of admitted connections. Every s_ variable here is defined in state.cc; only the
// server layer reads or writes them.
#pragma once
#include <atomic>
#include <mutex>

// Guards s_running, s_listen_sock and the writing of the configuration (and its copying by
// the reports). The two atomics are changed under it by start and stop, and read and
// counted without it by the connection path.
extern std::mutex s_lifecycle_mutex;
extern int s_running;
extern std::atomic<int> s_stop_flag;
extern int s_listen_sock;
extern std::atomic<int> s_active_conns;  // admitted connections not yet answered
