// Directories the layout leaves behind never block a key: a removal takes the empty directories
// it leaves, a refused or failed write takes those it made, and a write whose object meets a
// directory holding no file takes its place. A key that is only a prefix of others names no
// object and deletes as S3 answers.

#include <string>
#include <vector>

#include "store/paths.h"
#include "support/test_client.h"

namespace {

class leftover_dirs : public server_test {
protected:
    void SetUp() override {
        server_test::SetUp();
        ASSERT_EQ(req("PUT", "/bkt").status, 200);
    }
    // Every path below the bucket's object and sidecar trees.
    std::string trees() {
        return joined(list_tree(root + "/bkt")) + " | " + joined(list_tree(root + "/.s3meta/bkt"));
    }
    std::string complete(const std::string& key, const std::string& bytes) {
        std::string id = xml_tag(req("POST", "/bkt/" + key + "?uploads").body, "UploadId");
        if (req("PUT", "/bkt/" + key + "?partNumber=1&uploadId=" + id, bytes).status != 200) return "part refused";
        http_response r = req("POST", "/bkt/" + key + "?uploadId=" + id,
                              "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber></Part></CompleteMultipartUpload>");
        return std::to_string(r.status);
    }
};

// After the last key below it goes, its directory goes too, in both trees; the key of the
// directory's name can then be written by every kind of write.
TEST_F(leftover_dirs, removals_leave_no_directory_behind) {
    ASSERT_EQ(req("PUT", "/bkt/src", "source").status, 200);
    for (const char* how : {"PUT", "copy", "complete"}) {
        SCOPED_TRACE(how);
        ASSERT_EQ(req("PUT", "/bkt/c/d/x", "below").status, 200);
        EXPECT_EQ(req("DELETE", "/bkt/c/d/x").status, 204);
        EXPECT_EQ(trees(), "src | src");
        std::string h(how), status;
        if (h == "PUT") status = std::to_string(req("PUT", "/bkt/c", "c itself").status);
        if (h == "copy") status = std::to_string(req("PUT", "/bkt/c", "", {{"x-amz-copy-source", "bkt/src"}}).status);
        if (h == "complete") status = complete("c", "c itself");
        EXPECT_EQ(status, "200");
        EXPECT_EQ(req("GET", "/bkt/c").status, 200);
        ASSERT_EQ(req("DELETE", "/bkt/c").status, 204);
    }
    // DeleteObjects likewise, the folder key's directory included.
    for (const char* k : {"f/", "f/g/h", "f/i"}) ASSERT_EQ(req("PUT", std::string("/bkt/") + k, "x").status, 200);
    http_response r = req("POST", "/bkt?delete",
                          "<Delete><Object><Key>f/g/h</Key></Object><Object><Key>f/i</Key></Object>"
                          "<Object><Key>f/</Key></Object></Delete>");
    EXPECT_EQ(xml_tags(r.body, "Deleted").size(), 3u);
    EXPECT_EQ(trees(), "src | src");
}

// A write refused or cut short takes the directories it made, and a directory holding no file
// (one an earlier build or a crash left) gives way to the object of its name.
TEST_F(leftover_dirs, failed_writes_and_empty_directories_block_no_key) {
    // Cut short: the client goes after three of ten bytes.
    send_and_half_close(port, "PUT /bkt/t/u/v HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
    // Refused: a Content-MD5 of other bytes.
    EXPECT_EQ(req("PUT", "/bkt/n/o/p", "bytes", {{"Content-MD5", "AAAAAAAAAAAAAAAAAAAAAA=="}}).status, 400);
    EXPECT_EQ(trees(), " | ");
    // Directories left by hand: every kind of write takes their place, a conditional one too.
    ASSERT_EQ(req("PUT", "/bkt/src", "source").status, 200);
    for (const char* d : {"e/f/g/", "q/", "w/x/", "y/z/"}) {
        ASSERT_EQ(mkdir_p((root + "/bkt/" + d).c_str()), 0);
        ASSERT_EQ(mkdir_p((root + "/.s3meta/bkt/" + d).c_str()), 0);
    }
    EXPECT_EQ(req("PUT", "/bkt/e", "e").status, 200);
    EXPECT_EQ(req("PUT", "/bkt/q", "q", {{"If-None-Match", "*"}}).status, 200);
    EXPECT_EQ(req("PUT", "/bkt/w", "", {{"x-amz-copy-source", "bkt/src"}}).status, 200);
    EXPECT_EQ(complete("y", "y"), "200");
    for (const char* k : {"e", "q", "w", "y"}) EXPECT_EQ(req("GET", std::string("/bkt/") + k).status, 200) << k;
    EXPECT_EQ(joined(xml_tags(req("GET", "/bkt?list-type=2").body, "Key")), "e q src w y");
    EXPECT_TRUE(temp_files(root).empty());
}

// A directory that holds a file is no leftover: the keys below it stay, and the key of its name
// still cannot be written beside them. A key that is only their prefix deletes as S3 answers.
TEST_F(leftover_dirs, keys_below_a_directory_keep_it) {
    ASSERT_EQ(req("PUT", "/bkt/d/e", "below").status, 200);
    expect_error(req("PUT", "/bkt/d", "over"), 500, "InternalError", "Failed to move object into place", "/bkt/d");
    EXPECT_EQ(req("PUT", "/bkt/d", "over", {{"If-None-Match", "*"}}).status, 500);
    EXPECT_EQ(req("DELETE", "/bkt/d").status, 204);
    http_response r = req("POST", "/bkt?delete", "<Delete><Object><Key>d</Key></Object></Delete>");
    EXPECT_EQ(xml_tags(r.body, "Deleted"), std::vector<std::string>{"\n    <Key>d</Key>\n  "});
    EXPECT_EQ(req("GET", "/bkt/d/e").body, "below");
    EXPECT_EQ(trees(), "d/ d/e | d/ d/e");
    EXPECT_TRUE(temp_files(root).empty());
}

}  // namespace
