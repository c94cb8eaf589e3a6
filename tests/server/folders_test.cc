// Folder objects: keys that end in '/', stored as a hidden file in the directory they name.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "quorvane_s3.h"
#include "support/digests.h"
#include "support/test_client.h"

namespace {

// Sends HTTP requests to a test server and compares the answers with what lies on disk, to pin
// down how keys ending in '/' behave beside ordinary keys. The fixture turns such a key into the
// paths of its hidden file and its sidecar, so a test can look past the protocol at the stored
// bytes. One test walks a table of requests in order, while the others cover multipart uploads,
// listings, reports, bulk deletion and a write that overlaps a delete. State builds up on disk
// within a test, so the order of requests matters throughout.
const std::string k_folder_bytes = "folder bytes";

class folders : public server_test {
protected:
    // The name is appended directly, so dir must keep its trailing '/': "photos/2024/" gives
    // root/bkt/photos/2024/.s3folder. Without the slash the path would name a sibling file, and
    // the checks that a marker is absent would pass for the wrong reason.
    std::string marker(const std::string& dir) { return root + "/bkt/" + dir + ".s3folder"; }
    std::string sidecar(const std::string& dir) { return root + "/.s3meta/bkt/" + dir + ".s3folder"; }
    http_response put(const std::string& key, const std::string& body = {}, const header_list& h = {}) {
        return http_raw(port, build_request("PUT", "/bkt/" + key, h, body, true));
    }
    // ASSERT_EQ needs a function returning void, hence this wrapper apart from put. A failure
    // leaves only this helper: the test is marked failed, but its following lines still run.
    void put_ok(const std::string& key, const std::string& body = {}) { ASSERT_EQ(put(key, body).status, 200) << key; }
};

// One request of a sequence, its answer and what it must have left on disk.
struct step {
    const char* what;
    const char* method;
    std::string target;
    std::string body;
    header_list headers;
    int status;
    // Compared for GET rows only. A PUT, HEAD or DELETE row leaves it empty, and nothing is then
    // checked about its body.
    std::string answer_body;  // checked when the status is 200 or 206
    // May be left as {}, which makes an empty function that the loop skips. When set, it runs
    // before the next request changes the disk again.
    std::function<void(const http_response&)> check;
};

TEST_F(folders, operations_on_a_folder_key_and_its_neighbours) {
    // An ETag travels in double quotes, while the sidecar holds the bare digest, so the quotes are
    // added here for the condition headers and the HEAD check.
    const std::string etag = "\"" + md5_hex(k_folder_bytes) + "\"";
    const std::string no_key = "The specified key does not exist";
    const std::string moved = "Failed to move object into place";
    const std::string reserved = "Object keys with a segment of the form .s3folder are not supported: the name is reserved";
    // Each row depends on what earlier rows left behind. PUT of photos/2024 answers 500 while a
    // directory has that path, then 200 once the object below and the folder itself are deleted.
    // The last row is the reverse: photos/2024 is now a file, so photos/2024/ finds no directory
    // to live in and answers 500. Moving or inserting a row can change the status of later ones.
    const step steps[] = {
        {"put the folder", "PUT", "/bkt/photos/2024/", k_folder_bytes,
         {{"Content-Type", "application/x-directory"}, {"x-amz-meta-kind", "folder"}}, 200, "",
         [&](const http_response&) {
             EXPECT_EQ(read_file(marker("photos/2024/")), k_folder_bytes);
             // The sidecar is compared whole: the content type, the bare MD5 and then the
             // metadata, each on its own line. A change to that format has to be made here too.
             EXPECT_EQ(read_sidecar(root, "bkt/photos/2024/"),
                       "application/x-directory\n" + md5_hex(k_folder_bytes) + "\nx-amz-meta-kind:folder\n");
         }},
        {"head it", "HEAD", "/bkt/photos/2024/", "", {}, 200, "", {}},
        {"get a range", "GET", "/bkt/photos/2024/", "", {{"Range", "bytes=0-5"}}, 206, "folder", {}},
        {"get if none match", "GET", "/bkt/photos/2024/", "", {{"If-None-Match", etag}}, 304, "", {}},
        {"get if match another", "GET", "/bkt/photos/2024/", "", {{"If-Match", "\"0123\""}}, 412, "", {}},
        {"the directory's own key is no object", "GET", "/bkt/photos/2024", "", {}, 404, "", {}},
        {"an object below it", "PUT", "/bkt/photos/2024/a.jpg", "a", {}, 200, "", {}},
        {"a sibling sharing its text", "PUT", "/bkt/photos/2024x", "x", {}, 200, "", {}},
        {"a key naming its directory", "PUT", "/bkt/photos/2024", "n", {}, 500, "", {}},
        {"created only when absent", "PUT", "/bkt/photos/2024/", "again", {{"If-None-Match", "*"}}, 412, "", {}},
        {"replaced only over its ETag", "PUT", "/bkt/photos/2024/", k_folder_bytes,
         {{"If-Match", etag}, {"x-amz-meta-kind", "folder"}}, 200, "", {}},
        {"copied to another folder key", "PUT", "/bkt/copies/f/", "", {{"x-amz-copy-source", "/bkt/photos/2024/"}},
         200, "", [&](const http_response&) { EXPECT_EQ(read_file(marker("copies/f/")), k_folder_bytes); }},
        {"the copy keeps the metadata", "GET", "/bkt/copies/f/", "", {}, 200, k_folder_bytes,
         [&](const http_response& r) { EXPECT_EQ(r.header("x-amz-meta-kind"), "folder"); }},
        {"copied to a plain key", "PUT", "/bkt/plain", "", {{"x-amz-copy-source", "/bkt/photos/2024/"}}, 200, "",
         [&](const http_response&) { EXPECT_EQ(read_file(root + "/bkt/plain"), k_folder_bytes); }},
        {"a plain object copied onto a folder key", "PUT", "/bkt/copies/g/", "",
         {{"x-amz-copy-source", "/bkt/photos/2024x"}}, 200, "", [&](const http_response&) { EXPECT_EQ(read_file(marker("copies/g/")), "x"); }},
        {"the marker's name as a key", "PUT", "/bkt/photos/.s3folder", "m", {}, 400, "", {}},
        {"read under the marker's name", "GET", "/bkt/photos/2024/.s3folder", "", {}, 400, "", {}},
        {"copied from the marker's name", "PUT", "/bkt/c", "", {{"x-amz-copy-source", "/bkt/photos/2024/.s3folder"}},
         400, "", {}},
        {"delete the folder", "DELETE", "/bkt/photos/2024/", "", {}, 204, "",
         [&](const http_response&) {
             // Marker and sidecar must go together, while a.jpg keeps the directory itself alive.
             // The directory's removal is checked further down, when the folder is deleted with
             // nothing left below it.
             EXPECT_FALSE(path_exists(marker("photos/2024/")));
             EXPECT_FALSE(path_exists(sidecar("photos/2024/")));
             EXPECT_EQ(read_file(root + "/bkt/photos/2024/a.jpg"), "a");
         }},
        {"gone", "HEAD", "/bkt/photos/2024/", "", {}, 404, "", {}},
        {"the object below stays", "GET", "/bkt/photos/2024/a.jpg", "", {}, 200, "a", {}},
        {"put it again", "PUT", "/bkt/photos/2024/", "", {}, 200, "", {}},
        {"delete the last object below it", "DELETE", "/bkt/photos/2024/a.jpg", "", {}, 204, "", {}},
        {"the folder stays", "GET", "/bkt/photos/2024/", "", {}, 200, "", {}},
        {"delete the folder, now alone", "DELETE", "/bkt/photos/2024/", "", {}, 204, "",
         [&](const http_response&) { EXPECT_FALSE(path_exists(root + "/bkt/photos/2024")); }},
        {"deleted twice", "DELETE", "/bkt/photos/2024/", "", {}, 204, "", {}},
        {"now the key naming the directory fits", "PUT", "/bkt/photos/2024", "n", {}, 200, "", {}},
        {"a folder key whose directory is an object", "PUT", "/bkt/photos/2024/", "", {}, 500, "", {}},
    };
    ASSERT_EQ(req("PUT", "/bkt").status, 200);
    for (const step& s : steps) {
        SCOPED_TRACE(s.what);
        // The last argument is true just for a PUT without a body, such as the copy rows; strcmp
        // gives 0 on equal strings, hence the negation.
        http_response r = http_raw(port, build_request(s.method, s.target, s.headers, s.body, s.body.empty() &&
                                                                                            !strcmp(s.method, "PUT")));
        EXPECT_EQ(r.status, s.status) << r.raw;
        if ((s.status == 200 || s.status == 206) && !strcmp(s.method, "GET")) {
            EXPECT_EQ(r.body, s.answer_body);
        }
        // These values are fixed to the folder stored by the first row, not taken from the step. A
        // new HEAD row expecting 200 on another object would be held to the same size, type, ETag
        // and metadata.
        if (s.status == 200 && !strcmp(s.method, "HEAD")) {
            EXPECT_EQ(r.header("Content-Length"), std::to_string(k_folder_bytes.size()));
            EXPECT_EQ(r.header("Content-Type"), "application/x-directory");
            EXPECT_EQ(r.header("ETag"), etag);
            EXPECT_EQ(r.header("x-amz-meta-kind"), "folder");
        }
        if (s.status == 404) expect_error(r, 404, "NoSuchKey", no_key, s.target);
        if (s.status == 500) expect_error(r, 500, "InternalError", moved, s.target);
        // The two kinds of 400 are told apart by whether the row has headers: none means the key
        // itself is reserved, some means a bad copy source. A new 400 row with an unrelated header
        // would be held to the copy message.
        if (s.status == 400 && s.headers.empty()) expect_error(r, 400, "InvalidArgument", reserved, s.target);
        if (s.status == 400 && !s.headers.empty()) expect_error(r, 400, "InvalidArgument", "Invalid copy source", s.target);
        if (s.check) s.check(r);
        // Checked after each step, refused ones included, so a PUT that fails with 412 or 500 must
        // also have cleared away its temporary file.
        EXPECT_TRUE(temp_files(root).empty());
    }
}

// Multipart completion onto a folder key, and UploadPartCopy from one.
TEST_F(folders, multipart_onto_and_from_a_folder_key) {
    // Lists parts 1 to parts by number alone, without ETags, so the caller must have uploaded
    // exactly those numbers.
    auto complete = [&](const std::string& key, const std::string& id, int parts) {
        std::string body = "<CompleteMultipartUpload>";
        for (int i = 1; i <= parts; i++) body += "<Part><PartNumber>" + std::to_string(i) + "</PartNumber></Part>";
        return req("POST", "/bkt/" + key + "?uploadId=" + id, body + "</CompleteMultipartUpload>");
    };
    std::string id = xml_tag(req("POST", "/bkt/mp/?uploads").body, "UploadId");
    // The id goes into the URLs that follow, so the test stops here rather than fail on each of
    // them.
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(req("PUT", "/bkt/mp/?partNumber=1&uploadId=" + id, k_folder_bytes).status, 200);
    http_response done = complete("mp/", id, 1);
    EXPECT_EQ(done.status, 200) << done.raw;
    EXPECT_EQ(xml_tag(done.body, "Key"), "mp/");
    EXPECT_EQ(read_file(marker("mp/")), k_folder_bytes);
    EXPECT_EQ(req("GET", "/bkt/mp/").body, k_folder_bytes);

    id = xml_tag(req("POST", "/bkt/joined?uploads").body, "UploadId");
    // The ranges are taken back to front, so that a copy ignoring the range or the part order
    // shows. Of "folder bytes", 7-11 is "bytes" and becomes part 1, 0-5 is "folder" and becomes
    // part 2; the space at offset 6 is in neither, which gives "bytesfolder".
    for (const char* range : {"bytes=7-11", "bytes=0-5"}) {
        // Index 6 is the first digit after "bytes=".
        std::string n = range[6] == '7' ? "1" : "2";
        http_response r = req("PUT", "/bkt/joined?partNumber=" + n + "&uploadId=" + id, {},
                              {{"x-amz-copy-source", "/bkt/mp/"}, {"x-amz-copy-source-range", range}});
        EXPECT_EQ(r.status, 200) << r.raw;
    }
    EXPECT_EQ(complete("joined", id, 2).status, 200);
    EXPECT_EQ(read_file(root + "/bkt/joined"), "bytesfolder");
    EXPECT_TRUE(temp_files(root).empty());
}

// The parts of a ListBucketResult: "K:key" and "P:prefix" items, truncation and next token.
struct page_items {
    std::vector<std::string> items;
    bool truncated = false;
    std::string token;
};

// Reads by layout rather than as general XML: an item is a line indented by two spaces whose tag
// begins with C. Contents gives a key, and whatever else matches is taken as a common prefix, so
// the server's indentation is part of what this relies on.
page_items parse_items(const std::string& doc) {
    page_items p;
    p.truncated = xml_tag(doc, "IsTruncated") == "true";
    p.token = xml_tag(doc, "NextContinuationToken");
    if (p.token.empty()) p.token = xml_tag(doc, "NextMarker");
    for (size_t pos = doc.find("\n  <C"); pos != std::string::npos; pos = doc.find("\n  <C", pos + 1)) {
        // Starts at pos so that, if xml_tag sets no end, the search still moves on by one
        // character.
        size_t end = pos;
        if (doc.compare(pos, 13, "\n  <Contents>") == 0) p.items.push_back("K:" + xml_tag(doc, "Key", pos, &end));
        else p.items.push_back("P:" + xml_tag(doc, "Prefix", pos, &end));
        pos = end;
    }
    return p;
}

// Listings show a folder key where S3 does: in key order before the keys below it, rolled up
// under a delimiter at the level above, as Contents when it is the prefix itself; every order
// paged one key a page, in both versions, reads the same.
TEST_F(folders, listing_orders_and_pages) {
    ASSERT_EQ(req("PUT", "/bkt").status, 200);
    // Stored out of order, so a listing in order of creation would fail. The names around
    // photos/2024 differ in the byte that follows: '-', '.', '/' and 'x' sort in that order, so
    // photos/2024/ belongs after photos/2024.txt, though its directory's bare name sorts before
    // both.
    for (const char* key : {"photos/", "photos/2024/", "photos/2024/a.jpg", "photos/2024/b/", "photos/2024x",
                            "photos/2024-", "photos/2024.txt", "z", "sp ace/", ".hidden/f/", "photos/.h/"})
        put_ok(url_encode(key), "12");
    // The delimiter applies to what follows the prefix. With prefix photos/2024/ and delimiter b,
    // the key photos/2024/b/ is cut just after its b and becomes P:photos/2024/b, while
    // photos/2024/ has nothing left to cut and stays a key.
    const struct {
        const char* query;
        const char* items;
    } cases[] = {
        {"", "K:.hidden/f/ K:photos/ K:photos/.h/ K:photos/2024- K:photos/2024.txt K:photos/2024/ "
             "K:photos/2024/a.jpg K:photos/2024/b/ K:photos/2024x K:sp ace/ K:z"},
        {"delimiter=%2F", "P:.hidden/ P:photos/ P:sp ace/ K:z"},
        {"prefix=photos%2F&delimiter=%2F",
         "K:photos/ P:photos/.h/ K:photos/2024- K:photos/2024.txt P:photos/2024/ K:photos/2024x"},
        {"prefix=photos%2F2024%2F&delimiter=%2F", "K:photos/2024/ K:photos/2024/a.jpg P:photos/2024/b/"},
        {"prefix=photos%2F2024&delimiter=%2F", "K:photos/2024- K:photos/2024.txt P:photos/2024/ K:photos/2024x"},
        {"prefix=photos%2F2024%2Fb%2F", "K:photos/2024/b/"},
        {"prefix=photos%2F2024%2F&delimiter=b", "K:photos/2024/ K:photos/2024/a.jpg P:photos/2024/b"},
        {"start-after=photos%2F2024%2F", "K:photos/2024/a.jpg K:photos/2024/b/ K:photos/2024x K:sp ace/ K:z"},
        {"start-after=photos%2F2024.txt&delimiter=%2F&prefix=photos%2F", "P:photos/2024/ K:photos/2024x"},
        {"encoding-type=url&prefix=sp", "K:sp%20ace/"},
    };
    for (const auto& c : cases) {
        for (int version = 1; version <= 2; version++) {
            std::string q = c.query;
            // start-after belongs to version 2 only.
            if (version == 1 && q.find("start-after") != std::string::npos) continue;
            // With an empty query this gives "?&list-type=2", so the server must also cope with an
            // empty piece in front.
            if (version == 2) q += "&list-type=2";
            SCOPED_TRACE(q);
            page_items whole = parse_items(req("GET", "/bkt?" + q).body);
            EXPECT_EQ(joined(whole.items), c.items);
            std::vector<std::string> paged;
            std::string token;
            for (int pages = 0;; pages++) {
                // The longest case has 11 items, so 20 pages leave room. A truncated page of
                // version 2 without a token would start again from the beginning, and this limit
                // ends that loop.
                ASSERT_LT(pages, 20) << "paging does not end";
                std::string pq = q + "&max-keys=1";
                if (!token.empty()) pq += (version == 2 ? "&continuation-token=" : "&marker=") + url_encode(token);
                page_items p = parse_items(req("GET", "/bkt?" + pq).body);
                EXPECT_LE(p.items.size(), 1u);
                paged.insert(paged.end(), p.items.begin(), p.items.end());
                if (!p.truncated) break;
                // A version-1 page without a delimiter has no NextMarker: the client takes its last key.
                token = p.token;
                // The item's "K:" is cut off and the key brought back to its raw form, because the
                // next request encodes it again: K:photos/ gives the marker photos/. Under
                // encoding-type=url the listed key is percent-encoded already, and without
                // decoding it would be encoded twice.
                if (version == 1 && token.empty()) {
                    token = xml_unescape(p.items.back().substr(2));
                    if (q.find("encoding-type=url") != std::string::npos) token = url_decode(token);
                }
            }
            // Joined pages must equal the same text as the single listing, so a key repeated or
            // lost at a page boundary shows up.
            EXPECT_EQ(joined(paged), c.items);
        }
    }
}

// A folder object is an object to the bucket's emptiness test and to the reports.
TEST_F(folders, reports_and_bucket_deletion_count_it) {
    ASSERT_EQ(req("PUT", "/bkt").status, 200);
    put_ok("only/", "1234");
    expect_error(req("DELETE", "/bkt"), 409, "BucketNotEmpty", "The bucket you tried to delete is not empty", "/bkt");
    std::string report = s3_list_objects_json("bkt");
    EXPECT_NE(report.find("\"key\":\"only/\",\"size\":4,\"etag\":\"" + md5_hex("1234") + "\""), std::string::npos)
        << report;
    EXPECT_NE(report.find("\"count\":1,\"total_bytes\":4"), std::string::npos) << report;
    put_ok("only/inner", "56");
    report = s3_list_objects_json("bkt");
    // The folder's key before the keys below it.
    EXPECT_LT(report.find("\"only/\""), report.find("\"only/inner\""));
    EXPECT_NE(report.find("\"count\":2,\"total_bytes\":6"), std::string::npos) << report;
    std::string stats = s3_get_stats_json();
    EXPECT_NE(stats.find("\"total_objects\":2,\"storage_used_bytes\":6"), std::string::npos) << stats;
    ASSERT_EQ(req("DELETE", "/bkt/only/inner").status, 204);
    // The folder object alone still blocks the deletion, although no key is left below it.
    EXPECT_EQ(req("DELETE", "/bkt").status, 409);
    ASSERT_EQ(req("DELETE", "/bkt/only/").status, 204);
    EXPECT_EQ(req("DELETE", "/bkt").status, 204);
}

TEST_F(folders, delete_objects_with_folder_keys) {
    ASSERT_EQ(req("PUT", "/bkt").status, 200);
    put_ok("d/");
    put_ok("d/e/");
    put_ok("d/e/f");
    // The parent is deleted first, while d/e/ still holds objects, so directory d has to stay for
    // now. Only the last key, d/e/f, empties the tree, and its deletion must then take away d/e
    // and d as well. The reserved name in the middle must fail alone, without stopping the keys
    // after it.
    std::string body = "<Delete><Object><Key>d/</Key></Object><Object><Key>d/e/.s3folder</Key></Object>"
                       "<Object><Key>d/e/</Key></Object><Object><Key>d/e/f</Key></Object></Delete>";
    http_response r = req("POST", "/bkt?delete", body);
    EXPECT_EQ(r.body,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DeleteResult>\n"
              "  <Deleted>\n    <Key>d/</Key>\n  </Deleted>\n"
              "  <Error>\n    <Key>d/e/.s3folder</Key>\n    <Code>InvalidArgument</Code>\n"
              "    <Message>Object keys with a segment of the form .s3folder are not supported: the name is reserved</Message>\n  </Error>\n"
              "  <Deleted>\n    <Key>d/e/</Key>\n  </Deleted>\n"
              "  <Deleted>\n    <Key>d/e/f</Key>\n  </Deleted>\n"
              "</DeleteResult>\n");
    EXPECT_EQ(joined(list_tree(root + "/bkt")), "");  // no directory is left empty
    EXPECT_EQ(req("DELETE", "/bkt").status, 204);
}

// A DELETE of a folder object removes its directory once empty; a write into that directory
// whose body was still coming in makes it again rather than failing.
TEST_F(folders, write_below_a_folder_deleted_meanwhile) {
    ASSERT_EQ(req("PUT", "/bkt").status, 200);
    put_ok("x/");
    // Runs once as a plain write and once as a create-only write. Each round has to begin with x/
    // present and x/a absent, which the last two lines of the loop restore.
    for (const char* cond : {"", "If-None-Match: *\r\n"}) {
        SCOPED_TRACE(cond);
        int fd = connect_loopback(port);
        ASSERT_GE(fd, 0);
        std::string head = std::string("PUT /bkt/x/a HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n") + cond +
                           "Expect: 100-continue\r\n\r\n";
        // MSG_NOSIGNAL turns a connection closed by the server into a failed send instead of a
        // signal that would end the whole test program.
        ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), (ssize_t)head.size());
        // The interim answer comes once the directory is made and the body is about to be read.
        char interim[64] = {};
        // One byte is held back so that the zeroed buffer stays a terminated string.
        ASSERT_GT(recv(fd, interim, sizeof interim - 1, 0), 0);
        ASSERT_EQ(std::string(interim).substr(0, 12), "HTTP/1.1 100");
        ASSERT_EQ(req("DELETE", "/bkt/x/").status, 204);
        // Confirms that the directory is really gone before the body is sent; if it were still
        // there, the write would succeed without having to make it again.
        ASSERT_FALSE(path_exists(root + "/bkt/x"));
        ASSERT_EQ(send(fd, "body", 4, MSG_NOSIGNAL), 4);
        http_response r = parse_response(read_all(fd));
        close(fd);
        EXPECT_EQ(r.status, 200) << r.raw;
        EXPECT_EQ(read_file(root + "/bkt/x/a"), "body");
        ASSERT_EQ(req("DELETE", "/bkt/x/a").status, 204);
        put_ok("x/");
    }
}

}  // namespace
