#include "http/checksums.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "auth/crc.h"
#include "auth/hash_bytes.h"
#include "auth/stream.h"
#include "base/last_error.h"
#include "base/text.h"
#include "store/meta.h"

const checksum_alg* checksum_named(std::string_view name) {
    for (const auto& alg : checksum_algs)
        if (text_ieq(name, alg.name)) return &alg;
    return nullptr;
}

const checksum_alg* checksum_by_short_name(std::string_view name) {
    for (const auto& alg : checksum_algs)
        if (text_ieq(name, checksum_short_name(alg))) return &alg;
    return nullptr;
}

std::string_view checksum_short_name(const checksum_alg& alg) { return alg.name.substr(checksum_prefix.size()); }

std::string checksum_upper_name(const checksum_alg& alg) {
    std::string out(checksum_short_name(alg));
    for (char& c : out) c = (char)(c >= 'a' && c <= 'z' ? c - 32 : c);
    return out;
}

std::string checksum_element_name(const checksum_alg& alg) { return "Checksum" + checksum_upper_name(alg); }

void checksum_type_line(bool composite, std::string* lines) {
    std::string_view type = checksum_type_name(composite);
    lines->append("x-amz-checksum-type: ").append(type.data(), type.size()).append("\r\n");
}

// Strict standard Base64 of exactly len bytes into out; false for any other text, which
// then matches no digest.
static bool digest_decode(std::string_view text, uint8_t* out, size_t len) {
    return base64_decode(text, out, len, true) == (long)len;
}

static const uint8_t* digest_of(const intake* in, unsigned bit) {
    switch (bit) {
        case want_sha256: return in->out.sha256;
        case want_crc32: return in->out.crc32;
        case want_crc32c: return in->out.crc32c;
        case want_crc64nvme: return in->out.crc64nvme;
        default: return in->out.sha1;
    }
}

bool checksum_matches(const intake* in, const checksum_alg& alg, std::string_view text) {
    uint8_t claimed[32];
    return digest_decode(text, claimed, alg.len) && memcmp(claimed, digest_of(in, alg.bit), alg.len) == 0;
}

const checksum_alg* checksum_declared_alg(const char* head, size_t head_len) {
    std::string_view v;
    for (const auto& alg : checksum_algs)
        if (hdr_find(head, head_len, alg.name.data(), &v)) return &alg;
    if (!hdr_find(head, head_len, "x-amz-trailer", &v)) return nullptr;
    for (std::string_view item; text_next_item(&v, &item);)
        if (const checksum_alg* alg = checksum_named(item)) return alg;
    return nullptr;
}

void checksum_body_b64(const intake* in, const checksum_alg& alg, char out[checksum_text_cap]) {
    base64_encode(digest_of(in, alg.bit), alg.len, out);
}

namespace {
// One digest of one algorithm, fed piece by piece (the body intake computes several at once).
struct one_digest {
    const checksum_alg& alg;
    uint32_t crc = 0;
    uint64_t crc64 = 0;
    sha1_ctx sha1{};
    sha256_ctx sha256{};
    explicit one_digest(const checksum_alg& a) : alg(a) {
        if (alg.bit == want_sha1) sha1_init(&sha1);
        if (alg.bit == want_sha256) sha256_init(&sha256);
    }
    void update(const void* p, size_t n) {
        switch (alg.bit) {
            case want_crc32: crc = crc32_update(crc, p, n); break;
            case want_crc32c: crc = crc32c_update(crc, p, n); break;
            case want_crc64nvme: crc64 = crc64nvme_update(crc64, p, n); break;
            case want_sha1: sha1_update(&sha1, p, n); break;
            default: sha256_update(&sha256, p, n); break;
        }
    }
    // The digest's Base64 (CRCs big-endian, as clients send them).
    void final_b64(char out[checksum_text_cap]) {
        uint8_t d[32];
        switch (alg.bit) {
            case want_crc32:
            case want_crc32c: store_be32(d, crc); break;
            case want_crc64nvme:
                store_be32(d, (uint32_t)(crc64 >> 32));
                store_be32(d + 4, (uint32_t)crc64);
                break;
            case want_sha1: sha1_final(&sha1, d); break;
            default: sha256_final(&sha256, d); break;
        }
        base64_encode(d, alg.len, out);
    }
};
}  // namespace

int checksum_of_file(const checksum_alg& alg, int fd, uint64_t offset, uint64_t count, char out[checksum_text_cap]) {
    heap_bytes buf(static_cast<unsigned char*>(malloc(body_piece_size)));
    if (!buf) return -1;
    one_digest d(alg);
    while (count > 0) {
        size_t want = count < body_piece_size ? (size_t)count : body_piece_size;
        ssize_t n = pread(fd, buf.get(), want, (off_t)offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        d.update(buf.get(), (size_t)n);
        offset += (uint64_t)n;
        count -= (uint64_t)n;
    }
    d.final_b64(out);
    return 0;
}

bool checksum_composite(const checksum_alg& alg, const std::vector<std::string>& parts, std::string* out) {
    one_digest d(alg);
    for (const std::string& part : parts) {
        uint8_t raw[32];
        if (!digest_decode(part, raw, alg.len)) return false;
        d.update(raw, alg.len);
    }
    char b64[checksum_text_cap];
    d.final_b64(b64);
    *out = std::string(b64) + "-" + std::to_string(parts.size());
    return true;
}

// The signed trailer mode checks a CRC-32 trailer of its own, announced or not, at the end.
bool checksum_signed_crc_trailer() { return s_stream.verify && s_stream.trailer; }

// The signed checksum trailer and the trailer signature, each checked only when sent.
int checksum_signed_trailer_check(intake* in) {
    if (s_stream_crc_trailer[0]) {
        uint8_t b[8];
        // The signed trailer is read leniently: characters outside the alphabet are skipped.
        if (base64_decode(s_stream_crc_trailer, b, sizeof b, false) != 4) {
            set_error("x-amz-checksum-crc32 trailer malformed");
            s_stream_sigfail = 1;
            return -1;
        }
        if (memcmp(b, in->out.crc32, 4) != 0) {
            set_error("x-amz-checksum-crc32 mismatch (streamed payload)");
            s_stream_sigfail = 1;
            return -1;
        }
    }
    if (s_stream.trailer_signature[0] && s3_verify_trailer_signature() != 1) {
        set_error("x-amz-trailer-signature mismatch (streamed payload)");
        s_stream_sigfail = 1;
        return -1;
    }
    return 0;
}

// The checksum trailer x-amz-trailer announced: it must have arrived, and (but for the signed
// CRC-32 trailer, which checksum_signed_trailer_check reads) match the body.
int checksum_trailer_check(intake* in) {
    const checksum_alg* alg = in->trailer_alg;
    if (!alg) return 0;
    if (!in->trailer_seen) return intake_refuse_named(in, err_trailer_missing, alg->name, "missing trailer");
    if (checksum_signed_crc_trailer() && alg->bit == want_crc32) return 0;
    if (checksum_matches(in, *alg, in->trailer_value)) return 0;
    set_error("%.*s mismatch (trailer)", (int)alg->name.size(), alg->name.data());
    in->refusal = alg->mismatch;
    return -1;
}

// The value is a SHA-256 in hex that a stored body is compared with.
bool checksum_payload_hash_declared(std::string_view v) {
    if (v.empty() || v == "UNSIGNED-PAYLOAD" || v.substr(0, 10) == "STREAMING-" || v.size() != 64) return false;
    return text_all_hex(v);
}

// 1 when the declared hex value differs from the digest (hex, lower case).
int checksum_payload_hash_differs(std::string_view declared, const char got[65]) {
    for (size_t i = 0; i < 64; i++) {
        char c = declared[i];
        if (c >= 'A' && c <= 'F') c = (char)(c + 32);
        if (c != got[i]) return 1;
    }
    return 0;
}

// The checksums the head declares, checked before any body byte is read: every
// x-amz-checksum-* value header and x-amz-trailer item names a known algorithm (the
// trailer's is noted in in->trailer_alg), a trailer is announced only for a streaming body
// that can carry it, and an x-amz-sdk-checksum-algorithm names a known algorithm whose header
// or trailer is there. 0, or -1 refused.
int checksum_declarations_check(intake* in, const char* head, size_t head_len) {
    size_t pos = 0;
    std::string_view name, value;
    while (hdr_next(head, head_len, &pos, &name, &value)) {
        if (!text_istarts(name, checksum_prefix)) continue;
        bool other = false;
        for (std::string_view o : checksum_prefix_other) other = other || text_ieq(name, o);
        if (!other && !checksum_named(name)) return intake_refuse_named(in, err_unknown_checksum, name, "unknown checksum");
    }
    // A value that is no digest of its algorithm (of another length, or not Base64) could never
    // match; one body has one checksum.
    const checksum_alg* declared = nullptr;
    for (const auto& alg : checksum_algs) {
        std::string_view v;
        if (!hdr_find(head, head_len, alg.name.data(), &v)) continue;
        uint8_t digest[32];
        if (!digest_decode(v, digest, alg.len)) return intake_refuse_named(in, err_checksum_value, alg.name, "invalid");
        if (declared) {
            set_error("checksums of two algorithms");
            in->refusal = &err_checksum_multiple;
            return -1;
        }
        declared = &alg;
    }
    std::string_view trailer;
    if (hdr_find(head, head_len, "x-amz-trailer", &trailer)) {
        for (std::string_view item; text_next_item(&trailer, &item);) {
            if (!text_istarts(item, checksum_prefix)) continue;
            const checksum_alg* alg = checksum_named(item);
            if (!alg) return intake_refuse_named(in, err_unknown_checksum, item, "unknown checksum trailer");
            // Only an aws-chunked body has trailer lines, and an upload has one checksum.
            if (!s_stream.active || in->trailer_alg)
                return intake_refuse_named(in, err_trailer_missing, item, "announced trailer that cannot arrive:");
            in->trailer_alg = alg;
        }
    }
    if (declared && in->trailer_alg && declared != in->trailer_alg) {
        set_error("checksums of two algorithms");
        in->refusal = &err_checksum_multiple;
        return -1;
    }
    std::string_view sdk;
    if (hdr_find(head, head_len, "x-amz-sdk-checksum-algorithm", &sdk)) {
        const checksum_alg* alg = checksum_by_short_name(sdk);
        if (!alg) return intake_refuse_named(in, err_unknown_checksum, sdk, "unknown x-amz-sdk-checksum-algorithm");
        const checksum_alg* sent = declared ? declared : in->trailer_alg;
        if (sent && sent != alg)
            return intake_refuse_named(in, err_checksum_value, "x-amz-sdk-checksum-algorithm",
                                       "another algorithm than the checksum sent:");
        if (!sent)
            return intake_refuse_named(in, err_checksum_missing, alg->name, "no value for x-amz-sdk-checksum-algorithm");
    }
    return 0;
}

// The first declaration of the request that the stored body does not meet; 0 when all hold.
int checksum_declared_checks(const intake* in, const char* head, uint64_t head_len, std::string_view content_sha256,
                    const char sha256_hex[65], const s3_error** refusal) {
    if (checksum_payload_hash_declared(content_sha256) && checksum_payload_hash_differs(content_sha256, sha256_hex)) {
        set_error("x-amz-content-sha256 mismatch (payload swap)");
        *refusal = &err_sha256_mismatch;
        return -1;
    }
    if (!head) return 0;
    std::string_view v;
    if (hdr_find(head, (size_t)head_len, "Content-MD5", &v)) {
        uint8_t claimed[16];
        if (!digest_decode(v, claimed, sizeof claimed)) {
            set_error("Content-MD5 invalid");
            *refusal = &err_invalid_md5;
            return -1;
        }
        if (memcmp(claimed, in->out.md5, sizeof claimed) != 0) {
            set_error("Content-MD5 mismatch");
            *refusal = &err_bad_md5;
            return -1;
        }
    }
    for (const auto& alg : checksum_algs) {
        if (hdr_find(head, (size_t)head_len, alg.name.data(), &v) && !checksum_matches(in, alg, v)) {
            set_error("%.*s mismatch", (int)alg.name.size(), alg.name.data());
            *refusal = alg.mismatch;
            return -1;
        }
    }
    return 0;
}
