#include "auth/sigv4.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "auth/sha256.h"
#include "base/clock.h"
#include "base/config.h"
#include "base/text.h"

// Signed header lines are held whole up to this many bytes in all, S3's own bound on a
// request's headers (8 KiB): room for an x-amz-copy-source naming a key of 1024 bytes with
// every byte encoded, beside the usual signed headers. Longer ones are refused, never cut.
static constexpr size_t canonical_headers_max = 8191;
static constexpr size_t canonical_request_max = 8191;
static constexpr size_t query_max = query_cap - 1;
static constexpr size_t header_name_max = 127;

// ORs the XOR of each byte pair into diff, so one differing pair leaves a bit set to the end: 'a'
// ^ 'b' is 3, and later equal pairs cannot clear it. Both arrays must hold n readable bytes, so
// callers check lengths first.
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
    // Callers pass a max_len one below the array size, such as 127 for access_key[128], which
    // leaves room for the NUL.
    size_t n = (size_t)(to - from);
    if (n < min_len || n > max_len) return false;
    memcpy(out, from, n);
    out[n] = '\0';
    return true;
}

// Each field is searched for by name from the end of the algorithm word, so their order does not
// matter. The algorithm word matches in any letter case, the field names only as spelled. Outputs
// filled before a failure keep their contents, so use them only when the result is 0.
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
    // Only the date is taken from the credential scope; region, service and terminator come from
    // the constants in the header.
    const char* date = slash + 1;
    const char* slash2 = strchr(date, '/');
    if (!slash2 || !take_field(date, slash2, 0, 63, cred_date)) return -1;

    const char* sh = strstr(rest, "SignedHeaders=");
    if (!sh) return -1;
    sh += strlen("SignedHeaders=");
    // The list must end at a comma, so SignedHeaders cannot be the last field, while Signature may
    // be.
    const char* comma = strchr(sh, ',');
    if (!comma || !take_field(sh, comma, 0, 511, signed_headers)) return -1;

    const char* sig = strstr(rest, "Signature=");
    if (!sig) return -1;
    sig += strlen("Signature=");
    const char* end = strchr(sig, ',');
    if (!end) end = sig + strlen(sig);
    // The length range is wider than a real signature. verify_sigv4 later insists on 64
    // characters, so a signature of 40 counts as a mismatch (0), not as malformed (-1).
    if (!take_field(sig, end, 8, 128, signature)) return -1;
    return 0;
}

bool sigv4_credential_scope(const char* authz, std::string_view* region, std::string_view* service) {
    const char* cred = authz ? strstr(authz, "Credential=") : nullptr;
    if (!cred) return false;
    cred += strlen("Credential=");
    std::string_view c(cred, strcspn(cred, ", "));
    std::string_view field[5];
    for (int i = 0; i < 5; i++) {
        size_t slash = c.find('/');
        if (slash == std::string_view::npos && i < 4) return false;
        field[i] = c.substr(0, slash);
        c = slash == std::string_view::npos ? std::string_view() : c.substr(slash + 1);
    }
    *region = field[2];
    *service = field[3];
    return true;
}

// Percent-decodes raw (an escape that is not one stays as it is) and appends it encoded as
// SigV4 encodes, to out at *len: A-Z a-z 0-9 - _ . ~ kept, every other byte %XX in upper-case
// hex. The callers' capacities give the room: at most three bytes for each byte of raw.
static void sigv4_reencode(std::string_view raw, char* out, size_t* len) {
    size_t n = *len;
    for (size_t i = 0; i < raw.size(); i++) {
        int escaped = pct_escape_value(raw.data() + i, raw.size() - i);
        unsigned char c = escaped >= 0 ? (unsigned char)escaped : (unsigned char)raw[i];
        if (escaped >= 0) i += 2;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out[n++] = (char)c;
        } else {
            n += pct_escape(c, out + n);
        }
    }
    *len = n;
}

// Joins count pieces with "&" into out.
static void join_pieces(const std::string_view* pieces, size_t count, char* out) {
    size_t len = 0;
    for (size_t i = 0; i < count; i++) {
        if (i) out[len++] = '&';
        memcpy(out + len, pieces[i].data(), pieces[i].size());
        len += pieces[i].size();
    }
    out[len] = '\0';
}

// The pieces of query as received into raw and their count into *count (out emptied); false
// beyond the limits. A request with more pieces never gets here (it is refused before
// authentication).
static bool received_pieces(const char* query, std::string_view (&raw)[query_pieces_max], size_t* count,
                            char* out) {
    out[0] = '\0';
    if (strlen(query) > query_max) return false;
    *count = query_pieces(query, raw, query_pieces_max);
    return *count <= query_pieces_max;
}

int sigv4_canonical_query(const char* query, char out[sigv4_query_cap]) {
    std::string_view raw[query_pieces_max];
    size_t count = 0;
    if (!received_pieces(query, raw, &count, out)) return -1;

    // Each piece encoded into one scratch text; the name's end is kept to sort by name, then value.
    char scratch[sigv4_query_cap];
    size_t len = 0;
    struct piece {
        std::string_view whole, name;
    } pieces[query_pieces_max];
    for (size_t i = 0; i < count; i++) {
        size_t start = len, eq = raw[i].find('=');
        sigv4_reencode(raw[i].substr(0, eq), scratch, &len);
        size_t name_end = len;
        scratch[len++] = '=';
        if (eq != std::string_view::npos) sigv4_reencode(raw[i].substr(eq + 1), scratch, &len);
        pieces[i].whole = std::string_view(scratch + start, len - start);
        pieces[i].name = std::string_view(scratch + start, name_end - start);
    }
    // string_view compares as unsigned bytes (char_traits<char>::compare is memcmp).
    std::sort(pieces, pieces + count, [](const piece& a, const piece& b) {
        if (a.name != b.name) return a.name < b.name;
        return a.whole.substr(a.name.size()) < b.whole.substr(b.name.size());
    });
    std::string_view sorted[query_pieces_max];
    for (size_t i = 0; i < count; i++) sorted[i] = pieces[i].whole;
    join_pieces(sorted, count, out);
    return 0;
}

int sigv4_raw_query(const char* query, char out[sigv4_query_cap]) {
    std::string_view raw[query_pieces_max];
    size_t count = 0;
    if (!received_pieces(query, raw, &count, out)) return -1;
    std::sort(raw, raw + count);
    // A piece without "=" gets one: the pieces are copied with it into a scratch text.
    char scratch[sigv4_query_cap];
    size_t len = 0;
    for (size_t i = 0; i < count; i++) {
        bool has_eq = raw[i].find('=') != std::string_view::npos;
        memcpy(scratch + len, raw[i].data(), raw[i].size());
        if (!has_eq) scratch[len + raw[i].size()] = '=';
        raw[i] = std::string_view(scratch + len, raw[i].size() + (has_eq ? 0 : 1));
        len += raw[i].size();
    }
    join_pieces(raw, count, out);
    return 0;
}

size_t sigv4_canonical_uri(std::string_view path, char* out, size_t cap) {
    if (cap == 0) return 0;
    out[0] = '\0';
    if (3 * path.size() + 1 > cap) return 0;
    size_t len = 0;
    for (size_t pos = 0; pos <= path.size();) {
        size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos) slash = path.size();
        sigv4_reencode(path.substr(pos, slash - pos), out, &len);
        if (slash < path.size()) out[len++] = '/';
        pos = slash + 1;
    }
    out[len] = '\0';
    return len;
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
    if (y == 0 || mo < 1 || mo > 12 || h > 23 || mi > 59 || sec > 59) return false;
    if (day < 1 || day > days_in_month(y, mo)) return false;
    *seconds = days_from_civil(y, mo, day) * 86400 + h * 3600 + mi * 60 + sec;
    return true;
}

// The precision in "%.*s" bounds the read, as a string_view need not end in NUL.
size_t sigv4_scope(std::string_view date, char* out, size_t cap) {
    int n = snprintf(out, cap, "%.*s/%s/%s/%s", (int)date.size(), date.data(), sigv4_region, sigv4_service,
                     sigv4_terminator);
    // snprintf returns the length it needed, so n >= cap means the text was cut; a partial scope
    // is emptied rather than left for use.
    if (n < 0 || (size_t)n >= cap) {
        if (cap) out[0] = '\0';
        return 0;
    }
    return (size_t)n;
}

// Chains four HMACs, each result being the key of the next: the prefixed secret signs the date,
// then region, service and terminator follow. The order is part of the derivation, and changing it
// gives a different key.
void sigv4_signing_key(const char* cred_date, unsigned char out[32]) {
    char secret[4 + key_cap];
    int n = snprintf(secret, sizeof secret, "AWS4%s", s_secret_key);
    if (n < 0 || (size_t)n >= sizeof secret) n = 0;  // cannot happen: the key is at most 255 characters
    uint8_t k[32];
    hmac_sha256(secret, (size_t)n, cred_date, strlen(cred_date), k);
    // k is both key and output here, so hmac_sha256 must be done reading the key before it writes
    // the result.
    hmac_sha256(k, 32, sigv4_region, strlen(sigv4_region), k);
    hmac_sha256(k, 32, sigv4_service, strlen(sigv4_service), k);
    hmac_sha256(k, 32, sigv4_terminator, strlen(sigv4_terminator), out);
    memset(secret, 0, sizeof secret);
}

// Appends the value of one signed header as the canonical request holds it to out at *len:
// every line of that name, in order, each trimmed and (with collapse) its runs of blanks made
// one, joined by ","; so a line appended to a signed header changes what was signed. Whole,
// never cut: false when it does not fit cap. *found tells whether the request has such a line.
static bool joined_value(const char* head, size_t head_len, std::string_view name, bool collapse, char* out,
                         size_t* len, size_t cap, bool* found) {
    size_t pos = 0, n = *len;
    *found = false;
    std::string_view hn, v;
    while (hdr_next(head, head_len, &pos, &hn, &v)) {
        if (!text_ieq(hn, name)) continue;
        if (*found) {
            if (n >= cap) return false;
            out[n++] = ',';
        }
        *found = true;
        for (size_t i = 0; i < v.size(); i++) {
            char c = v[i];
            if (collapse && (c == ' ' || c == '\t')) {
                while (i + 1 < v.size() && (v[i + 1] == ' ' || v[i + 1] == '\t')) i++;
                c = ' ';
            }
            if (n >= cap) return false;
            out[n++] = c;
        }
    }
    *len = n;
    return true;
}

// The canonical header lines of the signed-headers list into out, values with their blanks
// collapsed (SigV4) or as received; 1 done, 0 a signed header is absent, -1 a name is out of
// bounds, sigv4_too_large when the lines do not fit.
static int canonical_headers(const char* signed_headers, const char* head, size_t head_len, bool collapse,
                             char out[canonical_headers_max + 1], size_t* out_len) {
    size_t len = 0;
    out[0] = '\0';
    std::string_view list(signed_headers);
    for (size_t pos = 0; pos < list.size();) {
        size_t semi = list.find(';', pos);
        if (semi == std::string_view::npos) semi = list.size();
        size_t nlen = semi - pos;
        if (nlen == 0 || nlen > header_name_max) return -1;
        if (len + nlen + 2 > canonical_headers_max) return sigv4_too_large;
        char* name = out + len;
        for (size_t i = 0; i < nlen; i++) {
            char c = list[pos + i];
            name[i] = (c >= 'A' && c <= 'Z') ? (char)(c + 32) : c;
        }
        len += nlen;
        out[len++] = ':';
        pos = semi + 1;

        bool found = false;
        // The line's end takes one byte of the room.
        if (!joined_value(head, head_len, std::string_view(name, nlen), collapse, out, &len,
                          canonical_headers_max - 1, &found))
            return sigv4_too_large;
        // These three may be signed without being sent: their canonical value is then empty.
        std::string_view n(name, nlen);
        if (!found && n != "host" && n != "x-amz-date" && n != "x-amz-content-sha256") return 0;
        out[len++] = '\n';
    }
    out[len] = '\0';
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

// Returns the first offending header in head order. It looks only at headers that are present, so
// a request without host is not reported here.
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

// One form of the canonical request and the signature it gives.
struct canonical_form {
    std::string_view uri, query, headers;
};

// Lower-case hex signature of the canonical request of form f under key.
static bool form_signature(const canonical_form& f, const char* method, const char* signed_headers,
                           const char* payload, const char* amz_date, const char* scope, const uint8_t key[32],
                           char out[65]) {
    // The canonical request is hashed as it is formed; it is never held whole.
    sha256_ctx c;
    sha256_init(&c);
    sha_feed(&c, method);
    sha_feed(&c, "\n");
    sha_feed(&c, f.uri);
    sha_feed(&c, "\n");
    sha_feed(&c, f.query);
    sha_feed(&c, "\n");
    sha_feed(&c, f.headers);
    sha_feed(&c, "\n");
    sha_feed(&c, signed_headers);
    sha_feed(&c, "\n");
    sha_feed(&c, payload);
    uint8_t creq_digest[32];
    sha256_final(&c, creq_digest);
    char creq_hex[65];
    hex_encode(creq_digest, 32, creq_hex);

    char sts[512];
    int n = snprintf(sts, sizeof sts, "AWS4-HMAC-SHA256\n%s\n%s\n%s", amz_date, scope, creq_hex);
    if (n < 0 || (size_t)n >= sizeof sts) return false;  // bounded by the input capacities; cannot happen
    uint8_t mac[32];
    hmac_sha256(key, 32, sts, (size_t)n, mac);
    hex_encode(mac, 32, out);
    return true;
}

int verify_sigv4(const char* method, const char* path, const char* query, const char* authorization,
                 const char* amz_date, const char* content_sha256, const char* head, size_t head_len) {
    if (s_secret_key[0] == '\0') return 1;
    char access_key[128], cred_date[64], signed_headers[512], signature[129];
    if (parse_sigv4_authz(authorization, access_key, cred_date, signed_headers, signature) != 0) return -1;
    if (s_access_key[0] != '\0' && strcmp(access_key, s_access_key) != 0) return 0;

    char headers[canonical_headers_max + 1], raw_headers[canonical_headers_max + 1];
    size_t headers_len = 0, raw_headers_len = 0;
    int hr = canonical_headers(signed_headers, head, head_len, true, headers, &headers_len);
    if (hr != 1) return hr;
    // Blanks kept make the lines only longer: when they do not fit, the SigV4 form alone is checked.
    bool raw_form = canonical_headers(signed_headers, head, head_len, false, raw_headers, &raw_headers_len) == 1;
    if (!raw_form) raw_headers_len = headers_len;

    char cquery[sigv4_query_cap], raw_query[sigv4_query_cap];
    if (sigv4_canonical_query(query, cquery) != 0 || sigv4_raw_query(query, raw_query) != 0) return -1;
    char curi[sigv4_uri_cap];
    size_t path_len = strlen(path);
    size_t curi_len = sigv4_canonical_uri(std::string_view(path, path_len), curi, sizeof curi);
    if (curi_len == 0 && path_len > 0) return -1;

    // The bound on the request as received, whichever form it is signed in.
    size_t method_len = strlen(method), raw_query_len = strlen(raw_query);
    size_t sh_len = strlen(signed_headers);
    if (method_len + path_len + raw_query_len + raw_headers_len + sh_len + 128 > canonical_request_max) return -1;

    // Case-sensitive: a signature in upper-case hex does not match.
    if (strlen(signature) != 64) return 0;
    char scope[sigv4_scope_cap];
    sigv4_scope(cred_date, scope, sizeof scope);
    const char* payload = content_sha256[0] ? content_sha256 : sha256_empty_hex;
    uint8_t key[32];
    sigv4_signing_key(cred_date, key);

    const canonical_form sigv4{std::string_view(curi, curi_len), cquery, std::string_view(headers, headers_len)};
    const canonical_form received{std::string_view(path, path_len), raw_query,
                                  std::string_view(raw_form ? raw_headers : headers, raw_headers_len)};
    char expected[65];
    bool valid = form_signature(sigv4, method, signed_headers, payload, amz_date, scope, key, expected) &&
                 ct_equal(expected, signature, 64);
    // The form as received is tried only when it is another text.
    if (!valid && raw_form && (sigv4.uri != received.uri || sigv4.query != received.query || sigv4.headers != received.headers))
        valid = form_signature(received, method, signed_headers, payload, amz_date, scope, key, expected) &&
                ct_equal(expected, signature, 64);
    memset(key, 0, sizeof key);
    return valid ? 1 : 0;
}
