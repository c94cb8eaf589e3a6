#include "http/checksums.h"

#include <cstring>

#include "auth/stream.h"
#include "base/last_error.h"
#include "base/text.h"

const checksum_alg* checksum_named(std::string_view name) {
    for (const auto& alg : checksum_algs)
        if (text_ieq(name, alg.name)) return &alg;
    return nullptr;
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
    std::string_view trailer;
    if (hdr_find(head, head_len, "x-amz-trailer", &trailer)) {
        for (size_t at = 0; at <= trailer.size();) {
            size_t comma = trailer.find(',', at);
            if (comma == std::string_view::npos) comma = trailer.size();
            std::string_view item = intake_trim_blanks(trailer.substr(at, comma - at));
            at = comma + 1;
            if (!text_istarts(item, checksum_prefix)) continue;
            const checksum_alg* alg = checksum_named(item);
            if (!alg) return intake_refuse_named(in, err_unknown_checksum, item, "unknown checksum trailer");
            // Only an aws-chunked body has trailer lines, and an upload has one checksum.
            if (!s_stream.active || in->trailer_alg)
                return intake_refuse_named(in, err_trailer_missing, item, "announced trailer that cannot arrive:");
            in->trailer_alg = alg;
        }
    }
    std::string_view sdk;
    if (hdr_find(head, head_len, "x-amz-sdk-checksum-algorithm", &sdk)) {
        const checksum_alg* alg = nullptr;
        for (const auto& a : checksum_algs)
            if (text_ieq(sdk, a.name.substr(checksum_prefix.size()))) alg = &a;
        if (!alg) return intake_refuse_named(in, err_unknown_checksum, sdk, "unknown x-amz-sdk-checksum-algorithm");
        std::string_view v;
        if (alg != in->trailer_alg && !hdr_find(head, head_len, alg->name.data(), &v))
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
