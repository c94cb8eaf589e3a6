// The Authorization parser, both forms of the canonical query, the canonical path and the whole header
// verification under a fixed key pair, and the chunk header line check.
// Input: method, path, query, Authorization, Host, x-amz-date and
// x-amz-content-sha256 on one line each, then the header block.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "auth/sha256.h"
#include "auth/sigv4.h"
#include "auth/stream.h"
#include "base/limits.h"
#include "base/text.h"
#include "support.h"

namespace {

void check_authz(const char* authz) {
    char ak[128], date[64], sh[512], sig[129];
    memset(ak, 0x55, sizeof ak);
    if (parse_sigv4_authz(authz, ak, date, sh, sig) != 0) return;
    if (!text_istarts(authz, "AWS4-HMAC-SHA256 ")) fuzz_fail("accepted another algorithm", authz);
    size_t n = strlen(sig);
    if (strlen(ak) > 127 || strlen(date) > 63 || strlen(sh) > 511 || n < 8 || n > 128)
        fuzz_fail("field out of bounds", authz);
}

// The query as received: its pieces, sorted whole.
void check_raw_query(const char* query) {
    char out[sigv4_query_cap];
    if (sigv4_raw_query(query, out) != 0) return;
    std::string_view q(query), c(out);
    if (c.size() >= sigv4_query_cap) fuzz_fail("canonical query too long", q);
    size_t pieces = 0;
    std::string_view prev;
    for (size_t pos = 0; pos < c.size();) {
        size_t amp = c.find('&', pos);
        if (amp == std::string_view::npos) amp = c.size();
        std::string_view p = c.substr(pos, amp - pos);
        if (p.find('=') == std::string_view::npos) fuzz_fail("canonical piece without '='", q);
        // Each piece is one of the query's pieces, '=' added where it had none,
        // and the pieces as received are in order. "a=" may stand for "a" or
        // "a="; the smaller one that keeps the order is taken.
        bool seen = false;
        std::string_view orig;
        for (size_t i = 0; i < q.size();) {
            size_t a = q.find('&', i);
            if (a == std::string_view::npos) a = q.size();
            std::string_view qp = q.substr(i, a - i);
            bool bare = qp.find('=') == std::string_view::npos;
            bool match = bare ? !qp.empty() && p.size() == qp.size() + 1 && p.substr(0, qp.size()) == qp : qp == p;
            if (match && (pieces == 0 || qp >= prev) && (!seen || qp < orig)) {
                seen = true;
                orig = qp;
            }
            i = a + 1;
        }
        if (!seen) fuzz_fail("canonical piece not in the query or out of order", q);
        pieces++;
        prev = orig;
        pos = amp + 1;
    }
    if (pieces > 64) fuzz_fail("more than 64 pieces", q);
}

bool sigv4_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

// The text t is SigV4-encoded: unreserved bytes bare, every other as %XX in upper-case hex.
bool sigv4_encoded(std::string_view t) {
    for (size_t i = 0; i < t.size(); i++) {
        if (sigv4_unreserved((unsigned char)t[i])) continue;
        if (t[i] != '%' || i + 2 >= t.size() || !isxdigit((unsigned char)t[i + 1]) ||
            !isxdigit((unsigned char)t[i + 2]) || islower((unsigned char)t[i + 1]) || islower((unsigned char)t[i + 2]))
            return false;
        i += 2;
    }
    return true;
}

// SigV4's form: as many pieces as the query has, each "name=value" encoded, sorted by name then
// value; a query that has a raw form has a SigV4 form too, and back.
void check_canonical_query(const char* query) {
    char out[sigv4_query_cap], raw[sigv4_query_cap];
    int r = sigv4_canonical_query(query, out);
    if (r != sigv4_raw_query(query, raw)) fuzz_fail("one canonical form of the query without the other", query);
    if (r != 0) return;
    std::string_view c(out);
    size_t pieces = 0;
    std::string_view prev_name, prev_value;
    for (size_t pos = 0; pos < c.size();) {
        size_t amp = c.find('&', pos);
        if (amp == std::string_view::npos) amp = c.size();
        std::string_view p = c.substr(pos, amp - pos);
        size_t eq = p.find('=');
        if (eq == std::string_view::npos) fuzz_fail("canonical piece without '='", query);
        std::string_view name = p.substr(0, eq), value = p.substr(eq + 1);
        if (!sigv4_encoded(name) || !sigv4_encoded(value)) fuzz_fail("canonical piece not encoded", query);
        if (pieces > 0 && (name < prev_name || (name == prev_name && value < prev_value)))
            fuzz_fail("canonical pieces out of order", query);
        prev_name = name;
        prev_value = value;
        pieces++;
        pos = amp + 1;
    }
    if (pieces != query_pieces(query, nullptr, 0)) fuzz_fail("canonical query of another number of pieces", query);
}

// A signing date is accepted only in the basic form of a real time, which reads back the same.
void check_amz_date(const std::string& d) {
    long long t = 0;
    if (!sigv4_amz_date_seconds(d, &t)) return;
    if (d.size() != 16) fuzz_fail("amz date of another length", d);
    time_t tt = (time_t)t;
    struct tm tm;
    char back[32];
    if (!gmtime_r(&tt, &tm)) fuzz_fail("amz date out of range", d);
    snprintf(back, sizeof back, "%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (d != back) fuzz_fail("amz date does not read back", d);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_set_keys();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    // Each field as the request parser hands it over: one line, cut to its capacity.
    static const size_t caps[7] = {method_cap, target_cap, query_cap, authorization_cap,
                                   host_cap, amz_date_cap, content_sha256_cap};
    std::string f[7];
    size_t pos = 0;
    for (int i = 0; i < 7; i++) {
        size_t nl = in.find('\n', pos);
        std::string_view v = in.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        f[i] = std::string(v.substr(0, caps[i] - 1));
        f[i] = f[i].c_str();
        pos = nl == std::string_view::npos ? in.size() : nl + 1;
    }
    std::string_view head = in.substr(pos);

    check_authz(f[3].c_str());
    check_raw_query(f[2].c_str());
    check_canonical_query(f[2].c_str());
    char uri[sigv4_uri_cap];
    size_t uri_len = sigv4_canonical_uri(f[1], uri, sizeof uri);
    if (uri_len == 0 && !f[1].empty()) fuzz_fail("path without a canonical form", f[1]);
    for (size_t i = 0, seg = 0; i <= uri_len; i++)
        if (i == uri_len || uri[i] == '/') {
            if (!sigv4_encoded(std::string_view(uri + seg, i - seg))) fuzz_fail("canonical path not encoded", f[1]);
            seg = i + 1;
        }
    check_amz_date(f[5]);
    // The Host line stays in the input for the corpus; the verifier reads host from the head.
    int r = verify_sigv4(f[0].c_str(), f[1].c_str(), f[2].c_str(), f[3].c_str(), f[5].c_str(), f[6].c_str(),
                         head.data(), head.size());
    if (r < sigv4_too_large || r > 1) fuzz_fail("verify_sigv4 result");
    char ak[128], date[64], sh[512], sig[129];
    if (parse_sigv4_authz(f[3].c_str(), ak, date, sh, sig) == 0) {
        std::string_view name;
        if (sigv4_unsigned_header(sh, head.data(), head.size(), &name) &&
            (name.empty() || (!text_ieq(name, "host") && !text_istarts(name, "x-amz-"))))
            fuzz_fail("unsigned header that needs no signature", name);
    }

    // A chunk header line checked against the stream armed from the same header.
    stream_clear();
    s_stream.active = 1;
    s3_stream_arm(f[3].c_str(), f[5].c_str(), f[6].c_str());
    if (s_stream.verify) {
        std::string line(head.substr(0, head.find('\n')));
        int c = s3_verify_chunk_signature(line.c_str(), sha256_empty_hex);
        if (c < -1 || c > 1) fuzz_fail("chunk signature result");
        text_copy(s_stream.trailer_signature, f[6]);
        text_copy(s_stream.trailer_lines, head.substr(0, 1023));
        s3_verify_trailer_signature();
    }
    stream_clear();
    return 0;
}
