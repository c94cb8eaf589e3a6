// One server for all tests, started by the environment with keys: every request must be signed.
#include <quorvane_s3_gtest.hpp>

#include <string>

#include "s3_client.h"

namespace {

// Checks that a server started with a key pair serves requests signed with that pair and answers
// the others with 403. The options built here go to a global environment registered during static
// initialization, before any test runs; gtest owns and deletes that object. The tests take the
// endpoint, the keys and a bucket from the fixture, and their requests go out through s3_client.
quorvane_s3::options signed_options() {
    quorvane_s3::options o;
    o.access_key = "user-access-key";
    o.secret_key = "user-secret-key";
    return o;
}
::testing::Environment* const s3_environment =
    ::testing::AddGlobalTestEnvironment(new quorvane_s3::test_environment(signed_options()));

class SignedS3 : public quorvane_s3::bucket_test {
protected:
    std::string at(const std::string& key) const { return "/" + bucket() + "/" + key; }
};

TEST_F(SignedS3, FixtureGivesTheServersKeys) {
    EXPECT_TRUE(s3().auth());
    EXPECT_EQ(access_key(), "user-access-key");
    EXPECT_EQ(secret_key(), "user-secret-key");
}

TEST_F(SignedS3, SignedRequestsAreServed) {
    s3_client c(endpoint(), access_key(), secret_key(), region());
    ASSERT_EQ(c.request("PUT", at("signed.txt"), "signed body").status, 200);
    s3_response got = c.request("GET", at("signed.txt"));
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "signed body");
    // The signature covers the query string too, which the plain object requests do not exercise.
    s3_response list = c.request("GET", "/" + bucket() + "?list-type=2");
    EXPECT_NE(list.body.find("<Key>signed.txt</Key>"), std::string::npos) << list.body;
    EXPECT_EQ(c.request("DELETE", at("signed.txt")).status, 204);
}

TEST_F(SignedS3, OtherRequestsAreRefused) {
    struct refused_case {
        const char* what;
        std::string access_key, secret_key;
        const char* code;
    };
    // An empty access_key turns signing off in s3_client, so the first row goes out with no
    // signature. An unknown key is expected to give the same code as a wrong secret.
    const refused_case cases[] = {
        {"unsigned", "", "", "<Code>AccessDenied</Code>"},
        {"wrong secret", access_key(), "not-the-secret", "<Code>SignatureDoesNotMatch</Code>"},
        {"unknown key", "someone-else", secret_key(), "<Code>SignatureDoesNotMatch</Code>"},
    };
    for (const refused_case& k : cases) {
        SCOPED_TRACE(k.what);
        s3_client c(endpoint(), k.access_key, k.secret_key, region());
        s3_response put = c.request("PUT", at("x"), "x");
        EXPECT_EQ(put.status, 403);
        EXPECT_NE(put.body.find(k.code), std::string::npos) << put.body;
        EXPECT_EQ(c.request("GET", "/" + bucket() + "?list-type=2").status, 403);
    }
    // A 403 alone would not show that the PUTs stored nothing, so the count is read from the
    // server object itself.
    EXPECT_NE(s3().objects_json(bucket()).find("\"count\":0,"), std::string::npos);
}

}  // namespace
