// Several server processes on one storage root, as behind a load balancer: the server of this
// process and a second one in a process of its own (crash_host). What one hands out works on
// the other, and after a restart.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/test_client.h"
#include "host_process.h"

namespace {

class peers : public server_test {
protected:
    void SetUp() override {
        server_test::SetUp();
        ASSERT_TRUE(other.spawn(root));
    }
    void TearDown() override {
        other.kill_now();
        server_test::TearDown();
    }
    host_process other;
};

// Keys so long that their continuation tokens cannot come back whole in a query: the tokens
// are kept under the root. Every page is asked of the other server than the one before, and
// the server of this process restarts between pages: every key comes once, in order.
TEST_F(peers, long_listing_tokens_work_on_every_server_and_after_a_restart) {
    std::vector<std::string> keys;
    for (char c : std::string("ab")) {
        std::string k;
        for (int i = 0; i < 6; i++) k += std::string(200, c) + "/";
        keys.push_back(k + "x");
        keys.push_back(k + "y");
    }
    for (const auto& k : keys) ASSERT_EQ(req("PUT", "/bkt/" + k, "v").status, 200);
    for (int version = 1; version <= 2; version++) {
        std::vector<std::string> got;
        std::string token;
        for (int page = 0; page < 10; page++) {
            std::string q = std::string(version == 2 ? "list-type=2&" : "") + "max-keys=1";
            if (!token.empty())
                q += std::string(version == 2 ? "&continuation-token=" : "&marker=") + url_encode(token);
            if (page % 2 == 1) {
                stop();
                start();
            }
            http_response r = http_do(page % 2 == 0 ? port : other.port, "GET", "/bkt?" + q);
            ASSERT_EQ(r.status, 200) << r.raw;
            std::string key = xml_tag(r.body, "Key");
            if (!key.empty()) got.push_back(key);
            if (xml_tag(r.body, "IsTruncated") != "true") break;
            token = xml_tag(r.body, version == 2 ? "NextContinuationToken" : "NextMarker");
            EXPECT_EQ(token.compare(0, 2, "t:"), 0) << token;
        }
        EXPECT_EQ(got, keys) << "version " << version;
    }
    // The tokens are files of the hidden area, named by their SHA-256; no temporary is left.
    std::vector<std::string> stored = list_tree(root + "/.s3meta/.tokens");
    EXPECT_FALSE(stored.empty());
    for (const auto& name : stored) EXPECT_EQ(name.size(), 64u) << name;
    EXPECT_TRUE(temp_files(root).empty());
}

// A token whose file was cut short, or is not the token its name says, leads nowhere: it reads
// as a plain start key, as any token this server did not hand out.
TEST_F(peers, stored_token_is_taken_only_whole) {
    std::string k;
    for (int i = 0; i < 6; i++) k += std::string(200, 'z') + "/";
    for (const char* leaf : {"x", "y", "z"}) ASSERT_EQ(req("PUT", "/bkt/" + k + leaf, "v").status, 200);
    http_response r = req("GET", "/bkt?list-type=2&max-keys=1");
    std::string token = xml_tag(r.body, "NextContinuationToken");
    ASSERT_EQ(token.compare(0, 2, "t:"), 0) << r.body;
    std::string file = root + "/.s3meta/.tokens/" + token.substr(2);
    std::string whole = read_file(file);
    write_file(file, whole.substr(0, whole.size() - 1));
    r = http_do(other.port, "GET", "/bkt?list-type=2&max-keys=1&continuation-token=" + url_encode(token));
    ASSERT_EQ(r.status, 200) << r.raw;
    // As a start key "t:..." lies before every key here: the listing starts at the first again.
    EXPECT_EQ(xml_tag(r.body, "Key"), k + "x");
}

}  // namespace
