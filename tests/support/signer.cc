/*
 * Signs requests by SigV4, builds signed aws-chunked bodies and loads reference requests from text
 * files. Control runs from sigv4_sign through sigv4_authorization, which forms the canonical
 * request, to sigv4_authorization_of_canonical, which hashes, signs and formats it. For a streamed
 * upload, sign_streaming signs the head first, because aws_chunked_body chains its chunk
 * signatures from the head's signature. Both steps derive the signing key and scope from the keys
 * and date text, so these must be the same in both.
 */
#include "support/signer.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

#include "auth/crc.h"
#include "auth/sha256.h"
#include "base/text.h"

namespace {

std::string hmac_raw(std::string_view key, std::string_view msg) {
    uint8_t d[32];
    hmac_sha256(key.data(), key.size(), msg.data(), msg.size(), d);
    // The explicit length matters: a raw MAC may hold zero bytes.
    return std::string((const char*)d, 32);
}

std::string hex(std::string_view raw) {
    // The buffer has one byte beyond the two digits per input byte, and pop_back takes it off
    // again, so a 32-byte MAC gives a string of exactly 64 digits.
    std::string out(raw.size() * 2 + 1, '\0');
    hex_encode((const uint8_t*)raw.data(), raw.size(), out.data());
    out.pop_back();
    return out;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = (char)(c + 32);
    return out;
}

// Trimmed, runs of blanks made one.
std::string trim_all(std::string_view s) {
    std::string out;
    for (char c : s) {
        bool blank = c == ' ' || c == '\t';
        // A blank is dropped at the start or after a kept blank, so at most one can be left at the
        // end, which the last step removes. A tab turns into a space: " a \t b " becomes "a b".
        if (blank && (out.empty() || out.back() == ' ')) continue;
        out += blank ? ' ' : c;
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Decoded as a client decodes what it is given, encoded again as SigV4 wants it.
std::string reencode(std::string_view s) { return url_encode(url_decode(std::string(s))); }

std::string signing_key(const sigv4_keys& k, std::string_view date8) {
    // Each HMAC is the key of the next, in the fixed order date, region, service, terminator.
    // These are the same parts that scope_of writes out, so a change to one must be made in the
    // other.
    std::string key = hmac_raw("AWS4" + k.secret_key, date8);
    key = hmac_raw(key, k.region);
    key = hmac_raw(key, "s3");
    return hmac_raw(key, "aws4_request");
}

std::string scope_of(const sigv4_keys& k, std::string_view amz_date) {
    return std::string(amz_date.substr(0, 8)) + "/" + k.region + "/s3/aws4_request";
}

std::string base64(const uint8_t* p, size_t n) {
    static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < n; i += 3) {
        // Three bytes fill 24 bits, read as four 6-bit indexes. The single byte 0x4D gives the
        // indexes 19 and 16 and two pads: "TQ==".
        uint32_t v = (uint32_t)p[i] << 16 | (i + 1 < n ? (uint32_t)p[i + 1] << 8 : 0) | (i + 2 < n ? p[i + 2] : 0);
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        out += i + 1 < n ? a[(v >> 6) & 63] : '=';
        out += i + 2 < n ? a[v & 63] : '=';
    }
    return out;
}

}  // namespace

std::string amz_date_now(long offset_seconds) {
    time_t t = time(nullptr) + offset_seconds;
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[32];
    // The time was broken down by gmtime_r, so the "Z" is true. A negative offset gives a time in
    // the past.
    strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

std::string payload_sha256(std::string_view data) {
    char out[65];
    sha256_hex(data.data(), data.size(), out);
    return out;
}

std::string sigv4_authorization(std::string_view method, std::string_view path, std::string_view query,
                                const header_list& headers, std::string_view payload_hash, const sigv4_keys& keys,
                                std::string_view amz_date) {
    std::vector<std::pair<std::string, std::string>> items;
    // Items are split before decoding, so an encoded '&' or '=' stays part of its name or value.
    // Empty items, as in "a=1&&b=2", are dropped, and a name without '=' gets an empty value.
    for (size_t pos = 0; pos < query.size();) {
        size_t amp = query.find('&', pos);
        if (amp == std::string_view::npos) amp = query.size();
        std::string_view item = query.substr(pos, amp - pos);
        if (!item.empty()) {
            size_t eq = item.find('=');
            if (eq == std::string_view::npos)
                items.emplace_back(reencode(item), "");
            else
                items.emplace_back(reencode(item.substr(0, eq)), reencode(item.substr(eq + 1)));
        }
        pos = amp + 1;
    }
    // Sorted after encoding, because SigV4 orders by the encoded text. "b=2&a=%7e&a" becomes
    // "a=&a=~&b=2".
    std::sort(items.begin(), items.end());
    std::string cquery;
    for (auto& [k, v] : items) cquery += (cquery.empty() ? "" : "&") + k + "=" + v;

    // Lines of one name are one canonical header, their values joined by "," in order.
    std::vector<std::pair<std::string, std::string>> hs;
    for (auto& [k, v] : headers) hs.emplace_back(lower(k), trim_all(v));
    // The sort must be stable: lines of one name have to keep the order they are sent in, as their
    // values are joined in that order.
    std::stable_sort(hs.begin(), hs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string cheaders, signed_names;
    for (size_t i = 0; i < hs.size(); i++) {
        if (i > 0 && hs[i].first == hs[i - 1].first) {
            // Overwrites the LF that closed the previous value, so "X-A: 1" and "x-a: 2" become
            // "x-a:1,2" on one line, and the name enters signed_names just once.
            cheaders.back() = ',';
            cheaders += hs[i].second + "\n";
            continue;
        }
        cheaders += hs[i].first + ":" + hs[i].second + "\n";
        signed_names += (signed_names.empty() ? "" : ";") + hs[i].first;
    }

    std::string curi;
    // Segments are re-encoded one at a time so that the separating slashes stay bare while an
    // encoded one stays "%2F". Empty segments are kept: "/a//b/" comes out unchanged, as S3 paths
    // are not normalised.
    for (size_t pos = 0; pos <= path.size();) {
        size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos) slash = path.size();
        curi += reencode(path.substr(pos, slash - pos));
        if (slash < path.size()) curi += '/';
        pos = slash + 1;
    }

    // cheaders already ends in LF, so the LF added after it makes the blank line that SigV4 puts
    // between the headers and the signed names.
    std::string creq = std::string(method) + "\n" + curi + "\n" + cquery + "\n" + cheaders + "\n" + signed_names +
                       "\n" + std::string(payload_hash);
    return sigv4_authorization_of_canonical(creq, keys, amz_date);
}

std::string sigv4_authorization_of_canonical(std::string_view creq, const sigv4_keys& keys,
                                             std::string_view amz_date) {
    // The signed-headers line is the one before the payload hash, the last line.
    size_t last = creq.rfind('\n');
    // With the text ending in "\nhost;x-amz-date\n<hash>", last is the LF before the hash and
    // before the one ahead of "host". The request must therefore not end in an LF of its own.
    size_t before = creq.rfind('\n', last - 1);
    std::string signed_names(creq.substr(before + 1, last - before - 1));
    std::string scope = scope_of(keys, amz_date);
    // The full date text goes on its own line, while the key and the scope take its first eight
    // characters.
    std::string sts = "AWS4-HMAC-SHA256\n" + std::string(amz_date) + "\n" + scope + "\n" + payload_sha256(creq);
    std::string sig = hex(hmac_raw(signing_key(keys, amz_date.substr(0, 8)), sts));
    return "AWS4-HMAC-SHA256 Credential=" + keys.access_key + "/" + scope + ", SignedHeaders=" + signed_names +
           ", Signature=" + sig;
}

header_list sigv4_sign(std::string_view method, std::string_view target, const header_list& headers,
                       std::string_view payload_hash, const sigv4_keys& keys, const std::string& amz_date) {
    std::string_view path = target, query;
    size_t q = target.find('?');
    if (q != std::string_view::npos) {
        path = target.substr(0, q);
        query = target.substr(q + 1);
    }
    header_list out = headers;
    bool has_host = false;
    for (auto& h : out)
        if (lower(h.first) == "host") has_host = true;
    // This is the same default that build_request writes, so the signed Host matches the one sent.
    // It is added here because it must be present before signing.
    if (!has_host) out.emplace_back("Host", "127.0.0.1");
    out.emplace_back("x-amz-date", amz_date);
    out.emplace_back("x-amz-content-sha256", std::string(payload_hash));
    std::string authz = sigv4_authorization(method, path, query, out, payload_hash, keys, amz_date);
    // Added after the signature is computed, since it carries that signature and cannot be part of
    // what is signed.
    out.emplace_back("Authorization", authz);
    return out;
}

std::string sigv4_signature(std::string_view authorization) {
    size_t at = authorization.find("Signature=");
    if (at == std::string_view::npos) return "";
    // Skips the ten characters of "Signature=". Without a following comma, find gives npos and the
    // rest of the text is taken.
    std::string_view s = authorization.substr(at + 10);
    return std::string(s.substr(0, s.find(',')));
}

std::string aws_chunked_body(std::string_view payload, size_t chunk_size, const sigv4_keys& keys,
                             std::string_view amz_date, std::string_view seed_signature, bool crc_trailer) {
    std::string key = signing_key(keys, amz_date.substr(0, 8));
    std::string scope = scope_of(keys, amz_date);
    std::string prev(seed_signature), body;
    // Signs one chunk and frames it. prev holds the signature before this one, the seed at first,
    // and is replaced by the new one, so chunks must be passed in sending order.
    auto sign_chunk = [&](std::string_view data) {
        std::string sts = "AWS4-HMAC-SHA256-PAYLOAD\n" + std::string(amz_date) + "\n" + scope + "\n" + prev + "\n" +
                          sha256_empty_hex + "\n" + payload_sha256(data);
        prev = hex(hmac_raw(key, sts));
        char size[32];
        snprintf(size, sizeof size, "%zx", data.size());
        body += std::string(size) + ";chunk-signature=" + prev + "\r\n";
        // The empty terminal chunk gets its size line but no data and no CRLF of its own; the
        // trailer lines or the closing empty line follow directly.
        if (!data.empty()) body.append(data).append("\r\n");
    };
    // chunk_size must be above zero, as pos advances by it. Ten bytes in chunks of 4 are sent as
    // 4, 4 and 2.
    for (size_t pos = 0; pos < payload.size(); pos += chunk_size)
        sign_chunk(payload.substr(pos, std::min(chunk_size, payload.size() - pos)));
    sign_chunk({});
    if (crc_trailer) {
        uint32_t crc = crc32_update(0, payload.data(), payload.size());
        uint8_t be[4] = {(uint8_t)(crc >> 24), (uint8_t)(crc >> 16), (uint8_t)(crc >> 8), (uint8_t)crc};
        std::string line = "x-amz-checksum-crc32:" + base64(be, 4);
        // Signed after the terminal chunk, so prev is that chunk's signature. The trailer line is
        // hashed with a bare LF, although it is sent with CRLF.
        std::string sts = "AWS4-HMAC-SHA256-TRAILER\n" + std::string(amz_date) + "\n" + scope + "\n" + prev + "\n" +
                          payload_sha256(line + "\n");
        body += line + "\r\nx-amz-trailer-signature:" + hex(hmac_raw(key, sts)) + "\r\n";
    }
    body += "\r\n";
    return body;
}

std::string sigv4_fixture::header(std::string_view name) const {
    for (auto& [k, v] : headers)
        if (lower(k) == lower(name)) return v;
    return "";
}

std::string sigv4_fixture::head() const {
    std::string h = method + " " + path + (query.empty() ? "" : "?" + query) + " HTTP/1.1\r\n";
    for (auto& [k, v] : headers) h += k + ": " + v + "\r\n";
    return h + "\r\n";
}

static std::string fixture_bytes(const std::string& path) {
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    // A file that cannot be opened reads as empty, so load_sigv4_fixtures returns no fixtures for
    // it instead of failing.
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

std::vector<sigv4_fixture> load_sigv4_fixtures(const std::string& file) {
    std::string dir = std::string(QS3_SOURCE_DIR) + "/tests/fixtures/sigv4/";
    std::string text = fixture_bytes(dir + file);
    std::vector<sigv4_fixture> out;
    sigv4_fixture common, cur;
    bool in_case = false, streaming = false;
    for (size_t pos = 0; pos < text.size();) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.empty() || line[0] == '#') continue;
        size_t sp = line.find(' ');
        std::string key = line.substr(0, sp), val = sp == std::string::npos ? "" : line.substr(sp + 1);
        // Fields outside a case go to common and are inherited by the cases that start after them;
        // inside a case they change that case alone.
        sigv4_fixture& f = in_case ? cur : common;
        if (key == "case") {
            // Starts from a copy of common, so a header line in the case adds to the shared
            // headers, while a single-valued field replaces the shared value.
            cur = common;
            cur.name = val;
            in_case = true;
        } else if (key == "end") {
            out.push_back(cur);
            in_case = false;
        } else if (key == "access_key") {
            f.access_key = val;
        } else if (key == "secret_key") {
            f.secret_key = val;
        } else if (key == "amz_date") {
            f.amz_date = val;
        } else if (key == "method") {
            f.method = val;
        } else if (key == "path") {
            f.path = val;
        } else if (key == "query") {
            f.query = val;
        } else if (key == "header") {
            size_t c = val.find(':');
            // The value is kept as written after the colon, blanks included, so that trimming is
            // left to the signer.
            f.headers.emplace_back(val.substr(0, c), val.substr(c + 1));
        } else if (key == "authorization") {
            f.authorization = val;
        } else if (key == "form") {
            f.form = val;
        } else if (key == "canonical_uri") {
            f.canonical_uri = val;
        } else if (key == "canonical_query") {
            f.canonical_query = val;
        } else if (key == "chunk_size") {
            f.chunk_size = (size_t)std::stoul(val);
            // A chunk size marks the file as one streaming request, described by the fields in
            // common rather than by a case block.
            streaming = true;
        } else if (key == "payload_file") {
            f.payload = fixture_bytes(dir + val);
        } else if (key == "body_file") {
            f.body = fixture_bytes(dir + val);
        } else if (key == "chunk_signature") {
            f.chunk_signatures.push_back(val);
        }
    }
    if (streaming) {
        // The fixture is named by the file name up to its first dot.
        common.name = file.substr(0, file.find('.'));
        out.push_back(common);
    }
    return out;
}

header_list sign_streaming(std::string_view method, std::string_view target, std::string_view payload,
                           size_t chunk_size, const sigv4_keys& keys, const std::string& date, bool crc_trailer,
                           header_list extra, std::string* body) {
    // The Content-Length of the framed body is signed too; the framing's length does not
    // depend on the signatures' values.
    std::string probe = aws_chunked_body(payload, chunk_size, keys, date, std::string(64, '0'), crc_trailer);
    extra.emplace_back("Content-Length", std::to_string(probe.size()));
    std::string mode = std::string("STREAMING-AWS4-HMAC-SHA256-PAYLOAD") + (crc_trailer ? "-TRAILER" : "");
    header_list h = sigv4_sign(method, target, extra, mode, keys, date);
    *body = aws_chunked_body(payload, chunk_size, keys, date, sigv4_signature(header_value(h, "Authorization")),
                             crc_trailer);
    return h;
}
