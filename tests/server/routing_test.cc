// Routing: every test in order, the sub-resource table, upload ids, routing errors and counting.
#include <sys/stat.h>

#include <string>

#include "quorvane_s3.h"
#include "support/signer.h"
#include "support/test_client.h"

namespace {

// The ACL document of every object: its owner's full control.
const std::string k_acl_document =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<AccessControlPolicy xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">\n" +
    owner_lines("Owner", 2) +
    "  <AccessControlList>\n    <Grant>\n"
    "      <Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"CanonicalUser\">\n"
    "        <ID>quorvanelocal</ID>\n        <DisplayName>local</DisplayName>\n      </Grantee>\n"
    "      <Permission>FULL_CONTROL</Permission>\n    </Grant>\n  </AccessControlList>\n"
    "</AccessControlPolicy>\n";

class Routing : public server_test {
protected:
    void SetUp() override {
        server_test::SetUp();
        mkdir((root + "/bkt").c_str(), 0755);
    }
    // Sends method on target and expects the error answer, the target without its query as resource.
    void expect_routing_error(const char* method, const std::string& target, int status, const char* code,
                              const char* message) {
        SCOPED_TRACE(std::string(method) + " " + target);
        expect_error(req(method, target), status, code, message, target.substr(0, target.find('?')));
    }
};

TEST_F(Routing, RoutingErrors) {
    const char* mnf_service = "Only GET on / is supported";
    const char* mnf_mpu = "Method not allowed for multipart";
    const char* mnf_obj = "Method not supported for objects";
    const char* mnf_bkt = "Method not supported for buckets";
    const char* ni = "A header you provided implies functionality that is not implemented";
    expect_routing_error("PUT", "/", 405, "MethodNotAllowed", mnf_service);
    expect_routing_error("OPTIONS", "/", 405, "MethodNotAllowed", mnf_service);
    // Other methods on an upload that exists are not allowed; on one that does not, it is named.
    std::string id = xml_tag(req("POST", "/bkt/k?uploads").body, "UploadId");
    expect_routing_error("HEAD", "/bkt/k?uploadId=" + id, 405, "MethodNotAllowed", mnf_mpu);
    expect_routing_error("PUT", "/bkt/k?uploadId=" + id, 405, "MethodNotAllowed", mnf_mpu);
    const char* nsu = "The specified multipart upload does not exist";
    expect_routing_error("HEAD", "/bkt/k?uploadId=abc", 404, "NoSuchUpload", nsu);
    expect_routing_error("PUT", "/bkt/k?uploadId=abc", 404, "NoSuchUpload", nsu);
    expect_routing_error("POST", "/bkt/k", 405, "MethodNotAllowed", mnf_obj);
    expect_routing_error("OPTIONS", "/bkt/k", 405, "MethodNotAllowed", mnf_obj);
    expect_routing_error("POST", "/bkt", 405, "MethodNotAllowed", mnf_bkt);
    expect_routing_error("OPTIONS", "/bkt", 405, "MethodNotAllowed", mnf_bkt);
    // Sub-resources are refused before the bucket's existence is looked at, whatever the method.
    expect_routing_error("PUT", "/nobucket?acl", 501, "NotImplemented", ni);
    expect_routing_error("GET", "/nobucket?versioning", 501, "NotImplemented", ni);
    expect_routing_error("DELETE", "/bkt?cors", 501, "NotImplemented", ni);
    expect_routing_error("GET", "/bkt?x=1&object-lock=", 501, "NotImplemented", ni);
    // GET on a missing bucket, also with location or uploads.
    expect_routing_error("GET", "/nobucket", 404, "NoSuchBucket", "The specified bucket does not exist");
    expect_routing_error("GET", "/nobucket?location", 404, "NoSuchBucket", "The specified bucket does not exist");
    expect_routing_error("GET", "/nobucket?uploads", 404, "NoSuchBucket", "The specified bucket does not exist");
}

TEST_F(Routing, RoutingErrorsCountOneRequestAndKeepTheLastError) {
    req("GET", "/ab");  // sets "bad path: /ab"
    std::string before = s3_get_stats_json();
    auto count = [](const std::string& s) { return (uint64_t)json_uint(s.c_str(), "requests_count"); };
    uint64_t n0 = count(before);
    req("OPTIONS", "/");
    req("POST", "/bkt");
    EXPECT_EQ(count(s3_get_stats_json()), n0 + 2);
    EXPECT_STREQ(s3_last_error(), "bad path: /ab");
}

TEST_F(Routing, OperationsChosenByMethodQueryAndHeader) {
    // Lower-case methods route like upper-case ones.
    EXPECT_EQ(req("get", "/").status, 200);
    EXPECT_EQ(req("get", "/bkt").status, 200);
    // An invalid upload id (a dot) names no upload; the part is no object either.
    EXPECT_EQ(req("PUT", "/bkt/plain?partNumber=1&uploadId=a.b", "body").status, 404);
    EXPECT_FALSE(path_exists(root + "/bkt/plain"));
    EXPECT_EQ(req("PUT", "/bkt/plain", "body").status, 200);
    // uploads on GET of an object reads the object.
    http_response g = req("GET", "/bkt/plain?uploads");
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.body, "body");
    // PUT with uploads initiates a multipart upload, as POST does.
    http_response init = req("PUT", "/bkt/mp?uploads");
    EXPECT_EQ(init.status, 200);
    EXPECT_NE(init.body.find("<InitiateMultipartUploadResult>"), std::string::npos);
    // GET with location and uploads answers the location document.
    http_response loc = req("GET", "/bkt?location&uploads");
    EXPECT_EQ(loc.status, 200);
    EXPECT_NE(loc.body.find("LocationConstraint"), std::string::npos);
    // Object sub-resources are refused instead of reading or overwriting the object.
    for (const char* q : {"acl", "tagging", "retention", "legal-hold", "torrent", "restore", "select", "attributes"}) {
        if (std::string(q) != "tagging" && std::string(q) != "acl") {
            EXPECT_EQ(req("GET", std::string("/bkt/plain?") + q).status, 501) << q;
        }
        EXPECT_EQ(req("PUT", std::string("/bkt/plain?") + q, "<x/>").status, 501) << q;
    }
    // Objects have no tags: reading them gives an empty tag set, a missing object 404.
    http_response tags = req("GET", "/bkt/plain?tagging");
    EXPECT_EQ(tags.status, 200);
    EXPECT_EQ(tags.body,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Tagging xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">\n"
              "  <TagSet></TagSet>\n</Tagging>\n");
    EXPECT_EQ(req("GET", "/bkt/none?tagging").status, 404);
    // Every object is its owner's alone, the one owner the bucket list names.
    http_response acl = req("GET", "/bkt/plain?acl");
    EXPECT_EQ(acl.status, 200);
    EXPECT_EQ(acl.header("Content-Type"), "application/xml");
    EXPECT_EQ(acl.body, k_acl_document);
    expect_error(req("GET", "/bkt/none?acl"), 404, "NoSuchKey", "The specified key does not exist", "/bkt/none");
    EXPECT_EQ(req("GET", "/bkt/plain").body, "body");
    // POST with delete= deletes several objects.
    http_response del = req("POST", "/bkt?delete=", "<Delete><Object><Key>plain</Key></Object></Delete>");
    EXPECT_EQ(del.status, 200);
    EXPECT_FALSE(path_exists(root + "/bkt/plain"));
}

// Every sub-resource of the S3 API that is not served, and every header asking for what the
// server does not do, is refused before anything happens: run as the plain operation of its
// level, each of these would delete, create or list the bucket, or read or overwrite the object.
TEST_F(Routing, UnservedSubResourcesAndHeadersAreRefusedAndTouchNothing) {
    ASSERT_EQ(req("PUT", "/bkt/obj", "old bytes", {{"x-amz-meta-color", "red"}}).status, 200);
    ASSERT_EQ(req("PUT", "/empty").status, 200);
    const char* ni = "A header you provided implies functionality that is not implemented";
    const char* acl = "The bucket does not allow ACLs";
    struct refusal_case {
        const char* method;
        std::string target;
        header_list headers;
        int status;
        const char* code;
        const char* message;
    } cases[] = {
        // Bucket level, whether or not the bucket exists.
        {"DELETE", "/empty?ownershipControls", {}, 501, "NotImplemented", ni},
        {"DELETE", "/empty?encryption", {}, 501, "NotImplemented", ni},
        {"PUT", "/newbkt?ownershipControls", {}, 501, "NotImplemented", ni},
        {"GET", "/bkt?versions", {}, 501, "NotImplemented", ni},
        {"GET", "/bkt?versions&prefix=o", {}, 501, "NotImplemented", ni},
        {"GET", "/bkt?policyStatus", {}, 501, "NotImplemented", ni},
        {"PUT", "/empty?publicAccessBlock", {}, 501, "NotImplemented", ni},
        {"DELETE", "/empty?website", {}, 501, "NotImplemented", ni},
        {"GET", "/bkt?intelligent-tiering", {}, 501, "NotImplemented", ni},
        {"GET", "/bkt?session", {}, 501, "NotImplemented", ni},
        {"POST", "/bkt?metadataTable", {}, 501, "NotImplemented", ni},
        {"PUT", "/bkt?abac", {}, 501, "NotImplemented", ni},
        {"PUT", "/newbkt", {{"x-amz-bucket-object-lock-enabled", "true"}}, 501, "NotImplemented", ni},
        // Object level.
        {"PUT", "/bkt/obj?acl", {}, 501, "NotImplemented", ni},
        {"PUT", "/bkt/obj?tagging", {}, 501, "NotImplemented", ni},
        {"DELETE", "/bkt/obj?tagging", {}, 501, "NotImplemented", ni},
        {"GET", "/bkt/obj?legal-hold", {}, 501, "NotImplemented", ni},
        {"PUT", "/bkt/obj?retention", {}, 501, "NotImplemented", ni},
        {"POST", "/bkt/obj?restore", {}, 501, "NotImplemented", ni},
        {"POST", "/bkt/obj?select&select-type=2", {}, 501, "NotImplemented", ni},
        {"GET", "/bkt/obj?torrent", {}, 501, "NotImplemented", ni},
        {"GET", "/bkt/obj?attributes", {}, 501, "NotImplemented", ni},
        {"PUT", "/bkt/obj?renameObject", {{"x-amz-rename-source", "/bkt/other"}}, 501, "NotImplemented", ni},
        {"PUT", "/bkt/obj?encryption", {}, 501, "NotImplemented", ni},
        // Headers of object requests.
        {"PUT", "/bkt/obj", {{"x-amz-server-side-encryption-customer-algorithm", "AES256"}}, 501, "NotImplemented", ni},
        {"GET", "/bkt/obj", {{"X-Amz-Server-Side-Encryption-Customer-Key", "a2V5"}}, 501, "NotImplemented", ni},
        {"PUT", "/bkt/obj", {{"x-amz-server-side-encryption", "aws:kms"}}, 501, "NotImplemented", ni},
        {"PUT", "/bkt/obj", {{"x-amz-server-side-encryption", "aws:kms:dsse"}}, 501, "NotImplemented", ni},
        {"PUT", "/bkt/obj", {{"x-amz-server-side-encryption-aws-kms-key-id", "k"}}, 501, "NotImplemented", ni},
        {"PUT", "/bkt/obj", {{"x-amz-server-side-encryption", "rot13"}}, 400, "InvalidArgument",
         "The encryption method specified is not supported"},
        {"PUT", "/bkt/obj", {{"x-amz-object-lock-mode", "GOVERNANCE"}}, 501, "NotImplemented", ni},
        {"PUT", "/bkt/obj", {{"x-amz-object-lock-legal-hold", "ON"}}, 501, "NotImplemented", ni},
        {"PUT", "/bkt/obj", {{"x-amz-tagging", "a=b"}}, 501, "NotImplemented", ni},
        {"PUT", "/bkt/copy", {{"x-amz-copy-source", "/bkt/obj"}, {"x-amz-tagging", "a=b"}}, 501, "NotImplemented",
         ni},
        {"PUT", "/bkt/copy",
         {{"x-amz-copy-source", "/bkt/obj"}, {"x-amz-copy-source-server-side-encryption-customer-algorithm", "AES256"}},
         501, "NotImplemented", ni},
        {"POST", "/bkt/new?uploads", {{"x-amz-object-lock-retain-until-date", "2030-01-01T00:00:00Z"}}, 501,
         "NotImplemented", ni},
        {"PUT", "/bkt/obj", {{"x-amz-acl", "public-read"}}, 400, "AccessControlListNotSupported", acl},
        {"PUT", "/bkt/obj", {{"x-amz-acl", "authenticated-read"}}, 400, "AccessControlListNotSupported", acl},
        {"PUT", "/bkt/obj", {{"x-amz-grant-read", "uri=\"http://acs.amazonaws.com/groups/global/AllUsers\""}}, 400,
         "AccessControlListNotSupported", acl},
        {"POST", "/bkt/new?uploads", {{"x-amz-acl", "public-read-write"}}, 400, "AccessControlListNotSupported", acl},
    };
    const auto before = tree_contents(root);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        expect_error(http_raw(port, build_request(c.method, c.target, c.headers, "new bytes")), c.status, c.code,
                     c.message, c.target.substr(0, c.target.find('?')));
        EXPECT_EQ(tree_contents(root), before);
    }
    http_response g = req("GET", "/bkt/obj");
    EXPECT_EQ(g.body, "old bytes");
    EXPECT_EQ(g.header("x-amz-meta-color"), "red");

    // What the owner has anyway is accepted, and AES256 echoed.
    for (const char* canned : {"private", "bucket-owner-full-control"})
        EXPECT_EQ(req("PUT", "/bkt/acl", "x", {{"x-amz-acl", canned}}).status, 200) << canned;
    http_response sse = req("PUT", "/bkt/sse", "x", {{"x-amz-server-side-encryption", "AES256"}});
    EXPECT_EQ(sse.status, 200);
    EXPECT_EQ(sse.header("x-amz-server-side-encryption"), "AES256");
    EXPECT_FALSE(req("PUT", "/bkt/plain", "x").has_header("x-amz-server-side-encryption"));
    http_response init = req("POST", "/bkt/mp?uploads", {}, {{"x-amz-server-side-encryption", "AES256"}});
    EXPECT_EQ(init.status, 200);
    EXPECT_EQ(init.header("x-amz-server-side-encryption"), "AES256");
    http_response copy = req("PUT", "/bkt/copied", {},
                             {{"x-amz-copy-source", "/bkt/obj"}, {"x-amz-server-side-encryption", "AES256"}});
    EXPECT_EQ(copy.status, 200);
    EXPECT_EQ(copy.header("x-amz-server-side-encryption"), "AES256");
}

// With keys too the owner is the one the bucket list names, not the access key.
TEST_F(Routing, ObjectAclNamesTheOneOwner) {
    const sigv4_keys keys{"AKIDACLOWNER", "acl/secret"};
    start(keys.access_key, keys.secret_key);
    ASSERT_EQ(req("PUT", "/bkt/o", "x", sigv4_sign("PUT", "/bkt/o", {}, payload_sha256("x"), keys)).status, 200);
    http_response acl = req("GET", "/bkt/o?acl", {}, sigv4_sign("GET", "/bkt/o?acl", {}, payload_sha256(""), keys));
    EXPECT_EQ(acl.status, 200) << acl.raw;
    EXPECT_EQ(acl.body, k_acl_document);
    http_response buckets = req("GET", "/", {}, sigv4_sign("GET", "/", {}, payload_sha256(""), keys));
    EXPECT_NE(buckets.body.find(owner_lines("Owner", 2)), std::string::npos);
}

}  // namespace
