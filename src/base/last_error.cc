#include "base/last_error.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

static std::mutex s_error_mutex;
static char s_error[error_cap];

void set_error(const char* fmt, ...) {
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
