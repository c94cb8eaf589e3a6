// Header and query lookups, percent-decoding, head parsing and the XML text helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "http/request.h"
#include "store/names.h"
#include "http/response.h"
#include "http/xml.h"
#include "base/text.h"

namespace {

// An array rather than a pointer, so that sizeof gives its length; the lookup is passed sizeof - 1
// to leave out the terminator.
const char k_head[] =
    "PUT /b/k HTTP/1.1\r\nhost: example\r\nX-Amz-Date : spaced\r\nx-amz-meta-a:   v a l  \r\n"
    "Empty:\r\nContent-Length: 12\r\n\r\n";

struct hdr_case {
    const char* name;
    const char* value;  // nullptr: absent
};
const hdr_case k_hdr[] = {
    {"Host", "example"},           // lower-case header found for any case of the name
    {"X-Amz-Date", nullptr},       // a blank before the colon hides the line
    {"x-amz-meta-a", "v a l"},     // outer blanks trimmed, inner kept
    {"Empty", ""},                 // an empty value is empty text, not absent
    {"content-length", "12"},
    {"Content", nullptr},          // a prefix of a name is not the name
    {"PUT /b/k HTTP/1.1", nullptr},
};

TEST(HdrValue, Table) {
    for (const auto& c : k_hdr) {
        heap_text v = hdr_value(k_head, sizeof k_head - 1, c.name);
        if (!c.value) {
            EXPECT_EQ(v, nullptr) << c.name;
        } else {
            ASSERT_NE(v, nullptr) << c.name;
            EXPECT_STREQ(v.get(), c.value) << c.name;
        }
    }
}

TEST(HdrValue, NameAndColonMustLieWithinLength) {
    const char block[] = "Host: a\r\nLong: x";
    // The second line starts at offset 9, so 11 bytes end inside the name and 14 end right after
    // its colon. The header then counts as present although its value lies outside the length.
    EXPECT_EQ(hdr_value(block, 11, "Long"), nullptr);  // "\r\nLo" only
    EXPECT_NE(hdr_value(block, 14, "Long"), nullptr);
}

struct query_case {
    const char* query;
    const char* name;
    int has;
    const char* param;  // nullptr: qparam finds nothing
};
// Names match as a whole and by case, empty parts between & are passed over, and the first of two
// equal names wins. A name without = is present but has no value. qparam returns the value still
// percent-encoded: %41, not A.
const query_case k_query[] = {
    {"uploads", "uploads", 1, nullptr},
    {"a=1&uploads", "uploads", 1, nullptr},
    {"uploads=", "uploads", 1, ""},
    {"uploadsX", "uploads", 0, nullptr},
    {"max-keys=5&max-keys=7", "max-keys", 1, "5"},
    {"", "a", 0, nullptr},
    {"A=1", "a", 0, nullptr},
    {"x=%41&&y", "x", 1, "%41"},
    {"&&y", "y", 1, nullptr},
};

TEST(Query, QhasAndQparam) {
    for (const auto& c : k_query) {
        EXPECT_EQ(qhas(c.query, c.name), c.has) << c.query;
        heap_text v = qparam(c.query, c.name);
        if (!c.param) EXPECT_EQ(v, nullptr) << c.query;
        else {
            ASSERT_NE(v, nullptr) << c.query;
            EXPECT_STREQ(v.get(), c.param) << c.query;
        }
    }
}

TEST(PctDecode, Table) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {{"a%20b", "a b"}, {"%2f%2F", "//"}, {"a+b", "a+b"}, {"100%", "100%"},
                 {"%zz%4", "%zz%4"}, {"x%00y", "x"}, {"%41%42c", "ABc"}};
    for (auto& c : cases) {
        // Decoding happens in place, so it needs a writable copy of the literal.
        std::string s = c.in;
        pct_decode(s.data());
        // Compared up to the first zero byte. The std::string keeps its old size after decoding,
        // so comparing the objects would fail; this is also why x%00y reads as x.
        EXPECT_STREQ(s.c_str(), c.out) << c.in;
    }
}

TEST(HeadEnd, CrlfWinsOverLaterLflf) {
    // The result is the offset just past the blank line, 14 + 4 = 18 here, or 0 when there is
    // none. parsed() stores it as header_len.
    EXPECT_EQ(http_find_head_end("GET / HTTP/1.1\r\n\r\nX", 19), 18u);
    EXPECT_EQ(http_find_head_end("GET / HTTP/1.1\n\nX", 17), 16u);
    EXPECT_EQ(http_find_head_end("GET / HTTP/1.1\r\n", 16), 0u);
    // A CRLFCRLF anywhere wins over an LFLF that comes first.
    EXPECT_EQ(http_find_head_end("A\n\nB\r\n\r\n", 8), 8u);
}

struct key_case {
    const char* raw;
    const char* key;  // nullptr: bad path
};
// Segments are judged after decoding, so %2e%2e is refused like a plain .. segment. A zero byte
// drops the rest of its own segment only: x%00yz/c becomes x/c. Unlike in pct_decode, a broken
// escape such as a%zz is refused, not kept.
const key_case k_keys[] = {
    {"a%2Fb", "a/b"},
    {"a%2F..%2Fb", nullptr},
    {"%2e%2e/x", nullptr},
    {"a/./b", nullptr},
    {"a%zz", nullptr},
    {"a%4", nullptr},
    {"a+b", "a+b"},
    {"/a/", "/a/"},
    {"", ""},
    {"a//b", "a//b"},
    {"x%00yz/c", "x/c"},
    {"..%2f", nullptr},
    {"...", "..."},
    {".%2Fb", nullptr},     // an encoded slash that leaves a "." segment
    {"a/%2e%00x", nullptr}, // a zero byte that cuts a segment down to "."
    {"a/..%00", nullptr},
    {".a/b.", ".a/b."},
};

TEST(KeyDecode, Table) {
    for (const auto& c : k_keys) {
        char out[object_key_cap];
        int r = key_decode(c.raw, strlen(c.raw), out);
        if (!c.key) EXPECT_EQ(r, -1) << c.raw;
        else {
            EXPECT_EQ(r, 0) << c.raw;
            EXPECT_STREQ(out, c.key) << c.raw;
        }
    }
}

TEST(KeyDecode, SegmentAndKeyLimits) {
    char out[object_key_cap];
    std::string seg255(255, 'a'), seg256(256, 'a');
    EXPECT_EQ(key_decode(seg255.data(), seg255.size(), out), 0);
    EXPECT_EQ(key_decode(seg256.data(), seg256.size(), out), -1);
    std::string esc = "%41" + std::string(254, 'a');  // an escape counts as one decoded byte
    EXPECT_EQ(key_decode(esc.data(), esc.size(), out), 0);
    std::string over = std::string(1024 * 3 + 6, '%');  // more than 1023 decoded bytes in one segment
    over.clear();
    for (int i = 0; i < 1024; i++) over += "%41";
    EXPECT_EQ(key_decode(over.data(), over.size(), out), -1);
    // Sixteen 255-byte segments and their slashes exceed 4095.
    std::string big;
    // 16 * 256 = 4096 bytes. No segment is over 255, so only the limit on the whole key can refuse
    // this.
    for (int i = 0; i < 16; i++) big += std::string(255, 'k') + "/";
    EXPECT_EQ(key_decode(big.data(), big.size(), out), -1);
}

TEST(BucketName, Rules) {
    struct {
        std::string name;
        int ok;
    } cases[] = {{"abc", 1},       {"-abc-", 1}, {"ab", 0}, {"My-Bucket", 0}, {"my.bucket", 0},
                 {"a_b", 0},       {std::string(63, 'a'), 1}, {std::string(64, 'a'), 0}};
    // The accepted lengths run from 3 to 63, tried on both sides of each limit. A hyphen may stand
    // at either end.
    for (auto& c : cases) EXPECT_EQ(bucket_name_valid(c.name.data(), c.name.size()), c.ok) << c.name;
}

// Parses head and returns the filled request, with the verdict in *pr. The request points into the
// text, so a static string keeps that text alive after the return. The next call replaces it:
// finish with one request before parsing another.
http_request parsed(const std::string& head, parse_result* pr) {
    static std::string keep;
    keep = head;
    http_request rq;
    rq.head = keep.data();
    rq.received = keep.size();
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
    // A slash after the bucket with nothing behind it names no object. One slash separates bucket
    // and key, so /abc//a/ leaves the key /a/ with its own slashes kept.
    EXPECT_EQ(parsed("GET /abc/ HTTP/1.1\r\n\r\n", &pr).level, req_level::bucket);
    http_request rq = parsed("GET /abc//a/ HTTP/1.1\r\n\r\n", &pr);
    EXPECT_EQ(rq.level, req_level::object);
    EXPECT_STREQ(rq.key, "/a/");
}

TEST(ParseHead, CloseAndBadPath) {
    parse_result pr;
    // There are two kinds of refusal: close for a request line without a version or a target of
    // 4601 bytes, bad_path for a two-letter bucket or an over-long key. The 4101-byte target of
    // the last case still gets as far as the key check.
    parsed("GET /\r\n\r\n", &pr);
    EXPECT_EQ(pr, parse_result::close);
    parsed("GET /ab HTTP/1.1\r\n\r\n", &pr);
    EXPECT_EQ(pr, parse_result::bad_path);
    parsed("GET /" + std::string(4600, 'a') + " HTTP/1.1\r\n\r\n", &pr);
    EXPECT_EQ(pr, parse_result::close);
    parsed("GET /abc/" + std::string(4096, 'a') + " HTTP/1.1\r\n\r\n", &pr);
    EXPECT_EQ(pr, parse_result::bad_path);
}

TEST(ParseHead, QueryAndTargetCuts) {
    parse_result pr;
    http_request rq = parsed("GET /abc?" + std::string(3000, 'q') + " HTTP/1.1\r\n\r\n", &pr);
    EXPECT_EQ(strlen(rq.query), 2047u);
}

TEST(XmlEscape, EscapesAndCuts) {
    char out[64];
    xml_escape_str("x<y&z\"'>", out, sizeof out);
    EXPECT_STREQ(out, "x&lt;y&amp;z&quot;&apos;&gt;");
    char small[12];
    // With capacity 12, 0 + 10 and 1 + 10 are below 12, so a and b are written; 2 + 10 is not, so
    // output stops. The margin has room for the longest escape, 6 bytes, and the terminator.
    xml_escape_str("abcdefgh", small, sizeof small);
    EXPECT_STREQ(small, "ab");  // the written length plus 10 must stay below the capacity
}

TEST(XmlGetTag, Table) {
    struct {
        const char* text;
        const char* name;
        const char* out;
    } cases[] = {
        {"<Part><PartNumber>3</PartNumber></Part>", "PartNumber", "3"},
        {"<PartNumber><x>3</x></PartNumber>", "PartNumber", nullptr},
        {"<PartNumber>3</PartNumbr>", "PartNumber", nullptr},
        {"<ETag>&quot;e&quot;</ETag>", "ETag", "&quot;e&quot;"},
        {"<PartNumber a=1>3</PartNumber>", "PartNumber", nullptr},
        {"<Key></Key>", "Key", ""},
    };
    for (auto& c : cases) {
        // heap_text takes over the returned buffer. A match needs the exact opening tag without
        // attributes, text without child elements, and the matching end tag; entities come back
        // undecoded.
        heap_text v(xml_get_tag(c.text, strlen(c.text), c.name));
        if (!c.out) EXPECT_EQ(v, nullptr) << c.text;
        else {
            ASSERT_NE(v, nullptr) << c.text;
            EXPECT_STREQ(v.get(), c.out);
        }
    }
    EXPECT_EQ(xml_get_tag(nullptr, 0, "a"), nullptr);
}

TEST(Dynbuf, PrintfCutsAndAppendGrows) {
    dynbuf_guard g;
    std::string big(5000, 'x');
    // The formatted text is cut to 4599 bytes and the call still returns 1, so the cut shows only
    // in len. dynbuf_append goes past that size: 4599 + 10000 = 14599.
    EXPECT_EQ(dynbuf_printf(&g.b, "%s", big.c_str()), 1);
    EXPECT_EQ(g.b.len, 4599u);
    EXPECT_EQ(dynbuf_printf(&g.b, "%s", ""), 1);
    EXPECT_EQ(g.b.len, 4599u);
    std::string chunk(10000, 'y');
    EXPECT_EQ(dynbuf_append(&g.b, chunk.data(), chunk.size()), chunk.size());
    EXPECT_EQ(g.b.len, 14599u);
    EXPECT_EQ(g.b.data[g.b.len], '\0');
    EXPECT_EQ(dynbuf_append(&g.b, nullptr, 3), 0u);
    EXPECT_EQ(g.b.failed, 0);
}

TEST(RequestId, SixteenDistinctIds) {
    std::set<std::string> seen;
    char prev[33] = "";
    for (int i = 0; i < 200; i++) {
        char id[33];
        s3_request_id(id);
        EXPECT_EQ(strlen(id), 32u);
        // An id is 16 characters written twice. Neighbouring ids differ, but 200 calls give at
        // most 16 different ones, so an id does not stay unique.
        EXPECT_EQ(std::string(id, 16), std::string(id + 16, 16));
        EXPECT_STRNE(id, prev);
        memcpy(prev, id, 33);
        seen.insert(id);
    }
    EXPECT_LE(seen.size(), 16u);
}

TEST(Reason, Table) {
    EXPECT_STREQ(http_reason(200), "OK");
    EXPECT_STREQ(http_reason(204), "No Content");
    EXPECT_STREQ(http_reason(405), "Method Not Allowed");
    // 206, 304 and 412 have no text of their own and fall back to "OK", so the reason does not
    // show whether a request succeeded.
    EXPECT_STREQ(http_reason(206), "OK");
    EXPECT_STREQ(http_reason(304), "OK");
    EXPECT_STREQ(http_reason(412), "OK");
    EXPECT_STREQ(http_reason(501), "Not Implemented");
}

}  // namespace
