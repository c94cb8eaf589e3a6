// The authentication gate of every request.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "auth/sigv4.h"
#include "base/errors.h"
#include "server/state.h"

// A signed request may be this far from the server clock, in either direction.
static constexpr long max_skew_seconds = 900;

// Seconds since the epoch of a basic ISO 8601 x-amz-date, or 0 when it cannot be read.
static time_t amz_date_seconds(const char* amz_date) {
    if (strlen(amz_date) < 15) return 0;
    int y, mo, d, h, mi, s;
    if (sscanf(amz_date, "%4d%2d%2dT%2d%2d%2dZ", &y, &mo, &d, &h, &mi, &s) != 6) return 0;
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    time_t t = timegm(&tm);
    return t > 0 ? t : 0;
}

const s3_error* check_auth(const char* method, const char* path, const char* query, const char* authorization,
                           const char* host, const char* amz_date, const char* content_sha256, const char* head,
                           size_t head_len) {
    if (!auth_enabled()) return nullptr;

    time_t t = amz_date_seconds(amz_date);
    if (t > 0) {
        long diff = (long)(t - time(nullptr));
        if (diff < 0) diff = -diff;
        if (diff > max_skew_seconds) {
            set_error("RequestTimeTooSkewed (%lds)", diff);
            return &err_time_skewed;
        }
    }

    if (authorization[0] != '\0') {
        int r = verify_sigv4(method, path, query, authorization, host, amz_date, content_sha256, head, head_len);
        if (r == 1) return nullptr;
        set_error("SigV4 verification failed (%s)", r < 0 ? "bad authorization" : "signature mismatch");
        return &err_signature;
    }

    set_error("Access Denied: missing Authorization header");
    return &err_access_denied;
}
