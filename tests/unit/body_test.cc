// Body intake over a socket pair: framings, limits, aws-chunked decoding and
// verification, end checks, and the stored-body hash check.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "auth/sha256.h"
#include "auth/stream.h"
#include "base/config.h"
#include "base/last_error.h"
#include "base/text.h"
#include "http/body.h"
#include "http/source.h"
#include "support/bodies.h"
#include "support/digests.h"
#include "support/signer.h"

namespace {

// A file that cannot be opened reads the same as an empty one, as "". So an equality check against
// "" does not prove that the file exists.
std::string file_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Everything the peer still sends until it closes.
std::string drain(int fd) {
    // Returns once recv gives 0 (the peer ended its side) or -1 (an error). The socket blocks, so
    // a caller must be sure that the peer shuts down its sending side, or this loop waits for
    // good.
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0) return out;
        out.append(buf, (size_t)r);
    }
}

// The lower-level call writes 32 raw bytes; as hex that is 64 characters, and the 65th place is
// for the terminator that turning out into a string relies on.
std::string hmac_hex(const uint8_t key[32], const std::string& msg) {
    uint8_t mac[32];
    hmac_sha256(key, 32, msg.data(), msg.size(), mac);
    char out[65];
    hex_encode(mac, 32, out);
    return out;
}

// Copies the text out of the error store into a string, so that a later set_error cannot change a
// result that was already taken.
std::string last_error() {
    char e[error_cap];
    error_copy(e);
    return e;
}

// What one run() saw, gathered so that the checks can be made after the socket and the thread are
// gone. Fields that the chosen entry point does not fill keep their defaults.
struct intake_result {
    int rc = 0;
    // Counts decoded bytes, not bytes on the wire: two aws chunks "hello" and "!!!" give 8,
    // whatever their size lines add.
    uint64_t size = 0;
    std::string md5;
    std::string stored;    // the file's content afterwards
    std::string error;     // last-error text
    // Copy of s_stream_sigfail. It tells a body that failed its signature or signed-trailer checks
    // from one whose framing broke or whose sender left.
    int sigfail = 0;
    std::string leftover;  // bytes the intake left unread on the socket
    const s3_error* refusal = nullptr;  // read_upload_body only
    std::string sha256;                 // read_upload_body only
};


// Signs chunks as a streaming client does: each signature chains from the one before.
struct chunk_signer {
    static constexpr const char* secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
    static constexpr const char* amz_date = "20240305T101112Z";
    static constexpr const char* day = "20240305";
    uint8_t key[32];
    // The one piece of state that moves. It starts as 64 times '5', chunk_line replaces it with
    // each new signature, and arm hands it over as the request's signature. A signer that has
    // already signed something can therefore no longer arm the start of the same body.
    std::string prev = std::string(64, '5');  // seed signature

    // Derives the signing key by chaining HMACs: "AWS4" plus the secret keys the day, that result
    // keys the region, then the service, then "aws4_request". The lengths 9, 2 and 12 are those of
    // the literals beside them and must change with them. Day, region and service must also match
    // scope(), or the signatures will not verify.
    chunk_signer() {
        std::string k = std::string("AWS4") + secret;
        uint8_t a[32], b[32], c[32];
        hmac_sha256(k.data(), k.size(), day, strlen(day), a);
        hmac_sha256(a, 32, "us-east-1", 9, b);
        hmac_sha256(b, 32, "s3", 2, c);
        hmac_sha256(c, 32, "aws4_request", 12, key);
    }
    // The same scope text goes into each chunk's string to sign and, spelled out again, into the
    // credential built in arm. The two must stay equal.
    std::string scope() const { return std::string(day) + "/us-east-1/s3/aws4_request"; }
    // Returns the size line for data and advances prev, so calls must come in the order in which
    // the chunks are meant to be verified. Calling it twice for one chunk breaks the chain for
    // what follows.
    std::string chunk_line(std::string_view data) {
        std::string sts = "AWS4-HMAC-SHA256-PAYLOAD\n" + std::string(amz_date) + "\n" + scope() + "\n" + prev + "\n" +
                          sha256_hex_of("") + "\n" + sha256_hex_of(data);
        // The string to sign holds the old prev, so it has to be complete before prev is
        // overwritten here. The fixed hash of the empty string in it is a part of the format and
        // does not depend on the chunk.
        prev = hmac_hex(key, sts);
        char size[32];
        // The size is lower-case hex without prefix or padding: 70000 bytes are announced as
        // "11170".
        snprintf(size, sizeof size, "%zx", data.size());
        return std::string(size) + ";chunk-signature=" + prev + "\r\n";
    }
    // Chunks, then the terminal chunk line (no closing empty line).
    std::string body(const std::vector<std::string>& chunks) {
        // The signature of each chunk is made just before its data is appended, so signing order
        // equals wire order. An empty string in chunks would produce a zero-size line in the
        // middle, which reads as the terminal chunk; leave the list empty for an empty body.
        std::string out;
        for (const auto& c : chunks) out += chunk_line(c) + c + "\r\n";
        // A chunk of no data gives "0;chunk-signature=..." and CR LF. The caller adds either the
        // closing empty line or trailers followed by one, and leaving it off is how a test cuts
        // the body short.
        return out + chunk_line("");
    }
    // The trailer signature line over lines (each "name:value\n").
    std::string trailer_sig_line(const std::string& lines) {
        // Uses prev as the last chunk signature, so body() has to have run first. Unlike
        // chunk_line it leaves prev alone, since nothing is chained after the trailer.
        std::string sts =
            "AWS4-HMAC-SHA256-TRAILER\n" + std::string(amz_date) + "\n" + scope() + "\n" + prev + "\n" + sha256_hex_of(lines);
        return "x-amz-trailer-signature:" + hmac_hex(key, sts) + "\r\n";
    }
    // Arms the calling thread's stream state as request arming does for a signed streaming upload.
    void arm(bool trailer) {
        // Stores the secret before s3_stream_arm is called. The tests that depend on verification
        // assert s_stream.verify or s_stream.trailer afterwards, because an intake that was not
        // armed would accept altered signatures too.
        text_copy(s_secret_key, secret);
        std::string authz = "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/" + std::string(day) +
                            "/us-east-1/s3/aws4_request, SignedHeaders=host;x-amz-date, Signature=" + prev;
        // Wipes what an earlier arming left before setting active; in the other order the memset
        // would switch streaming off again.
        memset(&s_stream, 0, sizeof s_stream);
        s_stream.active = 1;
        s3_stream_arm(authz.c_str(), amz_date,
                      trailer ? "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER" : "STREAMING-AWS4-HMAC-SHA256-PAYLOAD");
    }
};

// Gives each test its own temporary directory and a cleared stream state. Tests set up that state
// if they need it, call run() for one intake, and compare the returned record. The secret,
// s_stream and s_stream_sigfail are shared with the code under test, so what one case leaves in
// them can reach the next.
class BodyIntake : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the six X characters, so this must be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/qs3-body-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        tmp = dir + "/.upload-test";
        // These variables outlive the fixture object. Without the reset, a secret or a failure
        // flag from an earlier test in the same process would still be set here.
        s_secret_key[0] = '\0';
        s_stream_sigfail = 0;
        stream_clear();
    }
    void TearDown() override {
        s_secret_key[0] = '\0';
        memset(&s_stream, 0, sizeof s_stream);
        // rmdir removes just an empty directory, so the file goes first. A test that never created
        // it loses nothing, as the result of unlink is ignored. A test that makes further files in
        // dir must remove them itself.
        unlink(tmp.c_str());
        rmdir(dir.c_str());
    }

    // Runs one intake: headers form the head, pre arrived with it, wire is sent
    // on the socket by a writer thread that then closes its side.
    intake_result run(const std::string& headers, const std::string& pre, const std::string& wire,
                      const std::string& path = "", const char* upload_sha256 = nullptr) {
        // The caller's headers come complete with their CR LF, so an empty string gives a head
        // without framing headers. The last CR LF is the empty line that ends the head.
        std::string head = "PUT /bkt/key HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n";
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // The sender needs its own thread: a body larger than the socket buffer, such as the 8 MiB
        // chunk, would block send for good if the intake started only after it. MSG_NOSIGNAL turns
        // a closed peer into an error return instead of a signal that ends the test program.
        std::thread writer([&] {
            size_t off = 0;
            while (off < wire.size()) {
                ssize_t w = send(sv[1], wire.data() + off, wire.size() - off, MSG_NOSIGNAL);
                if (w <= 0) break;
                off += (size_t)w;
            }
            // Ends the byte stream while the descriptor stays open. The intake sees this as the
            // client leaving, and drain() needs it in order to return.
            shutdown(sv[1], SHUT_WR);
        });
        // Empties the error text, so that a message found afterwards comes from this intake and
        // not from the case before it.
        set_error("%s", "");
        intake_result r;
        char md5[33] = "";
        // A value no case expects. A check for size 0 after a failure thereby shows that the
        // intake wrote the 0 itself.
        r.size = 12345;
        // The intake receives into a file its caller has made (and closes it).
        unique_fd file(open(path.empty() ? tmp.c_str() : path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        // Chooses the entry point by pointer, not by content: "" still means an upload, just one
        // without a payload hash. Uploads get their stream state from the head, while the plain
        // path uses whatever the test armed before calling run().
        if (upload_sha256) {
            // As a request is handled: armed from its head, then received as an upload.
            stream_arm_request(head.data(), head.size(), "", "");
            body_intake b;
            r.rc = read_upload_body(sv[0], head.data(), head.size(), pre.empty() ? nullptr : pre.data(), pre.size(),
                                    upload_sha256, &file, &b);
            r.size = b.size;
            r.refusal = b.refusal;
            r.sha256 = b.sha256;
            r.md5 = b.md5;
        } else {
            r.rc = read_body_to_file(sv[0], head.data(), head.size(), pre.empty() ? nullptr : pre.data(), pre.size(),
                                     &file, md5, &r.size);
            r.md5 = md5;
        }
        // Taken at once, before the cleanup below has a chance to touch the shared error text.
        r.error = last_error();
        r.sigfail = s_stream_sigfail;
        // Both entry points must leave the stream state cleared, on success and on failure alike,
        // or the next body on this thread would be decoded as aws-chunked. For the same reason a
        // test has to set active or arm again before each run(). s_stream_sigfail is not part of
        // that clearing; it is still readable here.
        EXPECT_EQ(s_stream.active, 0);
        EXPECT_EQ(s_stream.verify, 0);
        EXPECT_EQ(s_stream.trailer, 0);
        EXPECT_EQ(s_stream.unsigned_chunks, 0);
        EXPECT_STREQ(s_stream_crc_trailer, "");
        EXPECT_STREQ(s_stream.trailer_signature, "");
        EXPECT_STREQ(s_stream.trailer_lines, "");
        // Must come before the join. After a refusal the writer may still be blocked in send with
        // unread bytes, and reading them is what lets it finish.
        r.leftover = drain(sv[0]);
        writer.join();
        close(sv[0]);
        close(sv[1]);
        // Files given by path are not read back: one of them is /dev/full, which supplies zero
        // bytes without end.
        if (path.empty()) r.stored = file_text(tmp);
        return r;
    }

    // Compares four things that could go wrong separately: the stored bytes, the reported size,
    // the digest computed while receiving, and the signature flag. It uses EXPECT, so a table loop
    // carries on with its other cases, and what names the case in the output.
    void expect_ok(const intake_result& r, const std::string& body, const char* what) {
        EXPECT_EQ(r.rc, 0) << what << ": " << r.error;
        EXPECT_EQ(r.stored, body) << what;
        EXPECT_EQ(r.size, body.size()) << what;
        EXPECT_EQ(r.md5, md5_hex(body)) << what;
        EXPECT_EQ(r.sigfail, 0) << what;
    }

    // tmp is the default target of run(). It is truncated at each run, so cases in one table do
    // not see each other's content.
    std::string dir, tmp;
};

// One row for a plain or HTTP chunked body. pre is handed over as bytes that came along with the
// head; wire is what then arrives on the socket.
struct framing_case {
    const char* name;
    const char* headers;
    std::string pre, wire;
    int rc;
    std::string body;   // stored on success
    const char* error;  // last-error text on failure
    // Counts bytes left on the socket alone. With a length of 5 and "helloMORE" already read, the
    // surplus "MORE" does not show up here, and the whole wire text stays.
    std::string leftover;
};

// Each row checks the result and also the exact place where reading stopped, because bytes after a
// body may belong to the next request. Refusals made from the head must leave the socket
// untouched.
TEST_F(BodyIntake, PlainAndHttpChunkedFramings) {
    const std::string trailer255(255, 't');
    const framing_case cases[] = {
        {"length 0 ignores what follows", "Content-Length: 0\r\n", "", "junk", 0, "", "", "junk"},
        {"no framing headers", "", "pre", "junk", 0, "", "", "junk"},
        {"other coding than chunked", "Transfer-Encoding: gzip, chunked\r\n", "", "5\r\nhello\r\n0\r\n\r\n", 0, "",
         "", "5\r\nhello\r\n0\r\n\r\n"},
        // A Content-Length is 1 to 19 digits and nothing else; a malformed one reads nothing.
        {"empty length value", "Content-Length:\r\n", "", "junk", -1, "", "invalid Content-Length", "junk"},
        {"length with a plus sign", "Content-Length: +5\r\n", "", "hello", -1, "", "invalid Content-Length",
         "hello"},
        {"length in hex", "Content-Length: 0x10\r\n", "", "hello", -1, "", "invalid Content-Length", "hello"},
        {"length with an inner blank", "Content-Length:  5 5\r\n", "", "hello", -1, "", "invalid Content-Length",
         "hello"},
        {"length of 20 digits", "Content-Length: 00000000000000000005\r\n", "", "hello", -1, "",
         "invalid Content-Length", "hello"},
        {"length of 19 digits, blanks around", "Content-Length: \t0000000000000000005 \r\n", "", "helloEXTRA", 0,
         "hello", "", "EXTRA"},
        {"two length lines", "Content-Length: 5\r\ncontent-length: 5\r\n", "", "hello", -1, "",
         "invalid Content-Length", "hello"},
        {"chunked coding wins over the length", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", "",
         "5\r\nhello\r\n0\r\n\r\nEXTRA", 0, "hello", "", "EXTRA"},
        {"pre-read then socket", "Content-Length: 5\r\n", "hel", "loEXTRA", 0, "hello", "", "EXTRA"},
        {"all pre-read, no socket read", "Content-Length: 5\r\n", "helloMORE", "WIRE", 0, "hello", "", "WIRE"},
        {"length with trailing junk", "Content-Length: 3abc\r\n", "", "abcdef", -1, "", "invalid Content-Length",
         "abcdef"},
        {"peer closes early", "Content-Length: 10\r\n", "", "hello", -1, "", "client disconnected during body", ""},
        {"4 GiB passes the limit", "Content-Length: 4294967296\r\n", "", "", -1, "", "client disconnected during body",
         ""},
        {"4 GiB + 1 refused", "Content-Length: 4294967297\r\n", "", "abc", -1, "", "body too large", "abc"},
        {"negative length refused", "Content-Length: -1\r\n", "", "abc", -1, "", "invalid Content-Length", "abc"},
        {"chunked with extension and trailers", "Transfer-Encoding: chunked\r\n", "4;ext=1\r\nWi",
         "ki\r\n5\r\npedia\r\n0\r\nX-T: 1\r\nY-T: 2\r\n\r\nEXTRA", 0, "Wikipedia", "", "EXTRA"},
        {"chunked, coding in upper case, LF only", "Transfer-Encoding: CHUNKED\r\n", "", "3\nabc\n0\n\nEXTRA", 0,
         "abc", "", "EXTRA"},
        // The body ends with the empty line after its trailers, not with the connection.
        {"chunked trailers end with the connection", "Transfer-Encoding: chunked\r\n", "", "2\r\nab\r\n0\r\nX: 1\r\n",
         -1, "", "client gone (chunked size)", ""},
        // A 255-character trailer line is read in two pieces; its CR LF is not the empty line.
        {"long trailer line", "Transfer-Encoding: chunked\r\n", "", "1\r\nz\r\n0\r\n" + trailer255 + "\r\n\r\nEXTRA",
         0, "z", "", "EXTRA"},
        // An extension longer than the kept part of the size line is skipped, not stored.
        {"long chunk extension", "Transfer-Encoding: chunked\r\n", "",
         "2;" + std::string(300, 'e') + "\r\nab\r\n0\r\n\r\n", 0, "ab", "", ""},
        {"chunked ends in size line", "Transfer-Encoding: chunked\r\n", "", "2\r\nab\r\n", -1, "",
         "client gone (chunked size)", ""},
        {"chunked ends in data", "Transfer-Encoding: chunked\r\n", "", "5\r\nhel", -1, "", "client gone (chunked data)",
         ""},
        // A size beyond 63 bits fails at once, before any data is read.
        {"chunked size beyond 63 bits", "Transfer-Encoding: chunked\r\n", "", "8000000000000000\r\nabc", -1, "",
         "malformed chunked coding", "abc"},
        // A size line is hex digits, then blanks and an extension at most: no sign, no "0x", no
        // letters, and not empty; chunk data ends in CR LF.
        {"chunked size of letters", "Transfer-Encoding: chunked\r\n", "", "zz\r\nabc\r\n0\r\n\r\n", -1, "",
         "malformed chunked coding", "abc\r\n0\r\n\r\n"},
        {"chunked negative size", "Transfer-Encoding: chunked\r\n", "", "-1\r\nabc\r\n0\r\n\r\n", -1, "",
         "malformed chunked coding", "abc\r\n0\r\n\r\n"},
        {"chunked hex prefix", "Transfer-Encoding: chunked\r\n", "", "0x3\r\nabc\r\n0\r\n\r\n", -1, "",
         "malformed chunked coding", "abc\r\n0\r\n\r\n"},
        {"chunked empty size line", "Transfer-Encoding: chunked\r\n", "", "\r\nabc\r\n0\r\n\r\n", -1, "",
         "malformed chunked coding", "abc\r\n0\r\n\r\n"},
        {"chunked size with blanks then extension", "Transfer-Encoding: chunked\r\n", "", "3 \t;e=1\r\nabc\r\n0\r\n\r\n",
         0, "abc", "", ""},
        {"chunked data longer than its size", "Transfer-Encoding: chunked\r\n", "", "3\r\nabcXYZ\r\n0\r\n\r\n", -1, "",
         "malformed chunked coding", "YZ\r\n0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        intake_result r = run(c.headers, c.pre, c.wire);
        if (c.rc == 0) {
            expect_ok(r, c.body, c.name);
        } else {
            EXPECT_EQ(r.rc, -1) << c.name;
            EXPECT_EQ(r.error, c.error) << c.name;
        }
        // Compared for failures too, which fixes how early an error is found. For a 3-byte chunk
        // sent as "abcXYZ", the intake takes "abc" and then X where a CR should be, and stops with
        // "YZ" and the rest unread.
        EXPECT_EQ(r.leftover, c.leftover) << c.name;
    }
}

// The length is 2^32 + 1, one above the limit. The six bytes already read must not be counted, and
// the 12345 that run() put into size must have been replaced.
TEST_F(BodyIntake, RefusedLengthReportsSizeZero) {
    intake_result r = run("Content-Length: 4294967297\r\n", "abcdef", "");
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.size, 0u);
}

TEST_F(BodyIntake, LargePlainBodyStreamsWhole) {
    // 786449 bytes: three times 262144 and 17 more, so neither the total nor the last read falls
    // on a round block size.
    std::string body(3 * 262144 + 17, '\0');
    // i * 131 alone would repeat every 256 bytes. The shifted term moves the pattern on by one for
    // each 512 bytes, so that a lost or repeated run of that size changes the content.
    for (size_t i = 0; i < body.size(); i++) body[i] = (char)(i * 131 + (i >> 9));
    expect_ok(run("Content-Length: " + std::to_string(body.size()) + "\r\n", body.substr(0, 1000), body.substr(1000)),
              body, "plain");
    // Chunks of 786433, 1 and 15 bytes: 0xc0001 is one more than three times 262144, and f covers
    // what remains after offset 0xc0002. The sum is again 786449. A very large chunk is thus
    // followed directly by tiny ones.
    std::string chunked = "c0001\r\n" + body.substr(0, 0xc0001) + "\r\n" + "1;x\r\n" + body.substr(0xc0001, 1) +
                          "\r\n" + "f\r\n" + body.substr(0xc0002) + "\r\n0\r\n\r\n";
    expect_ok(run("Transfer-Encoding: chunked\r\n", "", chunked), body, "chunked");
}

// Like framing_case but without pre-read bytes; the whole aws-chunked body comes over the socket.
struct aws_case {
    const char* name;
    const char* headers;
    std::string wire;
    int rc;
    std::string body;
    const char* error;
    std::string leftover;
};

// Here active is set but no key is armed, so framing is checked and signatures are not. Many rows
// give a Content-Length of 1 for much longer bodies: the header has to be there or chunked coding
// in its place, but the terminal chunk and its empty line are what end the body.
TEST_F(BodyIntake, AwsChunkedUnverified) {
    // Has the shape of a signature but matches nothing; it passes because verify is off.
    const std::string sig = ";chunk-signature=" + std::string(64, 'a');
    // Bytes before the LF, the CR included: 510 pass, 511 do not.
    const std::string line510 = "1;" + std::string(507, 'p') + "\r\n";
    // "1;" and 508 letters and the CR make 511 bytes. The intake gives up on that CR, which is why
    // the expected leftover starts with the LF.
    const std::string line511 = "1;" + std::string(508, 'p') + "\r\n";
    // 8388608 is 0x800000, the largest chunk size accepted. The row with 800001 is refused from
    // its size line, before any of its data is read.
    const std::string big(8388608, 'q');
    const aws_case cases[] = {
        {"framing removed", "Content-Length: 3\r\n",
         "5" + sig + "\r\nhello\r\n3" + sig + "\r\n!!!\r\n0" + sig + "\r\n\r\nEXTRA", 0, "hello!!!", "", "EXTRA"},
        {"trailer lines are not data", "Content-Length: 1\r\n",
         "2;x\r\nab\r\n0;x\r\nx-amz-checksum-crc32:AAAAAA==\r\nother:1\r\n\r\n", 0, "ab", "", ""},
        // Signed or not, a body that ends before its terminal chunk is cut short.
        {"empty line before the terminal chunk", "Content-Length: 1\r\n", "2;x\r\nab\r\n\r\nMORE", -1, "",
         "malformed aws-chunked line", "MORE"},
        {"neither length nor chunked coding", "", "2;x\r\nab\r\n0;x\r\n\r\n", -1, "",
         "streaming body without Content-Length", "2;x\r\nab\r\n0;x\r\n\r\n"},
        // A size is hex digits and nothing else before its ';'.
        {"hex prefix and blanks in size", "Content-Length: 1\r\n", " 0x2;x\r\nab\r\n0;x\r\n\r\n", -1, "",
         "malformed aws-chunked line", "ab\r\n0;x\r\n\r\n"},
        {"sign in size", "Content-Length: 1\r\n", "+2;x\r\nab\r\n0;x\r\n\r\n", -1, "", "malformed aws-chunked line",
         "ab\r\n0;x\r\n\r\n"},
        {"data without its CRLF", "Content-Length: 1\r\n", "2;x\r\nabXY0;x\r\n\r\n", -1, "",
         "aws-chunked data not followed by CRLF", "Y0;x\r\n\r\n"},
        {"line of 510", "Content-Length: 1\r\n", line510 + "z\r\n0;\r\n\r\n", 0, "z", "", ""},
        {"line of 511", "Content-Length: 1\r\n", line511 + "z\r\n", -1, "", "aws-chunked line too long", "\nz\r\n"},
        {"chunk of 8 MiB", "Content-Length: 1\r\n", "800000;x\r\n" + big + "\r\n0;x\r\n\r\n", 0, big, "", ""},
        {"chunk of 8 MiB + 1", "Content-Length: 1\r\n", "800001;x\r\nabc", -1, "", "aws-chunked chunk too large",
         "abc"},
        {"size of many digits", "Content-Length: 1\r\n", "10000000000000000000001;x\r\n", -1, "",
         "aws-chunked chunk too large", ""},
        {"negative size", "Content-Length: 1\r\n", "-5;x\r\n", -1, "", "malformed aws-chunked line", ""},
        {"bare hex size line", "Content-Length: 1\r\n", "5\r\nhello\r\n", -1, "", "malformed aws-chunked line",
         "hello\r\n"},
        {"ends in a line", "Content-Length: 1\r\n", "5;x", -1, "", "client gone (aws-chunked line)", ""},
        {"ends in data", "Content-Length: 1\r\n", "5;x\r\nhel", -1, "", "client gone (aws-chunked data)", ""},
        {"ends after the terminal chunk", "Content-Length: 1\r\n", "0;x\r\n", -1, "", "client gone (aws-chunked line)",
         ""},
        // Without Content-Length the aws framing travels inside HTTP chunked coding: both are removed,
        // and the outer layer is read to its end. Outer chunks split inner lines and data anywhere.
        {"inside chunked coding", "Transfer-Encoding: chunked\r\n",
         http_chunked("5;x\r\nhello\r\n3;x\r\n!!!\r\n0;x\r\n\r\n", 4) + "EXTRA", 0, "hello!!!", "", "EXTRA"},
        {"inside chunked coding, one outer chunk", "Transfer-Encoding: chunked\r\n",
         http_chunked("2;x\r\nab\r\n0;x\r\nx-amz-meta-a:1\r\n\r\n", 1000) + "EXTRA", 0, "ab", "", "EXTRA"},
        {"outer layer ends inside the inner body", "Transfer-Encoding: chunked\r\n",
         http_chunked("5;x\r\nhel", 3), -1, "", "client gone (aws-chunked data)", ""},
        {"outer layer ends before the inner end", "Transfer-Encoding: chunked\r\n",
         http_chunked("2;x\r\nab\r\n0;x\r\n", 3), -1, "", "client gone (aws-chunked line)", ""},
    };
    for (const auto& c : cases) {
        // Set for each row, since the previous intake cleared it.
        s_stream.active = 1;
        intake_result r = run(c.headers, "", c.wire);
        if (c.rc == 0) {
            expect_ok(r, c.body, c.name);
        } else {
            EXPECT_EQ(r.rc, -1) << c.name;
            EXPECT_EQ(r.error, c.error) << c.name;
            // Broken framing or an early end must not be reported as a signature failure.
            EXPECT_EQ(r.sigfail, 0) << c.name;
        }
        EXPECT_EQ(r.leftover, c.leftover) << c.name;
    }
}

TEST_F(BodyIntake, AwsChunkedHeaderPreRead) {
    // Two signers, because building the body moves s along the chain. seed stays at the starting
    // signature and is the one that arms the intake.
    chunk_signer s, seed;
    std::string wire = s.body({"first", "second"}) + "\r\nEXTRA";
    seed.arm(false);
    // Stops the test if verification is off; the body would otherwise pass without its signatures
    // having been looked at.
    ASSERT_EQ(s_stream.verify, 1);
    // The first size line takes 84 bytes and "first" another 5, so a cut at 90 leaves the CR after
    // the data in the pre-read part and its LF on the socket. A line end has to be recognised
    // across that border. The length 999 matches neither the wire nor the decoded size.
    intake_result r = run("Content-Length: 999\r\n", wire.substr(0, 90), wire.substr(90));
    expect_ok(r, "firstsecond", "split");
    EXPECT_EQ(r.leftover, "EXTRA");
}

TEST_F(BodyIntake, AwsChunkedVerified) {
    // wire is a function, not a string, because signatures depend on the order of the chunk_line
    // calls. Each case gets a fresh signer and can alter the bytes after they were signed.
    struct verified_case {
        const char* name;
        std::function<std::string(chunk_signer&)> wire;
        int rc;
        const char* error;
        int sigfail;
    };
    const verified_case cases[] = {
        {"chain verifies", [](chunk_signer& s) { return s.body({"one", "two", std::string(70000, 'x')}) + "\r\n"; }, 0,
         "", 0},
        {"altered byte in second chunk",
         [](chunk_signer& s) {
             std::string b = s.body({"one", "two", "three"}) + "\r\n";
             // Changes the data after signing. "two" cannot be found inside a signature, since
             // those are hex digits, so this does hit the data.
             b[b.find("two")] = 'T';
             return b;
         },
         -1, "aws-chunked chunk signature mismatch", 1},
        {"chunk in the wrong order",
         [](chunk_signer& s) {
             // Both lines are signed in the order a, b and then sent as b, a. The signature of b
             // was made over that of a, while the intake still holds the seed signature, so the
             // first chunk received already fails.
             std::string first = s.chunk_line("a") + "a\r\n";
             std::string second = s.chunk_line("b") + "b\r\n";
             return second + first;
         },
         -1, "aws-chunked chunk signature mismatch", 1},
        {"terminal signature altered",
         [](chunk_signer& s) {
             std::string b = s.body({"one"});
             // The text ends in digit, CR, LF, so size - 3 is the last digit of the terminal
             // signature. Picking '1' for a '0' and '0' otherwise makes sure that the digit really
             // changes.
             b[b.size() - 3] = b[b.size() - 3] == '0' ? '1' : '0';
             return b + "\r\n";
         },
         -1, "aws-chunked terminal signature mismatch", 1},
        {"empty line before the terminal chunk", [](chunk_signer& s) { return s.chunk_line("ab") + "ab\r\n\r\n"; },
         -1, "malformed aws-chunked line", 0},
        {"extension before the signature",
         [](chunk_signer& s) {
             std::string l = s.chunk_line("ab");
             // Turns "2;chunk-signature=..." into "2;ext=1;chunk-signature=...". With verification
             // on, the signature has to follow the size directly, although the unverified path
             // accepts other extensions.
             return l.insert(1, ";ext=1") + "ab\r\n";
         },
         -1, "malformed aws-chunked chunk line", 0},
        {"zero byte after the signature",
         [](chunk_signer& s) {
             std::string l = s.chunk_line("ab");
             // Places a zero byte between the 64th digit and the CR LF. Code that treats the line
             // as a C string would see a complete signature and miss it. The string(1, '\0') form
             // is needed because the literal "\0" would insert nothing.
             return l.insert(l.size() - 2, std::string(1, '\0')) + "ab\r\n";
         },
         -1, "malformed aws-chunked chunk line", 0},
        {"terminal line unsigned", [](chunk_signer& s) { return s.chunk_line("ab") + "ab\r\n0;x\r\n\r\n"; }, -1,
         "malformed aws-chunked terminal chunk", 0},
        {"closed before the final empty line", [](chunk_signer& s) { return s.body({"ab"}); }, -1,
         "client gone (aws-chunked line)", 0},
    };
    for (const auto& c : cases) {
        chunk_signer s;
        // The copy is made before c.wire(s) advances s, so both start from the same signature.
        chunk_signer seed = s;
        std::string wire = c.wire(s);
        seed.arm(false);
        ASSERT_EQ(s_stream.verify, 1) << c.name;
        // The intake does not reset this flag before run() reads it, so a failure in one row would
        // otherwise show in the next.
        s_stream_sigfail = 0;
        intake_result r = run("Content-Length: 1\r\n", "", wire);
        EXPECT_EQ(r.rc, c.rc) << c.name;
        if (c.rc == 0) EXPECT_EQ(r.stored, "onetwo" + std::string(70000, 'x')) << c.name;
        else EXPECT_EQ(r.error, c.error) << c.name;
        // Altered or reordered data must raise the flag; malformed lines and an early end must
        // not, though all of them return -1.
        EXPECT_EQ(r.sigfail, c.sigfail) << c.name;
    }
}

// Trailers of a signed streaming body. A wrong or malformed CRC-32 value raises the same flag as a
// wrong trailer signature, so each failing row expects sigfail 1.
TEST_F(BodyIntake, TrailerChecks) {
    struct trailer_case {
        const char* name;
        std::string payload;
        std::string lines;  // trailer lines before the signature, each "name:value\r\n"
        bool sign;          // add a valid trailer signature
        bool bad_sign;      // add a wrong one instead
        int rc;
        const char* error;
    };
    // The CRC-32 of "hello" is 3610a686, whose four bytes are "NhCmhg==" in Base64; for an empty
    // payload it is zero, "AAAAAA==". Eight characters without padding decode to six bytes, which
    // cannot be a CRC-32.
    const trailer_case cases[] = {
        {"crc of nothing is zero", "", "x-amz-checksum-crc32:AAAAAA==\r\n", false, false, 0, ""},
        {"crc mismatch", "hello", "x-amz-checksum-crc32:AAAAAA==\r\n", false, false, -1,
         "x-amz-checksum-crc32 mismatch (streamed payload)"},
        {"eight unpadded characters", "", "x-amz-checksum-crc32:AAAAAAAA\r\n", false, false, -1,
         "x-amz-checksum-crc32 trailer malformed"},
        {"crc and signature match", "hello", "X-Amz-Checksum-Crc32: NhCmhg==\r\n", true, false, 0, ""},
        {"no trailers at all", "hello", "", false, false, 0, ""},
        {"trailer signature differs", "hello", "x-amz-checksum-crc32:NhCmhg==\r\n", false, true, -1,
         "x-amz-trailer-signature mismatch (streamed payload)"},
        // The CRC-32C line is only collected, and the trailer signature covers it.
        {"other checksum collected, signed", "hello", "x-amz-checksum-crc32c:AAAAAA==\r\nx-amz-meta-z:1\r\n", true,
         false, 0, ""},
    };
    for (const auto& c : cases) {
        chunk_signer s, seed;
        // An empty payload must become an empty list. A list with one empty string would put a
        // second zero-size chunk on the wire.
        std::string wire = s.body(c.payload.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.payload});
        wire += c.lines;
        std::string collected;
        // Rebuilds the text that the trailer signature covers: each line as sent, its CR LF
        // replaced by a single LF. Names keep their letter case and values their blanks. The lines
        // must end in CR LF, since the result of find is used unchecked.
        for (size_t at = 0; at < c.lines.size();) {
            size_t e = c.lines.find("\r\n", at);
            collected += c.lines.substr(at, e - at) + "\n";
            at = e + 2;
        }
        // Runs after s.body(), when prev is the terminal chunk's signature, from which the trailer
        // signature is chained.
        if (c.sign) wire += s.trailer_sig_line(collected);
        // A well-formed signature made with the right key over a different text, so the comparison
        // itself is what must fail.
        if (c.bad_sign) wire += s.trailer_sig_line(collected + "x");
        wire += "\r\n";
        seed.arm(true);
        ASSERT_EQ(s_stream.trailer, 1) << c.name;
        s_stream_sigfail = 0;
        intake_result r = run("Content-Length: 1\r\n", "", wire);
        if (c.rc == 0) {
            expect_ok(r, c.payload, c.name);
        } else {
            EXPECT_EQ(r.rc, -1) << c.name;
            EXPECT_EQ(r.error, c.error) << c.name;
            EXPECT_EQ(r.sigfail, 1) << c.name;
        }
    }
}

// A body built the way streaming clients build it, with the checksum trailer
// and its signature, is stored decoded.
TEST_F(BodyIntake, ClientBuiltStreamingBody) {
    // Does not sign anything here: it supplies the starting signature to the body builder and then
    // arms the intake with that same value.
    chunk_signer seed;
    sigv4_keys keys{"AKIDEXAMPLE", chunk_signer::secret};
    std::string payload(200000, '\0');
    for (size_t i = 0; i < payload.size(); i++) payload[i] = (char)(i * 7 + (i >> 11));
    // The key pair must hold the secret that arm() stores, and date and seed signature must be the
    // same on both sides, or no chunk would verify.
    std::string wire = aws_chunked_body(payload, 65536, keys, chunk_signer::amz_date, seed.prev, true);
    seed.arm(true);
    ASSERT_EQ(s_stream.trailer, 1);
    // This time the length is the true size on the wire, framing included, while expect_ok wants
    // the smaller decoded size.
    expect_ok(run("Content-Length: " + std::to_string(wire.size()) + "\r\n", wire.substr(0, 100), wire.substr(100)),
              payload, "client-built");
}

TEST_F(BodyIntake, FileFailures) {
    s_stream.active = 1;
    // The directory "missing" does not exist, so open fails even with O_CREAT and the intake is
    // given an invalid descriptor. It has to report that itself.
    intake_result r = run("Content-Length: 2\r\n", "", "ab", dir + "/missing/file");
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.error, "cannot open temp file");
    EXPECT_EQ(r.size, 0u);

    // Every write to /dev/full fails.
    struct write_case {
        const char* headers;
        bool aws;
        const char* wire;
        const char* error;
    };
    const write_case cases[] = {
        {"Content-Length: 2\r\n", false, "ab", "temp write fail"},
        {"Transfer-Encoding: chunked\r\n", false, "2\r\nab\r\n0\r\n\r\n", "temp write fail"},
        {"Content-Length: 2\r\n", true, "2;x\r\nab\r\n0;x\r\n\r\n", "temp write fail (aws-chunked)"},
    };
    for (const auto& c : cases) {
        // Written on each turn in both directions, so the aws row is decoded as such and the
        // others are not.
        s_stream.active = c.aws ? 1 : 0;
        intake_result w = run(c.headers, "", c.wire, "/dev/full");
        EXPECT_EQ(w.rc, -1) << c.error;
        EXPECT_EQ(w.error, c.error);
        // The two bytes were received, but none was stored, so the size must be 0.
        EXPECT_EQ(w.size, 0u) << c.error;
    }
}

TEST_F(BodyIntake, VerifyPayloadHash) {
    // The stream object is a temporary, destroyed at the end of this statement. That flushes and
    // closes the file before the first check reads it.
    std::ofstream(tmp, std::ios::binary) << "hello";
    const std::string right = sha256_hex_of("hello");
    std::string upper = right;
    for (char& ch : upper) ch = (char)toupper((unsigned char)ch);
    std::string nonhex = right;
    nonhex[10] = 'g';
    std::string wrong = right;
    // The value still has the form of a hash, so it has to be compared and found different, unlike
    // the malformed ones below.
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    struct hash_case {
        std::string value;
        int want;
    };
    // A value counts as a hash just when it is 64 hex digits in either case. Anything else, such
    // as 63 or 65 digits, a 'g' or a mode name, asks for no check and gives 0; the one mismatch
    // gives 1.
    const hash_case cases[] = {
        {right, 0}, {upper, 0}, {wrong, 1}, {nonhex, 0}, {"", 0}, {"UNSIGNED-PAYLOAD", 0},
        {"STREAMING-AWS4-HMAC-SHA256-PAYLOAD", 0}, {right.substr(0, 63), 0}, {right + "0", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(verify_payload_hash(tmp.c_str(), c.value.c_str()), c.want) << c.value;
    // A file that cannot be read gives 0 even for a well-formed hash, so 0 means that no mismatch
    // was found, not that the content was confirmed.
    EXPECT_EQ(verify_payload_hash((dir + "/absent").c_str(), wrong.c_str()), 0);
}

// Bodies of STREAMING-UNSIGNED-PAYLOAD-TRAILER uploads, with and without HTTP chunked
// coding around them. Keys are configured: nothing of such a body is signed all the same.
TEST_F(BodyIntake, UnsignedStreamingBody) {
    std::string payload(150000, '\0');
    for (size_t i = 0; i < payload.size(); i++) payload[i] = (char)(i * 29 + (i >> 10));
    // Source of digests that have the correct form and length but belong to other content.
    const std::string wrong = payload + "x";
    // refusal is compared by address with the shared error objects, so a row names the very answer
    // that the client would get, beside the text kept as last error.
    struct unsigned_case {
        const char* name;
        std::string trailer_header;  // x-amz-trailer value, empty for none
        std::string body;            // the aws-chunked body
        int rc;
        const char* error;
        const s3_error* refusal;
    };
    const std::string crc = "x-amz-checksum-crc32:" + b64_digest("crc32", payload) + "\r\n";
    const unsigned_case cases[] = {
        {"crc32 trailer matches", "x-amz-checksum-crc32", unsigned_body(payload, 65536, crc), 0, "", nullptr},
        {"trailer name in other case, blanks", "X-Amz-Checksum-CRC32",
         unsigned_body(payload, 65536, "X-AMZ-CHECKSUM-CRC32:  " + b64_digest("crc32", payload) + " \r\n"), 0, "",
         nullptr},
        {"crc32c trailer matches", "x-amz-checksum-crc32c",
         unsigned_body(payload, 70000, "x-amz-checksum-crc32c:" + b64_digest("crc32c", payload) + "\r\n"), 0, "",
         nullptr},
        {"sha1 trailer matches", "x-amz-checksum-sha1",
         unsigned_body(payload, 65536, "x-amz-checksum-sha1:" + b64_digest("sha1", payload) + "\r\n"), 0, "", nullptr},
        {"sha256 trailer matches", "x-amz-checksum-sha256",
         unsigned_body(payload, 65536, "x-amz-checksum-sha256:" + b64_digest("sha256", payload) + "\r\n"), 0, "",
         nullptr},
        {"crc64nvme trailer matches", "x-amz-checksum-crc64nvme",
         unsigned_body(payload, 65536, "x-amz-checksum-crc64nvme:" + b64_digest("crc64nvme", payload) + "\r\n"), 0, "",
         nullptr},
        {"crc64nvme trailer differs", "x-amz-checksum-crc64nvme",
         unsigned_body(payload, 65536, "x-amz-checksum-crc64nvme:" + b64_digest("crc64nvme", wrong) + "\r\n"), -1,
         "x-amz-checksum-crc64nvme mismatch (trailer)", &err_bad_crc64nvme},
        {"no trailer declared", "", unsigned_body(payload, 65536, ""), 0, "", nullptr},
        {"chunk lines with an extension", "x-amz-checksum-crc32",
         "10000;ext=1\r\n" + payload.substr(0, 65536) + "\r\n" + unsigned_body(payload.substr(65536), 99999, crc), 0,
         "", nullptr},
        {"crc32 trailer differs", "x-amz-checksum-crc32",
         unsigned_body(payload, 65536, "x-amz-checksum-crc32:" + b64_digest("crc32", wrong) + "\r\n"), -1,
         "x-amz-checksum-crc32 mismatch (trailer)", &err_bad_crc32},
        {"crc32c trailer differs", "x-amz-checksum-crc32c",
         unsigned_body(payload, 65536, "x-amz-checksum-crc32c:" + b64_digest("crc32c", wrong) + "\r\n"), -1,
         "x-amz-checksum-crc32c mismatch (trailer)", &err_bad_crc32c},
        {"sha1 trailer differs", "x-amz-checksum-sha1",
         unsigned_body(payload, 65536, "x-amz-checksum-sha1:" + b64_digest("sha1", wrong) + "\r\n"), -1,
         "x-amz-checksum-sha1 mismatch (trailer)", &err_bad_sha1},
        {"sha256 trailer differs", "x-amz-checksum-sha256",
         unsigned_body(payload, 65536, "x-amz-checksum-sha256:" + b64_digest("sha256", wrong) + "\r\n"), -1,
         "x-amz-checksum-sha256 mismatch (trailer)", &err_bad_sha256},
        // A CRC-32 value where the declared SHA-256 belongs decodes to the wrong length.
        {"trailer of the wrong length", "x-amz-checksum-sha256",
         unsigned_body(payload, 65536, "x-amz-checksum-sha256:" + b64_digest("crc32", payload) + "\r\n"), -1,
         "x-amz-checksum-sha256 mismatch (trailer)", &err_bad_sha256},
        // Framing that breaks its own rules is the client's fault, answered 400.
        {"size line that is no number", "", "zz\r\n", -1, "malformed aws-chunked line", &err_chunked_malformed},
        {"empty line before the terminal chunk", "", "2\r\nab\r\n\r\n", -1, "malformed aws-chunked line",
         &err_chunked_malformed},
        {"chunk above 8 MiB", "", "800001\r\n", -1, "aws-chunked chunk too large", &err_chunked_malformed},
        {"data without its CRLF", "", "2\r\nabXY0\r\n\r\n", -1, "aws-chunked data not followed by CRLF",
         &err_chunked_malformed},
        {"ends before the empty line", "x-amz-checksum-crc32", "2\r\nab\r\n0\r\n", -1,
         "client gone (aws-chunked line)", &err_incomplete_body},
    };
    text_copy(s_secret_key, chunk_signer::secret);
    for (const auto& c : cases) {
        // The mode name is in lower case here and must be recognised all the same. These headers
        // are what switches streaming on, since run() arms from the head for uploads; no test code
        // sets s_stream.active.
        std::string headers = "x-amz-content-sha256: streaming-unsigned-payload-trailer\r\nContent-Encoding: aws-chunked\r\n";
        if (!c.trailer_header.empty()) headers += "x-amz-trailer: " + c.trailer_header + "\r\n";
        // Sends each body twice: first with a length and some bytes already read, then wrapped in
        // HTTP chunked coding with nothing read ahead. The result must not depend on the way it
        // travelled.
        for (int wrapped = 0; wrapped < 2; wrapped++) {
            std::string name = std::string(c.name) + (wrapped ? " (in chunked coding)" : " (with length)");
            s_stream_sigfail = 0;
            // substr throws if its start lies beyond the end, so a body shorter than 40 bytes,
            // such as "zz" with its line end, goes over the socket whole.
            size_t cut = c.body.size() < 40 ? 0 : 40;
            intake_result r = wrapped
                                  ? run(headers + "Transfer-Encoding: chunked\r\n", "", http_chunked(c.body, 50000) + "NEXT",
                                        "", "")
                                  : run(headers + "Content-Length: 1\r\n", c.body.substr(0, cut), c.body.substr(cut) + "NEXT",
                                        "", "");
            if (c.rc == 0) {
                expect_ok(r, payload, name.c_str());
                // "NEXT" stands where a following request would begin. It must be untouched after
                // a success; for failures the stopping point is not checked.
                EXPECT_EQ(r.leftover, "NEXT") << name;
            } else {
                EXPECT_EQ(r.rc, -1) << name;
                EXPECT_EQ(r.error, c.error) << name;
                EXPECT_EQ(r.refusal, c.refusal) << name;
            }
            // Holds for the differing checksums too: without signatures a wrong trailer is a
            // digest error and not a signature failure.
            EXPECT_EQ(r.sigfail, 0) << name;
        }
    }
}

// Content-MD5 and x-amz-checksum-* headers against the stored body, and the SHA-256
// of a hex x-amz-content-sha256 computed while receiving.
TEST_F(BodyIntake, DeclaredDigests) {
    const std::string body = "The quick brown fox jumps over the lazy dog";
    const std::string other = body + ".";
    // Fifteen bytes encode to 20 valid Base64 characters without padding, so this value fails for
    // its decoded length and not for its alphabet.
    uint8_t md5_15[15] = {};
    struct declared_case {
        const char* name;
        std::string headers;
        int rc;
        const char* error;
        const s3_error* refusal;
    };
    // Two kinds of MD5 refusal are kept apart: a value that does not decode to 16 bytes gives
    // err_invalid_md5, and a proper one that belongs to other bytes gives err_bad_md5. The
    // unpadded row keeps 22 of the 24 characters, dropping just the "==".
    const declared_case cases[] = {
        {"Content-MD5 right", "Content-MD5: " + b64_digest("md5", body) + "\r\n", 0, "", nullptr},
        {"Content-MD5 of other bytes", "Content-MD5: " + b64_digest("md5", other) + "\r\n", -1, "Content-MD5 mismatch",
         &err_bad_md5},
        {"Content-MD5 not Base64", "Content-MD5: nyoNVF/+mQF4Ys8ZmCI7*g==\r\n", -1, "Content-MD5 invalid",
         &err_invalid_md5},
        {"Content-MD5 unpadded", "Content-MD5: " + b64_digest("md5", body).substr(0, 22) + "\r\n", -1,
         "Content-MD5 invalid", &err_invalid_md5},
        {"Content-MD5 of 15 bytes", "Content-MD5: " + base64_of(md5_15, 15) + "\r\n", -1, "Content-MD5 invalid",
         &err_invalid_md5},
        {"Content-MD5 empty", "Content-MD5:\r\n", -1, "Content-MD5 invalid", &err_invalid_md5},
        {"crc32 right", "x-amz-checksum-crc32: " + b64_digest("crc32", body) + "\r\n", 0, "", nullptr},
        {"crc32c right", "X-Amz-Checksum-Crc32c: " + b64_digest("crc32c", body) + "\r\n", 0, "", nullptr},
        {"sha1 right", "x-amz-checksum-sha1: " + b64_digest("sha1", body) + "\r\n", 0, "", nullptr},
        {"sha256 right", "x-amz-checksum-sha256: " + b64_digest("sha256", body) + "\r\n", 0, "", nullptr},
        {"crc64nvme right", "x-amz-checksum-crc64nvme: " + b64_digest("crc64nvme", body) + "\r\n", 0, "", nullptr},
        {"crc64nvme wrong", "x-amz-checksum-crc64nvme: " + b64_digest("crc64nvme", other) + "\r\n", -1,
         "x-amz-checksum-crc64nvme mismatch", &err_bad_crc64nvme},
        {"crc32 wrong", "x-amz-checksum-crc32: " + b64_digest("crc32", other) + "\r\n", -1,
         "x-amz-checksum-crc32 mismatch", &err_bad_crc32},
        {"crc32c wrong", "x-amz-checksum-crc32c: " + b64_digest("crc32c", other) + "\r\n", -1,
         "x-amz-checksum-crc32c mismatch", &err_bad_crc32c},
        {"sha1 wrong", "x-amz-checksum-sha1: " + b64_digest("sha1", other) + "\r\n", -1, "x-amz-checksum-sha1 mismatch",
         &err_bad_sha1},
        {"sha256 wrong", "x-amz-checksum-sha256: " + b64_digest("sha256", other) + "\r\n", -1,
         "x-amz-checksum-sha256 mismatch", &err_bad_sha256},
        // crc32 and crc32c are different polynomials: each value is checked as its own.
        {"crc32c value given as crc32", "x-amz-checksum-crc32: " + b64_digest("crc32c", body) + "\r\n", -1,
         "x-amz-checksum-crc32 mismatch", &err_bad_crc32},
        // Content-MD5 beside the one checksum a body may declare.
        {"all right together",
         "Content-MD5: " + b64_digest("md5", body) + "\r\nx-amz-checksum-sha256: " + b64_digest("sha256", body) + "\r\n",
         0, "", nullptr},
    };
    for (const auto& c : cases) {
        for (int chunked = 0; chunked < 2; chunked++) {
            std::string name = std::string(c.name) + (chunked ? " (chunked)" : "");
            // The "" for upload_sha256 selects the upload path without asking for a payload hash,
            // so the declared headers are the one thing that can refuse the body.
            intake_result r = chunked ? run(c.headers + "Transfer-Encoding: chunked\r\n", "", http_chunked(body, 7), "", "")
                                      : run(c.headers + "Content-Length: " + std::to_string(body.size()) + "\r\n", "",
                                            body, "", "");
            if (c.rc == 0) {
                expect_ok(r, body, name.c_str());
            } else {
                EXPECT_EQ(r.rc, -1) << name;
                EXPECT_EQ(r.error, c.error) << name;
                EXPECT_EQ(r.refusal, c.refusal) << name;
                // Unlike a refused length or a failed write, these failures report the full size,
                // because the digests are compared after the whole body has come in.
                EXPECT_EQ(r.size, body.size()) << name;
            }
        }
    }

    // The same body through read_body_to_file is not checked against any declaration.
    intake_result plain = run("Content-MD5: " + b64_digest("md5", other) + "\r\nContent-Length: 43\r\n", "", body);
    // The header carries the digest of other, yet the intake succeeds and returns the MD5 of the
    // bytes it received.
    expect_ok(plain, body, "read_body_to_file");
}

TEST_F(BodyIntake, PayloadHashOnTheWay) {
    std::string body(600000, '\0');
    // The byte pattern shifts every 256 bytes, so blocks hashed in the wrong order or left out
    // would give another digest.
    for (size_t i = 0; i < body.size(); i++) body[i] = (char)(i * 13 + (i >> 8));
    const std::string right = sha256_hex_of(body);
    std::string upper = right;
    for (char& ch : upper) ch = (char)toupper((unsigned char)ch);
    std::string wrong = right;
    // Alters the last digit, so a comparison that stopped early would miss the difference.
    wrong[63] = wrong[63] == '0' ? '1' : '0';
    struct hash_case {
        std::string value;
        // Whether a digest is expected in the result. It is computed just for a value of 64 hex
        // digits; for the others the field stays empty.
        bool computed;
        int rc;
    };
    const hash_case cases[] = {
        {right, true, 0}, {upper, true, 0}, {wrong, true, -1},
        {"UNSIGNED-PAYLOAD", false, 0}, {"", false, 0}, {right.substr(0, 63) + "g", false, 0},
    };
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    for (const auto& c : cases) {
        // The first 5000 bytes are handed over as already read and must enter the hash before
        // those from the socket.
        intake_result r = run(length, body.substr(0, 5000), body.substr(5000), "", c.value.c_str());
        EXPECT_EQ(r.rc, c.rc) << c.value;
        // The reported digest is that of the received bytes in lower case, also when the declared
        // one was in upper case or wrong.
        EXPECT_EQ(r.sha256, c.computed ? right : "") << c.value;
        // The answer is the one the file re-read gives.
        EXPECT_EQ(r.rc == 0 ? 0 : 1, verify_payload_hash(tmp.c_str(), c.value.c_str())) << c.value;
        if (c.rc != 0) {
            EXPECT_EQ(r.error, "x-amz-content-sha256 mismatch (payload swap)");
            EXPECT_EQ(r.refusal, &err_sha256_mismatch);
        }
    }
}

// Walks through one stream of ten letters, a to j, three read ahead and seven on the socket. Each
// call continues where the one before it stopped, so the order of the checks matters.
TEST(ByteSource, PreReadFirstThenSocket) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(send(sv[1], "defghij", 7, 0), 7);
    // The end must be visible to the reader, or the last reads below would block and not come back
    // short.
    shutdown(sv[1], SHUT_WR);
    byte_source s = bs_make(sv[0], "abc", 3);
    EXPECT_EQ(bs_byte(&s), 'a');
    // Zeroed and larger than the four bytes read, so that the string comparison finds a
    // terminator.
    char buf[8] = {};
    // One read crosses the border: "bc" are the last bytes read ahead, "de" come from the socket.
    EXPECT_EQ(bs_read(&s, buf, 4), 4u);
    EXPECT_STREQ(buf, "bcde");
    // Drops f and g, so the next byte is h.
    EXPECT_EQ(bs_discard(&s, 2), 2u);
    EXPECT_EQ(bs_byte(&s), 'h');
    // Five are asked for but only i and j are left. The short count, not an error, reports the
    // end; bs_byte then answers -1.
    EXPECT_EQ(bs_read(&s, buf, 5), 2u);
    EXPECT_EQ(bs_byte(&s), -1);
    // A null pointer with a length of 7 must count as nothing read ahead, or the next read would
    // go through the null pointer.
    byte_source empty = bs_make(sv[0], nullptr, 7);
    EXPECT_EQ(empty.pre_len, 0u);
    close(sv[0]);
    close(sv[1]);
}

}  // namespace
