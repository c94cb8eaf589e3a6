// The fixture as a suite uses it: one server for the binary (started by the first test, no
// keys), a fresh bucket per test, libcurl as the S3 client.
#include <quorvane_s3_gtest.hpp>

#include <string>

#include "s3_client.h"

namespace {

class S3 : public quorvane_s3::bucket_test {
protected:
    s3_client client() const { return s3_client(endpoint(), access_key(), secret_key(), region()); }
    std::string at(const std::string& key) const { return "/" + bucket() + "/" + key; }
};

TEST_F(S3, ObjectRoundTrip) {
    s3_client c = client();
    ASSERT_EQ(c.request("PUT", at("docs/a.txt"), "hello").status, 200);
    s3_response got = c.request("GET", at("docs/a.txt"));
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "hello");
    s3_response list = c.request("GET", "/" + bucket() + "?list-type=2&prefix=docs/");
    EXPECT_EQ(list.status, 200);
    EXPECT_NE(list.body.find("<Key>docs/a.txt</Key>"), std::string::npos) << list.body;
    EXPECT_NE(s3().objects_json(bucket()).find("\"count\":1,"), std::string::npos) << s3().objects_json(bucket());

    EXPECT_EQ(c.request("DELETE", at("docs/a.txt")).status, 204);
    EXPECT_EQ(c.request("GET", at("docs/a.txt")).status, 404);
}

TEST_F(S3, CreateAndDeleteBucket) {
    s3_client c = client();
    const std::string other = "/" + bucket() + "-other";
    ASSERT_EQ(c.request("PUT", other).status, 200);
    EXPECT_EQ(c.request("HEAD", other).status, 200);
    EXPECT_NE(s3().buckets_json().find("\"count\":2}"), std::string::npos) << s3().buckets_json();
    EXPECT_EQ(c.request("DELETE", other).status, 204);
    EXPECT_EQ(c.request("HEAD", other).status, 404);
}

TEST_F(S3, BucketIsNamedAfterTheTest) {
    EXPECT_EQ(bucket().rfind('t', 0), 0u);
    EXPECT_NE(bucket().find("-s3-bucketisnamedafterthetest"), std::string::npos) << bucket();
    EXPECT_EQ(client().request("PUT", at("left/behind"), "x").status, 200);
}

// What the tests before this one stored went with their buckets: this test's bucket is the
// only one, and empty.
TEST_F(S3, EveryTestStartsEmpty) {
    EXPECT_NE(s3().buckets_json().find("\"count\":1}"), std::string::npos) << s3().buckets_json();
    s3_response list = client().request("GET", "/" + bucket() + "?list-type=2");
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.body.find("<Key>"), std::string::npos) << list.body;
}

TEST_F(S3, ResetEmptiesTheStoreAndKeepsServing) {
    s3_client c = client();
    ASSERT_EQ(c.request("PUT", at("k"), "v").status, 200);
    const int port = s3().port();
    s3().reset();
    EXPECT_EQ(s3().port(), port);
    EXPECT_EQ(c.request("HEAD", "/" + bucket()).status, 404);
    s3_response all = c.request("GET", "/");
    EXPECT_EQ(all.status, 200);
    EXPECT_EQ(all.body.find("<Name>"), std::string::npos) << all.body;
    EXPECT_EQ(c.request("PUT", "/" + bucket()).status, 200);
}

}  // namespace
