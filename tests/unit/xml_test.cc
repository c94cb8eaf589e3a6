// Escaping, element text and the entity decoding of DeleteObjects keys.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "http/xml.h"

namespace {

TEST(XmlEscape, EscapesAndCuts) {
    char out[64];
    xml_escape_str("x<y&z\"'>", out, sizeof out);
    EXPECT_STREQ(out, "x&lt;y&amp;z&quot;&apos;&gt;");
    // With capacity 12, a character is added while the written length plus 10 is below 12: 0 and 1
    // pass, 2 does not, so the output ends after two letters.
    char small[12];
    xml_escape_str("abcdefgh", small, sizeof small);
    EXPECT_STREQ(small, "ab");  // the written length plus 10 must stay below the capacity
    // Control characters and DEL as numeric character references; bytes above stay as they are.
    xml_escape_str("a\x01\t\n\r\x1f\x7f\x80\xc3\xa9", out, sizeof out);
    EXPECT_STREQ(out, "a&#x1;&#x9;&#xA;&#xD;&#x1F;&#x7F;\x80\xc3\xa9");
}

// A match needs the bare opening tag, without attributes, and text that runs straight to the right
// closing tag; a child element or a misspelt closing tag gives null. Entities come back undecoded,
// and an empty element is empty text, not null.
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
        // heap_text owns the returned buffer, so it is freed even when an assertion leaves the
        // test early.
        heap_text v(xml_get_tag(c.text, strlen(c.text), c.name));
        if (!c.out) EXPECT_EQ(v, nullptr) << c.text;
        else {
            ASSERT_NE(v, nullptr) << c.text;
            EXPECT_STREQ(v.get(), c.out);
        }
    }
    EXPECT_EQ(xml_get_tag(nullptr, 0, "a"), nullptr);
}

// The text is a std::string because one case holds a NUL byte, which a plain C string would cut
// off. out counts only when rc is 0.
struct xml_case {
    std::string text;
    int rc;
    std::string out;
};

TEST(xml_key_decode, table) {
    // The length limit applies to the decoded key: 4094 letters plus "&amp;" are 4099 bytes of
    // input but decode to 4095 and fit, while "&#xe9;" decodes to two bytes, makes 4096 and fails.
    const xml_case cases[] = {
        {"docs/x", 0, "docs/x"},
        {"a%20b", 0, "a%20b"},  // no percent-decoding
        {"a&amp;b", 0, "a&b"},
        {"&amp;amp;", 0, "&amp;"},  // decoded once
        {"&lt;&gt;&quot;&apos;", 0, "<>\"'"},
        {"&#65;&#x42;&#x6a;", 0, "ABj"},
        {"&#0065;", 0, "A"},
        {"&#xe9;", 0, "\xc3\xa9"},
        {"&#x20AC;", 0, "\xe2\x82\xac"},
        {"&#x1F600;", 0, "\xf0\x9f\x98\x80"},
        {"&#10;", 0, "\n"},
        {"", 0, ""},
        {"&#0;", -1, ""},
        {"&#x0;", -1, ""},
        {"&amp", -1, ""},
        {"a&b", -1, ""},
        {"&foo;", -1, ""},
        {"&AMP;", -1, ""},
        {"&#;", -1, ""},
        {"&#x;", -1, ""},
        {"&#X41;", -1, ""},
        {"&#12a;", -1, ""},
        {"&#xD800;", -1, ""},
        {"&#x110000;", -1, ""},
        {"&#99999999999999999999;", -1, ""},
        {std::string("a\0b", 3), -1, ""},
        {std::string(4095, 'a'), 0, std::string(4095, 'a')},
        {std::string(4096, 'a'), -1, ""},
        {std::string(4094, 'a') + "&#xe9;", -1, ""},  // two bytes where one is left
        {std::string(4094, 'a') + "&amp;", 0, std::string(4094, 'a') + "&"},
    };
    for (const auto& c : cases) {
        char out[object_key_cap];
        // A known filler makes a success that writes nothing show up, above all for the empty key.
        strcpy(out, "untouched");
        int rc = xml_key_decode(c.text.data(), c.text.size(), out);
        EXPECT_EQ(rc, c.rc) << c.text.substr(0, 40);
        if (rc == 0 && c.rc == 0) {
            EXPECT_EQ(std::string(out), c.out) << c.text.substr(0, 40);
        }
    }
}

// Appending escapes exactly as the buffer form, and cuts where it would cut.
TEST(XmlAppendEscaped, SameTextAsTheBufferForm) {
    std::string mixed;
    // The pattern has seven characters, two plain letters and the five that are escaped, so cuts
    // can fall among escapes of different lengths.
    for (int i = 0; i < 300; i++) mixed += "ab<&>\"'"[i % 7];
    for (std::string text : {std::string(), std::string("plain"), std::string("a<b&c"), mixed}) {
        // Capacities 1 and 2 leave no room for any character, 11 admits one and 12 is the first
        // that may admit two.
        for (size_t cap : {(size_t)1, (size_t)2, (size_t)11, (size_t)12, (size_t)15, (size_t)64, (size_t)4096}) {
            std::string buf(cap, '\0');
            xml_escape_str(text.c_str(), &buf[0], cap);
            // A new buffer for each round, since appending to the old one would continue after the
            // previous text.
            dynbuf_guard g;
            xml_append_escaped(&g.b, text.c_str(), cap);
            ASSERT_FALSE(g.b.failed);
            EXPECT_EQ(std::string(g.b.data, g.b.len), std::string(buf.c_str())) << text << " / " << cap;
        }
        dynbuf_guard whole;
        xml_append_escaped(&whole.b, text.c_str());
        // The longest escape here is six bytes, such as "&quot;", and 16 exceeds the reserve of
        // 10, so nothing is cut.
        std::string buf(text.size() * 6 + 16, '\0');
        xml_escape_str(text.c_str(), &buf[0], buf.size());
        EXPECT_EQ(std::string(whole.b.data, whole.b.len), std::string(buf.c_str())) << text;
    }
}

TEST(XmlElements, WalkInOrder) {
    // PartNumber must not be taken for Part, and the last Part has no closing tag, which ends the
    // walk without yielding it.
    std::string doc = "<x><Part>1</Part> <PartNumber>9</PartNumber><Part>a<Part>2</Part><Part>open";
    xml_elements it{doc};
    std::string_view inner;
    std::vector<std::string> got;
    while (xml_next_element(&it, "Part", &inner)) got.emplace_back(inner);
    // The text runs to the first closing tag: a nested opening tag is part of it.
    EXPECT_EQ(got, (std::vector<std::string>{"1", "a<Part>2"}));
    xml_elements keys{std::string_view("<Keys>k</Keys><Key></Key><Key>b&amp;</Key>")};
    got.clear();
    while (xml_next_element(&keys, "Key", &inner)) got.emplace_back(inner);
    // An empty element still counts as one, and its entities are left for xml_key_decode.
    EXPECT_EQ(got, (std::vector<std::string>{"", "b&amp;"}));
}

}  // namespace
