// The authentication gate of every request.
#include <cstring>
#include <ctime>
#include <string_view>

#include "auth/sigv4.h"
#include "base/config.h"
#include "base/errors.h"
#include "base/last_error.h"

// A signed request may be this far from the server clock, in either direction.
static constexpr long long max_skew_seconds = 900;

const s3_error* check_auth(const char* method, const char* path, const char* query, const char* authorization,
                           const char* amz_date, const char* content_sha256, const char* head, size_t head_len,
                           s3_error_named* named) {
    if (!auth_enabled()) return nullptr;

    // A client of signature version 2 ("AWS access-key:signature") is told which version to
    // use before anything else: its dates are of another form.
    if (strncmp(authorization, "AWS ", 4) == 0) {
        set_error("SigV4 verification failed (signature version 2)");
        return &err_signature_v2;
    }

    // A date that cannot be read would escape the skew check and keep a captured request
    // valid forever, so it is refused however the rest looks.
    long long signed_at = 0;
    bool date_ok = sigv4_amz_date_seconds(amz_date, &signed_at);
    if (amz_date[0] != '\0' && !date_ok) {
        set_error("SigV4 verification failed (malformed x-amz-date)");
        return &err_malformed_date;
    }
    if (date_ok) {
        long long diff = signed_at - (long long)time(nullptr);
        if (diff < 0) diff = -diff;
        if (diff > max_skew_seconds) {
            set_error("RequestTimeTooSkewed (%llds)", diff);
            return &err_time_skewed;
        }
    }

    if (authorization[0] == '\0') {
        set_error("Access Denied: missing Authorization header");
        return &err_access_denied;
    }
    if (!date_ok) {
        set_error("SigV4 verification failed (missing x-amz-date)");
        return &err_malformed_date;
    }

    char access_key[128], cred_date[64], signed_headers[512], signature[129];
    if (parse_sigv4_authz(authorization, access_key, cred_date, signed_headers, signature) != 0) {
        set_error("SigV4 verification failed (bad authorization)");
        return &err_signature;
    }
    // A credential for another region or service is answered as S3 answers it: SDKs read the
    // expected region from the answer and sign again.
    std::string_view region, service;
    if (sigv4_credential_scope(authorization, &region, &service)) {
        if (region != sigv4_region) {
            set_error("SigV4 verification failed (region %.*s)", (int)region.size(), region.data());
            return &named->set(err_wrong_region, region);
        }
        if (service != sigv4_service) {
            set_error("SigV4 verification failed (service %.*s)", (int)service.size(), service.data());
            return &named->set(err_wrong_service, service);
        }
    }
    // The key is derived from the credential's date, the string to sign names x-amz-date:
    // both must be the same day, as a client signs them.
    if (strlen(cred_date) != 8 || memcmp(cred_date, amz_date, 8) != 0) {
        set_error("SigV4 verification failed (credential date differs from x-amz-date)");
        return &err_signature;
    }
    std::string_view unsigned_name;
    if (sigv4_unsigned_header(signed_headers, head, head_len, &unsigned_name)) {
        set_error("SigV4 verification failed (unsigned header %.*s)", (int)unsigned_name.size(), unsigned_name.data());
        return &err_unsigned_header;
    }

    int r = verify_sigv4(method, path, query, authorization, amz_date, content_sha256, head, head_len);
    if (r == 1) return nullptr;
    if (r == sigv4_too_large) {
        set_error("SigV4 verification failed (signed headers too long)");
        return &err_signed_header_size;
    }
    set_error("SigV4 verification failed (%s)", r < 0 ? "bad authorization" : "signature mismatch");
    return &err_signature;
}
