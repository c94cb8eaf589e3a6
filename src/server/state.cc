/*
 * Defines the lifecycle state shared by start, stop, threads and reports.
 */
#include "server/state.h"

std::mutex s_lifecycle_mutex;
int s_running;
std::atomic<int> s_stop_flag;
int s_listen_sock = -1;
std::atomic<int> s_active_conns;
