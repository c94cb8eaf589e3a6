#include "sign.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "auth/sha256.h"
#include "base/text.h"

std::string bench_uri_encode(const std::string& s, bool keep_slash) {
    static const char hexd[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size() * 3);
    for (unsigned char c : s) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || c == '.' || c == '~';
        if (unreserved || (keep_slash && c == '/')) {
            out += (char)c;
        } else {
            out += '%';
            out += hexd[c >> 4];
            out += hexd[c & 15];
        }
    }
    return out;
}

std::string bench_canonical_query(std::vector<std::string> pieces) {
    for (auto& p : pieces)
        if (p.find('=') == std::string::npos) p += '=';
    std::sort(pieces.begin(), pieces.end());
    std::string q;
    for (size_t i = 0; i < pieces.size(); i++) {
        if (i) q += '&';
        q += pieces[i];
    }
    return q;
}

static void hmac(const std::string& key, const std::string& msg, uint8_t out[32]) {
    hmac_sha256(key.data(), key.size(), msg.data(), msg.size(), out);
}

std::string bench_sigv4_authorization(const std::string& method, const std::string& path, const std::string& query,
                                      const std::vector<bench_header>& headers, const std::string& payload_hash,
                                      const std::string& amz_date, const std::string& access_key,
                                      const std::string& secret_key) {
    std::string canon = method + "\n" + path + "\n" + query + "\n";
    std::string signed_names;
    for (const auto& h : headers) {
        canon += h.name + ":" + h.value + "\n";
        if (!signed_names.empty()) signed_names += ';';
        signed_names += h.name;
    }
    canon += "\n" + signed_names + "\n" + payload_hash;

    std::string date = amz_date.substr(0, 8);
    std::string scope = date + "/us-east-1/s3/aws4_request";
    char canon_hex[65];
    sha256_hex(canon.data(), canon.size(), canon_hex);
    std::string to_sign = "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + canon_hex;

    uint8_t k[32];
    hmac("AWS4" + secret_key, date, k);
    const char* steps[] = {"us-east-1", "s3", "aws4_request"};
    for (const char* s : steps) {
        uint8_t next[32];
        hmac_sha256(k, 32, s, strlen(s), next);
        memcpy(k, next, 32);
    }
    uint8_t sig[32];
    hmac_sha256(k, 32, to_sign.data(), to_sign.size(), sig);
    char sig_hex[65];
    hex_encode(sig, 32, sig_hex);
    return "AWS4-HMAC-SHA256 Credential=" + access_key + "/" + scope + ",SignedHeaders=" + signed_names +
           ",Signature=" + sig_hex;
}
