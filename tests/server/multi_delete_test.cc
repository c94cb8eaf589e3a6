// DeleteObjects over raw HTTP.
#include <sys/socket.h>
#include <unistd.h>

#include <string>


#include "support/test_client.h"

namespace {

const std::string k_head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DeleteResult>\n";
const std::string k_tail = "</DeleteResult>\n";

std::string deleted(const std::string& key) { return "  <Deleted>\n    <Key>" + key + "</Key>\n  </Deleted>\n"; }
std::string invalid(const std::string& key) {
    return "  <Error>\n    <Key>" + key + "</Key>\n    <Code>InvalidRequest</Code>\n    <Message>Invalid key</Message>\n"
           "  </Error>\n";
}
std::string failed(const std::string& key) {
    return "  <Error>\n    <Key>" + key + "</Key>\n    <Code>InternalError</Code>\n"
           "    <Message>Failed to delete</Message>\n  </Error>\n";
}

// A Delete body with one Object element per key text (already XML text) and an optional Quiet element.
std::string delete_body(const std::vector<std::string>& keys, const char* quiet = nullptr) {
    std::string b = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
    if (quiet) b += std::string("<Quiet>") + quiet + "</Quiet>";
    for (auto& k : keys) b += "<Object><Key>" + k + "</Key><VersionId>null</VersionId></Object>";
    return b + "</Delete>";
}

class multi_delete : public server_test {
protected:
    void put(const std::string& target, const std::string& body = "x") {
        ASSERT_EQ(req("PUT", target, body).status, 200) << target;
    }
    http_response post(const std::string& body) { return req("POST", "/bkt?delete", body); }
};

TEST_F(multi_delete, deletes_each_key_in_order) {
    put("/bkt/a");
    put("/bkt/docs/x");
    auto [r0, s0, u0] = read_counters();
    auto r = post(delete_body({"a", "docs/x", "never-stored"}));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/xml");
    const std::string doc = k_head + deleted("a") + deleted("docs/x") + deleted("never-stored") + k_tail;
    EXPECT_EQ(r.body, doc);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(doc.size()));
    auto [r1, s1, u1] = read_counters();
    EXPECT_EQ(r1 - r0, 1u);
    EXPECT_EQ(s1 - s0, doc.size());
    EXPECT_FALSE(path_exists(root + "/bkt/a"));
    EXPECT_FALSE(path_exists(root + "/bkt/docs/x"));
    EXPECT_FALSE(path_exists(root + "/.s3meta/bkt/a"));
    EXPECT_FALSE(path_exists(root + "/.s3meta/bkt/docs/x"));
}

TEST_F(multi_delete, quiet_mode) {
    put("/bkt/a");
    put("/bkt/b");
    put("/bkt/dir/inside");
    // Quiet leaves out successes only.
    EXPECT_EQ(post(delete_body({"a", "dir"}, "true")).body, k_head + failed("dir") + k_tail);
    EXPECT_FALSE(path_exists(root + "/bkt/a"));
    // Letter case counts.
    EXPECT_EQ(post(delete_body({"b"}, "True")).body, k_head + deleted("b") + k_tail);
}

TEST_F(multi_delete, invalid_keys_touch_nothing) {
    write_file(root + "/x", "outside");
    put("/bkt/b");
    auto r = post(delete_body({"", "../x", "a/./b", "a/../b", "..", "&#0;", "a&b", "&#x2e;&#x2e;/x"}));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, k_head + invalid("") + invalid("../x") + invalid("a/./b") + invalid("a/../b") + invalid("..") +
                          invalid("&amp;#0;") + invalid("a&amp;b") + invalid("../x") + k_tail);
    EXPECT_EQ(read_file(root + "/x"), "outside");
    EXPECT_TRUE(path_exists(root + "/bkt/b"));
}

TEST_F(multi_delete, keys_are_xml_text_not_percent_encoded) {
    put("/bkt/a%2520b");  // the key a%20b
    put("/bkt/a%20b");    // the key "a b"
    put("/bkt/a%26b");    // the key a&b
    put("/bkt/%C3%A9t%C3%A9");
    auto r = post(delete_body({"a%20b", "a&amp;b", "&#xe9;t&#233;"}));
    EXPECT_EQ(r.body, k_head + deleted("a%20b") + deleted("a&amp;b") + deleted("\xc3\xa9t\xc3\xa9") + k_tail);
    EXPECT_FALSE(path_exists(root + "/bkt/a%20b"));
    EXPECT_TRUE(path_exists(root + "/bkt/a b"));
    EXPECT_FALSE(path_exists(root + "/bkt/a&b"));
    EXPECT_FALSE(path_exists(root + "/bkt/\xc3\xa9t\xc3\xa9"));
}

TEST_F(multi_delete, directory_key_is_an_error_entry) {
    put("/bkt/dir/inside");
    auto r = post(delete_body({"dir", "dir/inside"}));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, k_head + failed("dir") + deleted("dir/inside") + k_tail);
}

TEST_F(multi_delete, body_limits) {
    auto [r0, s0, u0] = read_counters();
    // Refused from the declared length alone, before any body byte is sent.
    auto r = send_and_half_close(port, "POST /bkt?delete HTTP/1.1\r\nHost: x\r\nContent-Length: 67108865\r\n\r\n");
    EXPECT_EQ(r.status, 400) << r.raw;
    EXPECT_NE(r.body.find("<Code>MalformedXML</Code>\n  <Message>Body too large</Message>"), std::string::npos);
    auto [r1, s1, u1] = read_counters();
    EXPECT_EQ(r1 - r0, 1u);

    // Exactly 64 MiB is read whole: the key at its very end is found.
    put("/bkt/last");
    std::string tail = "<Object><Key>last</Key></Object></Delete>";
    std::string big = "<Delete>" + std::string(67108864 - 8 - tail.size(), ' ') + tail;
    ASSERT_EQ(big.size(), 67108864u);
    r = post(big);
    EXPECT_EQ(r.body, k_head + deleted("last") + k_tail);
    EXPECT_FALSE(path_exists(root + "/bkt/last"));
}

TEST_F(multi_delete, body_without_length_is_read_until_the_client_stops_sending) {
    put("/bkt/k");
    auto r = send_and_half_close(port, "POST /bkt?delete HTTP/1.1\r\nHost: x\r\n\r\n" + delete_body({"k"}));
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body, k_head + deleted("k") + k_tail);
    EXPECT_FALSE(path_exists(root + "/bkt/k"));
}

TEST_F(multi_delete, over_long_key_ends_the_scan) {
    put("/bkt/after");
    auto r = post(delete_body({std::string(4096, 'k'), "after"}));
    EXPECT_EQ(r.body, k_head + k_tail);
    EXPECT_TRUE(path_exists(root + "/bkt/after"));
    // 4095 bytes is still a key.
    r = post(delete_body({std::string(4095, 'k')}));
    EXPECT_EQ(r.body, k_head + deleted(std::string(4095, 'k')) + k_tail);
}

}  // namespace
