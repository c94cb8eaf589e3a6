// Upload integrity over raw HTTP: Content-MD5, x-amz-checksum-* headers, and the unsigned
// streaming body of SDKs that stream without a length (aws-chunked inside HTTP chunked coding).
#include <string>

#include "base/last_error.h"
#include "support/bodies.h"
#include "support/digests.h"
#include "support/signer.h"
#include "support/test_client.h"

namespace {

// The body a JavaScript SDK v3 stream upload sends: unsigned 64 KiB aws-chunked chunks,
// the terminal chunk and the checksum trailer, all inside HTTP chunked coding.
std::string sdk_stream_body(std::string_view payload, const std::string& trailer_value) {
    // The two framings use different sizes, 65536 inside and 40000 outside, so their boundaries do
    // not line up and a reader has to undo each layer on its own. The trailer value is passed in
    // rather than computed from the payload, which lets a test send the checksum of other bytes.
    return http_chunked(unsigned_body(payload, 65536, "x-amz-checksum-crc32:" + trailer_value + "\r\n"), 40000);
}

// With signed, the x-amz-content-sha256 line is left to the signer, which adds it.
header_list sdk_stream_headers(size_t payload_size, bool signed_head = false) {
    // There is no Content-Length, because the body is framed by chunked coding. The decoded length
    // is that of the bare payload, without chunk size lines or trailer, so a test that changes the
    // payload must pass the new size as well.
    header_list h = {{"Transfer-Encoding", "chunked"},
                     {"Content-Encoding", "aws-chunked"},
                     {"x-amz-trailer", "x-amz-checksum-crc32"},
                     {"x-amz-decoded-content-length", std::to_string(payload_size)}};
    if (!signed_head) h.emplace_back("x-amz-content-sha256", "STREAMING-UNSIGNED-PAYLOAD-TRAILER");
    return h;
}

// Writes the head line by line and appends the body untouched. No length or framing header is
// added, so the caller's headers must already describe how the body is framed.
std::string raw_request(const std::string& method, const std::string& target, const header_list& headers,
                        const std::string& body) {
    std::string r = method + " " + target + " HTTP/1.1\r\n";
    bool host = false;
    for (auto& [n, v] : headers) {
        r += n + ": " + v + "\r\n";
        host = host || n == "Host" || n == "host";
    }
    // HTTP/1.1 requires exactly one Host line, so the default is added just when the loop above
    // saw none among the caller's headers.
    if (!host) r += "Host: 127.0.0.1\r\n";
    return r + "\r\n" + body;
}


// The string is built from the buffer up to its first NUL, so this relies on error_copy to
// terminate what it writes within error_cap bytes.
std::string last_error() {
    char e[error_cap];
    error_copy(e);
    return e;
}

// Fills n bytes with a repeatable pattern. Since 31 is odd, 256 neighbouring bytes within a
// 4096-byte block take all 256 values, CR, LF and NUL included. The shifted term moves the pattern
// on by one per block: byte 0 is 0 and byte 1 is 31, while byte 4096 is 1. Without it the data
// would repeat every 256 bytes, and whole blocks that were swapped would go unnoticed.
std::string payload_of(size_t n) {
    std::string p(n, '\0');
    for (size_t i = 0; i < n; i++) p[i] = (char)(i * 31 + (i >> 12));
    return p;
}

// Fixture that gives each test a bucket named bkt. Well-formed plain bodies go through put, while
// the streaming tests assemble their requests with raw_request and send those bytes as they are.
class integrity : public server_test {
protected:
    void SetUp() override {
        server_test::SetUp();
        // A fatal failure here makes GoogleTest skip the test body, so no test runs against a
        // missing bucket.
        ASSERT_EQ(req("PUT", "/bkt").status, 200);
    }
    http_response put(const std::string& target, const std::string& body, const header_list& h = {}) {
        return http_raw(port, build_request("PUT", target, h, body, true));
    }
    // Starts a multipart upload for the key big and returns its id. It checks with EXPECT because
    // the ASSERT macros need a function returning void; after a failure the caller carries on with
    // whatever was found in the answer.
    std::string upload_id() {
        http_response r = req("POST", "/bkt/big?uploads");
        EXPECT_EQ(r.status, 200) << r.raw;
        return xml_tag(r.body, "UploadId");
    }
};

// Runs the same upload twice, first against a server started without keys and then against one
// started with them, where each request is signed. 300000 bytes make four full 65536-byte chunks
// and a last one of 37856, so the payload must be joined again across chunks.
TEST_F(integrity, SdkStreamUploadStoresThePayload) {
    const std::string payload = payload_of(300000);
    const sigv4_keys keys{"AKIDINTEGRITY", "integrity-secret"};
    for (int signed_head = 0; signed_head < 2; signed_head++) {
        signed_head ? start(keys.access_key, keys.secret_key) : start();
        // The bucket is put again after each start, and in the second round this request needs a
        // signature too, over the hash of an empty body.
        ASSERT_EQ(req("PUT", "/bkt", {}, signed_head ? sigv4_sign("PUT", "/bkt", {}, payload_sha256(""), keys)
                                                      : header_list{}).status,
                  200);
        header_list h = sdk_stream_headers(payload.size(), signed_head);
        // The streaming marker takes the place of a payload hash in the signature, so the head is
        // signed while the chunks and the trailer are not.
        if (signed_head) h = sigv4_sign("PUT", "/bkt/s.bin", h, "STREAMING-UNSIGNED-PAYLOAD-TRAILER", keys);
        http_response r = raw(raw_request("PUT", "/bkt/s.bin", h, sdk_stream_body(payload, crc32_b64(payload))));
        EXPECT_EQ(r.status, 200) << r.raw;
        // The ETag is the MD5 of the decoded payload, so framing bytes counted into the digest
        // would show up here.
        EXPECT_EQ(r.header("ETag"), "\"" + md5_hex(payload) + "\"");
        // Comparing inside EXPECT_TRUE keeps hundreds of thousands of binary bytes out of the
        // failure output.
        EXPECT_TRUE(read_file(root + "/bkt/s.bin") == payload) << "signed head " << signed_head;

        // A wrong trailer stores nothing and leaves the object as it was.
        h = sdk_stream_headers(payload.size() + 1, signed_head);
        // The decoded length has changed, so the new header list is signed afresh. The announced
        // length fits the longer payload, which leaves the checksum as the one thing that is
        // wrong.
        if (signed_head) h = sigv4_sign("PUT", "/bkt/s.bin", h, "STREAMING-UNSIGNED-PAYLOAD-TRAILER", keys);
        r = raw(raw_request("PUT", "/bkt/s.bin", h, sdk_stream_body(payload + "!", crc32_b64(payload))));
        SCOPED_TRACE("wrong trailer");
        expect_error(r, 400, "BadDigest", "The CRC32 you specified did not match the calculated checksum.",
                     "/bkt/s.bin");
        // The suffix tells a mismatch found in the trailer from one found in a header, whose text
        // in digest_cases ends at the word mismatch.
        EXPECT_EQ(last_error(), "x-amz-checksum-crc32 mismatch (trailer)");
        EXPECT_TRUE(read_file(root + "/bkt/s.bin") == payload);
        EXPECT_TRUE(temp_files(root).empty());
    }
}

// What a streaming upload's trailer section says, against what its head announced: the
// checksum trailer is checked like the header of the same name, must be the one announced,
// must arrive, and the body must reach its terminal chunk.
TEST_F(integrity, SdkStreamTrailers) {
    // 150000 bytes span three data chunks, two of 65536 and one of 18928, before the terminal
    // chunk.
    const std::string payload = payload_of(150000), old = "the old bytes";
    const std::string body = unsigned_body(payload, 65536, "x-amz-checksum-crc64nvme:" + crc64nvme_b64(payload) + "\r\n");
    const struct {
        const char* name;
        std::string announced;  // x-amz-trailer
        // The last row keeps everything up to the line end that closes the final data chunk, then
        // puts an empty line where the next chunk size belongs. The outer chunked coding is
        // applied later and is complete, so just the inner framing is cut short. The search cannot
        // stop inside the payload: neighbouring bytes there differ by 31 or 32 modulo 256, which
        // never gives CR followed by LF.
        std::string body;       // the aws-chunked body, sent inside chunked coding
        int status;
        const char* code;
        const char* message;
    } cases[] = {
        {"crc64nvme trailer", "x-amz-checksum-crc64nvme", body, 200, "", ""},
        {"crc64nvme trailer of other bytes", "x-amz-checksum-crc64nvme",
         unsigned_body(payload, 65536, "x-amz-checksum-crc64nvme:" + crc64nvme_b64(old) + "\r\n"), 400, "BadDigest",
         "The CRC64NVME you specified did not match the calculated checksum."},
        {"announced trailer never sent", "x-amz-checksum-crc64nvme", unsigned_body(payload, 65536, ""), 400,
         "InvalidRequest", "The trailer x-amz-checksum-crc64nvme announced by x-amz-trailer was not received"},
        {"another checksum than announced", "x-amz-checksum-crc32", body, 400, "InvalidRequest",
         "The trailer x-amz-checksum-crc64nvme was not announced by x-amz-trailer"},
        {"unknown checksum trailer", "x-amz-checksum-crc32",
         unsigned_body(payload, 65536, "x-amz-checksum-crc65:AAAAAAAAAAA=\r\n"), 400, "InvalidRequest",
         "Unsupported checksum algorithm: x-amz-checksum-crc65"},
        {"ends before the terminal chunk", "x-amz-checksum-crc64nvme", body.substr(0, body.find("\r\n0\r\n") + 2) + "\r\n",
         400, "InvalidRequest", "The chunked encoding of the request body is malformed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row starts from the old bytes. Otherwise the payload stored by the accepted row
        // would still be there, and the check that a refusal changes nothing would compare against
        // the wrong content.
        ASSERT_EQ(put("/bkt/obj", old).status, 200);
        header_list h = sdk_stream_headers(payload.size());
        // The helper announces a CRC32 trailer, so the value is overwritten in place through the
        // reference with what this row announces.
        for (auto& [n, v] : h)
            if (n == "x-amz-trailer") v = c.announced;
        http_response r = raw(raw_request("PUT", "/bkt/obj", h, http_chunked(c.body, 40000)));
        if (c.status == 200) {
            EXPECT_EQ(r.status, 200) << r.raw;
            EXPECT_TRUE(read_file(root + "/bkt/obj") == payload);
        } else {
            expect_error(r, c.status, c.code, c.message, "/bkt/obj");
            EXPECT_EQ(read_file(root + "/bkt/obj"), old);
        }
        EXPECT_TRUE(temp_files(root).empty());
    }
}

// One upload with a set of digest headers and the answer it must get. The same rows are run
// against PutObject and UploadPart, so an expectation placed here has to hold for both.
struct digest_case {
    const char* name;
    header_list headers;
    int status;  // 200, or the refusal
    const char* code;
    const char* message;
    const char* error;  // last-error text of a refusal
    bool unread = false;  // refused from the head alone, before any body byte is read
};

// Builds the rows for one body. The right digests are computed from that body and the wrong ones
// from a body one byte longer, so a wrong value is still well formed and fails at the comparison,
// not at parsing.
std::vector<digest_case> digest_cases(const std::string& body) {
    const std::string other = body + "?";
    // Fifteen bytes encode to 20 Base64 characters without padding. The text is valid Base64, but
    // an MD5 has 16 bytes, so the row tests the decoded length alone.
    uint8_t fifteen[15] = {1, 2, 3};
    // Malformed Content-MD5 rows leave unread false, so their body is expected to be received and
    // counted, unlike malformed x-amz-checksum values, which are refused from the head. The CRC-32
    // given as a CRC64NVME decodes to 4 bytes where 8 are needed, and AAA*AA== has the length of a
    // CRC-32 but holds a character outside the alphabet.
    return {
        {"Content-MD5 right", {{"Content-MD5", md5_b64(body)}}, 200, "", "", ""},
        {"Content-MD5 wrong", {{"Content-MD5", md5_b64(other)}}, 400, "BadDigest",
         "The Content-MD5 you specified did not match what we received.", "Content-MD5 mismatch"},
        {"Content-MD5 not Base64", {{"Content-MD5", "not base64 at all!"}}, 400, "InvalidDigest",
         "The Content-MD5 you specified was invalid.", "Content-MD5 invalid"},
        {"Content-MD5 of 15 bytes", {{"Content-MD5", base64_of(fifteen, 15)}}, 400, "InvalidDigest",
         "The Content-MD5 you specified was invalid.", "Content-MD5 invalid"},
        {"crc32 right", {{"x-amz-checksum-crc32", crc32_b64(body)}, {"x-amz-sdk-checksum-algorithm", "CRC32"}}, 200,
         "", "", ""},
        {"crc32 wrong", {{"x-amz-checksum-crc32", crc32_b64(other)}}, 400, "BadDigest",
         "The CRC32 you specified did not match the calculated checksum.", "x-amz-checksum-crc32 mismatch"},
        {"crc32c right", {{"x-amz-checksum-crc32c", crc32c_b64(body)}}, 200, "", "", ""},
        {"crc32c wrong", {{"x-amz-checksum-crc32c", crc32c_b64(other)}}, 400, "BadDigest",
         "The CRC32C you specified did not match the calculated checksum.", "x-amz-checksum-crc32c mismatch"},
        {"sha1 right", {{"x-amz-checksum-sha1", sha1_b64(body)}}, 200, "", "", ""},
        {"sha1 wrong", {{"x-amz-checksum-sha1", sha1_b64(other)}}, 400, "BadDigest",
         "The SHA1 you specified did not match the calculated checksum.", "x-amz-checksum-sha1 mismatch"},
        {"sha256 right", {{"x-amz-checksum-sha256", sha256_b64(body)}}, 200, "", "", ""},
        {"sha256 wrong", {{"x-amz-checksum-sha256", sha256_b64(other)}}, 400, "BadDigest",
         "The SHA256 you specified did not match the calculated checksum.", "x-amz-checksum-sha256 mismatch"},
        {"crc64nvme right", {{"x-amz-checksum-crc64nvme", crc64nvme_b64(body)}, {"x-amz-sdk-checksum-algorithm", "CRC64NVME"}},
         200, "", "", ""},
        {"crc64nvme wrong", {{"X-Amz-Checksum-CRC64NVME", crc64nvme_b64(other)}}, 400, "BadDigest",
         "The CRC64NVME you specified did not match the calculated checksum.", "x-amz-checksum-crc64nvme mismatch"},
        // A value that is no digest of its algorithm, two algorithms for one body: refused from the head.
        {"crc64nvme given a CRC-32", {{"x-amz-checksum-crc64nvme", crc32_b64(body)}}, 400, "InvalidRequest",
         "Value for x-amz-checksum-crc64nvme header is invalid.", "invalid x-amz-checksum-crc64nvme", true},
        {"crc32 not Base64", {{"x-amz-checksum-crc32", "AAA*AA=="}}, 400, "InvalidRequest",
         "Value for x-amz-checksum-crc32 header is invalid.", "invalid x-amz-checksum-crc32", true},
        {"sha256 empty", {{"x-amz-checksum-sha256", ""}}, 400, "InvalidRequest",
         "Value for x-amz-checksum-sha256 header is invalid.", "invalid x-amz-checksum-sha256", true},
        {"two algorithms", {{"x-amz-checksum-crc32", crc32_b64(body)}, {"x-amz-checksum-sha256", sha256_b64(body)}}, 400,
         "InvalidRequest", "Expecting a single x-amz-checksum- header. Multiple checksum Types are not allowed.",
         "checksums of two algorithms", true},
        // Names of that family that carry no value of the body.
        {"checksum mode, type and algorithm",
         {{"x-amz-checksum-mode", "ENABLED"}, {"x-amz-checksum-type", "FULL_OBJECT"},
          {"x-amz-checksum-algorithm", "CRC32"}},
         200, "", "", ""},
        {"composite type", {{"x-amz-checksum-type", "COMPOSITE"}, {"x-amz-checksum-crc32", crc32_b64(body)}}, 200, "",
         "", ""},
        {"unknown checksum header", {{"x-amz-checksum-crc99", crc32_b64(body)}}, 400, "InvalidRequest",
         "Unsupported checksum algorithm: x-amz-checksum-crc99", "unknown checksum x-amz-checksum-crc99", true},
        {"unknown checksum type", {{"x-amz-checksum-type", "full_object"}}, 400, "InvalidRequest",
         "Value for x-amz-checksum-type header is invalid.", "invalid x-amz-checksum-type", true},
        {"sdk algorithm without its value", {{"x-amz-sdk-checksum-algorithm", "CRC64NVME"}}, 400, "InvalidRequest",
         "x-amz-sdk-checksum-algorithm specified, but no x-amz-checksum-crc64nvme header or trailer was found",
         "no value for x-amz-sdk-checksum-algorithm x-amz-checksum-crc64nvme", true},
        {"sdk algorithm beside another value",
         {{"x-amz-sdk-checksum-algorithm", "crc32c"}, {"x-amz-checksum-crc32", crc32_b64(body)}}, 400,
         "InvalidRequest", "Value for x-amz-sdk-checksum-algorithm header is invalid.",
         "another algorithm than the checksum sent: x-amz-sdk-checksum-algorithm", true},
        {"sdk algorithm unknown", {{"x-amz-sdk-checksum-algorithm", "XXHASH64"}}, 400, "InvalidRequest",
         "Unsupported checksum algorithm: XXHASH64", "unknown x-amz-sdk-checksum-algorithm XXHASH64", true},
        // Only an aws-chunked body has trailers: one announced for a plain body never comes.
        {"trailer announced for a plain body", {{"x-amz-trailer", "x-amz-checksum-crc32"}}, 400, "InvalidRequest",
         "The trailer x-amz-checksum-crc32 announced by x-amz-trailer was not received",
         "announced trailer that cannot arrive: x-amz-checksum-crc32",
         true},
        {"unknown trailer announced", {{"x-amz-trailer", "x-amz-checksum-md4"}}, 400, "InvalidRequest",
         "Unsupported checksum algorithm: x-amz-checksum-md4", "unknown checksum trailer x-amz-checksum-md4", true},
    };
}

// The checksum a request declares and its body met ("crc32 <value>"), empty when none.
std::string declared_checksum(const header_list& headers) {
    // Returns the first header that names one of the five algorithms. A list with
    // x-amz-checksum-type COMPOSITE and then x-amz-checksum-crc32 gives crc32 and its value, since
    // the type header matches no algorithm. Content-MD5 does not count as a checksum here.
    for (const auto& [name, value] : headers) {
        std::string n = name;
        // Header names are compared without regard to case, and one row spells its name in mixed
        // case. The cast matters because tolower is undefined for negative char values.
        for (char& ch : n) ch = (char)tolower((unsigned char)ch);
        // The whole name is compared, not a prefix, so crc32 does not also claim a crc32c header.
        for (const char* alg : {"crc32", "crc32c", "crc64nvme", "sha1", "sha256"})
            if (n == std::string("x-amz-checksum-") + alg) return std::string(alg) + " " + value;
    }
    return "";
}

// The answer echoes the checksum the body met, under its own name.
void expect_checksum_echo(const http_response& r, const std::string& declared, const char* name) {
    // With nothing declared, no header of the checksum family may appear, the type header
    // included. Searching backwards from position 0 can match only at the start of the name, so a
    // result of 0 means the name has that prefix.
    if (declared.empty()) {
        for (const auto& [n, v] : r.headers)
            EXPECT_NE(n.rfind("x-amz-checksum-", 0), 0u) << name << ": " << n;
        return;
    }
    // Splits at the first space: crc32 before it names the header to look up, and the rest is the
    // expected value. Base64 text has no spaces, so the split is unambiguous.
    size_t sp = declared.find(' ');
    EXPECT_EQ(r.header("x-amz-checksum-" + declared.substr(0, sp)), declared.substr(sp + 1)) << name;
}

TEST_F(integrity, PutObjectDigestHeaders) {
    const std::string old = "the old bytes";
    const std::string body = payload_of(70000);
    for (const auto& c : digest_cases(body)) {
        ASSERT_EQ(put("/bkt/obj", old).status, 200);
        // Read after the old object is stored, so the difference taken below covers the second
        // upload alone.
        uint64_t before = read_counters().uploaded;
        http_response r = put("/bkt/obj", body, c.headers);
        if (c.status == 200) {
            EXPECT_EQ(r.status, 200) << c.name << "\n" << r.raw;
            EXPECT_EQ(r.header("ETag"), "\"" + md5_hex(body) + "\"") << c.name;
            EXPECT_TRUE(read_file(root + "/bkt/obj") == body) << c.name;
            // The checksum met is echoed and kept with the object.
            std::string declared = declared_checksum(c.headers);
            expect_checksum_echo(r, declared, c.name);
            if (!declared.empty()) {
                // This holds for the composite type row too: a checksum sent with a single
                // PutObject is answered and recorded as FULL_OBJECT, whatever type the request
                // named.
                EXPECT_EQ(r.header("x-amz-checksum-type"), "FULL_OBJECT") << c.name;
                // The line ends on both sides of the searched text force a match of one whole
                // sidecar line, not of part of a longer one.
                EXPECT_NE(read_sidecar(root, "bkt/obj").find("\n#checksum " + declared + " FULL_OBJECT\n"),
                          std::string::npos)
                    << c.name;
            }
        } else {
            SCOPED_TRACE(c.name);
            expect_error(r, c.status, c.code, c.message, "/bkt/obj");
            EXPECT_EQ(last_error(), c.error) << c.name;
            EXPECT_EQ(read_file(root + "/bkt/obj"), old) << c.name;
            // The ETag is asked for through the server as well, so a refusal that kept the old
            // bytes but replaced their metadata would be caught.
            EXPECT_EQ(req("GET", "/bkt/obj").header("ETag"), "\"" + md5_hex(old) + "\"") << c.name;
            // A refused body that was received counts as uploaded.
            EXPECT_EQ(read_counters().uploaded - before, c.unread ? 0 : body.size()) << c.name;
        }
        EXPECT_TRUE(temp_files(root).empty()) << c.name;
    }
}

// Runs the shared rows against part 1 of a single open upload, looking straight at the part files
// on disk because the upload is never completed.
TEST_F(integrity, UploadPartDigestHeaders) {
    const std::string id = upload_id();
    const std::string dir = root + "/.mpu/bkt/" + id;
    const std::string first = "first part bytes";
    const std::string body = payload_of(50000);
    const std::string target = "/bkt/big?partNumber=1&uploadId=" + id;
    for (const auto& c : digest_cases(body)) {
        // Writing the part again resets both of its files, the bytes and the recorded ETag, after
        // a row that was accepted. No checksum is sent, so the ETag file goes back to a single
        // line.
        ASSERT_EQ(put(target, first).status, 200);
        http_response r = put(target, body, c.headers);
        if (c.status == 200) {
            EXPECT_EQ(r.status, 200) << c.name << "\n" << r.raw;
            EXPECT_TRUE(read_file(dir + "/1.part") == body) << c.name;
            // The part keeps the checksum it met beside its ETag, and echoes it.
            std::string declared = declared_checksum(c.headers);
            // The file holds the MD5 in hex on its first line and, when a checksum was declared, a
            // second line such as crc32 and its value. An exact comparison also rules out leftover
            // lines from an earlier row.
            EXPECT_EQ(read_file(dir + "/1.etag"), md5_hex(body) + "\n" + (declared.empty() ? "" : declared + "\n"))
                << c.name;
            expect_checksum_echo(r, declared, c.name);
            // Unlike PutObject, the answer for a part carries the checksum without a type.
            EXPECT_FALSE(r.has_header("x-amz-checksum-type")) << c.name;
        } else {
            SCOPED_TRACE(c.name);
            expect_error(r, c.status, c.code, c.message, "/bkt/big");
            EXPECT_EQ(last_error(), c.error) << c.name;
            EXPECT_EQ(read_file(dir + "/1.part"), first) << c.name;
            EXPECT_EQ(read_file(dir + "/1.etag"), md5_hex(first) + "\n") << c.name;
        }
        EXPECT_TRUE(temp_files(root).empty()) << c.name;
    }

    // A stream-bodied part holds the payload; a wrong trailer keeps the part stored before.
    const std::string payload = payload_of(200000);
    http_response s =
        raw(raw_request("PUT", "/bkt/big?partNumber=2&uploadId=" + id, sdk_stream_headers(payload.size()),
                        sdk_stream_body(payload, crc32_b64(payload))));
    EXPECT_EQ(s.status, 200) << s.raw;
    EXPECT_EQ(s.header("ETag"), "\"" + md5_hex(payload) + "\"");
    EXPECT_TRUE(read_file(dir + "/2.part") == payload);
    // The short body comes with its own decoded length but with the checksum of the larger
    // payload, so the framing is valid and the refusal can come only from the trailer.
    s = raw(raw_request("PUT", "/bkt/big?partNumber=2&uploadId=" + id, sdk_stream_headers(first.size()),
                        sdk_stream_body(first, crc32_b64(payload))));
    SCOPED_TRACE("part with a wrong trailer");
    expect_error(s, 400, "BadDigest", "The CRC32 you specified did not match the calculated checksum.", "/bkt/big");
    EXPECT_TRUE(read_file(dir + "/2.part") == payload);
    EXPECT_TRUE(temp_files(root).empty());
}

}  // namespace

// A plain upload that follows streaming ones is read as plain bytes, also when
// the streaming one was refused before its body was read.
TEST_F(integrity, PlainUploadAfterStreamingUploadsIsStoredAsSent) {
    const std::string streamed = payload_of(70000);
    for (int i = 0; i < 20; i++) {
        // Even rounds address the acl subresource and are refused with 501, odd rounds store the
        // object. The plain upload that follows is thus tried after both outcomes, starting with a
        // refusal.
        http_response s = raw(raw_request("PUT", i % 2 ? "/bkt/s.bin" : "/bkt/s.bin?acl",
                                          sdk_stream_headers(streamed.size()),
                                          sdk_stream_body(streamed, crc32_b64(streamed))));
        ASSERT_EQ(s.status, i % 2 ? 200 : 501) << s.raw;
        // The text changes with each round, so an object left over from the round before cannot
        // pass for this one.
        const std::string plain = "plain body " + std::to_string(i);
        http_response p = put("/bkt/p.txt", plain);
        ASSERT_EQ(p.status, 200) << p.raw;
        http_response g = req("GET", "/bkt/p.txt");
        ASSERT_EQ(g.body, plain) << "round " << i;
    }
}
