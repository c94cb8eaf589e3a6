// Keys as the layout keeps them: dotfiles are keys like any other; the server's own names, keys
// the file system would fold into another key, and keys whose paths the kernel cannot take are
// refused before anything is stored, never aliased, hidden or cut.
#include <map>
#include <string>
#include <vector>

#include "base/limits.h"
#include "quorvane_s3.h"
#include "support/test_client.h"

namespace {

class keys : public server_test {
protected:
    void SetUp() override {
        server_test::SetUp();
        ASSERT_EQ(req("PUT", "/bkt").status, 200);
    }
    http_response put(const std::string& target, const std::string& body, const header_list& h = {}) {
        return req("PUT", target, body, h);
    }
    // The keys of a version-2 listing of the whole bucket (query added), in order.
    std::vector<std::string> listed(const std::string& query = "") {
        return xml_tags(req("GET", "/bkt?list-type=2" + query).body, "Key");
    }
    // Every file and directory beside and below the root, with each file's bytes.
    std::map<std::string, std::string> tree() { return tree_contents(home_root); }
};

TEST_F(keys, dotfiles_are_stored_listed_and_counted) {
    const std::vector<std::string> dotfiles = {".env", ".git/config", ".github/workflows/ci.yml", "cfg/.gitignore"};
    for (const std::string& k : dotfiles) {
        SCOPED_TRACE(k);
        ASSERT_EQ(put("/bkt/" + k, "bytes of " + k, {{"x-amz-meta-origin", "sync"}}).status, 200);
        http_response g = req("GET", "/bkt/" + k);
        EXPECT_EQ(g.body, "bytes of " + k);
        EXPECT_EQ(g.header("x-amz-meta-origin"), "sync");
    }
    ASSERT_EQ(put("/bkt/a", "a").status, 200);
    const std::vector<std::string> all = {".env", ".git/config", ".github/workflows/ci.yml", "a", "cfg/.gitignore"};
    EXPECT_EQ(listed(), all);
    EXPECT_EQ(xml_tags(req("GET", "/bkt").body, "Key"), all);
    EXPECT_EQ(listed("&encoding-type=url"), all);
    std::string rolled = req("GET", "/bkt?list-type=2&delimiter=%2F").body;
    EXPECT_EQ(xml_tags(rolled, "Key"), (std::vector<std::string>{".env", "a"}));
    EXPECT_EQ(xml_tags(rolled, "Prefix"), (std::vector<std::string>{"", ".git/", ".github/", "cfg/"}));
    EXPECT_EQ(listed("&start-after=.git%2Fconfig"),
              (std::vector<std::string>{".github/workflows/ci.yml", "a", "cfg/.gitignore"}));
    // Paged one key at a time, every key comes once.
    std::vector<std::string> paged;
    std::string token;
    for (int i = 0; i < 10; i++) {
        std::string body = req("GET", "/bkt?list-type=2&max-keys=1" +
                                          (token.empty() ? "" : "&continuation-token=" + url_encode(token))).body;
        for (const std::string& k : xml_tags(body, "Key")) paged.push_back(k);
        token = xml_tag(body, "NextContinuationToken");
        if (token.empty()) break;
    }
    EXPECT_EQ(paged, all);

    EXPECT_EQ(json_uint(s3_list_objects_json("bkt"), "count"), 5);
    EXPECT_EQ(json_uint(s3_get_stats_json(), "total_objects"), 5);

    // A bucket that holds dotfiles only is not empty.
    ASSERT_EQ(req("DELETE", "/bkt/a").status, 204);
    expect_error(req("DELETE", "/bkt"), 409, "BucketNotEmpty", "The bucket you tried to delete is not empty", "/bkt");
    EXPECT_EQ(listed().size(), 4u);
}

// A key any of whose segments is named as the server's temporaries or its folder marker would
// be swept at a restart, lose its sidecar or share a file with a folder object: every write of
// one is refused before its body is read, and nothing is stored.
TEST_F(keys, server_names_are_refused_at_every_write) {
    ASSERT_EQ(put("/bkt/src", "source").status, 200);
    const struct {
        const char* key;
        const char* form;
    } cases[] = {
        {".upload-1-2-3.tmp", ".upload-*.tmp"},
        {"d/.mpu-1-2.tmp", ".mpu-*.tmp"},
        {"s/.meta-1-2.tmp", ".meta-*.tmp"},
        {"t/.token-1-0123456789abcdef-2.tmp", ".token-*.tmp"},
        {".upload-1700000000-7-0123456789abcdef-9.tmp/under", ".upload-*.tmp"},
        {"a/.s3folder", ".s3folder"},
        {"a/.s3folder/b", ".s3folder"},
    };
    const auto before = tree();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        std::string target = "/bkt/" + url_encode(c.key);
        std::string message = std::string("Object keys with a segment of the form ") + c.form +
                              " are not supported: the name is reserved";
        continue_exchange x = http_expect_continue(
            port, "PUT " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n", "body");
        EXPECT_FALSE(x.interim);
        expect_error(x.response, 400, "InvalidArgument", message, target);
        expect_error(put(target, "", {{"x-amz-copy-source", "bkt/src"}}), 400, "InvalidArgument", message, target);
        expect_error(req("POST", target + "?uploads"), 400, "InvalidArgument", message, target);
        expect_error(req("POST", target + "?uploadId=0123456789abcdef0123456789abcdef",
                         "<CompleteMultipartUpload></CompleteMultipartUpload>"),
                     400, "InvalidArgument", message, target);
        EXPECT_EQ(tree(), before);
    }
    // Names that only look alike are keys.
    for (const char* k : {".upload-x.tmp", "a/.mpu-1-2.tmpx", "a/x.s3folder", ".s3folderx"}) {
        EXPECT_EQ(put("/bkt/" + url_encode(k), k).status, 200) << k;
        EXPECT_EQ(req("GET", "/bkt/" + url_encode(k)).body, k);
    }
}

// The file system would read "a//b" as "a/b", "/x" as "x", and a name cut at a NUL byte as a
// shorter one: such keys are refused wherever they come from, and the keys they would alias
// stay as they were.
TEST_F(keys, keys_the_layout_would_fold_are_refused) {
    for (const char* k : {"report", "n", "a/b", "x", "q/"}) ASSERT_EQ(put(std::string("/bkt/") + k, k).status, 200);
    const char* nul = "Object keys with a NUL byte are not supported";
    const char* empty = "Object keys with an empty path segment are not supported";
    const struct {
        const char* target;
        const char* message;
    } cases[] = {
        {"/bkt/report%00.bak", nul}, {"/bkt/n%00", nul}, {"/bkt/a//b", empty}, {"/bkt//x", empty},
        {"/bkt/q//", empty},         {"/bkt/a%2F%2Fb", empty},
    };
    const auto before = tree();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        for (const char* method : {"PUT", "GET", "DELETE", "POST"}) {
            std::string t = std::string(c.target) + (std::string(method) == "POST" ? "?uploads" : "");
            expect_error(req(method, t, std::string(method) == "PUT" ? "other" : ""), 400, "InvalidArgument", c.message,
                         c.target);
        }
        EXPECT_EQ(req("HEAD", c.target).status, 400);
        EXPECT_EQ(tree(), before);
    }
    // DeleteObjects answers each such key with its own error and deletes nothing through it.
    http_response r = req("POST", "/bkt?delete",
                          "<Delete><Object><Key>a//b</Key></Object><Object><Key>/x</Key></Object>"
                          "<Object><Key>q//</Key></Object></Delete>");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(xml_tags(r.body, "Message"), (std::vector<std::string>{empty, empty, empty}));
    EXPECT_EQ(xml_tags(r.body, "Deleted").size(), 0u);
    EXPECT_EQ(tree(), before);

    // Unicode normal forms and letter case stay distinct keys.
    for (const char* k : {"caf%C3%A9", "cafe%CC%81", "Caf%C3%A9", "CAFE%CC%81"})
        ASSERT_EQ(put(std::string("/bkt/") + k, k).status, 200) << k;
    EXPECT_EQ(listed("&prefix=" + url_encode("C")).size(), 2u);
    EXPECT_EQ(listed("&prefix=" + url_encode("c")).size(), 2u);
    EXPECT_EQ(req("GET", "/bkt/cafe%CC%81").body, "cafe%CC%81");
    EXPECT_EQ(req("GET", "/bkt/caf%C3%A9").body, "caf%C3%A9");
}

// The sidecar path is the longest the store keeps for a key: root/.s3meta/bkt/key. A key whose
// sidecar path is the kernel's longest works in every operation; one byte more is refused
// before its body is read, since its object could be written but never read, listed or removed.
TEST_F(keys, the_longest_key_is_the_one_whose_paths_the_kernel_takes) {
    const size_t longest = fs_path_max - (root.size() + std::string("/.s3meta/bkt/").size());
    ASSERT_LT(longest, key_max_len);
    for (bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "folder key" : "object key");
        // A folder key's file is the marker inside the directory it names.
        size_t n = folder ? longest - std::string(".s3folder").size() : longest;
        std::string fits = key_of_length(n - (folder ? 1 : 0)) + (folder ? "/" : "");
        std::string over = key_of_length(n + 1 - (folder ? 1 : 0)) + (folder ? "/" : "");
        ASSERT_EQ(fits.size() + 1, over.size());

        ASSERT_EQ(put("/bkt/" + fits, "fits", {{"x-amz-meta-k", "v"}, {"Content-Type", "text/x-long"}}).status, 200);
        http_response g = req("GET", "/bkt/" + fits);
        EXPECT_EQ(g.body, "fits");
        EXPECT_EQ(g.header("x-amz-meta-k"), "v");
        EXPECT_EQ(g.header("Content-Type"), "text/x-long");
        EXPECT_EQ(req("HEAD", "/bkt/" + fits).status, 200);
        EXPECT_EQ(listed("&prefix=" + url_encode(fits.substr(0, 300))), std::vector<std::string>{fits});
        EXPECT_EQ(req("POST", "/bkt/" + fits + "?uploads").status, 200);

        const auto before = tree();
        continue_exchange x = http_expect_continue(
            port, "PUT /bkt/" + over + " HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n",
            "over");
        EXPECT_FALSE(x.interim);
        expect_error(x.response, 400, "KeyTooLongError", "Your key is too long", "/bkt/" + over);
        expect_error(put("/bkt/" + over, "", {{"x-amz-copy-source", "bkt/" + fits}}), 400, "KeyTooLongError",
                     "Your key is too long", "/bkt/" + over);
        expect_error(req("POST", "/bkt/" + over + "?uploads"), 400, "KeyTooLongError", "Your key is too long",
                     "/bkt/" + over);
        EXPECT_EQ(tree(), before);

        EXPECT_EQ(req("DELETE", "/bkt/" + fits).status, 204);
        EXPECT_EQ(req("GET", "/bkt/" + fits).status, 404);
    }
    // Uploads were left open above; the bucket holds no object, so it can go once they do.
    EXPECT_TRUE(listed().empty());
}

}  // namespace
