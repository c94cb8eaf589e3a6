// SigV4 header authentication and the authentication gate. The gate decides and returns the
// refusal (an entry of the error table); the HTTP layer above sends it.
#pragma once
#include <cstddef>
#include <string_view>

#include "base/errors.h"
#include "base/limits.h"

// Every signature is scoped to one region and service, whatever the credential names.
inline constexpr const char* sigv4_region = "us-east-1";
inline constexpr const char* sigv4_service = "s3";
inline constexpr const char* sigv4_terminator = "aws4_request";
// A scope holds a credential date (at most 63 characters) and the fixed rest.
inline constexpr size_t sigv4_scope_cap = 96;

// The credential scope "date/us-east-1/s3/aws4_request" into out; its length, or 0 (out
// empty) when it does not fit.
size_t sigv4_scope(std::string_view date, char* out, size_t cap);
// Splits an Authorization value into its four fields; 0, or -1 when malformed.
int parse_sigv4_authz(const char* authz, char access_key[128], char cred_date[64], char signed_headers[512],
                      char signature[129]);
// Region and service of an Authorization value's credential (views into authz); false when the
// credential lacks the five fields access-key/date/region/service/terminator.
bool sigv4_credential_scope(const char* authz, std::string_view* region, std::string_view* service);

// The canonical forms hold what a request within the reception limits can give: each received
// byte at most three ("%XX"), and an "=" added to each query piece.
inline constexpr size_t sigv4_query_cap = 3 * (query_cap - 1) + query_pieces_max + 1;
inline constexpr size_t sigv4_uri_cap = 3 * (target_cap - 1) + 1;
// SigV4's canonical query of a raw query: each piece's name and value percent-decoded and
// encoded again (A-Z a-z 0-9 - _ . ~ kept, every other byte %XX in upper-case hex), sorted by
// name, then value, joined by "&", "=" after a name without one. 0, or -1 beyond the limits.
int sigv4_canonical_query(const char* query, char out[sigv4_query_cap]);
// The canonical query as received: the pieces, undecoded, sorted whole as byte strings, "="
// added where a piece has none. 0, or -1 beyond the limits.
int sigv4_raw_query(const char* query, char out[sigv4_query_cap]);
// SigV4's canonical URI of a raw path: every segment between "/" percent-decoded and encoded
// again with the query's rule, the "/" kept; its length, or 0 when it does not fit cap.
size_t sigv4_canonical_uri(std::string_view path, char* out, size_t cap);
// verify_sigv4's answer for a signed header whose canonical form is longer than it holds.
inline constexpr int sigv4_too_large = -2;
// 1 signature valid, 0 mismatch, -1 malformed header or a limit exceeded, sigv4_too_large. The
// signed headers' values come from head (all lines of a name joined by ",", each signed whole),
// amz_date and content_sha256 are the request's copies of those headers. The canonical request
// is formed as SigV4 defines it; when that signature differs, as it is received (path, query
// and blanks inside values kept), which is how some clients sign.
int verify_sigv4(const char* method, const char* path, const char* query, const char* authorization,
                 const char* amz_date, const char* content_sha256, const char* head, size_t head_len);
// True with *name set when head carries host or an x-amz-* header that the signed-headers list
// does not name.
bool sigv4_unsigned_header(const char* signed_headers, const char* head, size_t head_len, std::string_view* name);
// True when amz_date is exactly YYYYMMDDTHHMMSSZ of a real time, with its seconds since the epoch.
bool sigv4_amz_date_seconds(std::string_view amz_date, long long* seconds);
// Derives the SigV4 signing key for cred_date from the configured secret key.
void sigv4_signing_key(const char* cred_date, unsigned char out[32]);
// The authentication gate: null to proceed, else the entry of the error table the request is
// refused with (one that names the credential's region or service is written into *named;
// last-error text set; the caller answers and counts it).
const s3_error* check_auth(const char* method, const char* path, const char* query, const char* authorization,
                           const char* amz_date, const char* content_sha256, const char* head, size_t head_len,
                           s3_error_named* named);
// Equality of two byte strings of length n in time independent of where they differ.
bool ct_equal(const char* a, const char* b, size_t n);
