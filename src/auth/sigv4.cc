#include "auth/sigv4.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "auth/sha256.h"
#include "base/config.h"
#include "base/text.h"

static constexpr size_t canonical_headers_max = 8191;
static constexpr size_t canonical_query_max = 4095;
static constexpr size_t canonical_request_max = 8191;
static constexpr size_t query_max = 2047;
static constexpr size_t header_name_max = 127;
static constexpr size_t header_value_max = 1023;

bool ct_equal(const char* a, const char* b, size_t n) {
    unsigned char diff = 0;
    for (size_t i = 0; i < n; i++) diff |= (unsigned char)(a[i] ^ b[i]);
    // The barrier keeps the compiler from turning the loop into an early exit.
    __asm__ __volatile__("" : "+r"(diff));
    return diff == 0;
}

// Copies the field [from, to) into out (capacity cap) when its length is within
// [min_len, max_len]; false otherwise.
static bool take_field(const char* from, const char* to, size_t min_len, size_t max_len, char* out) {
    size_t n = (size_t)(to - from);
    if (n < min_len || n > max_len) return false;
    memcpy(out, from, n);
    out[n] = '\0';
    return true;
}

int parse_sigv4_authz(const char* authz, char access_key[128], char cred_date[64], char signed_headers[512],
                      char signature[129]) {
    static constexpr std::string_view algo = "AWS4-HMAC-SHA256 ";
    if (!authz || !text_istarts(authz, algo)) return -1;
    const char* rest = authz + algo.size();

    const char* cred = strstr(rest, "Credential=");
    if (!cred) return -1;
    cred += strlen("Credential=");
    const char* slash = strchr(cred, '/');
    if (!slash || !take_field(cred, slash, 0, 127, access_key)) return -1;
    const char* date = slash + 1;
    const char* slash2 = strchr(date, '/');
    if (!slash2 || !take_field(date, slash2, 0, 63, cred_date)) return -1;

    const char* sh = strstr(rest, "SignedHeaders=");
    if (!sh) return -1;
    sh += strlen("SignedHeaders=");
    const char* comma = strchr(sh, ',');
    if (!comma || !take_field(sh, comma, 0, 511, signed_headers)) return -1;

    const char* sig = strstr(rest, "Signature=");
    if (!sig) return -1;
    sig += strlen("Signature=");
    const char* end = strchr(sig, ',');
    if (!end) end = sig + strlen(sig);
    if (!take_field(sig, end, 8, 128, signature)) return -1;
    return 0;
}

int sigv4_canonical_query(const char* query, char out[4096]) {
    out[0] = '\0';
    size_t qlen = strlen(query);
    if (qlen > query_max) return -1;

    // A request with more pieces never gets here (it is refused before authentication).
    std::string_view pieces[query_pieces_max];
    size_t count = query_pieces(query, pieces, query_pieces_max);
    if (count > query_pieces_max) return -1;
    // string_view compares as unsigned bytes (char_traits<char>::compare is memcmp).
    std::sort(pieces, pieces + count);

    size_t len = 0;
    for (size_t i = 0; i < count; i++) {
        std::string_view p = pieces[i];
        bool has_eq = p.find('=') != std::string_view::npos;
        if (len + p.size() + 2 + (has_eq ? 0 : 1) > canonical_query_max) {
            out[0] = '\0';
            return -1;
        }
        if (i) out[len++] = '&';
        memcpy(out + len, p.data(), p.size());
        len += p.size();
        if (!has_eq) out[len++] = '=';
    }
    out[len] = '\0';
    return 0;
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
static long long days_from_civil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    long long era = (y >= 0 ? y : y - 399) / 400;
    unsigned yoe = (unsigned)(y - era * 400);
    unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + (long long)doe - 719468;
}

bool sigv4_amz_date_seconds(std::string_view d, long long* seconds) {
    if (d.size() != 16 || d[8] != 'T' || d[15] != 'Z') return false;
    unsigned f[15];
    for (size_t i = 0; i < 15; i++) {
        if (i == 8) continue;
        if (d[i] < '0' || d[i] > '9') return false;
        f[i] = (unsigned)(d[i] - '0');
    }
    unsigned y = f[0] * 1000 + f[1] * 100 + f[2] * 10 + f[3], mo = f[4] * 10 + f[5], day = f[6] * 10 + f[7];
    unsigned h = f[9] * 10 + f[10], mi = f[11] * 10 + f[12], sec = f[13] * 10 + f[14];
    static const unsigned month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (y == 0 || mo < 1 || mo > 12 || h > 23 || mi > 59 || sec > 59) return false;
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    unsigned last = month_days[mo - 1] + (mo == 2 && leap ? 1 : 0);
    if (day < 1 || day > last) return false;
    *seconds = days_from_civil(y, mo, day) * 86400 + h * 3600 + mi * 60 + sec;
    return true;
}

size_t sigv4_scope(std::string_view date, char* out, size_t cap) {
    int n = snprintf(out, cap, "%.*s/%s/%s/%s", (int)date.size(), date.data(), sigv4_region, sigv4_service,
                     sigv4_terminator);
    if (n < 0 || (size_t)n >= cap) {
        if (cap) out[0] = '\0';
        return 0;
    }
    return (size_t)n;
}

void sigv4_signing_key(const char* cred_date, unsigned char out[32]) {
    char secret[4 + key_cap];
    int n = snprintf(secret, sizeof secret, "AWS4%s", s_secret_key);
    if (n < 0 || (size_t)n >= sizeof secret) n = 0;  // cannot happen: the key is at most 255 characters
    uint8_t k[32];
    hmac_sha256(secret, (size_t)n, cred_date, strlen(cred_date), k);
    hmac_sha256(k, 32, sigv4_region, strlen(sigv4_region), k);
    hmac_sha256(k, 32, sigv4_service, strlen(sigv4_service), k);
    hmac_sha256(k, 32, sigv4_terminator, strlen(sigv4_terminator), out);
    memset(secret, 0, sizeof secret);
}

// The value of one signed header as the canonical request holds it: every line of that name,
// in order, each trimmed, joined by ","; so a line appended to a signed header changes what
// was signed. Cut to header_value_max characters; false when the request has no such line.
static bool joined_value(const char* head, size_t head_len, std::string_view name, char* out, size_t* out_len) {
    size_t pos = 0, len = 0;
    bool found = false;
    std::string_view n, v;
    while (hdr_next(head, head_len, &pos, &n, &v)) {
        if (!text_ieq(n, name)) continue;
        if (found && len < header_value_max) out[len++] = ',';
        size_t k = v.size() < header_value_max - len ? v.size() : header_value_max - len;
        memcpy(out + len, v.data(), k);
        len += k;
        found = true;
    }
    *out_len = len;
    return found;
}

// Appends the canonical header lines of the signed-headers list to out;
// 1 done, 0 a signed header is absent, -1 a name or the total is out of bounds.
static int canonical_headers(const char* signed_headers, const char* head, size_t head_len,
                             char out[canonical_headers_max + 1], size_t* out_len) {
    size_t len = 0;
    out[0] = '\0';
    std::string_view list(signed_headers);
    for (size_t pos = 0; pos < list.size();) {
        size_t semi = list.find(';', pos);
        if (semi == std::string_view::npos) semi = list.size();
        size_t nlen = semi - pos;
        if (nlen == 0 || nlen > header_name_max) return -1;
        char name[header_name_max + 1];
        for (size_t i = 0; i < nlen; i++) {
            char c = list[pos + i];
            name[i] = (c >= 'A' && c <= 'Z') ? (char)(c + 32) : c;
        }
        name[nlen] = '\0';
        pos = semi + 1;

        char value[header_value_max];
        size_t value_len = 0;
        // These three may be signed without being sent: their canonical value is then empty.
        bool may_be_absent =
            strcmp(name, "host") == 0 || strcmp(name, "x-amz-date") == 0 || strcmp(name, "x-amz-content-sha256") == 0;
        if (!joined_value(head, head_len, std::string_view(name, nlen), value, &value_len) && !may_be_absent) return 0;

        if (len + nlen + value_len + 3 > canonical_headers_max) return -1;
        memcpy(out + len, name, nlen);
        len += nlen;
        out[len++] = ':';
        memcpy(out + len, value, value_len);
        len += value_len;
        out[len++] = '\n';
        out[len] = '\0';
    }
    *out_len = len;
    return 1;
}

// True when name is in the semicolon-separated signed-headers list (letter case aside).
static bool header_signed(std::string_view list, std::string_view name) {
    for (size_t pos = 0; pos <= list.size();) {
        size_t semi = list.find(';', pos);
        if (semi == std::string_view::npos) semi = list.size();
        if (text_ieq(list.substr(pos, semi - pos), name)) return true;
        pos = semi + 1;
    }
    return false;
}

bool sigv4_unsigned_header(const char* signed_headers, const char* head, size_t head_len, std::string_view* name) {
    size_t pos = 0;
    std::string_view n, v;
    while (hdr_next(head, head_len, &pos, &n, &v)) {
        if (!text_ieq(n, "host") && !text_istarts(n, "x-amz-")) continue;
        if (!header_signed(signed_headers, n)) {
            *name = n;
            return true;
        }
    }
    return false;
}

static void sha_feed(sha256_ctx* c, std::string_view s) { sha256_update(c, s.data(), s.size()); }

int verify_sigv4(const char* method, const char* path, const char* query, const char* authorization,
                 const char* amz_date, const char* content_sha256, const char* head, size_t head_len) {
    if (s_secret_key[0] == '\0') return 1;
    char access_key[128], cred_date[64], signed_headers[512], signature[129];
    if (parse_sigv4_authz(authorization, access_key, cred_date, signed_headers, signature) != 0) return -1;
    if (s_access_key[0] != '\0' && strcmp(access_key, s_access_key) != 0) return 0;

    char headers[canonical_headers_max + 1];
    size_t headers_len = 0;
    int hr = canonical_headers(signed_headers, head, head_len, headers, &headers_len);
    if (hr != 1) return hr;

    char cquery[canonical_query_max + 1];
    if (sigv4_canonical_query(query, cquery) != 0) return -1;

    size_t method_len = strlen(method), path_len = strlen(path), cquery_len = strlen(cquery);
    size_t sh_len = strlen(signed_headers);
    if (method_len + path_len + cquery_len + headers_len + sh_len + 128 > canonical_request_max) return -1;

    // The canonical request is hashed as it is formed; it is never held whole.
    sha256_ctx c;
    sha256_init(&c);
    sha_feed(&c, std::string_view(method, method_len));
    sha_feed(&c, "\n");
    sha_feed(&c, std::string_view(path, path_len));
    sha_feed(&c, "\n");
    sha_feed(&c, std::string_view(cquery, cquery_len));
    sha_feed(&c, "\n");
    sha_feed(&c, std::string_view(headers, headers_len));
    sha_feed(&c, "\n");
    sha_feed(&c, std::string_view(signed_headers, sh_len));
    sha_feed(&c, "\n");
    sha_feed(&c, content_sha256[0] ? content_sha256 : sha256_empty_hex);
    uint8_t creq_digest[32];
    sha256_final(&c, creq_digest);
    char creq_hex[65];
    hex_encode(creq_digest, 32, creq_hex);

    char scope[sigv4_scope_cap];
    sigv4_scope(cred_date, scope, sizeof scope);
    char sts[512];
    int n = snprintf(sts, sizeof sts, "AWS4-HMAC-SHA256\n%s\n%s\n%s", amz_date, scope, creq_hex);
    if (n < 0 || (size_t)n >= sizeof sts) return -1;  // bounded by the input capacities; cannot happen

    uint8_t key[32], mac[32];
    sigv4_signing_key(cred_date, key);
    hmac_sha256(key, 32, sts, (size_t)n, mac);
    memset(key, 0, sizeof key);
    char expected[65];
    hex_encode(mac, 32, expected);

    // Case-sensitive: a signature in upper-case hex does not match.
    if (strlen(signature) != 64) return 0;
    return ct_equal(expected, signature, 64) ? 1 : 0;
}
