// A storage root written by the previous build: sidecars of content type, ETag and x-amz-meta-*
// lines alone (no version line; written after their objects), a folder object, a multipart
// ETag without part sizes, an object without a sidecar, and an upload whose meta holds its key,
// type and metadata lines. This build serves and lists it as that build did.
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <string>
#include <vector>

#include "support/digests.h"
#include "support/test_client.h"

namespace {

class previous_store : public server_test {
protected:
    // Writes rel under the root with modification time t.
    void put_at(const std::string& rel, const std::string& data, time_t t) {
        put_file(root, rel, data);
        const timespec times[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (root + "/" + rel).c_str(), times, 0), 0) << rel;
    }
};

TEST_F(previous_store, serves_and_lists_what_the_previous_build_stored) {
    const time_t written = 1700000000;
    const std::string mp_etag = md5_hex("parts") + "-2";
    struct stored {
        std::string key, file, bytes, sidecar;  // file: the object's path below the bucket
        std::string type, etag;
        header_list meta;
    };
    const stored objects[] = {
        {"a.txt", "a.txt", "aaa", "text/x-a\n" + md5_hex("aaa") + "\nx-amz-meta-k:v\nX-Amz-Meta-Two:2\n", "text/x-a",
         md5_hex("aaa"), {{"x-amz-meta-k", "v"}, {"X-Amz-Meta-Two", "2"}}},
        {"dir/", "dir/.s3folder", "", "text/x-folder\n" + md5_hex("") + "\n", "text/x-folder", md5_hex(""), {}},
        {"mp", "mp", "old bytes", "application/x-mp\n" + mp_etag + "\n", "application/x-mp", mp_etag, {}},
        {"plain.json", "plain.json", "{}", "", "application/json", md5_hex("{}"), {}},
    };
    for (const stored& o : objects) {
        put_at("bkt/" + o.file, o.bytes, written);
        if (!o.sidecar.empty()) put_at(".s3meta/bkt/" + o.file, o.sidecar, written + 1);
    }
    for (const stored& o : objects) {
        for (const char* method : {"GET", "HEAD"}) {
            SCOPED_TRACE(std::string(method) + " " + o.key);
            http_response r = req(method, "/bkt/" + o.key);
            EXPECT_EQ(r.status, 200);
            if (std::string(method) == "GET") EXPECT_EQ(r.body, o.bytes);
            EXPECT_EQ(r.header("Content-Type"), o.type);
            EXPECT_EQ(r.header("ETag"), "\"" + o.etag + "\"");
            for (const auto& [name, value] : o.meta) EXPECT_EQ(r.header(name), value);
            EXPECT_EQ(r.header("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
        }
    }
    // Both listings: every key, and (as listings always gave it) the MD5 of each file.
    for (const char* query : {"", "?list-type=2"}) {
        SCOPED_TRACE(query);
        http_response l = req("GET", std::string("/bkt") + query);
        ASSERT_EQ(l.status, 200);
        EXPECT_EQ(xml_tags(l.body, "Key"), (std::vector<std::string>{"a.txt", "dir/", "mp", "plain.json"}));
        std::vector<std::string> etags;
        for (const stored& o : objects) etags.push_back("\"" + md5_hex(o.bytes) + "\"");
        EXPECT_EQ(xml_tags(l.body, "ETag"), etags);
    }

    // An upload the previous build initiated is listed, and completes with its metadata.
    const std::string id = "00112233445566778899aabbccddeeff";
    put_file(root, ".mpu/bkt/" + id + "/meta", "up.bin\ntext/x-up\nx-amz-meta-u:1\n");
    EXPECT_EQ(xml_tags(req("GET", "/bkt?uploads").body, "UploadId"), std::vector<std::string>{id});
    http_response part = req("PUT", "/bkt/up.bin?partNumber=1&uploadId=" + id, "one part");
    ASSERT_EQ(part.status, 200) << part.raw;
    http_response done = req("POST", "/bkt/up.bin?uploadId=" + id,
                             "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber></Part></CompleteMultipartUpload>");
    ASSERT_EQ(done.status, 200) << done.raw;
    http_response h = req("HEAD", "/bkt/up.bin");
    EXPECT_EQ(h.header("Content-Type"), "text/x-up");
    EXPECT_EQ(h.header("x-amz-meta-u"), "1");
    EXPECT_EQ(h.header("ETag"), xml_tag(done.body, "ETag"));
}

}  // namespace
