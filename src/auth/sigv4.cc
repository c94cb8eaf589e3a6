#include "auth/sigv4.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "auth/hash.h"
#include "base/text.h"
#include "server/state.h"

static constexpr size_t canonical_headers_max = 8191;
static constexpr size_t canonical_query_max = 4095;
static constexpr size_t canonical_request_max = 8191;
static constexpr size_t query_max = 2047;
static constexpr size_t query_pieces_max = 64;
static constexpr size_t header_name_max = 127;
static constexpr size_t header_value_max = 1023;
static constexpr size_t header_line_buf = 1024;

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

    std::string_view pieces[query_pieces_max];
    size_t count = 0;
    std::string_view q(query, qlen);
    for (size_t pos = 0; pos < q.size() && count < query_pieces_max;) {
        size_t amp = q.find('&', pos);
        if (amp == std::string_view::npos) amp = q.size();
        if (amp > pos) pieces[count++] = q.substr(pos, amp - pos);
        pos = amp + 1;
    }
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

// Appends the canonical header lines of the signed-headers list to out;
// 1 done, 0 a signed header is absent, -1 a name or the total is out of bounds.
static int canonical_headers(const char* signed_headers, const char* host, const char* amz_date,
                             const char* content_sha256, const char* head, size_t head_len,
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

        std::string_view value;
        if (strcmp(name, "host") == 0)
            value = host;
        else if (strcmp(name, "x-amz-date") == 0)
            value = amz_date;
        else if (strcmp(name, "x-amz-content-sha256") == 0)
            value = content_sha256;
        else if (!hdr_find(head, head_len, name, &value))
            return 0;
        if (value.size() > header_value_max) value = value.substr(0, header_value_max);

        char line[header_line_buf];
        int n = snprintf(line, sizeof line, "%s:%.*s\n", name, (int)value.size(), value.data());
        if (n < 0) return -1;
        if (len + (size_t)n + 1 > canonical_headers_max) return -1;
        size_t kept = (size_t)n < sizeof line ? (size_t)n : sizeof line - 1;
        memcpy(out + len, line, kept);
        len += kept;
        out[len] = '\0';
    }
    *out_len = len;
    return 1;
}

static void sha_feed(sha256_ctx* c, std::string_view s) { sha256_update(c, s.data(), s.size()); }

int verify_sigv4(const char* method, const char* path, const char* query, const char* authorization,
                 const char* host, const char* amz_date, const char* content_sha256, const char* head,
                 size_t head_len) {
    if (s_secret_key[0] == '\0') return 1;
    char access_key[128], cred_date[64], signed_headers[512], signature[129];
    if (parse_sigv4_authz(authorization, access_key, cred_date, signed_headers, signature) != 0) return -1;
    if (s_access_key[0] != '\0' && strcmp(access_key, s_access_key) != 0) return 0;

    char headers[canonical_headers_max + 1];
    size_t headers_len = 0;
    int hr = canonical_headers(signed_headers, host, amz_date, content_sha256, head, head_len, headers, &headers_len);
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
