// Monotonic time: deadlines and waits that no change of the wall clock moves.
#pragma once
#include <ctime>

// Milliseconds of the monotonic clock (from an unspecified start).
inline long long monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
