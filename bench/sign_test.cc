// The load generator's signer against the published SigV4 examples for S3.
#include "sign.h"

#include <gtest/gtest.h>

namespace {

const char* k_access = "AKIAIOSFODNN7EXAMPLE";
const char* k_secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
const char* k_date = "20130524T000000Z";
const char* k_host = "examplebucket.s3.amazonaws.com";
const char* k_empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct sign_case {
    const char* name;
    const char* method;
    const char* path;
    std::vector<std::string> query;
    std::vector<bench_header> extra;  // besides host, x-amz-content-sha256, x-amz-date
    const char* payload;
    const char* signature;
};

TEST(bench_sign, published_examples) {
    const sign_case cases[] = {
        {"get object with range", "GET", "/test.txt", {}, {{"range", "bytes=0-9"}}, k_empty,
         "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
        {"put object", "PUT", "/test%24file.text", {},
         {{"date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
         "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072",
         "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
        {"bucket sub-resource", "GET", "/", {"lifecycle"}, {}, k_empty,
         "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
        {"listing query out of order", "GET", "/", {"prefix=J", "max-keys=2"}, {}, k_empty,
         "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
    };
    for (const auto& c : cases) {
        std::vector<bench_header> h = c.extra;
        h.push_back({"host", k_host});
        h.push_back({"x-amz-content-sha256", c.payload});
        h.push_back({"x-amz-date", k_date});
        std::sort(h.begin(), h.end(), [](const bench_header& a, const bench_header& b) { return a.name < b.name; });
        std::string authz = bench_sigv4_authorization(c.method, c.path, bench_canonical_query(c.query), h, c.payload,
                                                      k_date, k_access, k_secret);
        EXPECT_NE(authz.find(std::string("Signature=") + c.signature), std::string::npos) << c.name << ": " << authz;
        EXPECT_EQ(authz.rfind("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,", 0),
                  0u)
            << c.name;
    }
}

TEST(bench_sign, encoding) {
    EXPECT_EQ(bench_uri_encode("dir/my key+\xc3\xbc~.txt", true), "dir/my%20key%2B%C3%BC~.txt");
    EXPECT_EQ(bench_uri_encode("small/", false), "small%2F");
    EXPECT_EQ(bench_canonical_query({"uploadId=x", "partNumber=10", "uploads"}), "partNumber=10&uploadId=x&uploads=");
}

}  // namespace
