// Header and query lookups, percent-decoding, hex.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "base/text.h"

namespace {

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
    EXPECT_EQ(hdr_value(block, 11, "Long"), nullptr);  // "\r\nLo" only
    EXPECT_NE(hdr_value(block, 14, "Long"), nullptr);
}

struct query_case {
    const char* query;
    const char* name;
    int has;
    const char* param;  // nullptr: qparam finds nothing
};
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
        std::string s = c.in;
        pct_decode(s.data());
        EXPECT_STREQ(s.c_str(), c.out) << c.in;
    }
}

TEST(hex, encode_and_decode) {
    const uint8_t b[] = {0x00, 0x0f, 0xa5, 0xff};
    char out[9];
    hex_encode(b, 4, out);
    EXPECT_STREQ(out, "000fa5ff");
    uint8_t back[4];
    ASSERT_EQ(hex_decode("000FA5ff", 4, back), 0);
    EXPECT_EQ(memcmp(back, b, 4), 0);
    EXPECT_EQ(hex_decode("0g", 1, back), -1);
    EXPECT_EQ(hex_decode("0", 1, back), -1);
}

TEST(Base64, StrictAndLenient) {
    struct b64_case {
        const char* text;
        size_t cap;
        bool strict;
        long result;
        const char* bytes;  // the decoded bytes when result > 0
    };
    static const b64_case cases[] = {
        {"AAAAAA==", 4, true, 4, "\0\0\0\0"},
        {"aGk=", 2, true, 2, "hi"},
        {"aGk", 2, true, -1, ""},        // not padded to a multiple of 4
        {"aGk=", 3, true, -1, ""},       // decodes to another length than asked
        {"aG=k", 2, true, -1, ""},       // padding inside
        {"aG k", 3, true, -1, ""},       // a character outside the alphabet
        {"", 4, true, -1, ""},
        {"aG k=", 8, false, 2, "hi"},    // lenient: outside characters skipped
        {"aGVsbG8=", 4, false, 4, "hell"},  // stops at the capacity
        {"", 4, false, 0, ""},
    };
    for (const auto& c : cases) {
        uint8_t out[8] = {};
        long r = base64_decode(c.text, out, c.cap, c.strict);
        EXPECT_EQ(r, c.result) << c.text;
        if (r > 0) {
            EXPECT_EQ(std::string((const char*)out, (size_t)r), std::string(c.bytes, (size_t)r)) << c.text;
        }
    }
}

// The published test vectors (RFC 4648, section 10).
TEST(Base64, EncodeVectors) {
    const std::pair<const char*, const char*> vectors[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                           {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                                                           {"foobar", "Zm9vYmFy"}};
    for (const auto& [in, want] : vectors) {
        char out[16];
        size_t n = base64_encode((const uint8_t*)in, strlen(in), out);
        EXPECT_EQ(std::string(out, n), want) << in;
        EXPECT_EQ(out[n], '\0');
    }
}

}  // namespace
