// DeleteObjects over raw HTTP.
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/limits.h"
#include "support/bodies.h"
#include "support/test_client.h"

namespace {

// Posts Delete documents to one bucket and compares the XML answer with text put together from an
// entry builder for each outcome: deleted, invalid key, failed. The tests store objects first,
// send a list of keys, and then look at the server's directory tree to see what went and what
// stayed. Entries are expected in request order, so the concatenation order in each expectation
// matters. The last tests cover the limits on body size and key length.
const std::string k_head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DeleteResult>\n";
const std::string k_tail = "</DeleteResult>\n";

std::string deleted(const std::string& key) { return "  <Deleted>\n    <Key>" + key + "</Key>\n  </Deleted>\n"; }
std::string invalid(const std::string& key) {
    return "  <Error>\n    <Key>" + key + "</Key>\n    <Code>InvalidRequest</Code>\n    <Message>Invalid key</Message>\n"
           "  </Error>\n";
}

// A Delete body with one Object element per key text (already XML text) and an optional Quiet element.
std::string delete_body(const std::vector<std::string>& keys, const char* quiet = nullptr) {
    // Keys go in unescaped, so a caller can pass entities such as &amp;amp; or broken references
    // and test how the server decodes them.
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
    // The second counter grows by the body's size alone; header bytes are not in it. The key that
    // was never stored still counts as deleted.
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
    EXPECT_EQ(post(delete_body({"a", "dir"}, "true")).body, k_head + k_tail);
    EXPECT_FALSE(path_exists(root + "/bkt/a"));
    // Letter case counts.
    EXPECT_EQ(post(delete_body({"b"}, "True")).body, k_head + deleted("b") + k_tail);
}

TEST_F(multi_delete, invalid_keys_touch_nothing) {
    // This file is where /bkt/../x would land, so it shows whether a key can climb out of the
    // bucket.
    write_file(root + "/x", "outside");
    put("/bkt/b");
    auto r = post(delete_body({"", "../x", "a/./b", "a/../b", "..", "&#0;", "a&b", "&#x2e;&#x2e;/x"}));
    EXPECT_EQ(r.status, 200);
    // The last key decodes to ../x before it is judged. The reference to character 0 and the bare
    // ampersand are not decoded: they come back as text, with the ampersand escaped.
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
    // Hexadecimal e9 and decimal 233 are the same character, which is stored as the UTF-8 bytes c3
    // a9.
    auto r = post(delete_body({"a%20b", "a&amp;b", "&#xe9;t&#233;"}));
    EXPECT_EQ(r.body, k_head + deleted("a%20b") + deleted("a&amp;b") + deleted("\xc3\xa9t\xc3\xa9") + k_tail);
    EXPECT_FALSE(path_exists(root + "/bkt/a%20b"));
    // Had the server percent-decoded a%20b, this object would have gone instead.
    EXPECT_TRUE(path_exists(root + "/bkt/a b"));
    EXPECT_FALSE(path_exists(root + "/bkt/a&b"));
    EXPECT_FALSE(path_exists(root + "/bkt/\xc3\xa9t\xc3\xa9"));
}

// A key that is only a prefix of others names no object: Deleted, as S3 answers, with the
// keys below it untouched.
TEST_F(multi_delete, key_that_is_only_a_prefix_is_deleted) {
    put("/bkt/dir/inside");
    auto r = post(delete_body({"dir"}));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, k_head + deleted("dir") + k_tail);
    EXPECT_TRUE(path_exists(root + "/bkt/dir/inside"));
    r = post(delete_body({"dir/inside", "dir"}));
    EXPECT_EQ(r.body, k_head + deleted("dir/inside") + deleted("dir") + k_tail);
    EXPECT_FALSE(path_exists(root + "/bkt/dir"));
}

TEST_F(multi_delete, body_limits) {
    auto [r0, s0, u0] = read_counters();
    // Refused from the declared length alone, before any body byte is sent.
    auto r = send_and_half_close(
        port, "POST /bkt?delete HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(delete_body_max + 1) + "\r\n\r\n");
    EXPECT_EQ(r.status, 400) << r.raw;
    EXPECT_NE(r.body.find("<Code>MalformedXML</Code>\n  <Message>Body too large</Message>"), std::string::npos);
    auto [r1, s1, u1] = read_counters();
    EXPECT_EQ(r1 - r0, 1u);

    // The longest body 1000 entries can make is read whole: the key at its very end is found.
    put("/bkt/last");
    std::string tail = "<Object><Key>last</Key></Object></Delete>";
    std::string big = "<Delete>" + std::string(delete_body_max - 8 - tail.size(), ' ') + tail;
    ASSERT_EQ(big.size(), delete_body_max);
    r = post(big);
    EXPECT_EQ(r.body, k_head + deleted("last") + k_tail);
    EXPECT_FALSE(path_exists(root + "/bkt/last"));
}

// More than 1000 keys delete nothing, as S3 refuses them; 1000 are served.
TEST_F(multi_delete, more_than_a_thousand_keys_delete_nothing) {
    put("/bkt/k0");
    std::vector<std::string> keys;
    for (int i = 0; i < 1001; i++) keys.push_back("k" + std::to_string(i));
    expect_error(post(delete_body(keys)), 400, "MalformedXML",
                 "The XML you provided was not well-formed or did not validate against our published schema", "/bkt");
    EXPECT_TRUE(path_exists(root + "/bkt/k0"));
    keys.pop_back();
    auto r = post(delete_body(keys));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(xml_tags(r.body, "Deleted").size(), 1000u);
    EXPECT_FALSE(path_exists(root + "/bkt/k0"));
    // A body far beyond the limit is refused without being read whole.
    std::string huge = "POST /bkt?delete HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, huge.data(), huge.size()), (ssize_t)huge.size());
    std::string chunk = "<Object><Key>" + std::string(60000, 'x') + "</Key></Object>";
    std::string piece = http_chunked(chunk, chunk.size());
    piece.resize(piece.size() - 5);  // one chunk, without the terminal one
    size_t sent = 0;
    while (sent < delete_body_max + 4 * piece.size()) {
        ssize_t n = send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
        if (n <= 0) break;  // the server answered and stopped reading
        sent += (size_t)n;
    }
    http_response answer = parse_response(read_all(fd, 5000));
    close(fd);
    EXPECT_EQ(answer.status, 400);
    EXPECT_NE(answer.body.find("<Code>MalformedXML</Code>"), std::string::npos);
    EXPECT_LT(sent, delete_body_max + 4 * piece.size() + 8 * 1024 * 1024);
}

TEST_F(multi_delete, body_without_length_is_read_until_the_client_stops_sending) {
    put("/bkt/k");
    auto r = send_and_half_close(port, "POST /bkt?delete HTTP/1.1\r\nHost: x\r\n\r\n" + delete_body({"k"}));
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body, k_head + deleted("k") + k_tail);
    EXPECT_FALSE(path_exists(root + "/bkt/k"));
}

// A key longer than any key can be gets its own error entry; the keys after it are still served.
TEST_F(multi_delete, over_long_key_is_an_error_entry) {
    put("/bkt/after");
    auto r = post(delete_body({std::string(4096, 'k'), "after"}));
    EXPECT_NE(r.body.find("<Code>KeyTooLongError</Code>"), std::string::npos) << r.body.substr(0, 200);
    EXPECT_NE(r.body.find(deleted("after")), std::string::npos);
    EXPECT_FALSE(path_exists(root + "/bkt/after"));
    // 4095 bytes in segments a file name can hold is still a key.
    const std::string longest = key_of_length(4095);
    r = post(delete_body({longest}));
    EXPECT_EQ(r.body, k_head + deleted(longest) + k_tail);
}

}  // namespace
