/*
 * Checks signature verification of aws-chunked uploads: arming from a request's head, checking
 * each chunk, checking the trailer and clearing. The state sits in globals, chiefly s_stream and
 * the two keys, so a test sets the keys, arms, and then verifies in body order. Arming seeds
 * s_stream.prev_signature with the request's own signature, and each accepted chunk replaces it,
 * which makes the order of chunks part of what is verified. Results are 1 for a match, 0 for a
 * mismatch and -1 for a chunk line that cannot be parsed.
 */
#include "auth/stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/sha256.h"
#include "auth/sigv4.h"
#include "base/config.h"
#include "base/text.h"
#include "support/signer.h"

namespace {

// Stream state and keys outlive a test object, so both are reset around each test. stream_clear()
// leaves s_stream_sigfail alone; a test that sets that flag has to reset it itself.
class stream_test : public ::testing::Test {
protected:
    void SetUp() override { stream_clear(); }
    void TearDown() override {
        use_keys("", "");
        stream_clear();
    }
    static void use_keys(const std::string& access, const std::string& secret) {
        text_copy(s_access_key, access);
        text_copy(s_secret_key, secret);
    }
    // Arms from a fixture's head, as the request handler does.
    static void arm(const sigv4_fixture& f) {
        // Held in a local so that the pointer and length passed below refer to the same live
        // string.
        std::string head = f.head();
        stream_arm_request(head.data(), head.size(), f.authorization.c_str(), f.amz_date.c_str());
    }
};

// One chunk of an aws-chunked body: the header line (CR removed) and its data.
struct chunk {
    std::string line, data;
};

// Splits a well-formed aws-chunked body into its chunks (terminal last) and trailer lines.
void split_body(const std::string& body, std::vector<chunk>* chunks, std::vector<std::string>* trailers) {
    size_t pos = 0;
    bool terminal = false;
    while (pos < body.size()) {
        size_t eol = body.find("\r\n", pos);
        std::string line = body.substr(pos, eol - pos);
        // Each line must end in CRLF; the search result is used without a check, hence the need
        // for well-formed input.
        pos = eol + 2;
        // Chunk data is skipped by its size, so an empty line here is the one that ends the body,
        // with or without trailers before it.
        if (line.empty()) break;
        if (terminal) {
            trailers->push_back(line);
            continue;
        }
        // The size is the hex number before the first semicolon: "400;chunk-signature=..." gives
        // 1024 bytes.
        size_t size = std::stoul(line.substr(0, line.find(';')), nullptr, 16);
        chunks->push_back({line, body.substr(pos, size)});
        // Non-empty data is followed by its own CRLF, hence the 2. The zero-size chunk has no
        // data, so pos already stands on the first trailer line or the closing empty line.
        if (size) pos += size + 2;
        terminal = size == 0;
    }
}

// Verifies every chunk as body intake does: each accepted signature becomes the previous one.
int verify_chunks(const std::vector<chunk>& chunks) {
    // Stops at the first chunk that does not verify and passes on its 0 or -1, leaving
    // prev_signature at the last accepted chunk.
    for (const auto& c : chunks) {
        char hash[65];
        sha256_hex(c.data.data(), c.data.size(), hash);
        int r = s3_verify_chunk_signature(c.line.c_str(), hash);
        if (r != 1) return r;
        // The signature is the last 64 characters of the line. It must be stored before the next
        // call, because the next chunk was signed over it.
        text_copy(s_stream.prev_signature, c.line.substr(c.line.size() - 64));
    }
    return 1;
}

TEST_F(stream_test, reference_bodies_verify_chunk_by_chunk) {
    for (const char* file : {"streaming.txt", "streaming_trailer.txt"}) {
        auto fs = load_sigv4_fixtures(file);
        ASSERT_EQ(fs.size(), 1u) << file;
        const sigv4_fixture& f = fs[0];
        bool trailer = std::string(file) == "streaming_trailer.txt";
        use_keys(f.access_key, f.secret_key);
        std::string head = f.head();
        ASSERT_EQ(verify_sigv4(f.method.c_str(), f.path.c_str(), "", f.authorization.c_str(), f.amz_date.c_str(),
                               f.header("x-amz-content-sha256").c_str(), head.data(), head.size()),
                  1)
            << file;
        arm(f);
        ASSERT_EQ(s_stream.active, 1) << file;
        ASSERT_EQ(s_stream.verify, 1) << file;
        EXPECT_EQ(s_stream.trailer, trailer ? 1 : 0) << file;
        // The chain starts from the signature in the Authorization header; the first chunk can
        // verify only against this value.
        EXPECT_EQ(s_stream.prev_signature, sigv4_signature(f.authorization));
        EXPECT_STREQ(s_stream.scope_date, "20240315");

        std::vector<chunk> chunks;
        std::vector<std::string> trailers;
        split_body(f.body, &chunks, &trailers);
        ASSERT_EQ(chunks.size(), f.chunk_signatures.size()) << file;
        std::string joined;
        for (const auto& c : chunks) joined += c.data;
        EXPECT_EQ(joined, f.payload);
        EXPECT_EQ(verify_chunks(chunks), 1) << file;
        // The chain now ends at the terminal chunk's signature, which the trailer signature
        // covers, so the trailer checks below have to come after the chunks.
        EXPECT_EQ(s_stream.prev_signature, f.chunk_signatures.back());

        if (trailer) {
            ASSERT_EQ(trailers.size(), 2u);
            // The signed form of a trailer line ends in a bare LF, while split_body removed the
            // CRLF used in the body.
            std::string lines = trailers[0] + "\n";
            text_copy(s_stream.trailer_lines, lines);
            text_copy(s_stream.trailer_signature, trailers[1].substr(trailers[1].find(':') + 1));
            EXPECT_EQ(s3_verify_trailer_signature(), 1);
            // The trailer signature is compared case-sensitively.
            std::string upper = s_stream.trailer_signature;
            for (char& c : upper) c = (char)toupper((unsigned char)c);
            text_copy(s_stream.trailer_signature, upper);
            EXPECT_EQ(s3_verify_trailer_signature(), 0);
            // Altered trailer lines no longer match.
            text_copy(s_stream.trailer_signature, trailers[1].substr(trailers[1].find(':') + 1));
            // The valid signature was put back first, so only the changed checksum line can cause
            // the 0.
            text_copy(s_stream.trailer_lines, "x-amz-checksum-crc32:AAAAAA==\n");
            EXPECT_EQ(s3_verify_trailer_signature(), 0);
        }
        // The test signer builds the same bytes as the reference script.
        sigv4_keys k{f.access_key, f.secret_key, "us-east-1"};
        EXPECT_EQ(aws_chunked_body(f.payload, f.chunk_size, k, f.amz_date, sigv4_signature(f.authorization), trailer),
                  f.body)
            << file;
        // SetUp runs once per test, not once per file in this loop, so the state is cleared here
        // before the next fixture.
        stream_clear();
    }
}

TEST_F(stream_test, altered_chunks_fail_and_case_of_chunk_signature_is_free) {
    const sigv4_fixture f = load_sigv4_fixtures("streaming.txt").at(0);
    use_keys(f.access_key, f.secret_key);
    std::vector<chunk> chunks;
    std::vector<std::string> trailers;
    split_body(f.body, &chunks, &trailers);
    ASSERT_EQ(chunks.size(), 4u);

    // The terminal chunk is left out because it has no data byte to alter.
    for (size_t i = 0; i < chunks.size() - 1; i++) {
        // Arms again on each pass, since verify_chunks moves prev_signature on with every chunk it
        // accepts.
        arm(f);
        auto altered = chunks;
        // Flipping one bit changes the data's hash while the line keeps its old signature and
        // size.
        altered[i].data[altered[i].data.size() / 2] ^= 1;
        EXPECT_EQ(verify_chunks(altered), 0) << i;
    }
    // Chunks out of order break the chain.
    arm(f);
    auto swapped = chunks;
    // The second chunk now comes first and is checked against the request's signature, though it
    // was signed over the first chunk's, so the very first check gives 0.
    std::swap(swapped[0], swapped[1]);
    EXPECT_EQ(verify_chunks(swapped), 0);
    // An upper-case hex chunk signature verifies (here the terminal one, whose
    // value no later chunk chains from).
    arm(f);
    auto upper = chunks;
    std::string& last = upper.back().line;
    for (size_t j = last.size() - 64; j < last.size(); j++) last[j] = (char)toupper((unsigned char)last[j]);
    // Makes sure the signature holds at least one letter; with digits alone, upper-casing would
    // change nothing and the check below would prove nothing.
    ASSERT_NE(last, chunks.back().line);
    EXPECT_EQ(verify_chunks(upper), 1);
}

TEST_F(stream_test, malformed_chunk_lines) {
    use_keys("AK", "SK");
    const std::string sig(64, 'a');
    // Each line breaks one part of the form: the separator, the size digits, the signature's name,
    // length or alphabet, or what may follow it. The last has 128 size digits, one more than the
    // longest accepted below.
    const std::string cases[] = {
        "400",
        "400;chunk-signature" + sig,
        ";chunk-signature=" + sig,
        "40g;chunk-signature=" + sig,
        " 400;chunk-signature=" + sig,
        "400;ext=1;chunk-signature=" + sig,
        "400;chunk-signature=" + sig.substr(1),
        "400;chunk-signature=" + sig + "a",
        "400;chunk-signature=" + sig.substr(1) + "g",
        "400;chunk-signature=" + sig + ";x",
        std::string(128, '1') + ";chunk-signature=" + sig,
    };
    for (const auto& line : cases) EXPECT_EQ(s3_verify_chunk_signature(line.c_str(), sha256_empty_hex), -1) << line;
    // 127 size digits and a well-formed signature reach the comparison.
    std::string longest = std::string(127, '0') + ";chunk-signature=" + sig;
    // The result is 0 and not -1: the line parses, but 64 times "a" is not the right signature.
    EXPECT_EQ(s3_verify_chunk_signature(longest.c_str(), sha256_empty_hex), 0);
}

TEST_F(stream_test, arming_decision) {
    const sigv4_keys k{"AK", "SK"};
    const std::string date = "20240315T101530Z";
    const std::string authz = sigv4_authorization("PUT", "/b/k", "", {{"host", "h"}}, "x", k, date);
    // Dropping the last character leaves a 63-character signature.
    const std::string short_sig = authz.substr(0, authz.size() - 1);
    struct arm_case {
        const char* name;
        std::string access, secret;
        header_list headers;
        std::string authorization, amz_date;
        int active, verify, trailer;
    };
    // Either header can arm the stream. The trailer value of x-amz-content-sha256 is matched by
    // exact case, while aws-chunked is found in any case and within a list. Content-Encoding turns
    // trailer mode on only when verification is on too: the rows lacking a secret key, a usable
    // signature or a full date expect 1, 0, 0.
    const arm_case cases[] = {
        {"signed chunks", "AK", "SK", {{"x-amz-content-sha256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"}}, authz, date,
         1, 1, 0},
        {"signed chunks with trailer", "AK", "SK",
         {{"x-amz-content-sha256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER"}}, authz, date, 1, 1, 1},
        {"lower-case value: verified, trailer mode off", "AK", "SK",
         {{"x-amz-content-sha256", "streaming-aws4-hmac-sha256-payload-trailer"}}, authz, date, 1, 1, 0},
        {"content-encoding alone arms trailer mode", "AK", "SK", {{"Content-Encoding", "gzip,AWS-Chunked"}}, authz,
         date, 1, 1, 1},
        {"content-encoding with unsigned payload", "AK", "SK",
         {{"x-amz-content-sha256", "UNSIGNED-PAYLOAD"}, {"content-encoding", "aws-chunked"}}, authz, date, 1, 1, 1},
        {"plain body", "AK", "SK", {{"x-amz-content-sha256", "UNSIGNED-PAYLOAD"}}, authz, date, 0, 0, 0},
        {"other encoding", "AK", "SK", {{"Content-Encoding", "gzip"}}, authz, date, 0, 0, 0},
        {"no secret key: decoded only", "", "", {{"Content-Encoding", "aws-chunked"}}, authz, date, 1, 0, 0},
        {"secret key without access key still verifies", "", "SK",
         {{"x-amz-content-sha256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"}}, authz, date, 1, 1, 0},
        {"no authorization", "AK", "SK", {{"Content-Encoding", "aws-chunked"}}, "", date, 1, 0, 0},
        {"signature not 64 characters", "", "SK", {{"Content-Encoding", "aws-chunked"}}, short_sig, date, 1, 0, 0},
        {"malformed authorization", "", "SK", {{"Content-Encoding", "aws-chunked"}}, "AWS4-HMAC-SHA256 x", date, 1,
         0, 0},
        {"amz date shorter than 8", "AK", "SK", {{"Content-Encoding", "aws-chunked"}}, authz, "2024031", 1, 0, 0},
    };
    for (const auto& c : cases) {
        use_keys(c.access, c.secret);
        // Leftovers of an earlier request must not survive arming.
        s_stream.verify = 1;
        s_stream.trailer = 1;
        text_copy(s_stream.trailer_lines, "stale\n");
        std::string head = "PUT /b/k HTTP/1.1\r\nHost: h\r\n";
        for (auto& [n, v] : c.headers) head += n + ": " + v + "\r\n";
        head += "\r\n";
        stream_arm_request(head.data(), head.size(), c.authorization.c_str(), c.amz_date.c_str());
        if (c.active) {
            EXPECT_EQ(s_stream.active, c.active) << c.name;
            EXPECT_EQ(s_stream.verify, c.verify) << c.name;
            EXPECT_EQ(s_stream.trailer, c.trailer) << c.name;
            EXPECT_STREQ(s_stream.trailer_lines, "") << c.name;
        } else {
            EXPECT_EQ(s_stream.active, 0) << c.name;  // nothing set: the earlier fields are left alone
        }
        if (c.verify) {
            // Comparing with authz and not c.authorization is enough, as every row that expects
            // verification passes authz.
            EXPECT_EQ(s_stream.prev_signature, sigv4_signature(authz)) << c.name;
        }
        // Without this, active would stay 1 from an armed row and could spoil a later row that
        // expects 0.
        stream_clear();
    }
}

TEST_F(stream_test, clear_keeps_the_failure_flag) {
    s_stream.active = s_stream.verify = s_stream.trailer = 1;
    text_copy(s_stream_crc_trailer, "AAAAAA==");
    text_copy(s_stream.trailer_signature, "sig");
    text_copy(s_stream.trailer_lines, "x:1\n");
    s_stream_sigfail = 1;
    stream_clear();
    // One sum covers the three flags, each set to 1 above.
    EXPECT_EQ(s_stream.active + s_stream.verify + s_stream.trailer, 0);
    EXPECT_STREQ(s_stream_crc_trailer, "");
    EXPECT_STREQ(s_stream.trailer_signature, "");
    EXPECT_STREQ(s_stream.trailer_lines, "");
    EXPECT_EQ(s_stream_sigfail, 1);
    // Reset by hand because TearDown's stream_clear() keeps the flag. The checks above are EXPECT,
    // not ASSERT, so this line runs even when one fails.
    s_stream_sigfail = 0;
}

}  // namespace
