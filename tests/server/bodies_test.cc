// Request bodies are stored as the client framed them, or refused with nothing stored: codings
// the server does not read, aws-chunked bodies whose decoded size is not the declared one, and
// signed bodies that no x-amz-content-sha256 covers.
#include <unistd.h>

#include <string>
#include <vector>

#include "support/bodies.h"
#include "support/digests.h"
#include "support/signer.h"
#include "support/test_client.h"

namespace {

const sigv4_keys k_keys{"AKIDBODIES", "bodies/secret+KEY"};

class bodies : public server_test {
protected:
    void SetUp() override {
        server_test::SetUp();
        ASSERT_EQ(req("PUT", "/bkt").status, 200);
        ASSERT_EQ(req("PUT", "/bkt/obj", "old bytes", {{"x-amz-meta-v", "old"}}).status, 200);
    }
    // The stored object and its sidecar, and that no temporary is left.
    void expect_old_object() {
        EXPECT_EQ(read_file(root + "/bkt/obj"), "old bytes");
        EXPECT_NE(read_sidecar(root, "bkt/obj").find("x-amz-meta-v:old"), std::string::npos);
        EXPECT_TRUE(temp_files(root).empty());
    }
};

// Only the chunked coding is read; any other would be taken for the body's bytes or for no body.
TEST_F(bodies, codings_other_than_chunked_are_refused_before_the_body) {
    const std::string framed = http_chunked("new bytes", 4);
    for (const char* coding : {"gzip", "identity", "chunked, identity", "chunked, chunked", "xchunked", "gzip, chunked"}) {
        SCOPED_TRACE(coding);
        counters before = read_counters();
        continue_exchange x = http_expect_continue(
            port, std::string("PUT /bkt/obj HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nTransfer-Encoding: ") +
                      coding + "\r\n\r\n",
            framed);
        EXPECT_FALSE(x.interim);
        expect_error(x.response, 501, "NotImplemented",
                     "A header you provided implies functionality that is not implemented", "/bkt/obj");
        EXPECT_EQ(read_counters().uploaded, before.uploaded);
        expect_old_object();
    }
    // The coding's name is read without regard to letter case.
    http_response r = raw("PUT /bkt/obj HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n" + framed);
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(read_file(root + "/bkt/obj"), "new bytes");
}

// The decoded size an aws-chunked body declares is the size it must decode to, in every
// streaming form: a body that decodes to more or fewer bytes stores nothing.
TEST_F(bodies, decoded_length_must_match_the_decoded_body) {
    const std::string payload(70000, 'p');
    struct form {
        const char* name;
        bool signed_chunks;
        bool trailer;
        bool keys;  // the chunk signatures are verified
    } forms[] = {{"unsigned with trailer", false, true, false},
                 {"signed chunks, no keys to check them", true, false, false},
                 {"signed", true, false, true},
                 {"signed with trailer", true, true, true}};
    for (const form& f : forms) {
        for (long delta : {-1L, 1L, 0L}) {
            SCOPED_TRACE(std::string(f.name) + " declared " + std::to_string(delta));
            if (f.keys) start(k_keys.access_key, k_keys.secret_key);
            else start();
            std::string declared = std::to_string((long)payload.size() + delta);
            std::string request;
            if (f.signed_chunks && !f.keys) {
                std::string body = aws_chunked_body(payload, 8192, k_keys, amz_date_now(), std::string(64, '0'), false);
                request = "PUT /bkt/obj HTTP/1.1\r\nHost: x\r\nContent-Encoding: aws-chunked\r\n"
                          "x-amz-content-sha256: STREAMING-AWS4-HMAC-SHA256-PAYLOAD\r\nx-amz-decoded-content-length: " +
                          declared + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
            } else if (f.signed_chunks) {
                header_list extra = {{"Content-Encoding", "aws-chunked"}, {"x-amz-decoded-content-length", declared}};
                if (f.trailer) extra.emplace_back("x-amz-trailer", "x-amz-checksum-crc32");
                std::string body;
                header_list h = sign_streaming("PUT", "/bkt/obj", payload, 8192, k_keys, amz_date_now(), f.trailer, extra,
                                               &body);
                request = build_request("PUT", "/bkt/obj", h) + body;
            } else {
                std::string trailers = "x-amz-checksum-crc32:" + b64_digest("crc32", payload) + "\r\n";
                std::string body = unsigned_body(payload, 8192, trailers);
                request = "PUT /bkt/obj HTTP/1.1\r\nHost: x\r\nContent-Encoding: aws-chunked\r\n"
                          "x-amz-content-sha256: STREAMING-UNSIGNED-PAYLOAD-TRAILER\r\n"
                          "x-amz-trailer: x-amz-checksum-crc32\r\nx-amz-decoded-content-length: " +
                          declared + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
            }
            http_response r = raw(request);
            if (delta == 0) {
                EXPECT_EQ(r.status, 200) << r.raw;
                EXPECT_TRUE(read_file(root + "/bkt/obj") == payload);
                // Put the old object back for the next form.
                ASSERT_EQ(unlink((root + "/bkt/obj").c_str()), 0);
                write_file(root + "/bkt/obj", "old bytes");
                write_file(root + "/.s3meta/bkt/obj", "\n" + md5_hex("old bytes") + "\nx-amz-meta-v:old\n");
                continue;
            }
            expect_error(r, 400, "IncompleteBody",
                         "You did not provide the number of bytes specified by the Content-Length HTTP header",
                         "/bkt/obj");
            expect_old_object();
        }
    }
}

// With keys set, a request signed without x-amz-content-sha256 has signed the empty payload
// only: a body sent with it is refused; a request without a body goes on as before.
TEST_F(bodies, signed_bodies_need_their_payload_hash) {
    start(k_keys.access_key, k_keys.secret_key);
    auto unsigned_payload = [&](const std::string& method, const std::string& target, const header_list& extra,
                                const std::string& body) {
        // Signed as if the header were absent, which it is.
        const std::string date = amz_date_now();
        header_list signed_headers = {{"Host", "127.0.0.1"}, {"x-amz-date", date}};
        signed_headers.insert(signed_headers.end(), extra.begin(), extra.end());
        std::string path = target.substr(0, target.find('?'));
        std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
        signed_headers.emplace_back(
            "Authorization", sigv4_authorization(method, path, query, signed_headers, payload_sha256(""), k_keys, date));
        return http_do(port, method, target, body, signed_headers);
    };
    counters before = read_counters();
    expect_error(unsigned_payload("PUT", "/bkt/obj", {{"Content-Length", "9"}}, "new bytes"), 400, "InvalidRequest",
                 "Missing required header for this request: x-amz-content-sha256", "/bkt/obj");
    EXPECT_EQ(read_counters().uploaded, before.uploaded);
    expect_old_object();
    // Without a body the request goes on: a GET, and a PUT of nothing.
    http_response g = unsigned_payload("GET", "/bkt/obj", {}, "");
    EXPECT_EQ(g.status, 200) << g.raw;
    EXPECT_EQ(g.body, "old bytes");
    EXPECT_EQ(unsigned_payload("PUT", "/bkt/empty", {{"Content-Length", "0"}}, "").status, 200);
}

// A chunked body cut short is counted by what reached the file before the peer went, wherever
// the cut falls, and nothing of it is stored.
TEST_F(bodies, chunked_bodies_cut_short_count_what_was_stored) {
    const struct {
        const char* name;
        std::string body;
        uint64_t stored;
    } cases[] = {
        {"inside the first chunk", "a\r\n12345", 5},
        {"inside a large first chunk", "100000\r\n" + std::string(300000, 'x'), 300000},
        {"in the first size line", "1", 0},
        {"after the first chunk", "3\r\nabc\r\n", 3},
        {"inside the second chunk", "3\r\nabc\r\n5\r\nde", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        counters before = read_counters();
        http_response r = send_and_half_close(port, "PUT /bkt/obj HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body);
        EXPECT_NE(r.status, 200) << r.raw;
        counters after = read_counters();
        EXPECT_EQ(after.uploaded - before.uploaded, c.stored);
        EXPECT_EQ(after.requests - before.requests, 1u);
        expect_old_object();
    }
}

// HTTP chunked framing is read strictly: a size line that is no size, chunk data that runs past
// its size, or a body without its terminal chunk stores nothing, and the old object stays.
TEST_F(bodies, chunked_framing_is_parsed_strictly) {
    const char* malformed = "The chunked encoding of the request body is malformed";
    const struct {
        const char* name;
        std::string body;
    } cases[] = {
        {"letters for a size", "zz\r\nnew bytes\r\n0\r\n\r\n"},
        {"a negative size", "-1\r\nnew bytes\r\n0\r\n\r\n"},
        {"a hex prefix", "0x3\r\nnew\r\n0\r\n\r\n"},
        {"an empty size line", "\r\nnew\r\n0\r\n\r\n"},
        {"data past its size", "3\r\nabcXYZ\r\n0\r\n\r\n"},
        {"a size beyond 63 bits", "8000000000000000\r\nnew\r\n0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_error(raw("PUT /bkt/obj HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body), 400,
                     "InvalidRequest", malformed, "/bkt/obj");
        expect_old_object();
        // The same framing around an aws-chunked body, and around a document.
        expect_error(raw("PUT /bkt/obj HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Encoding: aws-chunked\r\n"
                         "x-amz-content-sha256: STREAMING-UNSIGNED-PAYLOAD-TRAILER\r\n\r\n" + c.body),
                     400, "InvalidRequest", malformed, "/bkt/obj");
        expect_old_object();
        expect_error(raw("POST /bkt?delete HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body), 400,
                     "InvalidRequest", malformed, "/bkt");
        expect_old_object();
    }
    // aws-chunked framing likewise: data that runs past its size, a size that is no size.
    for (const std::string& inner : {std::string("3\r\nabcXYZ\r\n0\r\n\r\n"), std::string(" 0x3\r\nabc\r\n0\r\n\r\n")}) {
        std::string req = "PUT /bkt/obj HTTP/1.1\r\nHost: x\r\nContent-Encoding: aws-chunked\r\n"
                          "x-amz-content-sha256: STREAMING-UNSIGNED-PAYLOAD-TRAILER\r\nContent-Length: " +
                          std::to_string(inner.size()) + "\r\n\r\n" + inner;
        expect_error(raw(req), 400, "InvalidRequest", malformed, "/bkt/obj");
        expect_old_object();
    }
    // Blanks before an extension, and a bare LF for CR LF, are still a chunked body.
    http_response r = raw("PUT /bkt/obj HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "3 ;e=1\r\nnew\n6\n bytes\n0\n\n");
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(read_file(root + "/bkt/obj"), "new bytes");
}

}  // namespace
