// Body intake in its three framings, through a socket pair, with the stream
// unverified, verified, and verified in trailer mode.
// Input: a mode byte, a split byte (how much of the body arrives with the
// head), then for Content-Length framing the length value on one line, then
// the body. With signing on, the body's chunk lines of the form
// HEX;chunk-signature=<64 characters> get their correct chained signatures,
// an "x-amz-checksum-crc32:*" trailer the payload's checksum, and an
// "x-amz-trailer-signature:<64 characters>" line the trailer signature, so
// that the fuzzer reaches everything behind a valid signature.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "auth/crc.h"
#include "auth/md5.h"
#include "auth/sha256.h"
#include "auth/sigv4.h"
#include "auth/stream.h"
#include "base/fd.h"
#include "base/limits.h"
#include "base/text.h"
#include "http/body.h"
#include "support.h"
#include "support/digests.h"

namespace {

// The scope strings in signer and the day passed to sigv4_signing_key repeat this date and the
// region of k_authz by hand, so all of them must change together.
constexpr const char* k_amz_date = "20240101T000000Z";
// These are the same 64 digits as the Signature in k_authz. The chain of chunk signatures starts
// from them, so if the two differ, the first signed chunk no longer matches.
constexpr const char* k_seed = "4f232c4386841ef735655705268965c44a0e4690baa4adea153f7db9fa80a0a9";
constexpr const char* k_authz =
    "AWS4-HMAC-SHA256 Credential=AKIDFUZZ/20240101/us-east-1/s3/aws4_request, "
    "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
    "Signature=4f232c4386841ef735655705268965c44a0e4690baa4adea153f7db9fa80a0a9";
constexpr std::string_view k_marker = ";chunk-signature=";

std::string mac_hex(const unsigned char key[32], const std::string& msg) {
    uint8_t mac[32];
    hmac_sha256(key, 32, msg.data(), msg.size(), mac);
    char hex[65];
    hex_encode(mac, 32, hex);
    return hex;
}

// Three bytes become four characters, with '=' standing for absent input. The four checksum bytes
// used here give eight characters: bytes 0 to 2 fill the first four, and byte 3 gives two more and
// "==".
std::string base64(const uint8_t* b, size_t n) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < n; i += 3) {
        // Bytes past the end count as zero bits, so a short last group never reads beyond b + n.
        uint32_t v = (uint32_t)b[i] << 16 | (i + 1 < n ? (uint32_t)b[i + 1] << 8 : 0) | (i + 2 < n ? b[i + 2] : 0);
        out.push_back(a[v >> 18]);
        out.push_back(a[(v >> 12) & 63]);
        out.push_back(i + 1 < n ? a[(v >> 6) & 63] : '=');
        out.push_back(i + 2 < n ? a[v & 63] : '=');
    }
    return out;
}

// Empty text is refused, so a line that starts directly with the marker, without a size, is not
// taken for a chunk line.
bool all_hex(std::string_view s) {
    for (char c : s)
        if (hex_digit_value((unsigned char)c) < 0) return false;
    return !s.empty();
}

// Signs an aws-chunked body as a client would. well_formed is set when the
// whole body follows the signed wire format, so that its intake must succeed.
struct signer {
    // Holds nothing until sign() derives it, so chunk_sig() must not be called before that.
    unsigned char key[32];
    std::string prev = k_seed;
    std::string payload;
    bool well_formed = true;

    // Stores the new signature in prev as well as returning it. Each call moves the chain on by
    // one link, so it must run exactly once per chunk, in body order.
    std::string chunk_sig(const std::string& hash) {
        std::string sts = std::string("AWS4-HMAC-SHA256-PAYLOAD\n") + k_amz_date + "\n20240101/us-east-1/s3/aws4_request\n" +
                          prev + "\n" + sha256_empty_hex + "\n" + hash;
        return prev = mac_hex(key, sts);
    }

    // Walks the body line by line, replaces signatures and the "*" checksum, and copies the rest
    // through. Malformed input is still written out, because the intake has to cope with it too;
    // only well_formed records the difference.
    std::string sign(std::string_view in) {
        sigv4_signing_key("20240101", key);
        std::string out, trailer_lines;
        bool terminal = false, ended = false;
        size_t pos = 0;
        while (pos < in.size()) {
            size_t nl = in.find('\n', pos);
            if (nl == std::string_view::npos) {
                // A tail without a line feed is no line, so it is passed on as it came and ends
                // the walk.
                out.append(in.substr(pos));
                well_formed = false;
                break;
            }
            std::string line(in.substr(pos, nl - pos));
            pos = nl + 1;
            // The CR is taken off for the comparisons below and remembered, so that a copied line
            // gets back the ending it came with and a bare LF still reaches the intake.
            bool cr = !line.empty() && line.back() == '\r';
            if (cr) line.pop_back();
            if (!cr || line.size() > aws_chunk_line_max) well_formed = false;
            // Bytes after the final empty line, or a zero byte in a line, are no client's.
            if (ended || line.find('\0') != std::string::npos) well_formed = false;
            size_t at = line.find(k_marker);
            // The line must end right after the 64 signature characters, as these are overwritten
            // in place. For size "0" that means 1 + 17 + 64 = 82 characters.
            bool chunk_form = at != std::string::npos && at <= 127 && all_hex(line.substr(0, at)) &&
                              line.size() == at + k_marker.size() + 64;
            if (line.empty()) {
                if (!terminal) well_formed = false;
                ended = true;
            } else if (chunk_form && !terminal) {
                uint64_t size = 0;
                // Stops at the first value above aws_chunk_max, since as many as 127 digits would
                // not fit in 64 bits. "1a" gives 1, then 1 * 16 + 10 = 26.
                for (size_t i = 0; i < at && size <= aws_chunk_max; i++)
                    size = size * 16 + (uint64_t)hex_digit_value((unsigned char)line[i]);
                std::string_view data;
                // pos is at most in.size() here, so the subtraction cannot wrap. A size that does
                // not fit leaves data empty: the line is signed over no data, and the bytes after
                // it are read as further lines.
                if (size > aws_chunk_max || size > in.size() - pos) {
                    well_formed = false;
                } else {
                    data = in.substr(pos, size);
                    pos += size;
                    if (in.substr(pos, 2) != "\r\n") well_formed = false;
                }
                char hash[65];
                sha256_hex(data.data(), data.size(), hash);
                // Overwrites the 64 characters from the input, keeping the line's length, and
                // makes this signature the one the next chunk or the trailer signs over.
                line.replace(at + k_marker.size(), 64, chunk_sig(size ? hash : sha256_empty_hex));
                // From here on, lines of chunk form are not signed any more. They hold a ';', so
                // they miss the trailer branch too and are copied as they stand.
                if (size == 0) terminal = true;
                out.append(line).append("\r\n").append(data);
                payload.append(data);
                // The line, its ending and its data are already written; falling through would
                // write the line twice.
                continue;
            } else if (terminal && line.find(';') == std::string::npos) {
                if (text_istarts(line, "x-amz-checksum-crc32:") && line.substr(21) == "*") {
                    // Covers the data of all chunks so far, not of the last one alone.
                    uint32_t crc = crc32_update(0, payload.data(), payload.size());
                    // The checksum is encoded with its high byte first, whatever the byte order of
                    // the host.
                    uint8_t be[4] = {(uint8_t)(crc >> 24), (uint8_t)(crc >> 16), (uint8_t)(crc >> 8), (uint8_t)crc};
                    line = "x-amz-checksum-crc32:" + base64(be, 4);
                    // Each trailer line is collected with a bare LF, even when it goes out with CR
                    // LF, because the trailer signature is computed over this form.
                    trailer_lines += line + "\n";
                } else if (text_istarts(line, "x-amz-trailer-signature:") && line.size() == 24 + 64) {
                    char hash[65];
                    sha256_hex(trailer_lines.data(), trailer_lines.size(), hash);
                    // prev is the signature of the last chunk signed, which ties the trailer to
                    // the chunks before it. Only trailer lines above this one are in the hash.
                    std::string sts = std::string("AWS4-HMAC-SHA256-TRAILER\n") + k_amz_date +
                                      "\n20240101/us-east-1/s3/aws4_request\n" + prev + "\n" + hash;
                    line = "x-amz-trailer-signature:" + mac_hex(key, sts);
                } else {
                    // Other trailer lines are collected but may carry anything.
                    if (text_istarts(line, "x-amz-checksum-crc32:") || text_istarts(line, "x-amz-trailer-signature"))
                        well_formed = false;
                    trailer_lines += line + "\n";
                }
                if (trailer_lines.size() > 1023) well_formed = false;
            } else {
                well_formed = false;
            }
            out.append(line).append(cr ? "\r\n" : "\n");
        }
        if (!ended) well_formed = false;
        return out;
    }
};

// An independent reading of HTTP chunked coding as the server takes it: size lines of hex
// digits (within the first 127 bytes kept of a line), blanks and an extension after ';' at
// most; chunk data followed by CR LF or LF; the terminal chunk; trailer lines up to an empty
// line. True with the decoded data when body holds such a whole body (bytes may follow it).
bool reference_chunked(std::string_view body, std::string* data) {
    size_t pos = 0;
    // One line up to its LF: *kept its first keep bytes (one CR dropped when nothing was cut).
    auto line = [&](size_t keep, std::string_view* kept, bool* cut) {
        size_t nl = body.find('\n', pos);
        if (nl == std::string_view::npos) return false;
        std::string_view l = body.substr(pos, nl - pos);
        pos = nl + 1;
        *cut = l.size() > keep;
        if (*cut) l = l.substr(0, keep);
        else if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        *kept = l;
        return true;
    };
    for (;;) {
        std::string_view l;
        bool cut = false;
        if (!line(127, &l, &cut)) return false;
        size_t i = 0;
        uint64_t size = 0;
        for (; i < l.size() && hex_digit_value((unsigned char)l[i]) >= 0; i++) {
            uint64_t d = (uint64_t)hex_digit_value((unsigned char)l[i]);
            if (size > (INT64_MAX - d) / 16) return false;
            size = size * 16 + d;
        }
        size_t digits = i;
        while (i < l.size() && (l[i] == ' ' || l[i] == '\t')) i++;
        if (digits == 0 || (i == l.size() && cut) || (i < l.size() && l[i] != ';')) return false;
        if (size == 0) break;
        if (size > body.size() - pos) return false;
        data->append(body.substr(pos, size));
        pos += size;
        if (body.substr(pos, 2) == "\r\n") pos += 2;
        else if (body.substr(pos, 1) == "\n") pos += 1;
        else return false;
    }
    for (;;) {
        std::string_view l;
        bool cut = false;
        if (!line(255, &l, &cut)) return false;
        if (l.empty() && !cut) return true;
    }
}

std::string file_bytes(const char* path) {
    std::string s;
    int fd = open(path, O_RDONLY);
    // A file that cannot be opened reads as empty, so the caller cannot tell the two apart.
    if (fd < 0) return s;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, (size_t)n);
    close(fd);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_set_keys();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static std::string tmp = std::string(fuzz_storage_root()) + "/body.tmp";
    int mode = data[0];
    int framing = mode % 3;            // 0 Content-Length, 1 chunked, 2 aws-chunked
    bool verify = mode & 4, trailer = mode & 8, sign = mode & 16;
    std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);

    std::string head = "PUT /bkt/key HTTP/1.1\r\nHost: localhost\r\n";
    std::string body;
    std::string_view length_value;
    if (framing == 0) {
        size_t nl = in.find('\n');
        length_value = in.substr(0, nl == std::string_view::npos ? 0 : std::min<size_t>(nl, 40));
        if (length_value.find('\r') != std::string_view::npos) return 0;
        head += "Content-Length: " + std::string(length_value) + "\r\n";
        body = std::string(nl == std::string_view::npos ? in : in.substr(nl + 1));
    } else if (framing == 1) {
        head += "Transfer-Encoding: chunked\r\n";
        body = std::string(in);
    } else {
        head += "Content-Length: 1\r\nContent-Encoding: aws-chunked\r\n";
        body = std::string(in);
    }
    head += "\r\n";

    signer sg;
    stream_clear();
    if (framing == 2) {
        s_stream.active = 1;
        if (verify) {
            s3_stream_arm(k_authz, k_amz_date,
                          trailer ? "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER" : "STREAMING-AWS4-HMAC-SHA256-PAYLOAD");
            if (!s_stream.verify) fuzz_fail("stream did not arm");
            if (sign) body = sg.sign(body);
        }
    }
    size_t split = body.size() * data[1] / 255;
    std::string pre = body.substr(0, split);

    s_stream_sigfail = 0;
    char md5[33] = {};
    uint64_t got = 0;
    int rc;
    {
        fuzz_peer peer(std::string_view(body).substr(split));
        unique_fd file(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        rc = read_body_to_file(peer.server_fd(), head.data(), head.size(), pre.data(), pre.size(), &file, md5, &got);
        peer.finish();
    }
    if (rc != 0 && rc != -1) fuzz_fail("result");
    if (s_stream.active || s_stream.verify || s_stream.trailer || s_stream_crc_trailer[0] ||
        s_stream.trailer_signature[0] || s_stream.trailer_lines[0])
        fuzz_fail("stream state left armed");
    std::string stored = file_bytes(tmp.c_str());
    if (got != stored.size()) fuzz_fail("size output differs from the file", body);
    if (rc == 0) {
        if (md5_hex(stored) != md5) fuzz_fail("MD5 output differs from the file", body);
        if (framing == 0) {
            // Only 1 to 19 digits, blanks around them aside, frame a body.
            std::string_view v = length_value;
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
            if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string_view::npos)
                fuzz_fail("malformed Content-Length read as a length", length_value);
            uint64_t n = parse_decimal_u64(length_value);
            if (stored != std::string_view(body).substr(0, n) || n != stored.size())
                fuzz_fail("Content-Length body stored wrongly", body);
        }
        if (framing == 2 && verify && sign && sg.well_formed && stored != sg.payload)
            fuzz_fail("signed payload stored wrongly", body);
        std::string want;
        if (framing == 1 && (!reference_chunked(body, &want) || stored != want))
            fuzz_fail("chunked body stored that is not the body's", body);
    } else if (s_stream_sigfail && !(framing == 2 && verify)) {
        fuzz_fail("signature failure without verification", body);
    }
    if (framing == 2 && verify && sign && sg.well_formed && rc != 0) fuzz_fail("well-formed signed body refused", body);
    std::string whole;
    if (framing == 1 && rc != 0 && reference_chunked(body, &whole)) fuzz_fail("well-formed chunked body refused", body);
    unlink(tmp.c_str());
    return 0;
}
