// PutObject, CopyObject, GetObject, HeadObject and DeleteObject over raw HTTP.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <string>

#include "quorvane_s3.h"
#include "support/digests.h"
#include "support/test_client.h"

namespace {

// Sends PutObject, CopyObject, GetObject, HeadObject and DeleteObject requests to a server on a
// local port and compares the answers with what lies on disk below root. An object's bytes sit at
// root/bucket/key, and its type, ETag and metadata in a sidecar under root/.s3meta, so tests can
// check a write without a read request, or plant files that no request stored. Many tests also
// take counter snapshots around a request, and the differences show whether it was counted and how
// many body bytes went in or out. Failure tests look for leftover temporary files or compare the
// tree before and after.
class objects : public server_test {
protected:
    // The key is appended as it stands, so a key with slashes is a path through real directories,
    // and a prefix such as bkt/a can be checked on disk like an object.
    std::string obj(const std::string& bucket_key) { return root + "/" + bucket_key; }
    // The sidecar tree mirrors the object tree, so the same bucket/key string finds both files.
    std::string sidecar(const std::string& bucket_key) { return root + "/.s3meta/" + bucket_key; }
    // The target goes out exactly as given, including a trailing slash or a query, so callers must
    // percent-encode where the request line needs it.
    http_response put(const std::string& target, const std::string& body, const header_list& h = {}) {
        return http_raw(port, build_request("PUT", target, h, body, true));
    }
};

// Follows one object through PUT, GET and HEAD. The bucket is not created first: the PUT has to
// bring it and the nested docs/reports directories into being.
TEST_F(objects, put_then_get_and_head) {
    const std::string body = "hello world";
    const std::string etag = md5_hex(body);
    counters before = read_counters();
    auto r = put("/bkt/docs/reports/q1.txt", body, {{"Content-Type", "text/x-test"}, {"x-amz-meta-Color", "red"}});
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.header("ETag"), "\"" + etag + "\"");
    EXPECT_FALSE(r.has_header("Content-Length"));
    EXPECT_EQ(r.body, "");
    counters after = read_counters();
    EXPECT_EQ(after.requests - before.requests, 1u);
    // Only the body counts as uploaded, 11 bytes here; the request line and headers add nothing.
    EXPECT_EQ(after.uploaded - before.uploaded, body.size());

    EXPECT_EQ(read_file(obj("bkt/docs/reports/q1.txt")), body);
    // The sidecar holds the type, then the MD5 without the quotes the ETag header has, then one
    // name:value line per metadata entry with the name in the case the client sent.
    EXPECT_EQ(read_sidecar(root, "bkt/docs/reports/q1.txt"), "text/x-test\n" + etag + "\nx-amz-meta-Color:red\n");
    EXPECT_TRUE(temp_files(root).empty());

    before = read_counters();
    auto g = req("GET", "/bkt/docs/reports/q1.txt");
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.body, body);
    EXPECT_EQ(g.header("Content-Type"), "text/x-test");
    EXPECT_EQ(g.header("Content-Length"), "11");
    EXPECT_EQ(g.header("ETag"), "\"" + etag + "\"");
    EXPECT_EQ(g.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(g.header("x-amz-meta-Color"), "red");
    // An HTTP date has a fixed width: "Sun, 06 Nov 1994 08:49:37 GMT" is 29 characters, and the
    // zone starts at offset 25.
    EXPECT_EQ(g.header("Last-Modified").size(), 29u);
    EXPECT_EQ(g.header("Last-Modified").substr(25), " GMT");
    after = read_counters();
    EXPECT_EQ(after.requests - before.requests, 1u);
    EXPECT_EQ(after.served - before.served, body.size());
    // The object header lines follow the length, in their fixed order, before Connection.
    std::vector<std::string> names = g.header_names();
    // The min keeps the iterator inside the vector when an answer has fewer than five headers; the
    // comparison then fails instead of reading before begin().
    std::vector<std::string> tail(names.end() - std::min<size_t>(names.size(), 5), names.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"ETag", "Last-Modified", "Accept-Ranges", "x-amz-meta-Color",
                                              "Connection"}));

    // A new baseline keeps the 11 bytes the GET served out of the HEAD's difference.
    before = read_counters();
    auto h = req("HEAD", "/bkt/docs/reports/q1.txt");
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.body, "");
    EXPECT_EQ(h.header("Content-Length"), "11");
    EXPECT_EQ(h.header("ETag"), g.header("ETag"));
    EXPECT_EQ(h.header("x-amz-meta-Color"), "red");
    after = read_counters();
    // HEAD announces a length of 11 but sends no body, so the served count must not move.
    EXPECT_EQ(after.served - before.served, 0u);

    // The bucket that did not exist is now listed.
    EXPECT_NE(std::string(s3_list_buckets_json()).find("\"bkt\""), std::string::npos);
}

// The file is put on disk directly, so nothing was recorded about it. The type then has to come
// from the .pdf extension and the ETag from the MD5 of the bytes themselves.
TEST_F(objects, object_without_sidecar_is_served_with_guesses) {
    ASSERT_EQ(mkdir((root + "/bkt").c_str(), 0755), 0);
    write_file(obj("bkt/report.pdf"), "%PDF-1.4");
    auto g = req("GET", "/bkt/report.pdf");
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.header("Content-Type"), "application/pdf");
    EXPECT_EQ(g.header("ETag"), "\"" + md5_hex("%PDF-1.4") + "\"");
    EXPECT_EQ(g.body, "%PDF-1.4");
}

TEST_F(objects, reads_of_missing_keys_and_directories) {
    // Storing a/b makes bkt/a a directory, which the loop below asks for as if it were an object.
    ASSERT_EQ(put("/bkt/a/b", "x").status, 200);
    for (const char* method : {"GET", "HEAD"}) {
        // An absent file, a directory and an absent bucket all give the same NoSuchKey; a read
        // does not tell a missing bucket from a missing key.
        for (const char* target : {"/bkt/missing", "/bkt/a", "/nobucket/x"}) {
            auto r = req(method, target);
            expect_error(r, 404, "NoSuchKey", "The specified key does not exist", target);
        }
    }
}

// One Range header and its expected answer. An empty content_range means the header must not show
// up with a value, and body is null in the 416 rows, where the error document is checked instead.
struct range_case {
    const char* key;
    const char* range;
    int status;
    const char* body;
    const char* content_range;
};

TEST_F(objects, get_ranges) {
    ASSERT_EQ(put("/bkt/ten", "0123456789").status, 200);
    ASSERT_EQ(put("/bkt/three", "abc").status, 200);
    // An empty object has no byte that a range could select, which makes it the edge case for the
    // 416 rows below.
    ASSERT_EQ(http_raw(port, build_request("PUT", "/bkt/empty", {}, "", true)).status, 200);
    // An end past the object is cut to its last byte, so 2-100 of 10 bytes gives 2-9. A suffix
    // longer than the object gives all of it: -5 of 3 bytes is 0-2. Of several ranges only the
    // first is answered. A start at or past the size, or a suffix of zero, is unsatisfiable, while
    // 5-3 is malformed because it ends before it starts, and is ignored.
    const range_case cases[] = {
        {"ten", "bytes=0-0", 206, "0", "bytes 0-0/10"},
        {"three", "bytes=-5", 206, "abc", "bytes 0-2/3"},
        {"ten", "bytes=2-100", 206, "23456789", "bytes 2-9/10"},
        {"ten", "bytes=7-", 206, "789", "bytes 7-9/10"},
        {"ten", "bytes=-2", 206, "89", "bytes 8-9/10"},
        {"ten", "bytes=0-1,5-6", 206, "01", "bytes 0-1/10"},
        {"ten", "bytes=10-", 416, nullptr, "bytes */10"},
        {"ten", "bytes=-0", 416, nullptr, "bytes */10"},
        {"empty", "bytes=0-0", 416, nullptr, "bytes */0"},
        {"empty", "bytes=-1", 416, nullptr, "bytes */0"},
        // A Range that is no valid byte range is ignored: the whole object.
        {"ten", "bytes=5-3", 200, "0123456789", ""},
        {"ten", "items=0-1", 200, "0123456789", ""},
        {"ten", "bytes=,", 200, "0123456789", ""},
        {"ten", "bytes=abc", 200, "0123456789", ""},
        {"ten", "foo=0-1", 200, "0123456789", ""},
        {"ten", "bytes=a-z", 200, "0123456789", ""},
        {"empty", "bytes=a-z", 200, "", ""},
    };
    for (const auto& c : cases) {
        std::string target = std::string("/bkt/") + c.key;
        // The two snapshots enclose this one request, so each row's differences stand alone.
        counters before = read_counters();
        auto r = req("GET", target, {}, {{"Range", c.range}});
        counters after = read_counters();
        SCOPED_TRACE(std::string(c.key) + " " + c.range);
        EXPECT_EQ(r.header("Content-Range"), c.content_range);
        // The status has to be tested before strlen is reached, because the 416 rows have a null
        // body.
        if (c.status != 416) {
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.reason, c.status == 206 ? "Partial Content" : "OK");
            EXPECT_EQ(r.body, c.body);
            EXPECT_EQ(r.header("Content-Length"), std::to_string(strlen(c.body)));
            // The count follows the bytes sent and not the object's size: bytes=7- of ten adds 3.
            EXPECT_EQ(after.served - before.served, strlen(c.body));
        } else {
            expect_error(r, 416, "InvalidRange", "The requested range is not satisfiable", target);
            // The error document is a body too, but it does not count as served object bytes.
            EXPECT_EQ(after.served - before.served, 0u);
        }
        // This holds for both branches: a refused range is still a counted request.
        EXPECT_EQ(after.requests - before.requests, 1u);
    }
    // HEAD answers a satisfiable range as GET does, without the bytes; ignores one that is no
    // byte range, and refuses an unsatisfiable one without Content-Range.
    counters before = read_counters();
    // Both ends are inclusive, so 2-4 is 4 - 2 + 1 = 3 bytes. The length describes what a GET
    // would send, while the served counter stays where it was.
    auto h = req("HEAD", "/bkt/ten", {}, {{"Range", "bytes=2-4"}});
    EXPECT_EQ(read_counters().served, before.served);
    EXPECT_EQ(h.status, 206);
    EXPECT_EQ(h.header("Content-Length"), "3");
    EXPECT_EQ(h.header("Content-Range"), "bytes 2-4/10");
    EXPECT_EQ(h.body, "");
    // The end lies before the start, so the header is ignored and the full length of 10 comes
    // back.
    auto whole = req("HEAD", "/bkt/ten", {}, {{"Range", "bytes=4-2"}});
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.header("Content-Length"), "10");
    EXPECT_FALSE(whole.has_header("Content-Range"));
    auto h416 = req("HEAD", "/bkt/ten", {}, {{"Range", "bytes=10-"}});
    EXPECT_EQ(h416.status, 416);
    EXPECT_FALSE(h416.has_header("Content-Range"));
}

// The value is a std::string, not a literal, because most rows build it at run time from an MD5.
struct precondition_case {
    const char* header;
    std::string value;
    int status;
};

TEST_F(objects, preconditions) {
    ASSERT_EQ(put("/bkt/p.txt", "payload").status, 200);
    // The ETag of an object stored by one PUT is the MD5 of its bytes, so the test can work it out
    // without asking the server.
    const std::string etag = md5_hex("payload");
    const std::string other = md5_hex("other");
    // If-Match accepts the tag with or without quotes and is met when one tag of a list fits.
    // If-None-Match is the reverse: a fit gives 304, and "*" fits since the object exists.
    const precondition_case cases[] = {
        {"If-Match", "*", 200},
        {"If-Match", "\"" + etag + "\"", 200},
        {"If-Match", etag, 200},
        {"If-Match", "\"" + other + "\", \"" + etag + "\"", 200},
        {"If-Match", "\"" + other + "\"", 412},
        {"If-None-Match", "*", 304},
        {"If-None-Match", "\"" + etag + "\"", 304},
        {"If-None-Match", "\"" + other + "\"", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.header) + ": " + c.value);
        auto r = req("GET", "/bkt/p.txt", {}, {{c.header, c.value}});
        // Only the 412 carries an error document; a 304 has no body, so for the other rows the
        // status is compared alone.
        if (c.status == 412)
            expect_error(r, 412, "PreconditionFailed", "The precondition failed", "/bkt/p.txt");
        else
            EXPECT_EQ(r.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(r.body, "payload");
        }
    }
    // If-Match is decided before the range is looked at.
    auto r = req("GET", "/bkt/p.txt", {}, {{"If-Match", "\"" + other + "\""}, {"Range", "bytes=100-"}});
    // The object has 7 bytes, so bytes=100- alone would give 416. Getting 412 shows which check
    // comes first.
    EXPECT_EQ(r.status, 412);

    // The two 304 forms: GET with type and a zero length, HEAD with neither; both with the
    // ETag and Last-Modified lines the 200 carries, and nothing else of it.
    const http_response full = req("HEAD", "/bkt/p.txt");
    // Taken after the HEAD above, so that only the two 304 answers fall between the snapshots.
    counters before = read_counters();
    auto g = req("GET", "/bkt/p.txt", {}, {{"If-None-Match", "*"}});
    EXPECT_EQ(g.status, 304);
    EXPECT_EQ(g.body, "");
    auto h = req("HEAD", "/bkt/p.txt", {}, {{"If-None-Match", "\"" + etag + "\""}});
    EXPECT_EQ(h.status, 304);
    // These lines open both answers. The names are compared as whole lists, so an extra, missing
    // or reordered header fails the test.
    const std::vector<std::string> common = {"Server", "Date", "x-amz-request-id"};
    // The vector is taken by value, so common stays unchanged for the second call.
    auto with = [&](std::vector<std::string> v, std::initializer_list<std::string> more) {
        v.insert(v.end(), more);
        return v;
    };
    EXPECT_EQ(g.header_names(), with(common, {"Content-Type", "Content-Length", "ETag", "Last-Modified", "Connection"}));
    EXPECT_EQ(h.header_names(), with(common, {"ETag", "Last-Modified", "Connection"}));
    for (const http_response* r : {&g, &h}) {
        EXPECT_EQ(r->header("ETag"), "\"" + etag + "\"");
        // Nothing writes the object between the requests, so the date must equal the one the 200
        // carried.
        EXPECT_EQ(r->header("Last-Modified"), full.header("Last-Modified"));
    }
    EXPECT_EQ(g.header("Content-Type"), "text/plain");
    EXPECT_EQ(g.header("Content-Length"), "0");
    counters after = read_counters();
    // Both 304 answers count as requests though neither sends object bytes.
    EXPECT_EQ(after.requests - before.requests, 2u);
    EXPECT_EQ(after.served - before.served, 0u);
}

// Covers deleting a stored object, keys that do not exist, and a key that is only a directory, and
// then checks that emptied directories do not get in the way of later keys.
TEST_F(objects, delete_object) {
    ASSERT_EQ(put("/bkt/gone.txt", "x").status, 200);
    auto d = req("DELETE", "/bkt/gone.txt");
    EXPECT_EQ(d.status, 204);
    EXPECT_FALSE(d.has_header("Content-Length"));
    EXPECT_EQ(d.body, "");
    EXPECT_FALSE(path_exists(obj("bkt/gone.txt")));
    // The sidecar has to go with the object; one left behind would describe bytes that no longer
    // exist.
    EXPECT_FALSE(path_exists(sidecar("bkt/gone.txt")));

    // Deleting is idempotent: a key that was never stored gets the same 204 as one just removed.
    EXPECT_EQ(req("DELETE", "/bkt/never").status, 204);
    EXPECT_EQ(req("DELETE", "/bkt/gone.txt/below").status, 204);  // a path through a file holds nothing

    // A key that is only a prefix of other objects names no object: deleted as S3 answers,
    // and nothing below it changes.
    ASSERT_EQ(put("/bkt/a/b", "ab").status, 200);
    EXPECT_EQ(req("DELETE", "/bkt/a").status, 204);
    // On disk bkt/a is a directory with content, so the 204 above must not have meant a recursive
    // removal.
    EXPECT_EQ(read_file(obj("bkt/a/b")), "ab");

    // The directory a goes with its last object, and blocks no key.
    EXPECT_EQ(req("DELETE", "/bkt/a/b").status, 204);
    // Were the empty directory left here, the PUT below would have to place a file where a
    // directory stands.
    EXPECT_FALSE(path_exists(obj("bkt/a")));
    EXPECT_EQ(put("/bkt/a", "new").status, 200);
    EXPECT_TRUE(temp_files(root).empty());
}

// The key here is "/" alone. As a path, bkt// is the bucket directory itself, and that is empty
// here, so a plain directory removal would succeed; the key must be refused before the file system
// is touched.
TEST_F(objects, delete_of_slashes_only_key_keeps_the_bucket) {
    ASSERT_EQ(req("PUT", "/bkt").status, 200);
    expect_error(req("DELETE", "/bkt//"), 400, "InvalidArgument",
                 "Object keys with an empty path segment are not supported", "/bkt//");
    struct stat st;
    // A successful stat is the proof that the bucket directory is still there.
    EXPECT_EQ(stat((root + "/bkt").c_str(), &st), 0);
}

// One PUT that must fail. last_error_prefix is compared only over its own length, so a row can
// stop at ".upload-" and leave out the rest of the temporary file's name.
struct put_failure_case {
    const char* name;
    const char* target;
    header_list headers;
    int status;
    const char* code;
    const char* message;
    std::string last_error_prefix;
};

// Each row sends a full body that is taken in and then turned down, either by the hash check or
// when the finished file is to be moved into place.
TEST_F(objects, put_failures_keep_old_objects_and_leave_no_temporary_file) {
    ASSERT_EQ(put("/bkt/keep", "old bytes").status, 200);
    ASSERT_EQ(put("/bkt/file", "f").status, 200);
    const std::string body = "new bytes";
    // In the last two rows bkt/file is already an object, so file/ and file/under would need a
    // directory of the same name. The file system cannot hold both, so the rename fails and the
    // answer is 500, not a client error.
    const put_failure_case cases[] = {
        {"payload hash differs", "/bkt/keep", {{"x-amz-content-sha256", sha256_hex_of("something else")}}, 403,
         "XAmzContentSHA256Mismatch", "The x-amz-content-sha256 header you provided did not match what we computed",
         "x-amz-content-sha256 mismatch (payload swap)"},
        {"folder key whose directory is an object", "/bkt/file/", {}, 500, "InternalError",
         "Failed to move object into place", "rename failed: " + root + "/bkt/.upload-"},
        {"directory part runs into an object", "/bkt/file/under", {}, 500, "InternalError",
         "Failed to move object into place", "rename failed: " + root + "/bkt/.upload-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        counters before = read_counters();
        auto r = put(c.target, body, c.headers);
        expect_error(r, c.status, c.code, c.message, c.target);
        counters after = read_counters();
        EXPECT_EQ(after.requests - before.requests, 1u);
        // The whole body was read before the failure, so all 9 bytes count as uploaded although
        // nothing was stored.
        EXPECT_EQ(after.uploaded - before.uploaded, body.size());
        EXPECT_TRUE(temp_files(root).empty());
        // The server's own error text gives more detail than the client's message, such as the
        // rename that failed and its path.
        EXPECT_EQ(std::string(s3_last_error()).substr(0, c.last_error_prefix.size()), c.last_error_prefix);
    }
    EXPECT_EQ(read_file(obj("bkt/keep")), "old bytes");
    EXPECT_EQ(read_file(obj("bkt/file")), "f");

    // A matching payload hash, in upper case, is accepted.
    std::string upper = sha256_hex_of(body);
    // Hex digits compare without regard to case; only the letters a to f change here.
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_EQ(put("/bkt/keep", body, {{"x-amz-content-sha256", upper}}).status, 200);
    EXPECT_EQ(read_file(obj("bkt/keep")), body);
}

// A body the client cuts short (here it ends the stream) is the client's error, never a failure
// of the server's: 400 IncompleteBody, nothing stored, the old object and its sidecar kept, no
// temporary or directory left, and the bytes that did arrive counted. (A client that falls
// silent instead is answered RequestTimeout; see the body intake's tests.)
TEST_F(objects, bodies_cut_short_answer_incomplete_body_and_store_nothing) {
    ASSERT_EQ(put("/bkt/keep", "old bytes", {{"x-amz-meta-a", "1"}}).status, 200);
    // The open upload lets the part rows below fail on their body and not on an unknown upload.
    std::string id = xml_tag(req("POST", "/bkt/keep?uploads").body, "UploadId");
    // The id goes into the targets below, so the test stops here if none came back.
    ASSERT_EQ(id.size(), 32u);
    struct cut_case {
        std::string target, headers, body;
        uint64_t received;  // the body bytes the server took in
    };
    // Chunk sizes are hexadecimal. In "a", ten bytes, then "20", 32 bytes promised and 10 sent, 20
    // bytes arrive. Two rows have whole chunks but lack the end of the framing. In the last row
    // the outer chunking is complete: 1a is 26, the 4 bytes of "c8\r\n" plus 22 of data. Only the
    // inner aws-chunked layer, which promised 200, is cut short. Framing is left out of the
    // received count in each case.
    const cut_case cases[] = {
        {"/bkt/keep", "Content-Length: 100\r\n", "only ten b", 10},
        {"/bkt/keep?partNumber=1&uploadId=" + id, "Content-Length: 100\r\n", "only ten b", 10},
        {"/bkt/new/dir/key", "Content-Length: 100\r\n", "only ten b", 10},
        {"/bkt/keep", "Transfer-Encoding: chunked\r\n", "a\r\nfirst10byt\r\n20\r\ncut inside", 20},
        {"/bkt/keep", "Transfer-Encoding: chunked\r\n", "a\r\nfirst10byt\r\n", 10},
        {"/bkt/keep", "Transfer-Encoding: chunked\r\n", "a\r\nfirst10byt\r\n0\r\n", 10},
        {"/bkt/keep?partNumber=2&uploadId=" + id, "Transfer-Encoding: chunked\r\n", "5\r\nab", 2},
        {"/bkt/keep",
         "Content-Length: 300\r\nx-amz-content-sha256: STREAMING-UNSIGNED-PAYLOAD-TRAILER\r\n"
         "Content-Encoding: aws-chunked\r\nx-amz-decoded-content-length: 200\r\n",
         "c8\r\nonly part of the chunk", 22},
        {"/bkt/keep",
         "Transfer-Encoding: chunked\r\nx-amz-content-sha256: STREAMING-UNSIGNED-PAYLOAD-TRAILER\r\n"
         "Content-Encoding: aws-chunked\r\nx-amz-decoded-content-length: 200\r\n",
         "1a\r\nc8\r\nonly part of the chunk\r\n0\r\n\r\n", 22},
    };
    // Taken once, after the upload was opened, so what that left under the root belongs to the
    // baseline. No row may change the tree, so one snapshot serves them all.
    const auto before_tree = tree_contents(root);
    for (const cut_case& c : cases) {
        SCOPED_TRACE(c.target + " " + c.headers + c.body);
        counters before = read_counters();
        // The head is put together by hand because its lengths must disagree with the body.
        // Closing only the sending side ends the body while the answer can still be read.
        auto r = send_and_half_close(port, "PUT " + c.target + " HTTP/1.1\r\nHost: x\r\n" + c.headers + "\r\n" + c.body);
        // The error names the path without its query. With no '?' in the target, find returns npos
        // and substr keeps the whole string.
        std::string target = c.target.substr(0, c.target.find('?'));
        expect_error(r, 400, "IncompleteBody",
                     "You did not provide the number of bytes specified by the Content-Length HTTP header", target);
        counters after = read_counters();
        EXPECT_EQ(after.requests - before.requests, 1u);
        EXPECT_EQ(after.uploaded - before.uploaded, c.received);
        EXPECT_EQ(tree_contents(root), before_tree);
    }
    auto keep = req("GET", "/bkt/keep");
    EXPECT_EQ(keep.body, "old bytes");
    EXPECT_EQ(keep.header("x-amz-meta-a"), "1");
    // Listing the upload shows no Part, so neither of the cut parts, 1 and 2, was registered.
    EXPECT_EQ(xml_tag(req("GET", "/bkt/keep?uploadId=" + id).body, "Part"), "");
}

// A storage root copied or restored with its times (cp -a, rsync -a, tar) keeps every object's
// metadata, though no file keeps its inode; the sidecars come to name the copies.
TEST_F(objects, a_root_copied_with_its_times_keeps_the_metadata) {
    ASSERT_EQ(put("/bkt/a.txt", "aaa", {{"Content-Type", "text/x-a"}, {"x-amz-meta-k", "v"}}).status, 200);
    // A folder key has no bytes but does have a sidecar, and its type must survive the copy as
    // well.
    ASSERT_EQ(put("/bkt/d/", "", {{"Content-Type", "text/x-folder"}}).status, 200);
    // The server is stopped before the copy, so the tree cannot change while cp reads it.
    stop();
    // The target must not exist yet: cp -a then makes "copy" the root itself, whereas into an
    // existing directory it would put the root one level deeper.
    std::string copy = make_temp_dir() + "/copy";
    ASSERT_EQ(system(("cp -a '" + root + "' '" + copy + "'").c_str()), 0);
    // root has to change between stop and start, so that the server opens the copy and the path
    // helpers look there too.
    root = copy;
    start();
    // A destructor does the cleanup because a failing ASSERT returns from the test early. Cutting
    // at the last slash gives the temporary directory that holds the copy.
    struct remove_copy {
        std::string dir;
        ~remove_copy() { remove_tree(dir); }
    } cleanup{copy.substr(0, copy.rfind('/'))};
    // The first pass meets the sidecars as they were copied, the second as the first pass left
    // them; the answers must be the same both times.
    for (int twice = 0; twice < 2; twice++) {
        http_response g = req("GET", "/bkt/a.txt");
        EXPECT_EQ(g.body, "aaa");
        EXPECT_EQ(g.header("Content-Type"), "text/x-a");
        EXPECT_EQ(g.header("x-amz-meta-k"), "v");
        EXPECT_EQ(g.header("ETag"), "\"" + md5_hex("aaa") + "\"");
        EXPECT_EQ(req("HEAD", "/bkt/d/").header("Content-Type"), "text/x-folder");
    }
    // read_sidecar checks that the version line names the copied file.
    EXPECT_EQ(read_sidecar(root, "bkt/a.txt"), "text/x-a\n" + md5_hex("aaa") + "\nx-amz-meta-k:v\n");
    // With no metadata the sidecar ends after the ETag line, which for a folder key is the MD5 of
    // no bytes.
    EXPECT_EQ(read_sidecar(root, "bkt/d/"), "text/x-folder\n" + md5_hex("") + "\n");
    EXPECT_TRUE(temp_files(root).empty());
}

TEST_F(objects, copy_object) {
    ASSERT_EQ(put("/src/dir/file.txt", "copy me", {{"Content-Type", "text/x-src"}, {"x-amz-meta-Color", "red"}}).status,
              200);
    const std::string etag = md5_hex("copy me");
    // Give the source an old time so that the answer shows it rather than the time of the copy.
    ASSERT_EQ(system(("touch -d '2001-02-03 04:05:06 UTC' '" + obj("src/dir/file.txt") + "'").c_str()), 0);
    // A sidecar is tied to its file by, among other things, the file's time, which touch has just
    // changed. It is made to name the file again so that the copy still finds the type and
    // metadata.
    sidecar_names_file_anew(root, "src/dir/file.txt");
    counters before = read_counters();
    auto r = req("PUT", "/dst/copy.bin", {}, {{"x-amz-copy-source", "/src/dir/file.txt"}});
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.header("Content-Type"), "application/xml");
    // The time is the source's, set above, written in ISO form with milliseconds. The ETag keeps
    // its quotes inside the XML.
    const std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CopyObjectResult>\n  <ETag>\"" + etag +
                            "\"</ETag>\n  <LastModified>2001-02-03T04:05:06.000Z</LastModified>\n</CopyObjectResult>\n";
    EXPECT_EQ(r.body, doc);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(doc.size()));
    counters after = read_counters();
    EXPECT_EQ(after.requests - before.requests, 1u);
    // A copy counts the bytes it writes as uploaded, 7 for "copy me", though the client sent none.
    EXPECT_EQ(after.uploaded - before.uploaded, 7u);
    EXPECT_EQ(read_file(obj("dst/copy.bin")), "copy me");
    // Type, ETag and user metadata come from the source's sidecar.
    EXPECT_EQ(read_sidecar(root, "dst/copy.bin"), "text/x-src\n" + etag + "\nx-amz-meta-Color:red\n");
    EXPECT_TRUE(temp_files(root).empty());

    // Onto itself with a new type: same bytes, new type, metadata kept.
    r = req("PUT", "/src/dir/file.txt", {}, {{"x-amz-copy-source", "src/dir/file.txt"}, {"Content-Type", "new/type"}});
    // The source is given without its leading slash this time, and both forms name the same
    // object. Source and destination are one file, so the bytes have to be intact afterwards.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(read_file(obj("src/dir/file.txt")), "copy me");
    EXPECT_EQ(read_sidecar(root, "src/dir/file.txt"), "new/type\n" + etag + "\nx-amz-meta-Color:red\n");

    // A body sent with the copy is read and dropped.
    r = http_raw(port, build_request("PUT", "/dst/c2", {{"x-amz-copy-source", "src%2Fdir%2Ffile.txt"}}, "ignored"));
    // The source header was percent-encoded, with %2F for each slash, and is decoded before it is
    // split into bucket and key.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(read_file(obj("dst/c2")), "copy me");
}

// x-amz-metadata-directive: COPY (the default) keeps the source's user metadata, REPLACE
// stores the request's with its type (or the guessed one); onto itself REPLACE changes the
// metadata in place and keeps the bytes.
TEST_F(objects, copy_metadata_directives) {
    const std::string body = "metadata source";
    const std::string etag = md5_hex(body);
    // Long values are copied whole.
    const std::string long_value(1000, 'v');
    // The two metadata names differ in case on purpose: the sidecar must give each back as it was
    // sent.
    ASSERT_EQ(put("/bkt/src.txt", body,
                  {{"Content-Type", "text/x-src"}, {"x-amz-meta-mtime", "1700000000.5"}, {"X-Amz-Meta-Long", long_value}})
                  .status,
              200);
    // These are the lines a COPY must reproduce, in the order the headers were sent.
    const std::string src_lines = "x-amz-meta-mtime:1700000000.5\nX-Amz-Meta-Long:" + long_value + "\n";
    // The row onto itself has to come last, since it replaces the source metadata the COPY rows
    // expect. COPY ignores metadata sent with the request but takes a type if one is given.
    // REPLACE without a type guesses from the destination's name, hence application/json for
    // c4.json, and REPLACE without metadata leaves just the type and ETag lines.
    const struct {
        const char* name;
        const char* dest;
        header_list headers;
        std::string sidecar;
    } cases[] = {
        {"default", "/bkt/c1", {}, "text/x-src\n" + etag + "\n" + src_lines},
        {"COPY", "/bkt/c2", {{"x-amz-metadata-directive", "COPY"}, {"x-amz-meta-new", "ignored"}},
         "text/x-src\n" + etag + "\n" + src_lines},
        {"COPY with a type", "/bkt/c3", {{"x-amz-metadata-directive", "COPY"}, {"Content-Type", "a/b"}},
         "a/b\n" + etag + "\n" + src_lines},
        {"REPLACE", "/bkt/c4.json", {{"x-amz-metadata-directive", "REPLACE"}, {"x-amz-meta-mtime", "1800000000"}},
         "application/json\n" + etag + "\nx-amz-meta-mtime:1800000000\n"},
        {"REPLACE with a type", "/bkt/c5", {{"x-amz-metadata-directive", "REPLACE"}, {"Content-Type", "c/d"}},
         "c/d\n" + etag + "\n"},
        {"REPLACE onto itself", "/bkt/src.txt",
         {{"x-amz-metadata-directive", "REPLACE"}, {"x-amz-meta-mtime", "1900000000"}, {"Content-Type", "e/f"}},
         "e/f\n" + etag + "\nx-amz-meta-mtime:1900000000\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The row is const, so the source header is added to a copy of its list.
        header_list h = c.headers;
        h.emplace_back("x-amz-copy-source", "/bkt/src.txt");
        http_response r = req("PUT", c.dest, {}, h);
        EXPECT_EQ(r.status, 200) << r.raw;
        EXPECT_EQ(read_file(root + c.dest), body);
        // dest starts with a slash, which the file path above needs and the sidecar key must not
        // have.
        EXPECT_EQ(read_sidecar(root, std::string(c.dest).substr(1)), c.sidecar);
    }
    http_response g = req("HEAD", "/bkt/src.txt");
    // The last row rewrote the source, so these reads see its values and no longer those of the
    // first PUT.
    EXPECT_EQ(g.header("x-amz-meta-mtime"), "1900000000");
    EXPECT_EQ(g.header("Content-Type"), "e/f");
    // Any other directive is refused before anything is copied, and not counted.
    counters before = read_counters();
    // The directive is matched by exact case, so "copy" in lower case is unknown.
    http_response bad = req("PUT", "/bkt/c6", {}, {{"x-amz-copy-source", "/bkt/src.txt"}, {"x-amz-metadata-directive", "copy"}});
    expect_error(bad, 400, "InvalidArgument", "Unknown metadata directive.", "/bkt/c6");
    EXPECT_FALSE(path_exists(root + "/bkt/c6"));
    EXPECT_EQ(read_counters().requests, before.requests);
    EXPECT_TRUE(temp_files(root).empty());
}

// The system headers S3 keeps with an object come back on GET and HEAD; a copy keeps them with
// COPY and takes the request's with REPLACE; a signed GET may override each with response-*.
TEST_F(objects, system_headers_are_kept_and_overridden) {
    const header_list stored = {{"Cache-Control", "max-age=60, public"},
                                {"Content-Disposition", "attachment; filename=\"r%20:1.js\""},
                                {"Content-Encoding", "gzip"},
                                {"Content-Language", "de-CH"},
                                {"Expires", "Thu, 01 Dec 2039 16:00:00 GMT"}};
    // The type is added to a copy, so that stored remains the list of five headers the rows below
    // expect.
    header_list put_headers = stored;
    put_headers.emplace_back("Content-Type", "application/javascript");
    ASSERT_EQ(put("/bkt/app.js", "gzipped bytes", put_headers).status, 200);
    ASSERT_EQ(req("PUT", "/bkt/copy.js", {}, {{"x-amz-copy-source", "/bkt/app.js"}}).status, 200);
    // No type is sent with REPLACE, so application/javascript has to come from the .js name; of
    // the five headers only the new Cache-Control may remain.
    ASSERT_EQ(req("PUT", "/bkt/replaced.js", {},
                  {{"x-amz-copy-source", "/bkt/app.js"}, {"x-amz-metadata-directive", "REPLACE"},
                   {"Cache-Control", "no-store"}})
                  .status,
              200);
    // Neither a type nor an extension is given, so this object falls back to binary/octet-stream.
    ASSERT_EQ(put("/bkt/plain", "x").status, 200);
    // The long row overrides all five headers and the type, with values percent-encoded in the
    // query and decoded in the answer. The last row shows that an override also adds a header the
    // object was stored without.
    const struct {
        const char* target;
        header_list want;  // every stored header of the answer; the others must be absent
        const char* content_type;
    } cases[] = {
        {"/bkt/app.js", stored, "application/javascript"},
        {"/bkt/copy.js", stored, "application/javascript"},
        {"/bkt/replaced.js", {{"Cache-Control", "no-store"}}, "application/javascript"},
        {"/bkt/plain", {}, "binary/octet-stream"},
        {"/bkt/app.js?response-content-type=text%2Fplain&response-cache-control=no-cache"
         "&response-content-disposition=inline&response-content-encoding=identity"
         "&response-content-language=fr&response-expires=Fri%2C%2001%20Jan%202010%2000%3A00%3A00%20GMT",
         {{"Content-Type", "text/plain"}, {"Cache-Control", "no-cache"}, {"Content-Disposition", "inline"},
          {"Content-Encoding", "identity"}, {"Content-Language", "fr"}, {"Expires", "Fri, 01 Jan 2010 00:00:00 GMT"}},
         "text/plain"},
        {"/bkt/plain?response-content-language=en", {{"Content-Language", "en"}}, "binary/octet-stream"},
    };
    for (const auto& c : cases) {
        for (const char* method : {"GET", "HEAD"}) {
            SCOPED_TRACE(std::string(method) + " " + c.target);
            http_response r = req(method, c.target);
            EXPECT_EQ(r.status, 200);
            for (const char* name :
                 {"Cache-Control", "Content-Disposition", "Content-Encoding", "Content-Language", "Expires"}) {
                // A header the row does not list gives an empty string here, which the second
                // check below turns into a demand that the header be absent and not just empty.
                const std::string want = header_value(c.want, name);
                EXPECT_EQ(r.header(name), want) << name;
                EXPECT_EQ(r.has_header(name), !want.empty()) << name;
            }
            EXPECT_EQ(r.header("Content-Type"), c.content_type);
        }
    }
    // An override no header line could carry is refused.
    expect_error(req("GET", "/bkt/app.js?response-cache-control=a%0D%0AX-Injected%3A%201"), 400, "InvalidArgument",
                 "response-cache-control holds a character no header line can carry", "/bkt/app.js");
}

// The checksum a single PUT met is stored with the object and answered by whole-object reads
// that ask for it (x-amz-checksum-mode: ENABLED); a copy keeps it with the bytes.
TEST_F(objects, stored_checksum_answered_in_checksum_mode) {
    const std::string body = "checksummed bytes";
    // The checksum is computed over the same body, so the PUT is accepted and repeats it in its
    // answer.
    http_response p = put("/bkt/sum", body, {{"x-amz-checksum-crc32c", crc32c_b64(body)}});
    ASSERT_EQ(p.status, 200) << p.raw;
    EXPECT_EQ(p.header("x-amz-checksum-crc32c"), crc32c_b64(body));
    // REPLACE discards the source's metadata, but the checksum describes the bytes, which are the
    // same, so it must come along even so.
    ASSERT_EQ(req("PUT", "/bkt/copy", {}, {{"x-amz-copy-source", "/bkt/sum"}, {"x-amz-metadata-directive", "REPLACE"}})
                  .status,
              200);
    ASSERT_EQ(put("/bkt/none", body).status, 200);
    const header_list mode = {{"x-amz-checksum-mode", "ENABLED"}};
    // The checksum covers the whole object, so a range or a part number leaves it out even in
    // checksum mode. It is also left out when the mode is not asked for or when none was stored.
    const struct {
        const char* target;
        header_list headers;
        bool answered;
    } cases[] = {
        {"/bkt/sum", mode, true},
        {"/bkt/copy", mode, true},
        {"/bkt/sum", {}, false},
        {"/bkt/sum", {{"x-amz-checksum-mode", "ENABLED"}, {"Range", "bytes=1-2"}}, false},
        {"/bkt/sum?partNumber=1", mode, false},
        {"/bkt/none", mode, false},
    };
    for (const auto& c : cases) {
        for (const char* method : {"GET", "HEAD"}) {
            SCOPED_TRACE(std::string(method) + " " + c.target + " " + std::to_string(c.headers.size()));
            http_response r = req(method, c.target, {}, c.headers);
            EXPECT_EQ(r.header("x-amz-checksum-crc32c"), c.answered ? crc32c_b64(body) : "");
            EXPECT_EQ(r.header("x-amz-checksum-type"), c.answered ? "FULL_OBJECT" : "");
        }
    }
}

// User metadata is kept whole up to S3's 2 KB (names after the prefix and values) and more is
// refused before the body, for every write that stores it; no entry is ever dropped.
TEST_F(objects, user_metadata_whole_up_to_two_kilobytes) {
    header_list kib;  // about 1 KiB in 16 entries
    // Starting at 10 keeps each number at two digits, so each entry is 7 bytes of name after the
    // prefix and 56 of value: 63 times 16 is 1008 bytes.
    for (int i = 0; i < 16; i++) kib.emplace_back("x-amz-meta-entry" + std::to_string(10 + i), std::string(56, 'a' + i));
    ASSERT_EQ(put("/bkt/kib", "x", kib).status, 200);
    http_response h = req("HEAD", "/bkt/kib");
    // Checking all 16 entries one by one shows that none was dropped or cut.
    for (auto& [n, v] : kib) EXPECT_EQ(h.header(n), v) << n;
    // Exactly 2048 bytes: one name of 1000 and a value of 1048.
    const std::string name(1000, 'n');
    ASSERT_EQ(put("/bkt/full", "x", {{"x-amz-meta-" + name, std::string(1048, 'v')}}).status, 200);
    EXPECT_EQ(req("GET", "/bkt/full").header("x-amz-meta-" + name), std::string(1048, 'v'));

    ASSERT_EQ(put("/bkt/keep", "old bytes", {{"x-amz-meta-a", "1"}}).status, 200);
    const char* too_large = "Your metadata headers exceed the maximum allowed metadata size.";
    // The first row is one byte over the limit: 1000 + 1049 = 2049. In the second neither entry is
    // over it alone, but 1 + 1 and 1 + 2047 add up to 2050. A copy with REPLACE and the start of a
    // multipart upload store metadata too, so the same limit holds for them. The last two rows
    // carry a control character in a value that would later have to go out as a header line.
    const struct {
        std::string head;
        const char* code;
        std::string message;
    } cases[] = {
        {"PUT /bkt/keep HTTP/1.1\r\nHost: x\r\nx-amz-meta-" + name + ": " + std::string(1049, 'v') +
             "\r\nContent-Length: 9\r\nExpect: 100-continue\r\n\r\n",
         "MetadataTooLarge", too_large},
        {"PUT /bkt/keep HTTP/1.1\r\nHost: x\r\nx-amz-meta-a: 1\r\nx-amz-meta-b: " + std::string(2047, 'v') +
             "\r\nContent-Length: 9\r\nExpect: 100-continue\r\n\r\n",
         "MetadataTooLarge", too_large},
        {"PUT /bkt/keep HTTP/1.1\r\nHost: x\r\nx-amz-copy-source: /bkt/kib\r\nx-amz-metadata-directive: REPLACE\r\n"
         "x-amz-meta-" + name + ": " + std::string(1049, 'v') + "\r\nContent-Length: 9\r\nExpect: 100-continue\r\n\r\n",
         "MetadataTooLarge", too_large},
        {"POST /bkt/keep?uploads HTTP/1.1\r\nHost: x\r\nx-amz-meta-" + name + ": " + std::string(1049, 'v') +
             "\r\nContent-Length: 9\r\nExpect: 100-continue\r\n\r\n",
         "MetadataTooLarge", too_large},
        {"PUT /bkt/keep HTTP/1.1\r\nHost: x\r\nx-amz-meta-ctl: a\x01b\r\nContent-Length: 9\r\n"
         "Expect: 100-continue\r\n\r\n",
         "InvalidArgument", "x-amz-meta-ctl holds a character no header line can carry"},
        {"PUT /bkt/keep HTTP/1.1\r\nHost: x\r\nContent-Disposition: a\x7f\r\nContent-Length: 9\r\n"
         "Expect: 100-continue\r\n\r\n",
         "InvalidArgument", "Content-Disposition holds a character no header line can carry"},
    };
    const auto before = tree_contents(root);
    for (const auto& c : cases) {
        // The heads run to about 2 KB, so the trace shows only the start, enough to tell the
        // request.
        SCOPED_TRACE(c.head.substr(0, 40));
        continue_exchange x = http_expect_continue(port, c.head, "new bytes");
        EXPECT_FALSE(x.interim);  // refused before the body
        expect_error(x.response, 400, c.code, c.message, "/bkt/keep");
        EXPECT_EQ(tree_contents(root), before);
    }
}

// Copies around and above the size from which the digest is computed beside the
// copying thread: the answer's ETag is the MD5 of exactly the bytes stored.
TEST_F(objects, copy_of_large_objects_answers_their_md5) {
    // One byte below 2 MiB, exactly 2 MiB, and a larger size that is no multiple of a power-of-two
    // block.
    for (size_t size : {(size_t)(2 << 20) - 1, (size_t)2 << 20, ((size_t)5 << 20) + 3}) {
        SCOPED_TRACE(size);
        std::string body(size, '\0');
        // i * 7 alone repeats every 256 bytes; adding i >> 12 shifts the pattern by one from each
        // 4096-byte block to the next, so swapped or repeated neighbouring blocks show up.
        for (size_t i = 0; i < size; i++) body[i] = (char)(i * 7 + (i >> 12));
        ASSERT_EQ(put("/src/big", body).status, 200);
        auto r = req("PUT", "/dst/big", {}, {{"x-amz-copy-source", "/src/big"}});
        ASSERT_EQ(r.status, 200) << r.raw;
        EXPECT_NE(r.body.find("<ETag>\"" + md5_hex(body) + "\"</ETag>"), std::string::npos) << r.body;
        // EXPECT_TRUE on the comparison avoids printing megabytes of binary data when it fails, as
        // EXPECT_EQ would.
        EXPECT_TRUE(read_file(obj("dst/big")) == body);
    }
    EXPECT_TRUE(temp_files(root).empty());
}

// A copy is an object stored by one write: its ETag is the MD5 of its bytes, the one the copy
// acknowledged and the one GET, HEAD and If-Match then go by, whatever the source's was.
TEST_F(objects, a_copy_of_a_multipart_object_is_served_with_the_etag_it_acknowledged) {
    ASSERT_EQ(put("/src/mp", "parts").status, 200);
    // The planted ETag is no MD5 of "parts" and its type line is empty. A copy that took the
    // sidecar over unchanged would therefore show up in the checks below.
    write_file(sidecar("src/mp"), "\n0123456789abcdef0123456789abcdef-2\n");  // as an earlier build wrote it
    auto r = req("PUT", "/dst/mp", {}, {{"x-amz-copy-source", "src/mp"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("<ETag>\"" + md5_hex("parts") + "\"</ETag>"), std::string::npos);
    // The empty type line is carried over as it is, while the ETag is computed anew from the
    // bytes.
    EXPECT_EQ(read_sidecar(root, "dst/mp"), "\n" + md5_hex("parts") + "\n");
    // A source completed from parts here.
    std::string id = xml_tag(req("POST", "/src/big?uploads").body, "UploadId");
    ASSERT_EQ(req("PUT", "/src/big?partNumber=1&uploadId=" + id, "part one").status, 200);
    ASSERT_EQ(req("PUT", "/src/big?partNumber=2&uploadId=" + id, "part two").status, 200);
    http_response done = req("POST", "/src/big?uploadId=" + id,
                             "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber></Part>"
                             "<Part><PartNumber>2</PartNumber></Part></CompleteMultipartUpload>");
    ASSERT_EQ(done.status, 200);
    // The "-2" suffix counts the parts, so this ETag cannot be the MD5 of the joined bytes, and
    // the copy's must differ from it.
    ASSERT_NE(xml_tag(done.body, "ETag").find("-2"), std::string::npos);
    r = req("PUT", "/dst/big", {}, {{"x-amz-copy-source", "src/big"}});
    // The text of the ETag element includes the quotes, so it can be compared with the header and
    // sent back in If-Match unchanged.
    const std::string acknowledged = xml_tag(r.body, "ETag");
    EXPECT_EQ(acknowledged, "\"" + md5_hex("part onepart two") + "\"");
    EXPECT_EQ(req("GET", "/dst/big").header("ETag"), acknowledged);
    EXPECT_EQ(req("HEAD", "/dst/big").header("ETag"), acknowledged);
    EXPECT_EQ(req("GET", "/dst/big", {}, {{"If-Match", acknowledged}}).status, 200);
    // Its parts stay the source's: the copy is one part of its own.
    EXPECT_EQ(req("GET", "/src/big?partNumber=2").header("x-amz-mp-parts-count"), "2");
    // Part 1 of an object stored in one write is the whole object, and the answer gives no parts
    // count.
    http_response part = req("GET", "/dst/big?partNumber=1");
    EXPECT_EQ(part.body, "part onepart two");
    EXPECT_EQ(part.header("x-amz-mp-parts-count"), "");
    // The copy has a single part, so part 2 lies outside it and is refused like an unsatisfiable
    // range.
    EXPECT_EQ(req("GET", "/dst/big?partNumber=2").status, 416);
    // So is a part copied from it.
    std::string up = xml_tag(req("POST", "/dst/parts?uploads").body, "UploadId");
    r = req("PUT", "/dst/parts?partNumber=1&uploadId=" + up, {}, {{"x-amz-copy-source", "src/big"}});
    // The part's ETag is likewise the MD5 of the 16 bytes copied, without the source's "-2" form.
    EXPECT_EQ(xml_tag(r.body, "ETag"), "\"" + md5_hex("part onepart two") + "\"");

    // This source has no sidecar at all, so the type is guessed from the destination's .json name.
    write_file(obj("src/plain"), "plain");
    r = req("PUT", "/dst/plain.json", {}, {{"x-amz-copy-source", "src/plain"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(read_sidecar(root, "dst/plain.json"), "application/json\n" + md5_hex("plain") + "\n");
}

struct copy_failure_case {
    const char* source;
    int status;
    const char* code;
    const char* message;
};

// Unlike a failed plain PUT, a copy that fails in one of these ways leaves the request counter
// alone.
TEST_F(objects, copy_failures_are_not_counted_and_change_nothing) {
    ASSERT_EQ(put("/src/dir/file.txt", "x").status, 200);
    ASSERT_EQ(put("/dst/old", "old").status, 200);
    // A source needs both a bucket and a key, so a name without a slash or with nothing after it
    // is invalid. "ab" is shorter than the three characters S3 asks of a bucket name. The ".."
    // segments are refused in plain and percent-encoded form, so the check has to follow the
    // decoding. A directory such as src/dir is no object and gives the same 404 as a missing key.
    const copy_failure_case cases[] = {
        {"srcfile.txt", 400, "InvalidArgument", "Invalid copy source"},
        {"/src/", 400, "InvalidArgument", "Invalid copy source"},
        {"ab/file", 400, "InvalidArgument", "Invalid copy source"},
        {"src/../src/dir/file.txt", 400, "InvalidArgument", "Invalid copy source"},
        {"src/dir/%2e%2e/dir/file.txt", 400, "InvalidArgument", "Invalid copy source"},
        {"src/missing", 404, "NoSuchKey", "The source key does not exist"},
        {"nobucket/x", 404, "NoSuchKey", "The source key does not exist"},
        {"src/dir", 404, "NoSuchKey", "The source key does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        counters before = read_counters();
        auto r = req("PUT", "/dst/old", {}, {{"x-amz-copy-source", c.source}});
        expect_error(r, c.status, c.code, c.message, "/dst/old");
        EXPECT_EQ(read_counters().requests, before.requests);
    }
    // Placing the copy fails: the destination's directory part is an object.
    counters before = read_counters();
    auto r = req("PUT", "/dst/old/under", {}, {{"x-amz-copy-source", "src/dir/file.txt"}});
    expect_error(r, 500, "InternalError", "Copy failed", "/dst/old/under");
    EXPECT_EQ(read_counters().requests, before.requests);
    // The destination of the failed copies, which is also the file standing in the way of
    // old/under, must still have its first content.
    EXPECT_EQ(read_file(obj("dst/old")), "old");
    EXPECT_TRUE(temp_files(root).empty());
}

// Paths that would not fit are refused whole: nothing is created, one request is counted.
TEST_F(objects, key_too_long_under_a_long_root) {
    start_under_long_root(3900);
    // Each segment is 250 characters, below the usual limit of 255 for one file name, so the
    // refusal is about the length of the whole path.
    std::string key = std::string(250, 'k') + "/" + std::string(250, 'k');
    // The 5 is the length of "/bkt/". If the root were shorter than intended, the path might fit
    // and the refusals below would prove nothing.
    ASSERT_GT(root.size() + 5 + key.size(), 4351u);
    // Shows that the long root itself works, and gives the copy below a source that exists.
    ASSERT_EQ(put("/bkt/short", "s").status, 200);

    counters before = read_counters();
    auto r = put("/bkt/" + key, "body");
    expect_error(r, 400, "KeyTooLongError", "Your key is too long", "/bkt/" + key);
    r = req("PUT", "/bkt/" + key, {}, {{"x-amz-copy-source", "bkt/short"}});
    expect_error(r, 400, "KeyTooLongError", "Your key is too long", "/bkt/" + key);
    counters after = read_counters();
    // The refused copy is counted here as well as the refused PUT, in contrast to the copy
    // failures above.
    EXPECT_EQ(after.requests - before.requests, 2u);
    // Only the short object is there: not even the key's first 250-character directory was made.
    EXPECT_EQ(list_tree(root + "/bkt"), std::vector<std::string>{"short"});
}

}  // namespace

namespace {

// Bodies larger than any one piece of the transfer arrive whole and in order.
TEST_F(objects, large_object_round_trip_and_copy) {
    std::string data(5 * 1024 * 1024 + 7, '\0');
    // A fixed seed gives the same data on each run, so a failure can be repeated.
    uint32_t x = 12345;
    for (auto& ch : data) {
        x = x * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat after short
        // periods, which could hide blocks out of order.
        ch = (char)(x >> 24);
    }
    const std::string etag = md5_hex(data);
    auto p = put("/bkt/big", data);
    ASSERT_EQ(p.status, 200);
    EXPECT_EQ(p.header("ETag"), "\"" + etag + "\"");

    auto g = req("GET", "/bkt/big");
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.body.size(), data.size());
    EXPECT_TRUE(g.body == data);

    // The range starts 6 bytes before offset 65536 and ends at an uneven place, so it fits no
    // power-of-two block boundary at either end.
    auto r = req("GET", "/bkt/big", {}, {{"Range", "bytes=65530-200000"}});
    EXPECT_EQ(r.status, 206);
    // The end is inclusive, hence the + 1: 134471 bytes.
    EXPECT_TRUE(r.body == data.substr(65530, 200000 - 65530 + 1));

    auto c = req("PUT", "/bkt/big-copy", {}, {{"x-amz-copy-source", "bkt/big"}});
    EXPECT_EQ(c.status, 200);
    EXPECT_NE(c.body.find("<ETag>\"" + etag + "\"</ETag>"), std::string::npos);
    // The file is read from disk, so this checks the stored copy itself and not just the ETag in
    // the answer.
    EXPECT_TRUE(read_file(obj("bkt/big-copy")) == data);
}

}  // namespace
