// Random bytes for names that must not repeat: upload ids, the identity in temporary names.
#pragma once
#include <cstddef>
#include <cstdint>

// Fills out with n random bytes: the kernel's getrandom, then /dev/urandom, then a generator
// seeded from the clock (names made from such bytes are still created exclusively).
void random_bytes(unsigned char* out, size_t n);
// 64 random bits drawn once per process (the same value on every call): with them, what this
// process names (temporaries, request ids) differs from what any other process names, on any
// machine sharing the root and across restarts, whatever clocks, host names or process ids say.
uint64_t random_per_process();
