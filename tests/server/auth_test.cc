/*
 * Sends signed, altered and unsigned requests to a server started with one key pair, and checks
 * the status, the error document, the last-error text and what is on disk under root. A typical
 * case signs a header list, changes one piece of it with replace and with_authorization, sends it
 * and compares the refusal. Buckets and objects are often put straight on disk, so that their
 * presence does not depend on the signing under test. The last fixture starts the server with an
 * incomplete key pair instead, and there no signature may lead to a 403.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "quorvane_s3.h"
#include "support/signer.h"
#include "support/test_client.h"

namespace {

// Client and server share this pair, so a refusal comes from what a case altered. The region, a
// third member, is left at its default here and set only in answers_clients_act_on.
const sigv4_keys k_keys{"AKIDSERVER", "server/secret+KEY"};

// Changes the first occurrence only. When the text to find is absent the string comes back
// unchanged, so a case built on a misspelled pattern would send the untouched header.
std::string replace(std::string s, const std::string& from, const std::string& to) {
    size_t at = s.find(from);
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

// Works on a copy, so one signed list can serve many cases. It adds nothing when the list has no
// Authorization entry, and the name must match in letter case.
header_list with_authorization(header_list h, const std::string& authz) {
    for (auto& [n, v] : h)
        if (n == "Authorization") v = authz;
    return h;
}

std::string authorization_of(const header_list& h) { return header_value(h, "Authorization"); }

// Waits until the clock is early in its second, so that a date signed now is
// checked within the same second and a boundary offset stays exact.
void start_of_second() {
    for (;;) {
        timeval tv;
        gettimeofday(&tv, nullptr);
        // A time in the first 0.2 s leaves at least 0.8 s for signing and checking before the
        // second turns.
        if (tv.tv_usec < 200000) return;
        // At 700000 microseconds this sleeps 301000, about 1 ms into the next second. The loop
        // then looks again, because a sleep may overrun. The longest sleep is 801000, below the
        // million that usleep may reject.
        usleep((useconds_t)(1000000 - tv.tv_usec) + 1000);
    }
}

const char* const k_skewed = "The difference between the request time and the server's time is too large";
const char* const k_mismatch = "The request signature we calculated does not match the signature you provided";

// The 403 answer of a refused request, and the last-error text the refusal left.
void expect_refused(const http_response& r, const char* code, const char* message, const char* last_error,
                    const char* resource) {
    expect_error(r, 403, code, message, resource);
    // Read by a direct call and not from the answer, so it tells apart refusals whose answers are
    // the same.
    EXPECT_STREQ(s3_last_error(), last_error);
}

class auth_test : public server_test {
protected:
    // The keys are given after the base set-up. Both must be non-empty, since either one empty
    // turns the check off, as auth_off_test shows.
    void SetUp() override {
        server_test::SetUp();
        start(k_keys.access_key, k_keys.secret_key);
    }
    // The default date is evaluated at each call, so every request is signed afresh. The target is
    // signed and sent in the same spelling.
    http_response signed_get(const std::string& target, const std::string& amz_date = amz_date_now(),
                             const sigv4_keys& keys = k_keys) {
        return req("GET", target, {}, sigv4_sign("GET", target, {}, payload_sha256(""), keys, amz_date));
    }
};

TEST_F(auth_test, signed_request_passes) {
    http_response r = signed_get("/");
    // Asserted first, since the checks below only rule out a 403 and would say nothing about a
    // request that got no answer.
    ASSERT_TRUE(r.answered);
    EXPECT_NE(r.status, 403) << r.raw;
    // Bucket-level with a query, and unsigned payload on an object PUT.
    r = signed_get("/somebucket?list-type=2&prefix=a%2Fb");
    // The bucket is never created, so an error such as a missing bucket is fine here; only a 403
    // would mean that the signature was refused.
    EXPECT_NE(r.status, 403) << r.raw;
    r = req("PUT", "/somebucket/my%20key", "data",
            sigv4_sign("PUT", "/somebucket/my%20key", {{"Content-Length", "4"}}, "UNSIGNED-PAYLOAD", k_keys));
    EXPECT_NE(r.status, 403) << r.raw;
}

TEST_F(auth_test, clock_skew_boundaries) {
    const struct {
        long offset;
        bool refused;
    } cases[] = {{900, false}, {-900, false}, {901, true}, {-901, true}};
    for (const auto& c : cases) {
        // The boundary is exact only when signing and checking fall in one
        // second; on a busy machine a request can straddle two, so try again.
        http_response r;
        for (int attempt = 0; attempt < 10; attempt++) {
            start_of_second();
            time_t before = time(nullptr);
            r = signed_get("/", amz_date_now(c.offset));
            // An unchanged second proves that signing and checking shared it. Otherwise a date
            // signed 901 s ahead could be checked one second later, at a skew of 900, and pass.
            // After ten attempts the last answer is judged as it is.
            if (time(nullptr) == before) break;
        }
        if (c.refused) {
            // The text gives the size of the skew without its sign, so 901 and -901 expect the
            // same string.
            expect_refused(r, "RequestTimeTooSkewed", k_skewed, "RequestTimeTooSkewed (901s)", "/");
            EXPECT_NE(r.body.find("<Message>The difference between the request time and the server's time is too "
                                  "large</Message>"),
                      std::string::npos);
        } else {
            EXPECT_NE(r.status, 403) << c.offset << "\n" << r.raw;
        }
    }
}

TEST_F(auth_test, refusals) {
    const std::string target = "/bucket/key";
    const header_list good = sigv4_sign("GET", target, {}, payload_sha256(""), k_keys);
    const std::string authz = authorization_of(good);
    const std::string sig = sigv4_signature(authz);
    std::string upper = sig;
    // Only the letters a to f of the hex signature change, so this case shows that the comparison
    // minds letter case.
    for (char& c : upper) c = (char)toupper((unsigned char)c);
    // Both kinds of refusal give the client the same code and message; only the last-error text
    // says whether the header could not be used or the signature differed.
    const char* mismatch = "SigV4 verification failed (signature mismatch)";
    const char* bad = "SigV4 verification failed (bad authorization)";
    // Each case spoils one thing. Adding content-md5 names a signed header that is not sent, which
    // is a mismatch; cutting region and service leaves a credential that ends after its date,
    // which is a bad authorization.
    const struct {
        const char* name;
        header_list headers;
        const char* code;
        const char* last_error;
    } cases[] = {
        {"wrong secret", sigv4_sign("GET", target, {}, payload_sha256(""), {k_keys.access_key, "other"}),
         "SignatureDoesNotMatch", mismatch},
        {"wrong access key", sigv4_sign("GET", target, {}, payload_sha256(""), {"SOMEONE", k_keys.secret_key}),
         "SignatureDoesNotMatch", mismatch},
        {"upper-case signature", with_authorization(good, replace(authz, sig, upper)), "SignatureDoesNotMatch",
         mismatch},
        {"absent signed header",
         with_authorization(good, replace(authz, "SignedHeaders=", "SignedHeaders=content-md5;")),
         "SignatureDoesNotMatch", mismatch},
        {"malformed", with_authorization(good, "AWS4-HMAC-SHA256 Credential=x"), "SignatureDoesNotMatch", bad},
        {"other scheme", with_authorization(good, "Basic dXNlcjpwYXNz"), "SignatureDoesNotMatch", bad},
        {"credential without region and service", with_authorization(good, replace(authz, "/us-east-1/s3/aws4_request", "")),
         "SignatureDoesNotMatch", bad},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_refused(req("GET", target, {}, c.headers), c.code, k_mismatch, c.last_error, target.c_str());
    }
}

// The answers SDKs act on: the region to sign for, the signature version to use, a header too
// long to sign.
TEST_F(auth_test, answers_clients_act_on) {
    const std::string target = "/bucket/key";
    // The region is signed, but the service is swapped in after signing. For ec2 the signature was
    // therefore made for s3, and the answer expected is still the 400 about the service, not a
    // 403. For s3 the swap changes nothing.
    auto signed_for = [&](const std::string& region, const std::string& service) {
        header_list h = sigv4_sign("GET", target, {}, payload_sha256(""), {k_keys.access_key, k_keys.secret_key, region});
        return with_authorization(h, replace(authorization_of(h), "/s3/aws4_request", "/" + service + "/aws4_request"));
    };
    // The older scheme gets a 400 naming the mechanism to use, unlike the Basic scheme in the
    // refusals test, which gets a 403.
    const header_list v2 = {{"Date", "Tue, 27 Mar 2007 19:36:42 +0000"},
                            {"Authorization", "AWS AKIDSERVER:qgk2+6Sv9/oM7G3qLEjTH1a1l1g="}};
    // Signed correctly, so its length is the only ground for refusing it.
    const header_list long_header =
        sigv4_sign("GET", target, {{"x-amz-meta-long", std::string(8200, 'v')}}, payload_sha256(""), k_keys);
    const struct {
        const char* name;
        header_list headers;
        int status;
        const char* code;
        const char* message;
        const char* region;
    } cases[] = {
        {"another region", signed_for("eu-west-1", "s3"), 400, "AuthorizationHeaderMalformed",
         "The authorization header is malformed; the region 'eu-west-1' is wrong; expecting 'us-east-1'", "us-east-1"},
        // What the document's text cannot hold as it is is not echoed.
        {"a region of markup", signed_for("eu<b>&1", "s3"), 400, "AuthorizationHeaderMalformed",
         "The authorization header is malformed; the region 'eu?b??1' is wrong; expecting 'us-east-1'", "us-east-1"},
        {"another service", signed_for("us-east-1", "ec2"), 400, "AuthorizationHeaderMalformed",
         "The authorization header is malformed; incorrect service 'ec2'. This endpoint belongs to 's3'.", ""},
        {"signature version 2", v2, 400, "InvalidRequest",
         "The authorization mechanism you have provided is not supported. Please use AWS4-HMAC-SHA256.", ""},
        {"signed header longer than the server holds", long_header, 400, "RequestHeaderSectionTooLarge",
         "Your request header section exceeds the maximum allowed size.", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_error(req("GET", target, {}, c.headers), c.status, c.code, c.message, target, c.region);
    }
}

// Requests signed as SigV4 defines the canonical request, with what clients leave bare on the
// wire, are accepted; so are those signed over the path and query exactly as received.
TEST_F(auth_test, canonical_forms_accepted) {
    ASSERT_EQ(mkdir((root + "/bucket").c_str(), 0755), 0);
    put_file(root, "bucket/dir/a:b~c d", "x");
    // The spellings differ from the canonical form: bare slashes and colons in the query,
    // lower-case hex, and %7e for a tilde that canonical form leaves bare. Signer and server must
    // arrive at the same text for each.
    for (std::string target : {"/bucket/?delimiter=/&max-keys=1000&prefix=", "/bucket?prefix=dir/a:b~c%20d",
                               "/bucket?prefix=dir%2fa%3ab&list-type=2&list=1", "/bucket/dir/a:b~c%20d",
                               "/bucket/dir/a%3Ab%7ec%20d?max=1&max-keys=5"}) {
        SCOPED_TRACE(target);
        http_response r = signed_get(target);
        EXPECT_EQ(r.status, 200) << r.raw;
    }
    // Signed as received: path and query unencoded, pieces sorted whole.
    std::string date = amz_date_now(), sha = payload_sha256("");
    // Whole pieces sort list-type=2 before list=1, because '-' comes before '='; sorting by name
    // would put list first. The request below sends the pieces in another order, so the server has
    // to sort them itself.
    std::string authz = sigv4_authorization_of_canonical(
        "GET\n/bucket\nlist-type=2&list=1&prefix=dir/a:\nhost:127.0.0.1\nx-amz-content-sha256:" + sha +
            "\nx-amz-date:" + date + "\n\nhost;x-amz-content-sha256;x-amz-date\n" + sha,
        k_keys, date);
    // Host, date and hash must equal the values in the canonical text above, or the signature
    // covers a different request.
    http_response r = req("GET", "/bucket?prefix=dir/a:&list=1&list-type=2", {},
                          {{"Host", "127.0.0.1"}, {"x-amz-date", date}, {"x-amz-content-sha256", sha},
                           {"Authorization", authz}});
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_NE(r.body.find("<Key>dir/a:b~c d</Key>"), std::string::npos) << r.body;
}

// A copy source longer than 1023 bytes is signed whole: the copy its signature covers is made,
// and a signature over its first 1023 bytes does not carry another tail.
TEST_F(auth_test, long_copy_source_signed_whole) {
    // Split into parts of at most 250 characters because file systems commonly limit a name to
    // 255. The key has 1099 characters; with "/bucket/" and the final digit the source has 1108.
    std::string key = "long/" + std::string(250, 'a') + "/" + std::string(250, 'b') + "/" + std::string(250, 'c') + "/" +
                      std::string(250, 'd') + "/" + std::string(90, 'e');
    put_file(root, "bucket/" + key + "1", "first");
    put_file(root, "bucket/" + key + "2", "second");
    std::string source = "/bucket/" + key + "1";
    ASSERT_GT(source.size(), 1100u);
    header_list h = sigv4_sign("PUT", "/bucket/copy", {{"x-amz-copy-source", source}}, payload_sha256(""), k_keys);
    http_response r = req("PUT", "/bucket/copy", {}, h);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(read_file(root + "/bucket/copy"), "first");

    // The same signature with the other object's name: its first 1023 bytes are the same.
    header_list swapped = h;
    // Only the last character changes, far beyond byte 1023. Both sources exist, so the signature
    // is the only reason to refuse the second copy.
    for (auto& [n, v] : swapped)
        if (n == "x-amz-copy-source") v.back() = '2';
    // Removes the first copy, so that a file found at the end could only come from the swapped
    // request.
    ASSERT_EQ(unlink((root + "/bucket/copy").c_str()), 0);
    r = req("PUT", "/bucket/copy", {}, swapped);
    expect_error(r, 403, "SignatureDoesNotMatch", k_mismatch, "/bucket/copy");
    EXPECT_FALSE(path_exists(root + "/bucket/copy"));
}

TEST_F(auth_test, missing_authorization_is_access_denied) {
    // The third target carries its credentials in the query, and is answered like a request with
    // none.
    for (std::string target :
         {"/", "/bucket/key", "/bucket/key?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIDSERVER%2F20240315"
                              "%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Signature=00"}) {
        http_response r = req("GET", target, {}, {{"x-amz-date", amz_date_now()}});
        // The error names the path without the query. With no '?' find gives npos, and substr
        // keeps the whole target.
        std::string path = target.substr(0, target.find('?'));
        expect_refused(r, "AccessDenied", "Access Denied", "Access Denied: missing Authorization header", path.c_str());
        EXPECT_NE(r.body.find("<Message>Access Denied</Message>"), std::string::npos);
    }
}

// The body of a refused request is never read as a request of its own.
TEST_F(auth_test, refused_upload_stores_nothing) {
    // The bucket has to exist, or the upload would store nothing whatever became of its signature.
    ASSERT_EQ(mkdir((root + "/bucket").c_str(), 0755), 0);
    // The payload hash fits the body, so the wrong secret is the only fault.
    header_list h = sigv4_sign("PUT", "/bucket/k", {{"Content-Length", "5"}}, payload_sha256("hello"),
                               {k_keys.access_key, "wrong"});
    http_response r = req("PUT", "/bucket/k", "hello", h);
    EXPECT_EQ(r.status, 403);
    EXPECT_FALSE(path_exists(root + "/bucket/k"));
    EXPECT_TRUE(temp_files(root).empty());
}

// Signed streaming uploads end to end: chunks chained from the seed signature,
// optionally with the CRC-32 trailer; one altered byte fails the upload.
TEST_F(auth_test, signed_streaming_upload) {
    ASSERT_EQ(mkdir((root + "/bucket").c_str(), 0755), 0);
    std::string payload;
    // In chunks of 1024 the 2600 bytes make three data chunks: 1024, 1024 and 552.
    for (int i = 0; i < 2600; i++) payload += (char)('a' + i % 26);
    const struct {
        const char* name;
        bool trailer;
        // A value of -2 alters the trailer's checksum instead of a byte at an offset.
        long flip;  // offset of a body byte to alter, -1 for none
        int status;
    } cases[] = {
        {"chunks", false, -1, 200},
        {"chunks and trailer", true, -1, 200},
        {"altered second chunk", false, 1200, 403},
        {"altered trailer value", true, -2, 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives each case its own key: p1, t1, p1202 and t0. An object stored by an earlier case
        // thus cannot upset the check that nothing was stored.
        std::string key = std::string("/bucket/") + (c.trailer ? "t" : "p") + std::to_string(c.flip + 2);
        std::string mode = std::string("STREAMING-AWS4-HMAC-SHA256-PAYLOAD") + (c.trailer ? "-TRAILER" : "");
        std::string date = amz_date_now();
        header_list h = sigv4_sign("PUT", key,
                                   {{"Content-Encoding", "aws-chunked"},
                                    {"x-amz-decoded-content-length", std::to_string(payload.size())}},
                                   mode, k_keys, date);
        // The headers must be signed first, because their signature seeds the chain of chunk
        // signatures, and both steps must use the same date.
        std::string body = aws_chunked_body(payload, 1024, k_keys, date, sigv4_signature(authorization_of(h)),
                                            c.trailer);
        // A chunk header of 86 bytes, 1024 of data and a CR LF put the second chunk at offset 1112
        // and its data at 1198, so offset 1200 is its third data byte.
        if (c.flip >= 0) body[(size_t)c.flip] ^= 1;
        // Puts an extra character before the checksum value. The refusal expected is a signature
        // mismatch, since the trailer is signed too.
        if (c.flip == -2) body = replace(body, "x-amz-checksum-crc32:", "x-amz-checksum-crc32:A");
        http_response r = req("PUT", key, body, h);
        EXPECT_EQ(r.status, c.status) << r.raw;
        if (c.status == 200) {
            EXPECT_EQ(read_file(root + key), payload);
        } else {
            EXPECT_NE(r.body.find("<Code>SignatureDoesNotMatch</Code>"), std::string::npos) << r.body;
            EXPECT_FALSE(path_exists(root + key));
        }
        EXPECT_TRUE(temp_files(root).empty());
    }
}

// Derives from server_test and not auth_test, whose set-up would turn the keys on.
class auth_off_test : public server_test {};

TEST_F(auth_off_test, keys_off_serves_unsigned_and_forged_requests) {
    const header_list forged = {{"Authorization", "AWS4-HMAC-SHA256 Credential=x/y/z, SignedHeaders=host, "
                                                  "Signature=0000000000000000"},
                                {"x-amz-date", "20000101T000000Z"}};
    // One empty half is enough to turn the check off, so each half is tried alone as well as both
    // together.
    for (auto keys : {std::pair<std::string, std::string>{"", ""}, {"AK", ""}, {"", "SK"}}) {
        start(keys.first, keys.second);
        EXPECT_NE(req("GET", "/").status, 403);
        EXPECT_NE(req("GET", "/", {}, forged).status, 403);
        EXPECT_NE(req("GET", "/bucket/key", {}, forged).status, 403);
        // Ends this server before the next pair of keys is started.
        stop();
    }
}

}  // namespace
