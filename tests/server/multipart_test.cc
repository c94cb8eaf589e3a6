// Multipart uploads over raw HTTP: initiate, upload part, abort, complete, list parts, list uploads.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/text.h"
#include "store/filetime.h"
#include "support/digests.h"
#include "support/test_client.h"

namespace {

// Drives the multipart upload calls of a live server over raw HTTP and checks both the answers and
// the files left under the root. The usual path is to initiate for an id, put parts under that id
// and complete with a document listing the parts; refused steps must leave the upload directory as
// it was. State lives on disk: parts, their digests and a meta file sit in .mpu/bucket/id, while a
// finished object sits in the bucket with a sidecar under .s3meta. Several tests plant or remove
// those files by hand, so they depend on the exact file names and line formats as well as on the
// HTTP answers.
std::string part_xml(const std::vector<std::pair<std::string, std::string>>& parts) {
    std::string x = "<CompleteMultipartUpload>";
    for (auto& p : parts) {
        x += "<Part><PartNumber>" + p.first + "</PartNumber>";
        // An empty second value leaves the ETag element out altogether, so a pair such as {"1",
        // ""} asks for part 1 without naming a digest. Tests that are not about ETags rely on this
        // being accepted.
        if (!p.second.empty()) x += "<ETag>" + p.second + "</ETag>";
        x += "</Part>";
    }
    return x + "</CompleteMultipartUpload>";
}

class multipart : public server_test {
protected:
    // The base fixture has to be set up before the first request is sent. The bucket is then made
    // through the server, and a failed assertion here keeps the test body from running.
    void SetUp() override {
        server_test::SetUp();
        ASSERT_EQ(req("PUT", "/bkt").status, 200);
    }
    // The key goes into the target as given, so a caller must escape what a path cannot carry.
    // EXPECT is used rather than ASSERT because a helper that returns a value cannot hold a fatal
    // assertion; a failed initiation is reported here and the test goes on with whatever id was
    // found.
    std::string initiate(const std::string& key, const header_list& headers = {}) {
        http_response r = req("POST", "/bkt/" + key + "?uploads", {}, headers);
        EXPECT_EQ(r.status, 200) << r.raw;
        return xml_tag(r.body, "UploadId");
    }
    // The part number is text so that a caller decides its exact spelling in the query. The ETag
    // comes back as the header carries it, with its double quotes, and can be put into part_xml
    // unchanged.
    std::string put_part(const std::string& key, const std::string& id, const std::string& n,
                         const std::string& body) {
        http_response r = req("PUT", "/bkt/" + key + "?partNumber=" + n + "&uploadId=" + id, body,
                              {{"Content-Length", std::to_string(body.size())}});
        EXPECT_EQ(r.status, 200) << r.raw;
        return r.header("ETag");
    }
    // The status is left unchecked because many callers expect a refusal. Extra headers are copied
    // first and Content-Length is added last, so a caller should not pass a Content-Length of its
    // own.
    http_response complete(const std::string& key, const std::string& id, const std::string& xml,
                           const header_list& headers = {}) {
        header_list h = headers;
        h.push_back({"Content-Length", std::to_string(xml.size())});
        return req("POST", "/bkt/" + key + "?uploadId=" + id, xml, h);
    }
    // The bucket is fixed to bkt; uploads in another bucket have their directory elsewhere and
    // cannot be looked up with this.
    std::string udir(const std::string& id) { return root + "/.mpu/bkt/" + id; }
};

TEST_F(multipart, InitiateWritesMetaAndEscapedDocument) {
    // One key appears in three spellings here: a%26b.txt in the target, a&amp;b.txt in the XML
    // answer and a&b.txt in the meta file. A mix-up between them would show as a double escape or
    // a missing one.
    http_response r = req("POST", "/bkt/a%26b.txt?uploads", {}, {{"Content-Type", "text/x"}});
    ASSERT_EQ(r.status, 200) << r.raw;
    std::string id = xml_tag(r.body, "UploadId");
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(r.header("Content-Type"), "application/xml");
    EXPECT_EQ(r.body, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<InitiateMultipartUploadResult>\n"
                      "  <Bucket>bkt</Bucket>\n  <Key>a&amp;b.txt</Key>\n  <UploadId>" +
                          id + "</UploadId>\n</InitiateMultipartUploadResult>\n");
    // Meta is line based, with the decoded key on the first line and the content type on the
    // second. The completion tests count on this layout when they plant uploads by hand.
    EXPECT_EQ(read_file(udir(id) + "/meta"), "a&b.txt\ntext/x\n");

    // PUT initiates too; without Content-Type the second line is empty; ids differ.
    http_response p = req("PUT", "/bkt/k?uploads");
    ASSERT_EQ(p.status, 200);
    std::string id2 = xml_tag(p.body, "UploadId");
    EXPECT_NE(id2, id);
    EXPECT_EQ(read_file(udir(id2) + "/meta"), "k\n\n");
}

// The x-amz-meta-* headers of the initiation land on the completed object; an upload whose
// meta holds only key and type (as earlier builds wrote it) completes without any.
TEST_F(multipart, MetadataOfTheInitiationLandsOnTheObject) {
    // The value of the owner header has blanks around it and its name has capitals: the blanks
    // must be trimmed and the letter case kept. Cache-Control is no x-amz-meta header, so it is
    // stored on a line marked with #header.
    std::string id = initiate("m.bin", {{"Content-Type", "text/x"}, {"x-amz-meta-mtime", "1700000000.25"},
                                        {"X-Amz-Meta-Owner", " someone "}, {"Cache-Control", "no-cache"}});
    EXPECT_EQ(read_file(udir(id) + "/meta"), "m.bin\ntext/x\nx-amz-meta-mtime:1700000000.25\nX-Amz-Meta-Owner:someone\n"
                                             "#header Cache-Control no-cache\n");
    put_part("m.bin", id, "1", "part one");
    http_response r = complete("m.bin", id, part_xml({{"1", ""}}));
    ASSERT_EQ(r.status, 200) << r.raw;
    std::string etag = multipart_etag({"part one"});
    // The sidecar repeats the stored header lines after type and ETag and ends with the part
    // sizes. The one part, "part one", is 8 bytes long, hence "#parts 8".
    EXPECT_EQ(read_sidecar(root, "bkt/m.bin"), "text/x\n" + etag +
                                                   "\nx-amz-meta-mtime:1700000000.25\nX-Amz-Meta-Owner:someone\n"
                                                   "#header Cache-Control no-cache\n#parts 8\n");
    http_response h = req("HEAD", "/bkt/m.bin");
    EXPECT_EQ(h.header("x-amz-meta-mtime"), "1700000000.25");
    EXPECT_EQ(h.header("X-Amz-Meta-Owner"), "someone");
    EXPECT_EQ(h.header("Cache-Control"), "no-cache");

    // An upload needs no more than a directory with a meta file, so this one is planted without an
    // initiation. Its id has the 32 hex digits of a generated one.
    std::string old_id = "00112233445566778899aabbccddeeff";
    put_file(root, ".mpu/bkt/" + old_id + "/meta", "old.bin\n\n");
    put_part("old.bin", old_id, "1", "old part");
    r = complete("old.bin", old_id, part_xml({{"1", ""}}));
    ASSERT_EQ(r.status, 200) << r.raw;
    // With an empty type line the type falls back to binary/octet-stream for this key, and no
    // header lines stand between the ETag and the part sizes.
    EXPECT_EQ(read_sidecar(root, "bkt/old.bin"), "binary/octet-stream\n" + multipart_etag({"old part"}) + "\n#parts 8\n");
}

TEST_F(multipart, InitiateDocumentGrowsForLongKeys) {
    // 16 segments of 250 bytes, each character escaped to five.
    std::string key;
    // The key is 16 * 250 + 15 = 4015 bytes long and its escaped form 16 * 1250 + 15 = 20015, so
    // the answer is far larger than the key suggests. A bare ampersand is legal in a path and does
    // not start a query.
    for (int i = 0; i < 16; i++) key += (i ? "/" : "") + std::string(250, '&');
    http_response r = req("POST", "/bkt/" + key + "?uploads");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    std::string escaped;
    // The key holds nothing but ampersands and slashes, so whatever is not an ampersand can be
    // written as a slash.
    for (char c : key) escaped += c == '&' ? "&amp;" : "/";
    EXPECT_EQ(xml_tag(r.body, "Key"), escaped);
    EXPECT_NE(r.body.find("</InitiateMultipartUploadResult>\n"), std::string::npos);
}

TEST_F(multipart, InitiateRefusals) {
    // A key with a line break would complete under another key.
    expect_error(req("POST", "/bkt/a%0Ab?uploads"), 400, "InvalidArgument", "Multipart keys cannot contain CR or LF",
                 "/bkt/a%0Ab");
    // Meta that cannot be written is no upload.
    write_file(root + "/.mpu", "not a directory");
    // A plain file now stands where the directory of uploads belongs, so no upload directory can
    // be made below it. The failure must come back as an error answer, and the file in the way
    // must survive.
    expect_error(req("POST", "/bkt/k?uploads"), 500, "InternalError", "Failed to create upload", "/bkt/k");
    EXPECT_EQ(read_file(root + "/.mpu"), "not a directory");
}

TEST_F(multipart, InitiateRefusesKeysWhoseObjectPathIsTooLong) {
    // A root long enough that root/bkt/<4000-byte key> passes the 4351-character limit.
    start_under_long_root(400);
    std::string key;
    // Sixteen segments of 249 bytes and 15 slashes make 3999 bytes, a length a key may have by
    // itself. It is the long root in front of it that makes the object path too long.
    for (int i = 0; i < 16; i++) key += (i ? "/" : "") + std::string(249, 'k');
    expect_error(req("POST", "/bkt/" + key + "?uploads"), 400, "KeyTooLongError", "Your key is too long",
                 "/bkt/" + key);
    // The refusal must come at initiation and before a directory is made; otherwise a client could
    // upload parts to a key that no completion could ever store.
    EXPECT_FALSE(path_exists(root + "/.mpu/bkt"));
}

TEST_F(multipart, PartNumbers) {
    std::string id = initiate("k");
    struct part_case {
        // A null file name means that the number is refused and nothing is stored for it.
        const char* number;
        int status;
        const char* file;  // the part file it stores
    };
    // 0 and 10001 lie just outside the allowed range of 1 to 10000, and 10000 is its upper end.
    // Numbers are read as decimal values, so 007 is stored as 7.part and not under the spelling
    // the client used.
    const part_case cases[] = {{"0", 400, nullptr},   {"10001", 400, nullptr}, {"-1", 400, nullptr},
                               {"abc", 400, nullptr}, {"", 400, nullptr},      {"007", 200, "7.part"},
                               {"10000", 200, "10000.part"}};
    for (const part_case& c : cases) {
        http_response r = req("PUT", "/bkt/k?partNumber=" + std::string(c.number) + "&uploadId=" + id, "data");
        EXPECT_EQ(r.status, c.status) << c.number;
        if (c.status == 400) expect_error(r, 400, "InvalidArgument", "Invalid part number", "/bkt/k");
        if (c.file) {
            EXPECT_EQ(read_file(udir(id) + "/" + c.file), "data") << c.number;
            EXPECT_EQ(r.header("ETag"), "\"" + md5_hex("data") + "\"");
            EXPECT_FALSE(r.has_header("Content-Length"));
        }
    }
    // The whole directory is compared, so a file left by one of the refused numbers would show.
    // Names come in text order, which puts 10000 before 7.
    EXPECT_EQ(list_tree(udir(id)), (std::vector<std::string>{"10000.etag", "10000.part", "7.etag", "7.part", "meta"}));
}

TEST_F(multipart, PartReplacementAndRefusedBodies) {
    std::string id = initiate("k");
    put_part("k", id, "3", "first");
    EXPECT_EQ(put_part("k", id, "3", "second"), "\"" + md5_hex("second") + "\"");
    EXPECT_EQ(read_file(udir(id) + "/3.part"), "second");
    // The digest file holds the bare hex digest and a line feed, while the header carries the same
    // digest in quotes. Both files have to change together, or a later completion would join the
    // new bytes under the old digest.
    EXPECT_EQ(read_file(udir(id) + "/3.etag"), md5_hex("second") + "\n");

    // A payload that does not match its x-amz-content-sha256 leaves the stored part alone.
    http_response bad = req("PUT", "/bkt/k?partNumber=3&uploadId=" + id, "third",
                            {{"x-amz-content-sha256", std::string(64, 'a')}});
    // The header value has the form of a SHA-256 digest but not the value for "third", so the
    // mismatch can be known only once the body has been hashed. By then the bytes have arrived,
    // and they must not have replaced the stored part.
    expect_error(bad, 403, "XAmzContentSHA256Mismatch",
                 "The x-amz-content-sha256 header you provided did not match what we computed", "/bkt/k");
    EXPECT_EQ(read_file(udir(id) + "/3.part"), "second");
    EXPECT_EQ(read_file(udir(id) + "/3.etag"), md5_hex("second") + "\n");
    EXPECT_TRUE(temp_files(root).empty());

    // A part copied from an object that does not exist is refused rather than stored empty.
    expect_error(req("PUT", "/bkt/k?partNumber=3&uploadId=" + id, {}, {{"x-amz-copy-source", "/bkt/src"}}), 404,
                 "NoSuchKey", "The source key does not exist", "/bkt/k");
    EXPECT_EQ(read_file(udir(id) + "/3.part"), "second");

    // Parts of an upload that does not exist are refused.
    expect_error(req("PUT", "/bkt/k?partNumber=1&uploadId=0123", "x"), 404, "NoSuchUpload",
                 "The specified multipart upload does not exist", "/bkt/k");
    // A part upload must not create the directory of an id it does not know, or the part itself
    // would bring an upload into being.
    EXPECT_FALSE(path_exists(udir("0123")));
}

TEST_F(multipart, Abort) {
    std::string id = initiate("k");
    put_part("k", id, "1", "x");
    http_response r = req("DELETE", "/bkt/k?uploadId=" + id);
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(path_exists(udir(id)));
    // Aborting is not repeatable: once the directory is gone, the same id is as unknown as one
    // that never existed. A part sent late is refused in the same way instead of bringing the
    // upload back.
    expect_error(req("DELETE", "/bkt/k?uploadId=" + id), 404, "NoSuchUpload",
                 "The specified multipart upload does not exist", "/bkt/k");
    expect_error(req("PUT", "/bkt/k?partNumber=1&uploadId=" + id, "x"), 404, "NoSuchUpload",
                 "The specified multipart upload does not exist", "/bkt/k");
}

// A request that carries uploadId is about an upload: a malformed or unknown id answers
// NoSuchUpload and the object of the same key is neither read, replaced nor deleted.
TEST_F(multipart, AnUploadIdNeverFallsThroughToTheObject) {
    ASSERT_EQ(req("PUT", "/bkt/k", "the object").status, 200);
    std::string sidecar = read_sidecar(root, "bkt/k");
    // The ids cover an empty one, one longer than 64 characters, characters outside hex, one with
    // a slash that could step into another directory, and one that looks genuine but was never
    // issued.
    for (const std::string& id : {std::string(), std::string(65, 'a'), std::string("2~abc.def"), std::string("a/b"),
                                  std::string("0123456789abcdef0123456789abcdef")}) {
        SCOPED_TRACE("uploadId=" + id);
        for (const char* q : {"?uploadId=", "?partNumber=1&uploadId="}) {
            std::string target = "/bkt/k" + std::string(q) + url_encode(id);
            for (const char* method : {"GET", "PUT", "POST", "DELETE"}) {
                SCOPED_TRACE(std::string(method) + " " + target);
                // "a part" is 6 bytes, which is why PUT announces 6 and the other methods 0. The
                // resource in the error is the path without its query.
                expect_error(req(method, target, std::string(method) == "PUT" ? "a part" : "",
                                 {{"Content-Length", std::string(method) == "PUT" ? "6" : "0"}}),
                             404, "NoSuchUpload", "The specified multipart upload does not exist", "/bkt/k");
            }
        }
        // A HEAD answer has no body, so only the status can be compared.
        EXPECT_EQ(req("HEAD", "/bkt/k?uploadId=" + url_encode(id)).status, 404);
    }
    // The parameter without an equals sign counts as present too. Taken as absent, this request
    // would be a plain DELETE of the object.
    expect_error(req("DELETE", "/bkt/k?uploadId"), 404, "NoSuchUpload", "The specified multipart upload does not exist",
                 "/bkt/k");
    // The object and its sidecar are compared after all the requests, so a single PUT or DELETE
    // that fell through to the object in any round would show here.
    EXPECT_EQ(req("GET", "/bkt/k").body, "the object");
    EXPECT_EQ(read_sidecar(root, "bkt/k"), sidecar);
    EXPECT_TRUE(temp_files(root).empty());
}

// An upload id belongs to the key (and bucket) it was initiated for: named under any other it
// names no upload, and nothing of the upload, the other key or the first key changes.
TEST_F(multipart, AnUploadIdBelongsToItsKey) {
    ASSERT_EQ(req("PUT", "/bkt/keyB", "key B's object").status, 200);
    ASSERT_EQ(req("PUT", "/bkt/src", "copied bytes").status, 200);
    ASSERT_EQ(req("PUT", "/other").status, 200);
    std::string id = initiate("keyA");
    std::string e1 = put_part("keyA", id, "1", "part one");
    // This is a completion that keyA would accept, with the right part and ETag. When another key
    // sends it, the refusal can come from nothing but the mismatch of key or bucket.
    const std::string done = part_xml({{"1", e1}});
    // keyB holds an object and keyC holds none, so an upload reached through the wrong key would
    // show either as a replaced object or as a new one. The /other rows keep the key and change
    // only the bucket.
    struct foreign_case {
        const char* method;
        std::string target;
        std::string body;
        header_list headers;
    } cases[] = {
        {"PUT", "/bkt/keyB?partNumber=1&uploadId=" + id, "intruder", {}},
        {"PUT", "/bkt/keyB?partNumber=2&uploadId=" + id, "", {{"x-amz-copy-source", "/bkt/src"}}},
        {"GET", "/bkt/keyC?uploadId=" + id, "", {}},
        {"POST", "/bkt/keyC?uploadId=" + id, done, {}},
        {"POST", "/bkt/keyB?uploadId=" + id, done, {}},
        {"DELETE", "/bkt/keyB?uploadId=" + id, "", {}},
        {"HEAD", "/bkt/keyB?uploadId=" + id, "", {}},
        {"PUT", "/other/keyA?partNumber=1&uploadId=" + id, "intruder", {}},
        {"GET", "/other/keyA?uploadId=" + id, "", {}},
        {"POST", "/other/keyA?uploadId=" + id, done, {}},
        {"DELETE", "/other/keyA?uploadId=" + id, "", {}},
    };
    // The snapshot is taken once, after all the setup. Since no request in the loop may change
    // anything, it stays valid for each later round.
    const auto before = tree_contents(root);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        http_response r = http_raw(port, build_request(c.method, c.target, c.headers, c.body, true));
        if (std::string(c.method) == "HEAD")
            EXPECT_EQ(r.status, 404);
        else
            expect_error(r, 404, "NoSuchUpload", "The specified multipart upload does not exist",
                         c.target.substr(0, c.target.find('?')));
        EXPECT_EQ(tree_contents(root), before);
    }
    // The upload is still keyA's, whole.
    http_response r = complete("keyA", id, done);
    EXPECT_EQ(r.status, 200) << r.raw;
    // "part one" and not "intruder" shows that the foreign PUTs never reached part 1.
    EXPECT_EQ(req("GET", "/bkt/keyA").body, "part one");
    EXPECT_EQ(req("GET", "/bkt/keyB").body, "key B's object");
    EXPECT_EQ(req("GET", "/bkt/keyC").status, 404);
}

TEST_F(multipart, CompleteJoinsInPartOrder) {
    std::string id = initiate("dir/obj.png");
    std::string p1 = "hello", p2 = "abc", p3(100000, 'z');
    // The parts arrive as 3, 1, 2, so joining them by arrival or by directory order could give the
    // wrong bytes. Their sizes differ as well, which makes the order visible in the sidecar.
    put_part("dir/obj.png", id, "3", p3);
    put_part("dir/obj.png", id, "1", p1);
    put_part("dir/obj.png", id, "2", p2);
    // The counter is read after the parts have been sent, so the difference checked below belongs
    // to the completion alone: 5 + 3 + 100000 = 100008 bytes.
    uint64_t before = read_counters().uploaded;
    // Host names the Location.
    http_response r = complete("dir/obj.png", id, part_xml({{"1", ""}, {"2", ""}, {"3", ""}}), {{"Host", "h:9"}});
    ASSERT_EQ(r.status, 200) << r.raw;
    std::string etag = multipart_etag({p1, p2, p3});
    // The scheme and path are put around the Host value as sent, port included. The ETag stands in
    // quotes in the document and without them in the sidecar.
    EXPECT_EQ(r.body, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CompleteMultipartUploadResult>\n"
                      "  <Location>http://h:9/bkt/dir/obj.png</Location>\n  <Bucket>bkt</Bucket>\n"
                      "  <Key>dir/obj.png</Key>\n  <ETag>\"" +
                          etag + "\"</ETag>\n</CompleteMultipartUploadResult>\n");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(read_file(root + "/bkt/dir/obj.png"), p1 + p2 + p3);
    // Without a content type at initiation the type is guessed from the key.
    // The sidecar keeps the sizes of the parts, in order.
    EXPECT_EQ(read_sidecar(root, "bkt/dir/obj.png"), "image/png\n" + etag + "\n#parts 5 3 100000\n");
    EXPECT_EQ(read_counters().uploaded - before, p1.size() + p2.size() + p3.size());
    EXPECT_FALSE(path_exists(udir(id)));
    // Neither the upload directory nor a half-joined file may remain once the completion has
    // answered.
    EXPECT_TRUE(temp_files(root).empty());

    http_response head = req("HEAD", "/bkt/dir/obj.png");
    EXPECT_EQ(head.header("ETag"), "\"" + etag + "\"");
}

TEST_F(multipart, CompleteFiveAndThreeBytes) {
    std::string id = initiate("k.bin", {{"Content-Type", "text/x"}});
    put_part("k.bin", id, "1", "12345");
    put_part("k.bin", id, "2", "678");
    uint64_t before = read_counters().uploaded;
    http_response r = complete("k.bin", id, part_xml({{"1", ""}, {"2", ""}}));
    ASSERT_EQ(r.status, 200) << r.raw;
    // The ETag worked out by hand: MD5 of the two raw part digests, then "-2".
    std::string d1 = md5_hex("12345"), d2 = md5_hex("678");
    // Two MD5 digests of 16 bytes each fill this buffer. The length given to hex_decode counts
    // bytes, so 16 consumes all 32 hex digits of one digest.
    uint8_t raw[32];
    ASSERT_EQ(hex_decode(d1.c_str(), 16, raw), 0);
    ASSERT_EQ(hex_decode(d2.c_str(), 16, raw + 16), 0);
    // The hash runs over the raw digest bytes; hashing the hex text would give another value.
    // Working it out here without multipart_etag means that a mistake in that helper cannot hide
    // one in the server.
    std::string expected = md5_hex(std::string_view((const char*)raw, 32)) + "-2";
    EXPECT_EQ(xml_tag(r.body, "ETag"), "\"" + expected + "\"");
    EXPECT_EQ(read_file(root + "/bkt/k.bin"), "12345678");
    EXPECT_EQ(read_sidecar(root, "bkt/k.bin"), "text/x\n" + expected + "\n#parts 5 3\n");
    // 5 + 3 = 8 bytes for the join, with the parts themselves counted before the snapshot.
    EXPECT_EQ(read_counters().uploaded - before, 8u);
    EXPECT_FALSE(path_exists(udir(id)));
}

// Each part once, in ascending order: anything else is refused and leaves the upload as it
// was. Entries numbered 0, 10001 or without a number are dropped before the order is judged.
TEST_F(multipart, CompletePartOrder) {
    std::string id = initiate("k");
    put_part("k", id, "1", "a");
    put_part("k", id, "2", "bb");
    put_part("k", id, "3", "ccc");
    // The entry has an ETag but no PartNumber, so there is nothing to place it by.
    const std::string no_number = "<Part><ETag>x</ETag></Part>";
    const struct {
        const char* name;
        std::string body;
    } refused[] = {
        {"descending", part_xml({{"3", ""}, {"1", ""}, {"2", ""}})},
        {"repeated", part_xml({{"1", ""}, {"2", ""}, {"2", ""}})},
        {"repeated first", part_xml({{"1", ""}, {"1", ""}})},
        {"descending after a dropped entry", part_xml({{"2", ""}, {"0", ""}, {"1", ""}})},
        {"leading zeros name the same part", part_xml({{"1", ""}, {"01", ""}})},
    };
    // All rows use the same upload id, which works only because a refusal leaves the upload and
    // its parts in place.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        expect_error(complete("k", id, c.body), 400, "InvalidPartOrder",
                     "The list of parts was not in ascending order. Parts must be ordered by part number.", "/bkt/k");
        EXPECT_TRUE(path_exists(udir(id) + "/meta"));
        EXPECT_FALSE(path_exists(root + "/bkt/k"));
    }
    // Gaps are fine.
    std::string xml = part_xml({{"1", ""}, {"0", ""}, {"3", ""}, {"10001", ""}}) + no_number;
    // The list is 1, 0, 3, 10001 and an entry without a number; 1 and 3 remain. Part 2 is stored
    // but not named, so it is left out of the object, giving "a" + "ccc" and an ETag that ends in
    // -2.
    http_response r = complete("k", id, xml);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(read_file(root + "/bkt/k"), "accc");
    EXPECT_EQ(xml_tag(r.body, "ETag"), "\"" + multipart_etag({"a", "ccc"}) + "\"");
    EXPECT_TRUE(temp_files(root).empty());
}

// A completion whose parts add up to more than 5 TiB is refused before anything is joined.
TEST_F(multipart, CompleteRefusesObjectsAboveFiveTebibytes) {
    std::string id = initiate("huge");
    // Sparse parts of 1 TiB each, planted as a part upload leaves them.
    std::vector<std::pair<std::string, std::string>> list;
    // Six parts of 1 TiB pass the limit of 5 TiB by one part; five would land exactly on it.
    for (int n = 1; n <= 6; n++) {
        std::string part = udir(id) + "/" + std::to_string(n) + ".part";
        write_file(part, "");
        // Growing an empty file with truncate makes a hole, so the sizes are real to the server
        // while hardly any disk is used. The cast comes before the shift because 1 << 40 does not
        // fit an int.
        ASSERT_EQ(truncate(part.c_str(), (off_t)1 << 40), 0);
        // The digest is not that of the hole, which does not matter here: the completion names no
        // ETags and must be refused for its size.
        write_file(udir(id) + "/" + std::to_string(n) + ".etag", md5_hex("x") + "\n");
        list.push_back({std::to_string(n), ""});
    }
    expect_error(complete("huge", id, part_xml(list)), 400, "EntityTooLarge",
                 "Your proposed upload exceeds the maximum allowed object size.", "/bkt/huge");
    EXPECT_TRUE(path_exists(udir(id) + "/meta"));
    EXPECT_FALSE(path_exists(root + "/bkt/huge"));
    // A join that had been started would have left a temporary or filled the disk, so the sizes
    // have to be added up first.
    EXPECT_TRUE(temp_files(root).empty());
}

TEST_F(multipart, CompleteEtagForms) {
    struct etag_case {
        const char* name;
        std::string given;  // with HEX standing for the stored digest
        bool passes;
    };
    std::string d = md5_hex("part");
    std::string upper = d;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper) c = (char)toupper((unsigned char)c);
    // Quotes may be left out, written plainly or written as XML entities. The hex digits are
    // compared with their letter case, so the digest in capitals is refused as a different one.
    const etag_case cases[] = {{"bare", d, true},
                               {"quoted", "\"" + d + "\"", true},
                               {"entity-quoted", "&quot;" + d + "&quot;", true},
                               {"absent", "", true},
                               {"capitals", upper, false},
                               {"other", md5_hex("other"), false}};
    // Each row starts an upload of its own, because an accepted completion removes the one it
    // used. The key stays the same, so later successes replace the object of earlier ones.
    for (const etag_case& c : cases) {
        std::string id = initiate("k");
        put_part("k", id, "1", "part");
        http_response r = complete("k", id, part_xml({{"1", c.given}}));
        if (c.passes) {
            EXPECT_EQ(r.status, 200) << c.name << r.raw;
        } else {
            expect_error(r, 400, "InvalidPart", "The specified part etag does not match the etag we stored", "/bkt/k");
            // A refused completion leaves the upload as it was.
            EXPECT_EQ(read_file(udir(id) + "/1.part"), "part") << c.name;
            EXPECT_EQ(read_file(udir(id) + "/meta"), "k\n\n") << c.name;
        }
    }
}

TEST_F(multipart, CompleteRefusals) {
    std::string id = initiate("k");
    put_part("k", id, "1", "a");
    const std::string no_upload = "The specified multipart upload does not exist";
    expect_error(complete("k", "feed", part_xml({{"1", ""}})), 404, "NoSuchUpload", no_upload, "/bkt/k");
    expect_error(complete("k", id, ""), 400, "InvalidRequest", "No parts provided", "/bkt/k");
    // Both numbers are out of range and are dropped, which leaves an empty list. It is therefore
    // answered like an empty body and not as a list with bad parts.
    expect_error(complete("k", id, part_xml({{"0", ""}, {"10001", ""}})), 400, "InvalidRequest",
                 "No parts provided", "/bkt/k");
    // The closing tag is misspelled, so no part number can be read from the entry and it counts
    // for nothing.
    expect_error(complete("k", id, "<Part><PartNumber>1</PartNumbr></Part>"), 400, "InvalidRequest",
                 "No parts provided", "/bkt/k");
    expect_error(complete("k", id, part_xml({{"1", ""}, {"2", ""}})), 400, "InvalidPart",
                 "One or more of the specified parts could not be found", "/bkt/k");
    // The ETag file present but the bytes gone.
    put_part("k", id, "2", "b");
    // Only the bytes are removed; 2.etag remains. This gives a different message from the part
    // above that was never uploaded, so the two cases can be told apart.
    unlink((udir(id) + "/2.part").c_str());
    expect_error(complete("k", id, part_xml({{"1", ""}, {"2", ""}})), 400, "InvalidPart", "Part file missing",
                 "/bkt/k");
    std::string many;
    // 10001 entries that all name part 1 are also out of order, yet the answer is about their
    // number. The count is thus checked before the order.
    for (int i = 0; i < 10001; i++) many += "<Part><PartNumber>1</PartNumber></Part>";
    expect_error(complete("k", id, many), 400, "InvalidRequest", "Too many parts in CompleteMultipartUpload", "/bkt/k");
    EXPECT_TRUE(path_exists(udir(id) + "/meta"));
    EXPECT_TRUE(temp_files(root).empty());
    EXPECT_FALSE(path_exists(root + "/bkt/k"));
    // All 10000 parts are fine (planted as part uploads leave them).
    std::string full;
    // Part 1 is still there from the real upload. Part 2 is planted again with the rest, which
    // replaces both its missing bytes and the digest of "b" left behind above.
    for (int i = 1; i <= 10000; i++) {
        if (i > 1) {
            write_file(udir(id) + "/" + std::to_string(i) + ".part", "a");
            write_file(udir(id) + "/" + std::to_string(i) + ".etag", md5_hex("a") + "\n");
        }
        full += "<Part><PartNumber>" + std::to_string(i) + "</PartNumber></Part>";
    }
    http_response ok = complete("k", id, full);
    EXPECT_EQ(ok.status, 200) << ok.raw;
    // One byte from each of the 10000 parts; a part lost or joined twice would change the length.
    EXPECT_EQ(read_file(root + "/bkt/k"), std::string(10000, 'a'));
}

TEST_F(multipart, CompleteBodyLimits) {
    std::string id = initiate("k");
    // An explicit empty body is answered at once, without waiting for bytes.
    http_response zero = raw("POST /bkt/k?uploadId=" + id + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    expect_error(zero, 400, "InvalidRequest", "No parts provided", "/bkt/k");
    // An announced body above 16 MiB is read and dropped, then refused.
    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    // 16777217 is 16 * 1024 * 1024 + 1, one byte above the limit. Only the head is sent, and none
    // of the announced bytes follow.
    std::string head = "POST /bkt/k?uploadId=" + id + " HTTP/1.1\r\nHost: x\r\nContent-Length: 16777217\r\n\r\n";
    ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), (ssize_t)head.size());
    // Closing the sending side tells the server that no more bytes will come, so it does not go on
    // waiting for the announced body. The receiving side stays open for the answer.
    shutdown(fd, SHUT_WR);
    http_response big = parse_response(read_all(fd));
    close(fd);
    expect_error(big, 400, "InvalidRequest", "Too many parts in CompleteMultipartUpload", "/bkt/k");
}

TEST_F(multipart, LocationWithoutHostAndBucketWithoutDirectory) {
    std::string id = initiate("k");
    put_part("k", id, "1", "a");
    std::string xml = part_xml({{"1", ""}});
    // The request is written by hand without a Host header, so the Location has to fall back to
    // localhost.
    http_response r = raw("POST /bkt/k?uploadId=" + id + " HTTP/1.1\r\nContent-Length: " +
                          std::to_string(xml.size()) + "\r\n\r\n" + xml);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(xml_tag(r.body, "Location"), "http://localhost/bkt/k");

    // Uploads do not need the bucket's directory; completion makes it.
    http_response i = req("POST", "/nob/x/y?uploads");
    std::string id2 = xml_tag(i.body, "UploadId");
    // The status is not looked at here; a part that failed to store would make the completion
    // below fail. The requests are spelled out because the helpers of the fixture always use
    // bucket bkt.
    req("PUT", "/nob/x/y?partNumber=1&uploadId=" + id2, "q");
    // The document from the first upload can be used again, since it names part 1 without an ETag
    // and so fits any upload that has such a part.
    http_response c = req("POST", "/nob/x/y?uploadId=" + id2, xml);
    ASSERT_EQ(c.status, 200) << c.raw;
    EXPECT_EQ(read_file(root + "/nob/x/y"), "q");
}

// A completion races replacements of one of its parts: the object must be the
// join of one whole set of parts, and its ETag the one of those same bytes.
TEST_F(multipart, CompletionRacingPartReplacementIsWhole) {
    // Each version of the part is 1 MiB of a single letter, so a join that mixed the two would
    // contain both letters and equal neither expected content.
    const std::string a(1 << 20, 'A'), b(1 << 20, 'B'), tail = "tail";
    for (int round = 0; round < 8; round++) {
        std::string key = "race" + std::to_string(round);
        std::string id = initiate(key);
        put_part(key, id, "1", a);
        put_part(key, id, "2", tail);
        std::atomic<bool> done{false};
        // The writer replaces part 1 up to four times, starting with b and then taking turns with
        // a. Its answers are ignored, because a request that arrives after the completion finds
        // the upload gone.
        std::thread writer([&] {
            for (int i = 0; i < 4 && !done; i++)
                req("PUT", "/bkt/" + key + "?partNumber=1&uploadId=" + id, i % 2 ? a : b);
        });
        http_response r = complete(key, id, part_xml({{"1", ""}, {"2", ""}}));
        // The flag spares the writer its remaining rounds. The join has to come before the ASSERT
        // below: a fatal assertion returns at once, and destroying a thread that was not joined
        // ends the process.
        done = true;
        writer.join();
        ASSERT_EQ(r.status, 200) << r.raw;
        std::string got = read_file(root + "/bkt/" + key);
        // Either version is a valid outcome, depending on who was first. The ETag and the sidecar
        // are then checked against the version that was really found in the object.
        bool is_a = got == a + tail, is_b = got == b + tail;
        ASSERT_TRUE(is_a || is_b) << "round " << round << " size " << got.size();
        std::string etag = multipart_etag({is_a ? a : b, tail});
        EXPECT_EQ(xml_tag(r.body, "ETag"), "\"" + etag + "\"");
        EXPECT_EQ(read_sidecar(root, "bkt/" + key), "binary/octet-stream\n" + etag + "\n#parts 1048576 4\n");
    }
    EXPECT_TRUE(temp_files(root).empty());
}

// GET and HEAD of one part (partNumber): the part's bytes of an object completed from parts,
// found by the part sizes its completion recorded; an object stored whole is its own part 1, as
// is one completed by an earlier build that recorded none.
TEST_F(multipart, ReadsOfOnePart) {
    std::string id = initiate("mp");
    put_part("mp", id, "1", "12345");
    put_part("mp", id, "2", "678");
    // The gap at 3 is deliberate. Reads count the parts of the finished object by position, so the
    // bytes uploaded as part 4 are read as part 3, and partNumber=4 cannot be satisfied.
    put_part("mp", id, "4", "9");
    ASSERT_EQ(complete("mp", id, part_xml({{"1", ""}, {"2", ""}, {"4", ""}})).status, 200);
    const std::string mp_etag = "\"" + multipart_etag({"12345", "678", "9"}) + "\"";
    ASSERT_EQ(req("PUT", "/bkt/single", "hello").status, 200);
    ASSERT_EQ(req("PUT", "/bkt/empty", "", {{"Content-Length", "0"}}).status, 200);
    // Completed by an earlier build: a multipart ETag and no part sizes.
    put_file(root, "bkt/old", "old bytes");
    // The sidecar has the ETag of a two-part upload but no #parts line. Without sizes the parts
    // cannot be told apart, so all 9 bytes are served as part 1 and part 2 is refused.
    put_file(root, ".s3meta/bkt/old", "text/x\n" + multipart_etag({"old ", "bytes"}) + "\n");
    const char* nope = "The requested partnumber is not satisfiable";
    const char* range_only = "Part number must be an integer between 1 and 10000, inclusive";
    // The part sizes 5, 3 and 1 give the ranges 0-4, 5-7 and 8-8 of 9 bytes. The empty object
    // answers 200 without Content-Range, because no byte range can describe zero bytes. An empty
    // code marks a row that succeeds.
    const struct {
        std::string target;
        header_list headers;
        int status;
        std::string body, content_range, parts_count;
        const char* code;
        const char* message;
    } cases[] = {
        {"/bkt/mp?partNumber=1", {}, 206, "12345", "bytes 0-4/9", "3", "", ""},
        {"/bkt/mp?partNumber=2", {}, 206, "678", "bytes 5-7/9", "3", "", ""},
        {"/bkt/mp?partNumber=3", {}, 206, "9", "bytes 8-8/9", "3", "", ""},
        {"/bkt/mp?partNumber=4", {}, 416, "", "", "", "InvalidPartNumber", nope},
        {"/bkt/mp", {}, 200, "123456789", "", "", "", ""},
        {"/bkt/single?partNumber=1", {}, 206, "hello", "bytes 0-4/5", "", "", ""},
        {"/bkt/single?partNumber=2", {}, 416, "", "", "", "InvalidPartNumber", nope},
        {"/bkt/empty?partNumber=1", {}, 200, "", "", "", "", ""},
        {"/bkt/old?partNumber=1", {}, 206, "old bytes", "bytes 0-8/9", "", "", ""},
        {"/bkt/old?partNumber=2", {}, 416, "", "", "", "InvalidPartNumber", nope},
        {"/bkt/mp?partNumber=0", {}, 400, "", "", "", "InvalidArgument", range_only},
        {"/bkt/mp?partNumber=10001", {}, 400, "", "", "", "InvalidArgument", range_only},
        {"/bkt/mp?partNumber=x", {}, 400, "", "", "", "InvalidArgument", range_only},
        {"/bkt/mp?partNumber=1", {{"Range", "bytes=0-1"}}, 400, "", "", "", "InvalidRequest",
         "Cannot specify both Range header and partNumber query parameter"},
    };
    for (const auto& c : cases) {
        for (const char* method : {"GET", "HEAD"}) {
            SCOPED_TRACE(std::string(method) + " " + c.target);
            http_response r = req(method, c.target, {}, c.headers);
            std::string resource = c.target.substr(0, c.target.find('?'));
            // An error answer to HEAD has no body to compare, so only GET goes through
            // expect_error; HEAD is checked for its status and then skipped below.
            if (c.code[0] && std::string(method) == "GET") {
                expect_error(r, c.status, c.code, c.message, resource);
                continue;
            }
            EXPECT_EQ(r.status, c.status);
            if (c.code[0]) continue;
            EXPECT_EQ(r.body, std::string(method) == "GET" ? c.body : "");
            // HEAD must announce the length that GET would send although its own body is empty, so
            // the length is taken from the expected body in both cases.
            EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size()));
            EXPECT_EQ(r.header("Content-Range"), c.content_range);
            EXPECT_EQ(r.header("x-amz-mp-parts-count"), c.parts_count);
            // The header lookup gives an empty text for this header when it is absent, so its
            // presence is checked separately. Only objects with recorded part sizes may send it.
            EXPECT_EQ(r.has_header("x-amz-mp-parts-count"), !c.parts_count.empty());
            if (resource == "/bkt/mp") {
                EXPECT_EQ(r.header("ETag"), mp_etag);  // the object's, for every part
            }
        }
    }
}

// The Base64 digests joined raw, as a composite checksum is computed over them.
std::string raw_digests(const std::vector<std::string>& b64) {
    std::string raw;
    for (const std::string& v : b64) {
        // 32 bytes hold a SHA-256 digest, the longest one these tests pass in; a CRC32 takes 4 of
        // them.
        uint8_t d[32];
        long n = base64_decode(v, d, sizeof d, false);
        // A result of zero or less adds nothing. Cast to size_t as it is, a negative value would
        // become a huge length.
        raw.append((const char*)d, (size_t)(n > 0 ? n : 0));
    }
    return raw;
}

// Checksums answered as S3 answers them: the algorithm named at initiation is kept and every part
// must bring it; each part's is echoed and stored, named again by the completion, and the
// completed object answers their composite (reads of the whole object that ask for it only).
TEST_F(multipart, ChecksumsOfPartsMakeTheObjectsComposite) {
    http_response init = req("POST", "/bkt/c?uploads", {}, {{"x-amz-checksum-algorithm", "CRC32"}});
    ASSERT_EQ(init.status, 200) << init.raw;
    EXPECT_EQ(init.header("x-amz-checksum-algorithm"), "CRC32");
    EXPECT_EQ(init.header("x-amz-checksum-type"), "COMPOSITE");
    const std::string id = xml_tag(init.body, "UploadId");
    // The empty second line is the content type, which was not given. The algorithm is kept in
    // lower case although the header named it in capitals.
    EXPECT_EQ(read_file(udir(id) + "/meta"), "c\n\n#checksum-algorithm crc32 COMPOSITE\n");
    const std::string p1 = "first part", p2 = "second";
    // Four digits come before the six bytes of "second", so they take up positions 4 to 9. The
    // copy range below picks out just these bytes.
    ASSERT_EQ(req("PUT", "/bkt/src", "0123" + p2 + "789").status, 200);

    // A part without the upload's checksum, or with another, is refused before its body.
    const std::string part1 = "/bkt/c?partNumber=1&uploadId=" + id;
    // A part without any checksum is reported as "null", one with another algorithm by that
    // algorithm's name. The SHA-256 value is correct for the body, so the refusal is about the
    // algorithm and not the value.
    const struct {
        header_list headers;
        std::string actual;
    } refused[] = {{{}, "null"}, {{{"x-amz-checksum-sha256", sha256_b64(p1)}}, "SHA256"}};
    for (const auto& c : refused) {
        SCOPED_TRACE(c.actual);
        expect_error(req("PUT", part1, p1, c.headers), 400, "InvalidRequest",
                     "Checksum Type mismatch occurred, expected checksum Type: CRC32, actual checksum Type: " + c.actual,
                     "/bkt/c");
        EXPECT_FALSE(path_exists(udir(id) + "/1.part"));
    }
    http_response r1 = req("PUT", part1, p1, {{"x-amz-checksum-crc32", crc32_b64(p1)}});
    ASSERT_EQ(r1.status, 200) << r1.raw;
    EXPECT_EQ(r1.header("x-amz-checksum-crc32"), crc32_b64(p1));
    // The checksum goes on a second line of the digest file, after the MD5, where the completion
    // can compare it with the one the client names.
    EXPECT_EQ(read_file(udir(id) + "/1.etag"), md5_hex(p1) + "\ncrc32 " + crc32_b64(p1) + "\n");
    // A copied part gets the checksum of the bytes copied.
    http_response r2 = req("PUT", "/bkt/c?partNumber=2&uploadId=" + id, {},
                           {{"x-amz-copy-source", "/bkt/src"}, {"x-amz-copy-source-range", "bytes=4-9"}});
    ASSERT_EQ(r2.status, 200) << r2.raw;
    // A part copy answers with an XML document, so the checksum comes in an element there and not
    // in a header as for an uploaded part.
    EXPECT_EQ(xml_tag(r2.body, "ChecksumCRC32"), crc32_b64(p2));

    // Builds a completion in which each part names its MD5 and, unless the text is empty, its
    // CRC32. part_xml has no place for a checksum, and an empty text is how the missing one for
    // part 2 is made.
    auto done = [&](const std::string& c1, const std::string& c2) {
        std::string x = "<CompleteMultipartUpload>";
        for (auto [n, etag, sum] : {std::tuple<std::string, std::string, std::string>{"1", md5_hex(p1), c1},
                                    {"2", md5_hex(p2), c2}}) {
            x += "<Part><PartNumber>" + n + "</PartNumber><ETag>" + etag + "</ETag>";
            if (!sum.empty()) x += "<ChecksumCRC32>" + sum + "</ChecksumCRC32>";
            x += "</Part>";
        }
        return x + "</CompleteMultipartUpload>";
    };
    const auto before = tree_contents(root);
    expect_error(complete("c", id, done(crc32_b64(p1), "")), 400, "InvalidRequest",
                 "The upload was created using a crc32 checksum. The complete request must include the checksum for "
                 "each part. It was missing for part 2 in the request.",
                 "/bkt/c");
    // Part 2 is given the checksum of part 1: a well-formed value that is wrong for this part. The
    // ETags are right in both refused requests, so the checksum alone decides.
    expect_error(complete("c", id, done(crc32_b64(p1), crc32_b64(p1))), 400, "InvalidPart",
                 "The checksum given for a part does not match the checksum stored for it", "/bkt/c");
    EXPECT_EQ(tree_contents(root), before);

    http_response r = complete("c", id, done(crc32_b64(p1), crc32_b64(p2)));
    ASSERT_EQ(r.status, 200) << r.raw;
    // The two CRC32 values are decoded to 4 raw bytes each, the CRC32 of those 8 bytes is encoded
    // again, and "-2" gives the number of parts. It is not the CRC32 of the joined content.
    const std::string composite = crc32_b64(raw_digests({crc32_b64(p1), crc32_b64(p2)})) + "-2";
    EXPECT_EQ(xml_tag(r.body, "ChecksumCRC32"), composite);
    EXPECT_EQ(xml_tag(r.body, "ChecksumType"), "COMPOSITE");
    EXPECT_EQ(read_sidecar(root, "bkt/c"), "binary/octet-stream\n" + multipart_etag({p1, p2}) + "\n#checksum crc32 " +
                                               composite + " COMPOSITE\n#parts 10 6\n");
    // The composite covers the whole object, so a range or a single part must not carry it even
    // when the client asks for checksums.
    const struct {
        std::string target;
        header_list headers;
        std::string checksum;  // x-amz-checksum-crc32 answered, "" for none
    } reads[] = {
        {"/bkt/c", {{"x-amz-checksum-mode", "ENABLED"}}, composite},
        {"/bkt/c", {}, ""},
        {"/bkt/c", {{"x-amz-checksum-mode", "DISABLED"}}, ""},
        {"/bkt/c", {{"x-amz-checksum-mode", "ENABLED"}, {"Range", "bytes=0-1"}}, ""},
        {"/bkt/c?partNumber=1", {{"x-amz-checksum-mode", "ENABLED"}}, ""},
    };
    for (const auto& c : reads) {
        for (const char* method : {"GET", "HEAD"}) {
            // The number of headers is in the trace because several rows share one target.
            SCOPED_TRACE(std::string(method) + " " + c.target + " " + std::to_string(c.headers.size()));
            http_response g = req(method, c.target, {}, c.headers);
            EXPECT_EQ(g.header("x-amz-checksum-crc32"), c.checksum);
            EXPECT_EQ(g.header("x-amz-checksum-type"), c.checksum.empty() ? "" : "COMPOSITE");
        }
    }
    // A copy, stored by one write, has no parts for a composite checksum to be made of.
    ASSERT_EQ(req("PUT", "/bkt/c-copy", {}, {{"x-amz-copy-source", "bkt/c"}}).status, 200);
    // The ETag is the plain MD5 of the joined bytes, without the -2 of the source, and neither the
    // checksum line nor the part sizes are taken over.
    EXPECT_EQ(read_sidecar(root, "bkt/c-copy"), "binary/octet-stream\n" + md5_hex(p1 + p2) + "\n");

    // Without an algorithm at initiation: a composite when every part brought one of one
    // algorithm, none when a part brought none.
    for (bool all : {true, false}) {
        SCOPED_TRACE(all ? "every part" : "one part without");
        std::string key = all ? "free" : "mixed";
        std::string up = initiate(key);
        ASSERT_EQ(req("PUT", "/bkt/" + key + "?partNumber=1&uploadId=" + up, p1,
                      {{"x-amz-checksum-sha256", sha256_b64(p1)}}).status, 200);
        ASSERT_EQ(req("PUT", "/bkt/" + key + "?partNumber=2&uploadId=" + up, p2,
                      all ? header_list{{"x-amz-checksum-sha256", sha256_b64(p2)}} : header_list{}).status, 200);
        http_response f = complete(key, up, part_xml({{"1", ""}, {"2", ""}}));
        ASSERT_EQ(f.status, 200) << f.raw;
        // Here the composite is the SHA-256 of two raw digests of 32 bytes each, 64 bytes in all,
        // followed by the number of parts.
        std::string want = all ? sha256_b64(raw_digests({sha256_b64(p1), sha256_b64(p2)})) + "-2" : "";
        EXPECT_EQ(xml_tag(f.body, "ChecksumSHA256"), want);
        EXPECT_EQ(req("HEAD", "/bkt/" + key, {}, {{"x-amz-checksum-mode", "ENABLED"}}).header("x-amz-checksum-sha256"),
                  want);
    }
    expect_error(req("POST", "/bkt/x?uploads", {}, {{"x-amz-checksum-algorithm", "MD4"}}), 400, "InvalidRequest",
                 "Unsupported checksum algorithm: MD4", "/bkt/x");
}

TEST_F(multipart, ListPartsOrderPagesAndDocument) {
    std::string id = initiate("k&1");
    put_part("k&1", id, "10", "tenth");
    put_part("k&1", id, "2", "two");
    put_part("k&1", id, "1", "1");
    // The bytes of part 2 stay while its digest is lost. The part is still listed, with an empty
    // ETag between the quotes.
    unlink((udir(id) + "/2.etag").c_str());
    // Hidden names in the upload directory are requests in flight, never parts.
    write_file(udir(id) + "/.upload-1-2-3.part", "x");

    http_response r = req("GET", "/bkt/k%261?uploadId=" + id);
    ASSERT_EQ(r.status, 200);
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<ListPartsResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">\n"
                      "  <Bucket>bkt</Bucket>\n  <Key>k&amp;1</Key>\n  <UploadId>" + id + "</UploadId>\n"
                      "  <StorageClass>STANDARD</StorageClass>\n" + owner_lines("Initiator", 2) + owner_lines("Owner", 2) +
                      "  <PartNumberMarker>0</PartNumberMarker>\n"
                      "  <MaxParts>1000</MaxParts>\n  <IsTruncated>false</IsTruncated>\n";
    struct row { const char* n; std::string etag; size_t size; };
    // The order is by number; by name, 10 would come before 2. The size of part 2 is still 3, as
    // it comes from the bytes and not from the lost digest file.
    for (const row& p : {row{"1", md5_hex("1"), 1}, row{"2", "", 3}, row{"10", md5_hex("tenth"), 5}}) {
        char lm[64];
        // The expected time is read from the part file itself, so the test does not depend on when
        // the upload ran.
        EXPECT_EQ(file_mtime_iso8601((udir(id) + "/" + p.n + ".part").c_str(), lm), 0);
        doc += std::string("  <Part>\n    <PartNumber>") + p.n + "</PartNumber>\n    <LastModified>" + lm +
               "</LastModified>\n    <ETag>\"" + p.etag + "\"</ETag>\n    <Size>" + std::to_string(p.size) +
               "</Size>\n  </Part>\n";
    }
    doc += "</ListPartsResult>\n";
    EXPECT_EQ(r.body, doc);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(doc.size()));

    struct page_case {
        const char* query;
        const char* parts;  // part numbers listed
        const char* truncated;
        const char* next;   // NextPartNumberMarker, "" when absent
        const char* max;
        const char* marker;
    };
    // The marker is exclusive: after 2 the next part is 10. Limits of 0, below 0 or not a number
    // all act as 1, and 5000 is cut to 1000; the answer shows the limit that was applied. The next
    // marker is the last part listed and comes only with a truncated page.
    const page_case pages[] = {
        {"&max-parts=2", "1,2", "true", "2", "2", "0"},
        {"&max-parts=2&part-number-marker=2", "10", "false", "", "2", "2"},
        {"&part-number-marker=10", "", "false", "", "1000", "10"},
        {"&max-parts=0", "1", "true", "1", "1", "0"},
        {"&max-parts=-1", "1", "true", "1", "1", "0"},
        {"&max-parts=abc", "1", "true", "1", "1", "0"},
        {"&max-parts=5000", "1,2,10", "false", "", "1000", "0"},
    };
    for (const page_case& c : pages) {
        http_response p = req("GET", "/bkt/k%261?uploadId=" + id + c.query);
        std::string listed, rest = p.body;
        // The rest is cut one character past the start of each match, so the next search cannot
        // find the same element again. The closing bracket in the search text keeps the
        // PartNumberMarker elements out.
        for (size_t at; (at = rest.find("<PartNumber>")) != std::string::npos; rest = rest.substr(at + 1))
            listed += (listed.empty() ? "" : ",") + xml_tag(rest.substr(at), "PartNumber");
        EXPECT_EQ(listed, c.parts) << c.query;
        EXPECT_EQ(xml_tag(p.body, "IsTruncated"), c.truncated) << c.query;
        EXPECT_EQ(xml_tag(p.body, "NextPartNumberMarker"), c.next) << c.query;
        EXPECT_EQ(xml_tag(p.body, "MaxParts"), c.max) << c.query;
        EXPECT_EQ(xml_tag(p.body, "PartNumberMarker"), c.marker) << c.query;
    }
    expect_error(req("GET", "/bkt/k?uploadId=feed"), 404, "NoSuchUpload",
                 "The specified multipart upload does not exist", "/bkt/k");
}

TEST_F(multipart, ListPartsBeyondFourThousand) {
    std::string id = initiate("k");
    // Parts laid down directly: 5000 of them are 10001 names in the directory.
    for (int n = 1; n <= 5000; n++) {
        // Files are written directly because 5000 requests would be slow. With the meta file they
        // make 2 * 5000 + 1 names, so a listing that read only part of the directory would miss
        // parts.
        write_file(udir(id) + "/" + std::to_string(n) + ".part", "p");
        write_file(udir(id) + "/" + std::to_string(n) + ".etag", md5_hex("p") + "\n");
    }
    // Page through all of them by the markers the listing hands out.
    std::string marker = "0";
    int listed = 0, pages = 0;
    // Five pages of 1000 parts are expected. The loop leaves on the fifth before the counter goes
    // up, so pages ends at 4 and marker at 4000, the one that led to the last page. The bound of
    // 10 stops a listing whose marker never moves on.
    for (; pages < 10; pages++) {
        http_response r = req("GET", "/bkt/k?uploadId=" + id + "&part-number-marker=" + marker);
        for (size_t at = 0; (at = r.body.find("<PartNumber>", at)) != std::string::npos; at++) listed++;
        if (xml_tag(r.body, "IsTruncated") != "true") break;
        marker = xml_tag(r.body, "NextPartNumberMarker");
    }
    EXPECT_EQ(listed, 5000);
    EXPECT_EQ(pages, 4);
    EXPECT_EQ(marker, "4000");
}

TEST_F(multipart, ListUploadsOrderAndPages) {
    // Bucket with no uploads directory.
    http_response empty = req("GET", "/bkt?uploads");
    // A bucket whose uploads directory was never made answers with an empty list and not with an
    // error. The markers for a next page are absent.
    EXPECT_EQ(empty.body, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<ListMultipartUploadsResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">\n"
                          "  <Bucket>bkt</Bucket>\n  <KeyMarker></KeyMarker>\n  <MaxUploads>1000</MaxUploads>\n"
                          "  <IsTruncated>false</IsTruncated>\n</ListMultipartUploadsResult>\n");

    std::string b = initiate("b");
    std::string a1 = initiate("a"), a2 = initiate("a");
    std::string ab = initiate("a/b"), d = initiate("d");
    // A directory without a meta file has no key to be listed under, so it must not appear on any
    // page below.
    mkdir((root + "/.mpu/bkt/not-an-upload").c_str(), 0755);
    // Ids are not handed out in sorted order, so the two uploads of key a are sorted here before
    // they are compared with the listing.
    std::string lo = std::min(a1, a2), hi = std::max(a1, a2);

    http_response all = req("GET", "/bkt?uploads");
    ASSERT_EQ(all.status, 200);
    char when[64];
    // The time of initiation is the modification time of the meta file, which part uploads do not
    // need to touch.
    ASSERT_EQ(file_mtime_iso8601((udir(lo) + "/meta").c_str(), when), 0);
    EXPECT_NE(all.body.find("  <Upload>\n    <Key>a</Key>\n    <UploadId>" + lo + "</UploadId>\n" +
                            owner_lines("Initiator", 4) + owner_lines("Owner", 4) +
                            "    <StorageClass>STANDARD</StorageClass>\n    <Initiated>" + when + "</Initiated>\n  </Upload>\n"),
              std::string::npos);

    // Uploads are ordered by key, a before a/b before b before d, and then by id. A key marker
    // alone skips all uploads of that key; with an upload id marker the listing goes on within the
    // key, so lo leads to hi. A limit of 0 still lists one upload, and as d is the last, that page
    // is not truncated.
    struct page_case {
        std::string query;
        std::vector<std::string> ids;
        const char* truncated;
        const char* next;
        std::string next_id;  // NextUploadIdMarker, "" when absent
        const char* key_marker;
    };
    // The uploads of one key in id order; upload-id-marker pages within the marker key.
    const page_case pages[] = {
        {"", {lo, hi, ab, b, d}, "false", "", "", ""},
        {"&max-uploads=3", {lo, hi, ab}, "true", "a/b", ab, ""},
        {"&max-uploads=1", {lo}, "true", "a", lo, ""},
        {"&max-uploads=1&key-marker=a&upload-id-marker=" + lo, {hi}, "true", "a", hi, "a"},
        {"&key-marker=a&upload-id-marker=" + hi, {ab, b, d}, "false", "", "", "a"},
        {"&key-marker=a", {ab, b, d}, "false", "", "", "a"},
        {"&key-marker=a%2Fb", {b, d}, "false", "", "", "a/b"},
        {"&key-marker=b&max-uploads=0", {d}, "false", "", "", "b"},
    };
    for (const page_case& c : pages) {
        http_response p = req("GET", std::string("/bkt?uploads") + c.query);
        std::vector<std::string> ids;
        std::string rest = p.body;
        // Each search goes on just past the last match. The search text ends with the bracket, so
        // UploadIdMarker elements are not taken for ids.
        for (size_t at; (at = rest.find("<UploadId>")) != std::string::npos; rest = rest.substr(at + 1))
            ids.push_back(xml_tag(rest.substr(at), "UploadId"));
        EXPECT_EQ(ids, c.ids) << c.query;
        EXPECT_EQ(xml_tag(p.body, "IsTruncated"), c.truncated) << c.query;
        EXPECT_EQ(xml_tag(p.body, "NextKeyMarker"), c.next) << c.query;
        // Both next markers must name the last upload on the page. The key alone would skip the
        // remaining uploads of that key, as the page with a limit of 1 shows: it ends at lo while
        // hi has the same key.
        EXPECT_EQ(xml_tag(p.body, "NextUploadIdMarker"), c.next_id) << c.query;
        EXPECT_EQ(xml_tag(p.body, "KeyMarker"), c.key_marker) << c.query;
    }
}

}  // namespace
