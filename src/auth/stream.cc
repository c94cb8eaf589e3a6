/*
 * Checks the signatures of aws-chunked request bodies, each chunk chained to the signature before
 * it. The state is thread-local, so a thread handles one streamed body at a time.
 * stream_arm_request picks the mode from the head, and s3_stream_arm derives the key and seeds the
 * chain with the header's signature; then come the chunk checks, the trailer check and
 * stream_clear. The checks only read prev_signature, so their caller must store each accepted
 * chunk signature there before the next check.
 */
#include "auth/stream.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "auth/sha256.h"
#include "auth/sigv4.h"
#include "base/config.h"
#include "base/text.h"

thread_local stream_state s_stream;
thread_local char s_stream_crc_trailer[128];
thread_local int s_stream_sigfail;

static constexpr std::string_view streaming_payload = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD";
static constexpr std::string_view streaming_trailer = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER";
static constexpr std::string_view streaming_unsigned_trailer = "STREAMING-UNSIGNED-PAYLOAD-TRAILER";
static constexpr std::string_view chunk_sig_marker = ";chunk-signature=";
static constexpr size_t chunk_size_digits_max = 127;

// Also wipes the key and chain of an earlier request on this thread; s_stream_crc_trailer lies
// outside the struct and needs its own reset.
static void stream_reset() {
    memset(&s_stream, 0, sizeof s_stream);
    s_stream_crc_trailer[0] = '\0';
}

// A head that matches no branch leaves the state as it was, so stream_clear has to run between
// requests on one thread.
void stream_arm_request(const char* head, size_t head_len, const char* authorization, const char* amz_date) {
    std::string_view sha, encoding;
    bool has_sha = hdr_find(head, head_len, "x-amz-content-sha256", &sha);
    bool aws_chunked =
        hdr_find(head, head_len, "Content-Encoding", &encoding) && text_icontains(encoding, "aws-chunked");

    if (has_sha && text_ieq(sha, streaming_unsigned_trailer)) {
        // The chunks carry no signatures to chain, whatever the keys: the header
        // signature already covers this value, and the trailer carries a checksum.
        stream_reset();
        s_stream.active = 1;
        s_stream.unsigned_chunks = 1;
    } else if (has_sha && (text_ieq(sha, streaming_payload) || text_ieq(sha, streaming_trailer))) {
        // The mode is passed as sent: trailer mode needs the exact upper-case value.
        char mode[64];
        // Both accepted values fit: the longer has 42 characters.
        text_copy(mode, sha);
        stream_reset();
        s_stream.active = 1;
        s3_stream_arm(authorization, amz_date, mode);
    } else if (aws_chunked) {
        stream_reset();
        s_stream.active = 1;
        s3_stream_arm(authorization, amz_date, "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER");
    }
}

// The early returns do not clear verify, so s_stream must be zeroed before the call.
void s3_stream_arm(const char* authorization, const char* amz_date, const char* mode) {
    if (s_secret_key[0] == '\0' || !authorization || authorization[0] == '\0') return;
    char access_key[128], cred_date[64], signed_headers[512], signature[129];
    if (parse_sigv4_authz(authorization, access_key, cred_date, signed_headers, signature) != 0) return;
    if (strlen(signature) != 64 || strlen(cred_date) < 8 || !amz_date || strlen(amz_date) < 8) return;

    sigv4_signing_key(cred_date, s_stream.signing_key);
    text_copy(s_stream.scope_date, std::string_view(cred_date, 8));
    // With eight date characters the scope takes 8+1+9+1+2+1+12 = 34 characters of its 96 bytes.
    sigv4_scope(s_stream.scope_date, s_stream.scope, sizeof s_stream.scope);
    text_copy(s_stream.amz_date, amz_date);
    s_stream.verify = 1;
    text_copy(s_stream.prev_signature, signature);
    s_stream.trailer = strcmp(mode, streaming_trailer.data()) == 0 ? 1 : 0;
    s_stream_crc_trailer[0] = '\0';
    s_stream.trailer_signature[0] = '\0';
    s_stream.trailer_lines[0] = '\0';
}

// Lower-case hex HMAC-SHA256 of msg under the stream's signing key.
static void stream_mac_hex(const char* msg, size_t len, char out[65]) {
    uint8_t mac[32];
    hmac_sha256(s_stream.signing_key, 32, msg, len, mac);
    hex_encode(mac, 32, out);
}

int s3_verify_chunk_signature(const char* line, const char* chunk_hash_hex) {
    std::string_view l(line);
    // For "400;chunk-signature=" and 64 hex digits, at is 3 and the signature starts at 3 + 17 =
    // 20.
    size_t at = l.find(chunk_sig_marker);
    if (at == std::string_view::npos) return -1;
    // Only the size may stand before the signature, and nothing after it.
    std::string_view size = l.substr(0, at);
    if (size.empty() || size.size() > chunk_size_digits_max || !text_all_hex(size)) return -1;
    std::string_view sig = l.substr(at + chunk_sig_marker.size());
    if (sig.size() != 64 || !text_all_hex(sig)) return -1;

    char sts[640];
    int n = snprintf(sts, sizeof sts, "AWS4-HMAC-SHA256-PAYLOAD\n%s\n%s\n%s\n%s\n%s", s_stream.amz_date,
                     s_stream.scope, s_stream.prev_signature, sha256_empty_hex, chunk_hash_hex);
    // A cut string would be hashed as if whole, so overflow counts as a mismatch.
    if (n < 0 || (size_t)n >= sizeof sts) return 0;
    char expected[65];
    stream_mac_hex(sts, (size_t)n, expected);

    // Chunk signatures are accepted in either case.
    char presented[64];
    // hex_encode writes lower case and ct_equal compares bytes, so 'A' (65) becomes 'a' (97).
    for (size_t i = 0; i < 64; i++) {
        char c = sig[i];
        presented[i] = (c >= 'A' && c <= 'F') ? (char)(c + 32) : c;
    }
    return ct_equal(expected, presented, 64) ? 1 : 0;
}

// Hashes trailer_lines up to its first NUL and signs that hash over prev_signature, which by now
// must be the last chunk's signature.
int s3_verify_trailer_signature() {
    char lines_hash[65];
    sha256_hex(s_stream.trailer_lines, strlen(s_stream.trailer_lines), lines_hash);
    char sts[1600];
    int n = snprintf(sts, sizeof sts, "AWS4-HMAC-SHA256-TRAILER\n%s\n%s\n%s\n%s", s_stream.amz_date,
                     s_stream.scope, s_stream.prev_signature, lines_hash);
    if (n < 0 || (size_t)n >= sizeof sts) return 0;
    char expected[65];
    stream_mac_hex(sts, (size_t)n, expected);
    // Unlike chunk signatures, the trailer signature must be lower-case as computed.
    if (strlen(s_stream.trailer_signature) != 64) return 0;
    return ct_equal(expected, s_stream.trailer_signature, 64) ? 1 : 0;
}

// The key, scope and prev_signature stay in memory until the next stream_reset.
void stream_clear() {
    s_stream.active = 0;
    s_stream.verify = 0;
    s_stream.trailer = 0;
    s_stream.unsigned_chunks = 0;
    s_stream_crc_trailer[0] = '\0';
    s_stream.trailer_signature[0] = '\0';
    s_stream.trailer_lines[0] = '\0';
}
