// The last-error text the host reads: set where a failure happens, in any layer, under one
// mutex of its own (last_error.cc).
#pragma once
#include "base/limits.h"

// Replaces the last-error text, printf-style; output beyond 1023 characters is cut.
void set_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Copies the last-error text into out (1024 bytes).
void error_copy(char out[error_cap]);
