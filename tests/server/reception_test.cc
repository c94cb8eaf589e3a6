// Head reception, request-line rules, bad paths, Expect, the header block and the error document.
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "quorvane_s3.h"
#include "support/test_client.h"

namespace {

using Reception = server_test;

TEST_F(Reception, HeadArrivingOneBytePerPacket) {
    int fd = connect_loopback(port);
    std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    for (char c : req) {
        send(fd, &c, 1, MSG_NOSIGNAL);
        usleep(1000);
    }
    EXPECT_EQ(parse_response(read_all(fd)).status, 200);
    close(fd);
}

TEST_F(Reception, BareLineFeedsEndTheHead) {
    EXPECT_EQ(raw("GET / HTTP/1.1\nHost: x\n\n").status, 200);
}

TEST_F(Reception, ClosedWithoutResponse) {
    const std::string cases[] = {
        "GET /\r\n\r\n",                                           // one space only
        "GET\r\n\r\n",                                             // no space
        "GET /" + std::string(4600, 'a') + " HTTP/1.1\r\n\r\n",    // request line over 4599
        "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a'),         // no end within 64 KiB
    };
    for (auto& c : cases) {
        http_response r = raw(c);
        EXPECT_FALSE(r.answered) << c.substr(0, 40);
    }
}

TEST_F(Reception, LongHeadWithinTheLimitIsServed) {
    std::string pad(60000, 'a');
    EXPECT_EQ(raw("GET / HTTP/1.1\r\nX-Pad: " + pad + "\r\n\r\n").status, 200);
}

TEST_F(Reception, BadPathsAnswer400) {
    const char* targets[] = {"/ab",      "/My-Bucket",   "/my.bucket",  "/bucket/a%2F..%2Fb",
                             "/bucket/%2e%2e/x", "/bucket/a/./b", "/bucket/a%zz"};
    for (const char* t : targets) {
        http_response r = req("GET", t);
        EXPECT_EQ(r.status, 400) << t;
        EXPECT_NE(r.body.find("<Code>InvalidRequest</Code>"), std::string::npos) << t;
        EXPECT_NE(r.body.find("<Message>Invalid request path</Message>"), std::string::npos) << t;
        EXPECT_EQ(std::string(s3_last_error()), std::string("bad path: ") + t);
    }
    http_response r = req("GET", "/" + std::string(64, 'a'));
    EXPECT_EQ(r.status, 400);
}

TEST_F(Reception, ErrorDocumentAndHeaderOrder) {
    http_response r = req("GET", "/x<y&z");
    ASSERT_EQ(r.status, 400);
    EXPECT_EQ(r.reason, "Bad Request");
    std::vector<std::string> names = r.header_names();
    std::vector<std::string> want = {"Server", "Date", "x-amz-request-id", "Content-Length", "Content-Type",
                                     "Connection"};
    EXPECT_EQ(names, want);
    EXPECT_EQ(r.header("Server"), "quorvane-s3/1.2.3");
    EXPECT_EQ(r.header("Content-Type"), "application/xml");
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(std::regex_match(r.header("Date"),
                                 std::regex("[A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT")));
    EXPECT_TRUE(std::regex_match(r.header("x-amz-request-id"), std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    std::regex doc(
        "<\\?xml version=\"1.0\" encoding=\"UTF-8\"\\?>\n<Error>\n  <Code>InvalidRequest</Code>\n"
        "  <Message>Invalid request path</Message>\n  <Resource>/x&lt;y&amp;z</Resource>\n"
        "  <RequestId>S3QREQ00[0-9A-F]{6}</RequestId>\n  <HostId>quorvanes3localhost</HostId>\n</Error>\n");
    EXPECT_TRUE(std::regex_match(r.body, doc)) << r.body;
}

TEST_F(Reception, ExpectContinueComesFirstEvenWhenAuthFails) {
    start("AKIDEXAMPLE", "secret");
    http_response r = raw("PUT /bucket/k HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(r.raw.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 403 Forbidden\r\n", 0), 0u) << r.raw.substr(0, 80);
    EXPECT_EQ(r.status, 403);
}

TEST_F(Reception, ConsecutiveResponsesCarryDifferentIds) {
    std::string a = req("OPTIONS", "/").header("x-amz-request-id");
    std::string b = req("OPTIONS", "/").header("x-amz-request-id");
    EXPECT_NE(a, b);
}

}  // namespace
