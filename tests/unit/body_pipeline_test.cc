// Large upload bodies, whose digests are computed beside the receiving thread: every framing
// with matching and mismatching declarations, a client gone mid-body, file write failures,
// and no hashing thread outliving its intake.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "auth/stream.h"
#include "base/config.h"
#include "base/last_error.h"
#include "base/text.h"
#include "http/body.h"
#include "support/bodies.h"
#include "support/digests.h"
#include "support/signer.h"
#include "support/test_client.h"

namespace {

constexpr size_t mib = 1048576;

std::string file_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string last_error() {
    char e[error_cap];
    error_copy(e);
    return e;
}

// Bytes that differ at every offset within a piece and between pieces.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    // The first term alone repeats every 256 bytes; the second adds 7 for each 2048 and comes
    // round after 524288, where the third starts adding 1. So bytes 0, 2048 and 524288 are 0, 7
    // and 1.
    for (size_t i = 0; i < n; i++) s[i] = (char)(i * 131 + (i >> 11) * 7 + (i >> 19));
    return s;
}

// The secret goes into s_secret_key for the checking side and into aws_chunked_body for the
// signing side. The region and the day in k_amz_date must agree with the credential scope written
// out in upload.
const sigv4_keys k_keys{"AKIDPIPE", "pipeline/secret/key/0123456789", "us-east-1"};
constexpr const char* k_amz_date = "20240305T101112Z";
// Serves as the head's Signature value and as the seed of aws_chunked_body's chain. It needn't be
// a real signature, but both sides must start from the same one.
const std::string k_seed(64, '7');

// What one upload left behind, copied out of the intake and the process-wide error text and
// failure flag before the next upload resets them.
struct outcome {
    int rc = 0;
    std::string error;
    const s3_error* refusal = nullptr;
    int sigfail = 0;
    uint64_t size = 0;
    std::string md5, sha256, stored;
    int threads_before = 0, threads_during = 0, threads_after = 0;
};

class BodyPipeline : public ::testing::Test {
protected:
    // The secret, the failure flag and the stream state are process-wide, so each test sets them
    // anew before its first upload.
    void SetUp() override {
        char tmpl[] = "/tmp/qs3-pipe-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        tmp = dir + "/.upload-test";
        text_copy(s_secret_key, k_keys.secret_key);
        s_stream_sigfail = 0;
        stream_clear();
        // A sanitizer runtime starts its own helper thread with the first thread; it must
        // be there before threads are counted.
        std::thread([] {}).join();
    }
    void TearDown() override {
        s_secret_key[0] = '\0';
        stream_clear();
        unlink(tmp.c_str());
        rmdir(dir.c_str());
    }

    // One upload as a request is handled: armed from its head, then received. The peer sends
    // wire[0, split), counts this process's threads while the intake waits for the rest, then
    // sends the rest and closes; or, falling silent, keeps the connection open while the
    // receive time-out (made short) expires.
    outcome upload(const std::string& headers, const std::string& wire, size_t split, const char* content_sha256,
                   const std::string& file = "", bool falls_silent = false) {
        std::string head = "PUT /bkt/key HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n";
        outcome o;
        o.threads_before = thread_count();
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        int small = 65536;
        setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        if (falls_silent) {
            timeval tv{0, 200 * 1000};
            setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        }
        auto send_all = [&](size_t from, size_t to) {
            while (from < to) {
                ssize_t w = send(sv[1], wire.data() + from, to - from, MSG_NOSIGNAL);
                if (w <= 0) return;
                from += (size_t)w;
            }
        };
        std::thread peer([&] {
            send_all(0, split);
            o.threads_during = thread_count();
            send_all(split, wire.size());
            if (!falls_silent) shutdown(sv[1], SHUT_WR);
        });
        std::string authz = "AWS4-HMAC-SHA256 Credential=" + k_keys.access_key + "/20240305/us-east-1/s3/aws4_request, "
                            "SignedHeaders=host;x-amz-date, Signature=" + k_seed;
        stream_arm_request(head.data(), head.size(), authz.c_str(), k_amz_date);
        set_error("%s", "");
        s_stream_sigfail = 0;
        body_intake b;
        unique_fd out(open(file.empty() ? tmp.c_str() : file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        o.rc = read_upload_body(sv[0], head.data(), head.size(), nullptr, 0, content_sha256, &out, &b);
        o.error = last_error();
        o.refusal = b.refusal;
        o.sigfail = s_stream_sigfail;
        o.size = b.size;
        o.md5 = b.md5;
        o.sha256 = b.sha256;
        shutdown(sv[0], SHUT_RD);
        peer.join();
        close(sv[0]);
        close(sv[1]);
        o.threads_after = thread_count();
        if (file.empty()) o.stored = file_text(tmp);
        return o;
    }

    std::string dir, tmp;
};

// Measures the body as sent, with its chunk lines and trailers, not the payload.
std::string length_of(const std::string& wire) { return "Content-Length: " + std::to_string(wire.size()) + "\r\n"; }

struct framing_case {
    std::string name;
    std::string headers;   // framing and declarations, Content-Length added for wire when length is set
    bool length;
    std::string wire;
    const char* content_sha256;
    int rc;
    const char* error;
    const s3_error* refusal;
    int sigfail;
    int lanes;             // hashing threads while the body streams
};

TEST_F(BodyPipeline, EveryFramingMatchesAndRefusesAsSerialIntake) {
    const std::string body = pattern(4 * mib + 12345);
    std::string other = body;
    other[3 * mib + 5] ^= 1;
    const std::string sha_hex = sha256_hex_of(body);
    const std::string sha_other = sha256_hex_of(other);
    const std::string signed_plain = aws_chunked_body(body, mib, k_keys, k_amz_date, k_seed, false);
    const std::string signed_trailer = aws_chunked_body(body, mib, k_keys, k_amz_date, k_seed, true);
    std::string signed_altered = signed_trailer;
    signed_altered[signed_altered.size() / 2 + 3] ^= 1;
    const char* streaming = "x-amz-content-sha256: STREAMING-AWS4-HMAC-SHA256-PAYLOAD\r\n";
    const char* streaming_trailer =
        "x-amz-content-sha256: STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER\r\nx-amz-trailer: x-amz-checksum-crc32\r\n";
    const char* unsigned_sha =
        "x-amz-content-sha256: STREAMING-UNSIGNED-PAYLOAD-TRAILER\r\nx-amz-trailer: x-amz-checksum-sha256\r\n";
    const char* unsigned_crc =
        "x-amz-content-sha256: STREAMING-UNSIGNED-PAYLOAD-TRAILER\r\nx-amz-trailer: x-amz-checksum-crc32c\r\n";
    const char* te = "Transfer-Encoding: chunked\r\n";

    const framing_case cases[] = {
        {"length, unsigned payload", "", true, body, "UNSIGNED-PAYLOAD", 0, "", nullptr, 0, 1},
        {"length, payload hash right", "", true, body, sha_hex.c_str(), 0, "", nullptr, 0, 2},
        {"length, payload hash of other bytes", "", true, body, sha_other.c_str(), -1,
         "x-amz-content-sha256 mismatch (payload swap)", &err_sha256_mismatch, 0, 2},
        {"length, Content-MD5 right", "Content-MD5: " + md5_b64(body) + "\r\n", true, body, "", 0, "", nullptr, 0, 1},
        {"length, Content-MD5 of other bytes", "Content-MD5: " + md5_b64(other) + "\r\n", true, body, "", -1,
         "Content-MD5 mismatch", &err_bad_md5, 0, 1},
        // One checksum a body, beside its payload hash: both SHAs on the second lane.
        {"length, sha1 and payload hash right", "x-amz-checksum-sha1: " + sha1_b64(body) + "\r\n", true, body,
         sha_hex.c_str(), 0, "", nullptr, 0, 2},
        {"length, crc64nvme right", "x-amz-checksum-crc64nvme: " + crc64nvme_b64(body) + "\r\n", true, body, "", 0, "",
         nullptr, 0, 1},
        {"length, crc32c of other bytes", "x-amz-checksum-crc32c: " + crc32c_b64(other) + "\r\n", true, body, "", -1,
         "x-amz-checksum-crc32c mismatch", &err_bad_crc32c, 0, 1},
        {"length, sha1 of other bytes", "x-amz-checksum-sha1: " + sha1_b64(other) + "\r\n", true, body, "", -1,
         "x-amz-checksum-sha1 mismatch", &err_bad_sha1, 0, 2},
        {"chunked, sha256 right", std::string(te) + "x-amz-checksum-sha256: " + sha256_b64(body) + "\r\n", false,
         http_chunked(body, 300000), "", 0, "", nullptr, 0, 2},
        {"chunked, crc32 of other bytes", std::string(te) + "x-amz-checksum-crc32: " + crc32_b64(other) + "\r\n", false,
         http_chunked(body, 70000), "", -1, "x-amz-checksum-crc32 mismatch", &err_bad_crc32, 0, 1},
        {"chunked, payload hash of other bytes", te, false, http_chunked(body, mib), sha_other.c_str(), -1,
         "x-amz-content-sha256 mismatch (payload swap)", &err_sha256_mismatch, 0, 2},
        {"signed chunks verify", streaming, true, signed_plain, "STREAMING-AWS4-HMAC-SHA256-PAYLOAD", 0, "", nullptr, 0,
         1},
        {"signed chunks with crc32 trailer verify", streaming_trailer, true, signed_trailer,
         "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER", 0, "", nullptr, 0, 1},
        {"signed chunk altered late in the body", streaming_trailer, true, signed_altered,
         "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER", -1, "aws-chunked chunk signature mismatch", nullptr, 1, 1},
        {"signed chunks inside HTTP chunked", std::string(streaming) + te, false, http_chunked(signed_plain, 500000),
         "STREAMING-AWS4-HMAC-SHA256-PAYLOAD", 0, "", nullptr, 0, 1},
        {"unsigned streaming, sha256 trailer right", unsigned_sha, true,
         unsigned_body(body, 65536, "x-amz-checksum-sha256:" + sha256_b64(body) + "\r\n"),
         "STREAMING-UNSIGNED-PAYLOAD-TRAILER", 0, "", nullptr, 0, 2},
        {"unsigned streaming, sha256 trailer of other bytes", unsigned_sha, true,
         unsigned_body(body, mib, "x-amz-checksum-sha256:" + sha256_b64(other) + "\r\n"),
         "STREAMING-UNSIGNED-PAYLOAD-TRAILER", -1, "x-amz-checksum-sha256 mismatch (trailer)", &err_bad_sha256, 0, 2},
        {"unsigned streaming, crc32c trailer of other bytes", unsigned_crc, true,
         unsigned_body(body, 3 * mib, "x-amz-checksum-crc32c:" + crc32c_b64(other) + "\r\n"),
         "STREAMING-UNSIGNED-PAYLOAD-TRAILER", -1, "x-amz-checksum-crc32c mismatch (trailer)", &err_bad_crc32c, 0, 1},
    };
    for (const auto& c : cases) {
        const char* name = c.name.c_str();
        std::string headers = c.headers + (c.length ? length_of(c.wire) : "");
        // Past the size from which a streamed body is hashed beside, and short of the altered chunk's end.
        outcome o = upload(headers, c.wire, 2 * mib + 600000, c.content_sha256);
        EXPECT_EQ(o.rc, c.rc) << name << ": " << o.error;
        EXPECT_EQ(o.error, c.rc == 0 ? "" : c.error) << name;
        EXPECT_EQ(o.refusal, c.refusal) << name;
        EXPECT_EQ(o.sigfail, c.sigfail) << name;
        EXPECT_EQ(o.threads_during, o.threads_before + 1 + c.lanes) << name;
        EXPECT_EQ(o.threads_after, o.threads_before) << name;
        if (c.sigfail) continue;  // the body stops at the altered chunk
        EXPECT_EQ(o.size, body.size()) << name;
        EXPECT_EQ(o.md5, md5_hex(body)) << name;
        if (c.rc != 0) continue;
        EXPECT_EQ(o.stored, body) << name;
        // Every upload that asked for a SHA-256 has its second lane; no other has one.
        EXPECT_EQ(o.sha256, c.lanes == 2 ? sha_hex : "") << name;
    }
}

// A body that ends early is the client's fault: IncompleteBody when it ended the stream,
// RequestTimeout when it fell silent; the size and MD5 are those of every byte received.
TEST_F(BodyPipeline, ClientGoneMidBody) {
    const std::string body = pattern(5 * mib);
    const std::string sent = body.substr(0, 3 * mib + 1000);
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    const std::string chunked = http_chunked(body, mib).substr(0, 3 * mib + 1000);
    const std::string te = "Transfer-Encoding: chunked\r\n";
    struct gone_case {
        const char* name;
        std::string headers, wire;
        bool silent;
        const char* error;
        const s3_error* refusal;
        uint64_t received;  // body bytes in the wire sent
    };
    // Each chunk of a MiB is framed by "100000\r\n" before its data and "\r\n" after it: the
    // wire cut holds three whole chunks and the start of a fourth.
    const uint64_t chunked_data = 3 * mib + 1000 - 4 * 8 - 3 * 2;
    const gone_case cases[] = {
        {"length ended", length, sent, false, "client disconnected during body", &err_incomplete_body, sent.size()},
        {"length silent", length, sent, true, "client disconnected during body", &err_request_timeout, sent.size()},
        {"chunked ended", te, chunked, false, "client gone (chunked data)", &err_incomplete_body, chunked_data},
        {"chunked silent", te, chunked, true, "client gone (chunked data)", &err_request_timeout, chunked_data},
        {"chunked ended in a size line", te, http_chunked(body, mib).substr(0, 3 * (mib + 10) + 3), false,
         "client gone (chunked size)", &err_incomplete_body, 3 * mib},
    };
    for (const auto& c : cases) {
        outcome o = upload(c.headers, c.wire, 2 * mib + 500000, sha256_hex_of(body).c_str(), "", c.silent);
        EXPECT_EQ(o.rc, -1) << c.name;
        EXPECT_EQ(o.error, c.error) << c.name;
        EXPECT_EQ(o.refusal, c.refusal) << c.name;
        EXPECT_EQ(o.threads_during, o.threads_before + 3) << c.name;
        EXPECT_EQ(o.threads_after, o.threads_before) << c.name;
        EXPECT_EQ(o.sha256, "") << c.name;
        // What the file holds: every byte of the body received.
        EXPECT_EQ(o.size, o.stored.size()) << c.name;
        EXPECT_EQ(o.stored, body.substr(0, o.stored.size())) << c.name;
        EXPECT_EQ(o.size, c.received) << c.name;
        EXPECT_EQ(o.md5, md5_hex(o.stored)) << c.name;
    }
}

// A write that fails part-way: the size and MD5 cover the pieces the file took whole.
TEST_F(BodyPipeline, FileTakesBodyShort) {
    const std::string body = pattern(4 * mib);
    // /dev/full refuses every write with no space left, so not one piece is stored and size stays
    // 0.
    outcome full = upload("Content-Length: " + std::to_string(body.size()) + "\r\n", body, 3 * mib, "", "/dev/full");
    EXPECT_EQ(full.rc, -1);
    EXPECT_EQ(full.error, "temp write fail");
    EXPECT_EQ(full.size, 0u);
    EXPECT_EQ(full.threads_after, full.threads_before);

    // A write starting at the size limit raises SIGXFSZ, which ends the process by default; with
    // the signal ignored, the write fails with an error the intake can report.
    signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct short_case {
        const char* name;
        std::string headers, wire;
        const char* error;
        uint64_t limit, size;
    };
    // Expected sizes fit whole pieces of 262144 bytes. Under a limit of 3144728 eleven fit,
    // 2883584 bytes, as the twelfth would end at 3145728. Under 3146728 the twelfth fits too and
    // what follows is cut, giving 3145728.
    const short_case cases[] = {
        {"length", "Content-Length: " + std::to_string(body.size()) + "\r\n", body, "temp write fail", 3 * mib - 1000,
         3 * mib - 262144},
        {"chunked", "Transfer-Encoding: chunked\r\n", http_chunked(body, mib), "temp write fail", 3 * mib + 1000,
         3 * mib},
        {"signed chunks", "x-amz-content-sha256: STREAMING-AWS4-HMAC-SHA256-PAYLOAD\r\nContent-Length: 1\r\n",
         aws_chunked_body(body, mib, k_keys, k_amz_date, k_seed, false), "temp write fail (aws-chunked)",
         3 * mib + 1000, 3 * mib},
    };
    for (const auto& c : cases) {
        rlimit lim = old;
        // Only the soft limit moves, since a lowered hard limit couldn't be raised again without
        // privilege.
        lim.rlim_cur = c.limit;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
        outcome o = upload(c.headers, c.wire, 2 * mib + 500000, "");
        // Put back before the checks, since the limit covers every regular file this process
        // writes.
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
        EXPECT_EQ(o.rc, -1) << c.name;
        EXPECT_EQ(o.error, c.error) << c.name;
        // The file itself may hold part of the next piece, up to the limit, so size and MD5 are
        // checked against body rather than stored.
        EXPECT_EQ(o.size, c.size) << c.name;
        EXPECT_EQ(o.md5, md5_hex(std::string_view(body).substr(0, c.size))) << c.name;
        EXPECT_EQ(o.threads_after, o.threads_before) << c.name;
    }
    signal(SIGXFSZ, SIG_DFL);
}

}  // namespace
