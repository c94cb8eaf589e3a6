// Head reception, request-line rules, bad paths, Expect, the header block and the error document.
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>

#include "quorvane_s3.h"
#include "support/digests.h"
#include "support/signer.h"
#include "support/test_client.h"

namespace {

using Reception = server_test;

// The pause after each byte lets it arrive on its own, so the server has to gather the head over
// many reads and find the blank line even when its four bytes come apart.
TEST_F(Reception, HeadArrivingOneBytePerPacket) {
    int fd = connect_loopback(port);
    std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    for (char c : req) {
        // MSG_NOSIGNAL turns a connection closed early into a failed send; without it SIGPIPE
        // would end the whole test program.
        send(fd, &c, 1, MSG_NOSIGNAL);
        usleep(1000);
    }
    EXPECT_EQ(parse_response(read_all(fd)).status, 200);
    close(fd);
}

TEST_F(Reception, BareLineFeedsEndTheHead) {
    EXPECT_EQ(raw("GET / HTTP/1.1\nHost: x\n\n").status, 200);
}

// These requests get no error document at all: the connection just closes. The third request line
// is 5 + 4600 + 9 = 4614 characters long, and the fourth head runs past 65536 bytes without a
// blank line.
TEST_F(Reception, ClosedWithoutResponse) {
    const std::string cases[] = {
        "GET /\r\n\r\n",                                           // one space only
        "GET\r\n\r\n",                                             // no space
        "GET /" + std::string(4600, 'a') + " HTTP/1.1\r\n\r\n",    // request line over 4599
        "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a'),         // no end within 64 KiB
    };
    for (auto& c : cases) {
        http_response r = raw(c);
        // Only the first 40 characters are printed, since two of the cases are thousands of
        // characters long.
        EXPECT_FALSE(r.answered) << c.substr(0, 40);
    }
}

// The head is 60027 bytes in all, close under the 65536 limit, and its one long header line shows
// that the 4599 limit binds the request line only.
TEST_F(Reception, LongHeadWithinTheLimitIsServed) {
    std::string pad(60000, 'a');
    EXPECT_EQ(raw("GET / HTTP/1.1\r\nX-Pad: " + pad + "\r\n\r\n").status, 200);
}

// The targets break different rules: a name of two characters, a capital letter, a dot in the
// bucket name, dot segments both plain and percent-encoded, and an escape that is not hexadecimal.
// Encoded dots are refused like plain ones, so decoding must come before the segment check.
TEST_F(Reception, BadPathsAnswer400) {
    const char* targets[] = {"/ab",      "/My-Bucket",   "/my.bucket",  "/bucket/a%2F..%2Fb",
                             "/bucket/%2e%2e/x", "/bucket/a/./b", "/bucket/a%zz"};
    for (const char* t : targets) {
        http_response r = req("GET", t);
        EXPECT_EQ(r.status, 400) << t;
        EXPECT_NE(r.body.find("<Code>InvalidRequest</Code>"), std::string::npos) << t;
        EXPECT_NE(r.body.find("<Message>Invalid request path</Message>"), std::string::npos) << t;
        // The last error quotes the target as it was sent, with its escapes undecoded.
        EXPECT_EQ(std::string(s3_last_error()), std::string("bad path: ") + t);
    }
    // One character more than the 63 that S3 allows in a bucket name.
    http_response r = req("GET", "/" + std::string(64, 'a'));
    EXPECT_EQ(r.status, 400);
}

TEST_F(Reception, ErrorDocumentAndHeaderOrder) {
    // The name is invalid and also holds two characters that XML must escape, so one request tests
    // both the refusal and the escaping of the resource.
    http_response r = req("GET", "/x<y&z");
    ASSERT_EQ(r.status, 400);
    EXPECT_EQ(r.reason, "Bad Request");
    std::vector<std::string> names = r.header_names();
    std::vector<std::string> want = {"Server", "Date", "x-amz-request-id", "Content-Length", "Content-Type",
                                     "Connection"};
    // Comparing whole lists fixes the order of the headers and also fails on an additional or
    // missing one.
    EXPECT_EQ(names, want);
    EXPECT_EQ(r.header("Server"), "quorvane-s3/1.2.3");
    EXPECT_EQ(r.header("Content-Type"), "application/xml");
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(std::regex_match(r.header("Date"),
                                 std::regex("[A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT")));
    expect_error(r, 400, "InvalidRequest", "Invalid request path", "/x&lt;y&amp;z");
}

// "100 Continue" goes out only once the request is authenticated and its operation is about to
// read the body; a request refused before that gets its final answer alone, and its client
// never sends the body.
TEST_F(Reception, ExpectContinueOnlyWhenTheBodyIsRead) {
    const sigv4_keys keys{"AKIDCONTINUE", "continue/secret"};
    start(keys.access_key, keys.secret_key);
    // Builds a head without its body: Content-Length announces the body and the signature covers
    // its hash, but the bytes are handed over separately. Both headers are added before signing,
    // so they are in the list that sigv4_sign receives. extra is taken by value, so the caller's
    // list stays as it is.
    auto head = [&](const std::string& method, const std::string& target, const std::string& body,
                    header_list extra = {}, const sigv4_keys& k = {"AKIDCONTINUE", "continue/secret"}) {
        extra.emplace_back("Content-Length", std::to_string(body.size()));
        extra.emplace_back("Expect", "100-continue");
        return build_request(method, target, sigv4_sign(method, target, extra, payload_sha256(body), k));
    };
    // The same signing without Expect, for the setup requests that send head and body together.
    auto signed_req = [&](const std::string& method, const std::string& target, const std::string& body = "") {
        return req(method, target, body,
                   sigv4_sign(method, target, {{"Content-Length", std::to_string(body.size())}}, payload_sha256(body), keys));
    };
    ASSERT_EQ(signed_req("PUT", "/bkt").status, 200);
    ASSERT_EQ(signed_req("PUT", "/bkt/src", "source").status, 200);
    http_response init = signed_req("POST", "/bkt/mpu?uploads");
    const std::string id = xml_tag(init.body, "UploadId");
    ASSERT_FALSE(id.empty()) << init.raw;
    const std::string part = "/bkt/mpu?partNumber=1&uploadId=" + id;
    // The ETag must be the MD5 of the very bytes that the "upload part" row sends; change both
    // together.
    const std::string complete = "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"" +
                                 md5_hex("part one") + "\"</ETag></Part></CompleteMultipartUpload>";
    const std::string objects = "<Delete><Object><Key>src</Key></Object></Delete>";
    // The rows share one server and depend on their order: "upload part" stores what "complete"
    // assembles, and the copy reads src before "delete objects" removes it. interim says whether
    // 100 Continue must come before the final status.
    const struct {
        const char* name;
        std::string head, body;
        bool interim;
        int status;
    } cases[] = {
        {"wrong key", head("PUT", "/bkt/a", "a body", {}, {keys.access_key, "wrong"}), "a body", false, 403},
        {"bad path", head("PUT", "/bkt/a%zz", "a body"), "a body", false, 400},
        {"unknown upload", head("PUT", "/bkt/mpu?partNumber=1&uploadId=00ff", "a body"), "a body", false, 404},
        {"unknown checksum", head("PUT", "/bkt/a", "a body", {{"x-amz-checksum-crc99", "AAAAAA=="}}), "a body", false,
         400},
        {"streaming without framing",
         build_request("PUT", "/bkt/a",
                       sigv4_sign("PUT", "/bkt/a", {{"Expect", "100-continue"}}, "STREAMING-UNSIGNED-PAYLOAD-TRAILER", keys)),
         "", false, 411},
        {"put object", head("PUT", "/bkt/a", "a body"), "a body", true, 200},
        {"upload part", head("PUT", part, "part one"), "part one", true, 200},
        {"complete", head("POST", "/bkt/mpu?uploadId=" + id, complete), complete, true, 200},
        {"copy with a body to drop", head("PUT", "/bkt/copy", "dropped", {{"x-amz-copy-source", "/bkt/src"}}),
         "dropped", true, 200},
        {"delete objects", head("POST", "/bkt?delete", objects), objects, true, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        continue_exchange x = http_expect_continue(port, c.head, c.body);
        EXPECT_EQ(x.interim, c.interim) << x.response.raw;
        EXPECT_EQ(x.response.status, c.status) << x.response.raw;
        // The final answer must hold no interim line, so one sent late or a second time fails
        // here.
        EXPECT_EQ(x.response.raw.find("100 Continue"), std::string::npos) << x.response.raw;
    }
    http_response a = req("GET", "/bkt/a", "", sigv4_sign("GET", "/bkt/a", {}, payload_sha256(""), keys));
    EXPECT_EQ(a.body, "a body");
    EXPECT_TRUE(temp_files(root).empty());
}

// Ids never repeat: not in one process, not across a restart of the server.
TEST_F(Reception, ResponsesCarryIdsThatNeverRepeat) {
    // A set drops duplicates, and answers without an id would collapse into one empty entry, so
    // two rounds of 40 give 80 only if every id is present and distinct. The restart between the
    // rounds catches a counter that begins again with the server.
    std::set<std::string> seen;
    for (int round = 0; round < 2; round++) {
        for (int i = 0; i < 40; i++) seen.insert(req("OPTIONS", "/").header("x-amz-request-id"));
        stop();
        start();
    }
    EXPECT_EQ(seen.size(), 80u);
}

}  // namespace
