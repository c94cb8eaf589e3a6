// Bucket operations over raw HTTP: the two documents byte for byte, creation, deletion, probing and counting.
#include <sys/stat.h>

#include <regex>
#include <string>

#include "quorvane_s3.h"
#include "support/test_client.h"

namespace {

// Sends bucket requests to a running server and compares the answers, and what they leave on disk,
// with exact expectations. The XML documents are spelled out as constants, and expected_list puts
// the entries of a listing between head and tail. Tests place directories and files straight under
// root, where a bucket is a directory and .s3meta and .mpu hold its side trees. Several read the
// counters before and after a request, and several first provoke an error with GET /ab, to tell an
// answer that clears s3_last_error from one that leaves it alone.
const std::string k_head =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<ListAllMyBucketsResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">\n"
    "  <Owner>\n"
    "    <ID>quorvanelocal</ID>\n"
    "    <DisplayName>local</DisplayName>\n"
    "  </Owner>\n"
    "  <Buckets>\n";
const std::string k_tail = "  </Buckets>\n</ListAllMyBucketsResult>\n";
const std::string k_location =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<LocationConstraint xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"></LocationConstraint>\n";

class Buckets : public server_test {
protected:
    // The document ListBuckets must send for these names, with the date the answer carries.
    std::string expected_list(const http_response& r, const std::vector<std::string>& names) {
        std::smatch m;
        std::string date;
        // The first date in the answer is used for every name, so the comparison holds only if all
        // entries carry that same date. With no entry the date stays empty and goes unused.
        if (std::regex_search(r.body, m, std::regex("<CreationDate>([^<]*)</CreationDate>"))) date = m[1].str();
        std::string doc = k_head;
        // Names go in as given, without escaping; a caller expecting special characters passes
        // them already escaped.
        for (const auto& n : names)
            doc += "    <Bucket>\n      <Name>" + n + "</Name>\n      <CreationDate>" + date +
                   "</CreationDate>\n    </Bucket>\n";
        return doc + k_tail;
    }
};

TEST_F(Buckets, FreshRootListsNothing) {
    // Guards the constant itself against an accidental edit: with the 39 bytes of the tail, an
    // empty listing is 209 + 39 = 248 bytes.
    ASSERT_EQ(k_head.size(), 209u);
    counters before = read_counters();
    http_response r = req("GET", "/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/xml");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(k_head.size() + k_tail.size()));
    EXPECT_EQ(r.body, k_head + k_tail);
    counters after = read_counters();
    EXPECT_EQ(after.requests, before.requests + 1);
    // The served counter grows by the body alone, 248 bytes here; the response head is not part of
    // it.
    EXPECT_EQ(after.served, before.served + r.body.size());
}

TEST_F(Buckets, ListShowsRootEntriesExceptHiddenInNameOrder) {
    // Made in reverse order, so that the sorted answer cannot come from creation order.
    mkdir((root + "/zeta").c_str(), 0755);
    mkdir((root + "/alpha").c_str(), 0755);
    mkdir((root + "/.s3meta").c_str(), 0755);
    mkdir((root + "/.mpu").c_str(), 0755);
    write_file(root + "/.hidden-file", "x");
    write_file(root + "/plain", "x");  // a regular file at the root shows as a bucket
    http_response r = req("GET", "/");
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(std::regex_search(r.body, std::regex(
                    "<CreationDate>\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.000Z</CreationDate>")))
        << r.body;
    EXPECT_EQ(r.body, expected_list(r, {"alpha", "plain", "zeta"}));
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
}

TEST_F(Buckets, ListHoldsEveryBucket) {
    std::vector<std::string> names;
    for (int i = 0; i < 40; i++) {
        // The suffixes run from 10 to 49, all two digits, so the order of creation is also the
        // name order that the listing must have.
        std::string n = std::string(61, 'b') + std::to_string(10 + i);  // 63 characters
        names.push_back(n);
        mkdir((root + "/" + n).c_str(), 0755);
    }
    http_response r = req("GET", "/");
    ASSERT_EQ(r.status, 200);
    // Each entry takes 170 bytes with a 63-character name and a 24-character date, so the answer
    // is 248 + 40 * 170 = 7048 bytes, well past 4096.
    EXPECT_GT(r.body.size(), 4096u);
    EXPECT_EQ(r.body, expected_list(r, names));
}

TEST_F(Buckets, ListEscapesRootFileNames) {
    write_file(root + "/a&b<c", "x");
    http_response r = req("GET", "/");
    EXPECT_EQ(r.body, expected_list(r, {"a&amp;b&lt;c"}));
}

TEST_F(Buckets, CreateIsIdempotentAndClearsTheLastError) {
    req("GET", "/ab");  // leaves a bad-path error text
    // Without an error text in place, the later check for an empty one would prove nothing.
    ASSERT_STRNE(s3_last_error(), "");
    // Read after the failed GET, so that the difference of 2 at the end is the two PUTs alone.
    counters before = read_counters();
    http_response r = req("PUT", "/newbkt");
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.has_header("Content-Length"));
    EXPECT_TRUE(r.body.empty());
    EXPECT_STREQ(s3_last_error(), "");
    struct stat st;
    EXPECT_TRUE(stat((root + "/newbkt").c_str(), &st) == 0 && S_ISDIR(st.st_mode));

    write_file(root + "/newbkt/obj", "data");
    // The second PUT meets an existing bucket with an object in it: it must answer 200 again,
    // ignore its body and leave the object untouched.
    EXPECT_EQ(req("PUT", "/newbkt", "ignored body").status, 200);
    EXPECT_EQ(read_file(root + "/newbkt/obj"), "data");
    counters after = read_counters();
    EXPECT_EQ(after.requests, before.requests + 2);
    EXPECT_EQ(after.served, before.served);
}

TEST_F(Buckets, CreateFailsWhereAFileStands) {
    write_file(root + "/taken", "x");
    http_response r = req("PUT", "/taken");
    expect_error(r, 500, "InternalError", "Failed to create bucket directory", "/taken");
    // The path on disk appears in the error text for the embedding program, while the message in
    // the answer stays general.
    EXPECT_EQ(std::string(s3_last_error()), "mkdir failed: " + root + "/taken");
}

TEST_F(Buckets, DeleteRemovesHiddenLeftoversAndSideTrees) {
    mkdir((root + "/bkt").c_str(), 0755);
    mkdir((root + "/bkt/empty").c_str(), 0755);
    mkdir((root + "/bkt/x").c_str(), 0755);
    // Names that start with a dot do not count as objects, at the top of the bucket or deeper, and
    // neither do empty directories, so this bucket is empty to DeleteBucket.
    write_file(root + "/bkt/.upload-1-2-3.tmp", "partial");
    write_file(root + "/bkt/x/.mpu-1-2.tmp", "a completion's temporary");
    mkdir((root + "/.s3meta").c_str(), 0755);
    mkdir((root + "/.s3meta/bkt").c_str(), 0755);
    write_file(root + "/.s3meta/bkt/gone", "t\ne\n");
    mkdir((root + "/.mpu").c_str(), 0755);
    mkdir((root + "/.mpu/bkt").c_str(), 0755);
    mkdir((root + "/.mpu/bkt/0123").c_str(), 0755);
    write_file(root + "/.mpu/bkt/0123/part", "p");
    mkdir((root + "/.mpu/other").c_str(), 0755);
    req("GET", "/ab");
    counters before = read_counters();
    http_response r = req("DELETE", "/bkt");
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.reason, "No Content");
    EXPECT_FALSE(r.has_header("Content-Length"));
    EXPECT_TRUE(r.body.empty());
    EXPECT_STREQ(s3_last_error(), "");
    // Only the bucket's own entries under .s3meta and .mpu go; the two parents stay, and so does
    // the upload directory of another bucket.
    EXPECT_EQ(list_tree(root), (std::vector<std::string>{".mpu/", ".mpu/other/", ".s3meta/"}));
    EXPECT_EQ(read_counters().requests, before.requests + 1);

    // Deleting a bucket that does not exist is answered like a successful delete.
    EXPECT_EQ(req("DELETE", "/missing").status, 204);
}

TEST_F(Buckets, DeleteRefusesAVisibleObjectAnywhere) {
    mkdir((root + "/bkt").c_str(), 0755);
    mkdir((root + "/bkt/a").c_str(), 0755);
    write_file(root + "/bkt/a/b", "x");
    req("GET", "/ab");
    counters before = read_counters();
    http_response r = req("DELETE", "/bkt");
    expect_error(r, 409, "BucketNotEmpty", "The bucket you tried to delete is not empty", "/bkt");
    // A refusal with 409 neither sets nor clears the error text, so the one from GET /ab is still
    // there.
    EXPECT_EQ(std::string(s3_last_error()), "bad path: /ab");
    EXPECT_EQ(read_file(root + "/bkt/a/b"), "x");
    EXPECT_EQ(read_counters().requests, before.requests + 1);

    ASSERT_EQ(unlink((root + "/bkt/a/b").c_str()), 0);  // leaves the directory a
    EXPECT_EQ(req("DELETE", "/bkt").status, 204);
    EXPECT_FALSE(path_exists(root + "/bkt"));
}

TEST_F(Buckets, HeadBucket) {
    req("GET", "/ab");
    counters before = read_counters();
    http_response missing = req("HEAD", "/nobkt");
    expect_error(missing, 404, "NoSuchBucket", "The specified bucket does not exist", "/nobkt");
    // A missing bucket leaves the earlier error text in place; the successful HEAD below clears
    // it.
    EXPECT_EQ(std::string(s3_last_error()), "bad path: /ab");

    mkdir((root + "/bkt").c_str(), 0755);
    http_response r = req("HEAD", "/bkt");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/xml");
    EXPECT_EQ(r.header("x-amz-bucket-region"), "us-east-1");
    EXPECT_FALSE(r.has_header("Content-Length"));
    EXPECT_TRUE(r.body.empty());
    EXPECT_STREQ(s3_last_error(), "");
    counters after = read_counters();
    EXPECT_EQ(after.requests, before.requests + 2);
    // Neither HEAD, the 404 included, adds to the bytes served.
    EXPECT_EQ(after.served, before.served);
}

TEST_F(Buckets, LocationDocument) {
    mkdir((root + "/bkt").c_str(), 0755);
    ASSERT_EQ(k_location.size(), 129u);
    // The location parameter wins over uploads in either order, and with or without an equals
    // sign.
    for (const char* target : {"/bkt?location", "/bkt?location&uploads", "/bkt?uploads&location="}) {
        counters before = read_counters();
        http_response r = req("GET", target);
        EXPECT_EQ(r.status, 200) << target;
        EXPECT_EQ(r.header("Content-Type"), "application/xml");
        EXPECT_EQ(r.header("Content-Length"), "129");
        EXPECT_EQ(r.body, k_location) << target;
        counters after = read_counters();
        EXPECT_EQ(after.requests, before.requests + 1);
        EXPECT_EQ(after.served, before.served + 129);
    }
}

}  // namespace
