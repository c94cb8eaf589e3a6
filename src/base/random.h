// Random bytes for names that must not repeat: upload ids, the identity in temporary names.
#pragma once
#include <cstddef>

// Fills out with n random bytes: the kernel's getrandom, then /dev/urandom, then a generator
// seeded from the clock (names made from such bytes are still created exclusively).
void random_bytes(unsigned char* out, size_t n);
