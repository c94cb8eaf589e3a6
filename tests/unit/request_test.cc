// The end of a request head and its parsing into the request record.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "base/text.h"
#include "reception/request.h"

namespace {

// The result is the offset just past the blank line: the request line has 14 bytes, so CRLFCRLF
// gives 18 and LFLF gives 16. Zero means that the head is not complete yet, as when only one CRLF
// has come.
TEST(HeadEnd, CrlfWinsOverLaterLflf) {
    EXPECT_EQ(http_find_head_end("GET / HTTP/1.1\r\n\r\nX", 19), 18u);
    EXPECT_EQ(http_find_head_end("GET / HTTP/1.1\n\nX", 17), 16u);
    EXPECT_EQ(http_find_head_end("GET / HTTP/1.1\r\n", 16), 0u);
    // A CRLFCRLF anywhere wins over an LFLF that comes first.
    EXPECT_EQ(http_find_head_end("A\n\nB\r\n\r\n", 8), 8u);
}

// Fills a request record as if the bytes had just been received and parses it. The record points
// into the static string, so it stays usable after the return, but the next call replaces that
// text: check one result before parsing another head.
http_request parsed(const std::string& head, parse_result* pr) {
    static std::string keep;
    keep = head;
    http_request rq;
    rq.head = keep.data();
    rq.received = keep.size();
    // The parser is handed the end of the head, so this has to be set before the call below.
    rq.header_len = http_find_head_end(keep.data(), keep.size());
    *pr = http_parse_head(&rq);
    return rq;
}

TEST(ParseHead, SplitsTargetQueryBucketAndKey) {
    parse_result pr;
    http_request rq = parsed("get /photos/docs/a%20b.txt?uploads&x=1 HTTP/1.1\r\nHost: h\r\n\r\n", &pr);
    ASSERT_EQ(pr, parse_result::ok);
    EXPECT_STREQ(rq.method, "get");
    EXPECT_STREQ(rq.target, "/photos/docs/a%20b.txt");
    EXPECT_STREQ(rq.query, "uploads&x=1");
    EXPECT_STREQ(rq.bucket, "photos");
    EXPECT_STREQ(rq.key, "docs/a b.txt");
    EXPECT_STREQ(rq.host, "h");
    EXPECT_EQ(rq.level, req_level::object);
}

TEST(ParseHead, Levels) {
    parse_result pr;
    EXPECT_EQ(parsed("GET / HTTP/1.1\r\n\r\n", &pr).level, req_level::service);
    EXPECT_EQ(parsed("GET * HTTP/1.1\r\n\r\n", &pr).level, req_level::service);
    EXPECT_EQ(parsed("GET /abc HTTP/1.1\r\n\r\n", &pr).level, req_level::bucket);
    EXPECT_EQ(parsed("GET /abc/ HTTP/1.1\r\n\r\n", &pr).level, req_level::bucket);
    http_request rq = parsed("GET /abc/a/ HTTP/1.1\r\n\r\n", &pr);
    EXPECT_EQ(rq.level, req_level::object);
    EXPECT_STREQ(rq.key, "a/");
    // An empty segment would be folded away by the file system: "/abc//a/" is no key "a/".
    rq = parsed("GET /abc//a/ HTTP/1.1\r\n\r\n", &pr);
    EXPECT_EQ(pr, parse_result::bad_path);
    EXPECT_EQ(rq.key_refusal, key_fault::empty_segment);
    rq = parsed("GET /abc/a%00 HTTP/1.1\r\n\r\n", &pr);
    EXPECT_EQ(pr, parse_result::bad_path);
    EXPECT_EQ(rq.key_refusal, key_fault::nul_byte);
}

TEST(ParseHead, CloseAndBadPath) {
    parse_result pr;
    parsed("GET /\r\n\r\n", &pr);
    EXPECT_EQ(pr, parse_result::close);
    // A bucket name of two characters breaks the naming rules, so the path is refused although the
    // request line is well formed.
    parsed("GET /ab HTTP/1.1\r\n\r\n", &pr);
    EXPECT_EQ(pr, parse_result::bad_path);
    parsed("GET /" + std::string(4600, 'a') + " HTTP/1.1\r\n\r\n", &pr);
    EXPECT_EQ(pr, parse_result::close);
    // This target has 4101 bytes and is still split, so the refusal comes from its key; the target
    // of 4601 bytes above ends in close instead.
    parsed("GET /abc/" + std::string(4096, 'a') + " HTTP/1.1\r\n\r\n", &pr);
    EXPECT_EQ(pr, parse_result::bad_path);
}

TEST(ParseHead, QueryAndTargetCuts) {
    parse_result pr;
    http_request rq = parsed("GET /abc?" + std::string(3000, 'q') + " HTTP/1.1\r\n\r\n", &pr);
    EXPECT_EQ(strlen(rq.query), 2047u);
}

}  // namespace
