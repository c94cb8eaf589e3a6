// Hostile request heads against a server with authentication on, each refused with its exact
// answer before anything acts on it: unsigned or repeated headers, signing dates that cannot
// expire, query pieces beyond the signed ones, streaming bodies without framing or cut short,
// and malformed lengths. After every case the whole tree, inside the root and beside it, is as
// it was: no object, sidecar or temporary file changed.
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "base/last_error.h"
#include "quorvane_s3.h"
#include "support/bodies.h"
#include "support/digests.h"
#include "support/signer.h"
#include "support/test_client.h"

namespace {

const sigv4_keys k_keys{"AKIDHOSTILE", "hostile/secret+KEY"};
const char* const k_unsigned = "There were headers present in the request which were not signed";
const char* const k_mismatch = "The request signature we calculated does not match the signature you provided";
const char* const k_malformed_date =
    "The x-amz-date header is malformed: it must be a real time in the form YYYYMMDDTHHMMSSZ";

std::string last_error() {
    char e[error_cap];
    error_copy(e);
    return e;
}

// The head of a request as sigv4_sign leaves it, then lines added after signing, then the body.
std::string with_lines(const std::string& method, const std::string& target, const header_list& signed_headers,
                       const header_list& appended, const std::string& body) {
    std::string r = method + " " + target + " HTTP/1.1\r\n";
    for (auto& [n, v] : signed_headers) r += n + ": " + v + "\r\n";
    for (auto& [n, v] : appended) r += n + ": " + v + "\r\n";
    return r + "\r\n" + body;
}

std::string& value_of(header_list& h, const std::string& name) {
    for (auto& [n, v] : h)
        if (n == name) return v;
    static std::string none;
    return none;
}

std::string replaced(std::string s, const std::string& from, const std::string& to) {
    size_t at = s.find(from);
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

struct hostile_case {
    std::string name;
    std::string request;  // the whole request, head and body
    int status;
    std::string code, message, last_error;
};

// The root sits beside a directory no request may touch; objects are put before each table.
class hostile_test : public server_test {
protected:
    void SetUp() override {
        server_test::SetUp();
        stop();
        root = home_root + "/root";
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        put_file(home_root, "outside/secret.txt", "outside the root");
        start(k_keys.access_key, k_keys.secret_key);
        ASSERT_EQ(send_signed("PUT", "/bkt", {}, "").status, 200);
        ASSERT_EQ(send_signed("PUT", "/bkt/obj", {{"x-amz-meta-color", "red"}}, "old bytes").status, 200);
        ASSERT_EQ(send_signed("PUT", "/bkt/src", {}, "source bytes").status, 200);
    }
    // Every file beside and below the root with its content; directories with a trailing '/'.
    std::map<std::string, std::string> snapshot() { return tree_contents(home_root); }
    http_response send_signed(const std::string& method, const std::string& target, const header_list& h,
                              const std::string& body) {
        header_list s = signed_headers(method, target, h, body);
        return raw(with_lines(method, target, s, {}, body));
    }
    // The signed header lines of a request with body (Content-Length signed too).
    static header_list signed_headers(const std::string& method, const std::string& target, header_list h,
                                      const std::string& body, const std::string& date = amz_date_now()) {
        h.emplace_back("Content-Length", std::to_string(body.size()));
        return sigv4_sign(method, target, h, payload_sha256(body), k_keys, date);
    }
    void run(const std::vector<hostile_case>& cases) {
        const auto before = snapshot();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            http_response r = raw(c.request);
            std::string resource = c.request.substr(c.request.find(' ') + 1);
            resource = resource.substr(0, resource.find_first_of(" ?"));
            expect_error(r, c.status, c.code, c.message, resource);
            EXPECT_EQ(r.raw.find("100 Continue"), std::string::npos);
            if (!c.last_error.empty()) {
                EXPECT_EQ(last_error(), c.last_error);
            }
            EXPECT_EQ(snapshot(), before);
        }
        // The objects the refusals would have changed read as they were.
        http_response g = raw(with_lines("GET", "/bkt/obj", signed_headers("GET", "/bkt/obj", {}, ""), {}, ""));
        EXPECT_EQ(g.body, "old bytes");
        EXPECT_EQ(g.header("x-amz-meta-color"), "red");
    }
};

// A signed PUT may not carry a header the signature does not cover: an unsigned copy source
// would turn it into a copy, unsigned metadata would be stored.
TEST_F(hostile_test, unsigned_headers_are_refused) {
    const std::string body = "new bytes";
    const header_list put = signed_headers("PUT", "/bkt/obj", {}, body);
    const std::string authz = value_of(const_cast<header_list&>(put), "Authorization");
    header_list no_host = put;
    value_of(no_host, "Authorization") = replaced(authz, "SignedHeaders=content-length;host;", "SignedHeaders=content-length;");
    const std::vector<hostile_case> cases = {
        {"copy source", with_lines("PUT", "/bkt/obj", put, {{"x-amz-copy-source", "/bkt/src"}}, body), 403,
         "AccessDenied", k_unsigned, "SigV4 verification failed (unsigned header x-amz-copy-source)"},
        {"metadata", with_lines("PUT", "/bkt/obj", put, {{"X-Amz-Meta-Color", "blue"}}, body), 403, "AccessDenied",
         k_unsigned, "SigV4 verification failed (unsigned header X-Amz-Meta-Color)"},
        {"metadata directive", with_lines("PUT", "/bkt/obj", put, {{"x-amz-metadata-directive", "REPLACE"}}, body), 403,
         "AccessDenied", k_unsigned, ""},
        {"checksum", with_lines("PUT", "/bkt/obj", put, {{"x-amz-checksum-crc32", "AAAAAA=="}}, body), 403,
         "AccessDenied", k_unsigned, ""},
        {"host left out of the list", with_lines("PUT", "/bkt/obj", no_host, {}, body), 403, "AccessDenied",
         k_unsigned, "SigV4 verification failed (unsigned header Host)"},
        // A line appended to a signed header joins its signed value, which no longer matches.
        {"signed metadata appended to",
         with_lines("PUT", "/bkt/obj", signed_headers("PUT", "/bkt/obj", {{"x-amz-meta-color", "green"}}, body),
                    {{"x-amz-meta-color", "blue"}}, body),
         403, "SignatureDoesNotMatch", k_mismatch, "SigV4 verification failed (signature mismatch)"},
    };
    run(cases);
    // Content-Type and Content-MD5 may stay unsigned.
    header_list typed = signed_headers("PUT", "/bkt/typed", {}, body);
    http_response ok = raw(with_lines("PUT", "/bkt/typed", typed,
                                      {{"Content-Type", "text/x-unsigned"}, {"Content-MD5", md5_b64(body)}}, body));
    EXPECT_EQ(ok.status, 200) << ok.raw;
    EXPECT_EQ(read_file(root + "/bkt/typed"), body);
}

// Two lines of a header the server acts on are refused, the signature aside, and so before
// authentication: with the keys on, the request is signed as sent, the second line included.
TEST_F(hostile_test, repeated_acted_on_headers_are_refused) {
    const std::string body = "new bytes";
    const struct {
        const char* name;  // as the second line spells it
        const char* first;
        const char* second;
    } repeats[] = {
        {"x-amz-copy-source", "/bkt/src", "/bkt/other"},
        {"X-Amz-Copy-Source-Range", "bytes=0-1", "bytes=0-2"},
        {"x-amz-metadata-directive", "COPY", "REPLACE"},
        {"X-AMZ-CONTENT-SHA256", "UNSIGNED-PAYLOAD", "UNSIGNED-PAYLOAD"},
        {"x-amz-decoded-content-length", "9", "9"},
        {"x-amz-trailer", "x-amz-checksum-crc32", "x-amz-checksum-crc32c"},
        {"x-amz-checksum-crc32", "AAAAAA==", "AAAAAA=="},
        {"X-Amz-Checksum-Mode", "ENABLED", "ENABLED"},
        {"x-amz-date", "20240101T000000Z", "20240101T000000Z"},
        {"if-match", "\"a\"", "\"b\""},
        {"If-None-Match", "*", "*"},
        {"range", "bytes=0-1", "bytes=2-3"},
        {"Transfer-Encoding", "chunked", "chunked"},
        {"content-encoding", "aws-chunked", "gzip"},
        {"authorization", "AWS4-HMAC-SHA256 x", "AWS4-HMAC-SHA256 y"},
    };
    std::vector<hostile_case> cases;
    for (const auto& rp : repeats) {
        header_list h = {{rp.name, rp.first}};
        cases.push_back({std::string("repeated ") + rp.name,
                         with_lines("PUT", "/bkt/obj", signed_headers("PUT", "/bkt/obj", {}, body), {{rp.name, rp.first}, {rp.name, rp.second}}, body),
                         400, "InvalidRequest", std::string("The header ") + rp.name + " may occur only once",
                         std::string("repeated header ") + rp.name});
    }
    run(cases);
    // Without the keys as well.
    start();
    std::vector<hostile_case> unsigned_cases = {
        {"copy source twice, no keys",
         "PUT /bkt/obj HTTP/1.1\r\nHost: x\r\nx-amz-copy-source: /bkt/src\r\nx-amz-copy-source: /bkt/obj\r\n"
         "Content-Length: 0\r\n\r\n",
         400, "InvalidRequest", "The header x-amz-copy-source may occur only once", ""},
        {"range twice on a read, no keys", "GET /bkt/obj HTTP/1.1\r\nHost: x\r\nRange: bytes=0-1\r\nRange: bytes=2-3\r\n\r\n",
         400, "InvalidRequest", "The header Range may occur only once", ""},
    };
    run(unsigned_cases);
}

// A signing date that is not the basic form of a real time is refused, so no captured request
// stays valid for ever; the credential's day must be the signing date's.
TEST_F(hostile_test, signing_dates_that_never_expire_are_refused) {
    const std::string body = "new bytes";
    std::vector<hostile_case> cases;
    for (std::string date : std::vector<std::string>{"20200101", "2020-01-01T00:00:00Z", "20240230T120000Z", "20241301T000000Z",
                             "20240101T250000Z", "20240101T000000z", "19700101T000000", "not-a-date-at-all",
                             amz_date_now() + "Z"}) {
        // Signed with the date as given: its own first eight characters as the credential's day.
        cases.push_back({"date " + date, with_lines("PUT", "/bkt/obj", signed_headers("PUT", "/bkt/obj", {}, body, date), {}, body),
                         403, "AccessDenied", k_malformed_date, "SigV4 verification failed (malformed x-amz-date)"});
    }
    cases.push_back({"date at the epoch",
                     with_lines("PUT", "/bkt/obj", signed_headers("PUT", "/bkt/obj", {}, body, "19700101T000000Z"), {}, body),
                     403, "RequestTimeTooSkewed",
                     "The difference between the request time and the server's time is too large", ""});
    // The key is derived from the credential's day, the string to sign names x-amz-date.
    const std::string now = amz_date_now();
    header_list other_day = signed_headers("PUT", "/bkt/obj", {}, body, now);
    std::string& authz = value_of(other_day, "Authorization");
    authz = replaced(authz, "/" + now.substr(0, 8) + "/", "/" + amz_date_now(-86400).substr(0, 8) + "/");
    cases.push_back({"credential of another day", with_lines("PUT", "/bkt/obj", other_day, {}, body), 403,
                     "SignatureDoesNotMatch", k_mismatch,
                     "SigV4 verification failed (credential date differs from x-amz-date)"});
    header_list no_date;
    for (auto& kv : signed_headers("PUT", "/bkt/obj", {}, body))
        if (kv.first != "x-amz-date") no_date.push_back(kv);
    cases.push_back({"no x-amz-date", with_lines("PUT", "/bkt/obj", no_date, {}, body), 403, "AccessDenied",
                     k_malformed_date, "SigV4 verification failed (missing x-amz-date)"});
    run(cases);
}

// The canonical query takes 64 pieces; a 65th, unsigned, could act, so the request is refused
// before anything else, with keys or without.
TEST_F(hostile_test, query_pieces_beyond_the_signed_ones_are_refused) {
    std::string query;
    for (int i = 100; i < 164; i++) query += (i > 100 ? "&" : "") + std::string("p") + std::to_string(i) + "=1";
    const std::string body = "new bytes";
    const std::string at64 = "/bkt/obj?" + query, at65 = "/bkt/obj?" + query + "&uploads";
    std::vector<hostile_case> cases = {
        {"65 pieces, signed", with_lines("PUT", at65, signed_headers("PUT", at65, {}, body), {}, body), 400,
         "InvalidRequest", "Too many query parameters", "too many query parameters"},
        {"65 pieces, empty ones aside", "PUT /bkt/obj?&&" + query + "&&x-id=CopyObject HTTP/1.1\r\nHost: x\r\n\r\n", 400,
         "InvalidRequest", "Too many query parameters", ""},
    };
    run(cases);
    start();
    run({{"65 pieces, no keys", "POST /bkt/obj?" + query + "&uploads HTTP/1.1\r\nHost: x\r\n\r\n", 400, "InvalidRequest",
          "Too many query parameters", ""}});
    // 64 signed pieces are served.
    start(k_keys.access_key, k_keys.secret_key);
    http_response ok = raw(with_lines("PUT", at64, signed_headers("PUT", at64, {}, "64"), {}, "64"));
    EXPECT_EQ(ok.status, 200) << ok.raw;
}

// A streaming body without a length and without chunked coding can neither be told from a
// request without a body nor checked: 411, and nothing stored. One that ends before its
// terminal chunk is never stored either.
TEST_F(hostile_test, streaming_bodies_without_framing_or_cut_short) {
    std::vector<hostile_case> cases;
    for (std::string mode : {"STREAMING-AWS4-HMAC-SHA256-PAYLOAD", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER",
                             "STREAMING-UNSIGNED-PAYLOAD-TRAILER", "streaming-unsigned-payload-trailer"}) {
        header_list h = sigv4_sign("PUT", "/bkt/obj", {{"x-amz-decoded-content-length", "9"}}, mode, k_keys);
        cases.push_back({"replayed without its body: " + mode, with_lines("PUT", "/bkt/obj", h, {}, ""), 411,
                         "MissingContentLength", "You must provide the Content-Length HTTP header.",
                         "streaming body without Content-Length"});
    }
    header_list enc = sigv4_sign("PUT", "/bkt/obj", {{"Content-Encoding", "aws-chunked"}}, "UNSIGNED-PAYLOAD", k_keys);
    cases.push_back({"aws-chunked encoding alone", with_lines("PUT", "/bkt/obj", enc, {}, ""), 411,
                     "MissingContentLength", "You must provide the Content-Length HTTP header.", ""});
    run(cases);
    EXPECT_EQ(raw(cases[0].request).raw.rfind("HTTP/1.1 411 Length Required\r\n", 0), 0u);

    // Without keys the chunk signatures go unchecked, and a body without its terminal chunk
    // would have been stored as far as it went.
    start();
    const std::string sig = ";chunk-signature=" + std::string(64, '0');
    const std::string cut = "9" + sig + "\r\nnew bytes\r\n\r\n";
    const std::string streaming = "PUT /bkt/obj HTTP/1.1\r\nHost: x\r\nx-amz-content-sha256: STREAMING-AWS4-HMAC-SHA256-PAYLOAD\r\n";
    const std::string unsigned_head =
        "PUT /bkt/obj HTTP/1.1\r\nHost: x\r\nx-amz-content-sha256: STREAMING-UNSIGNED-PAYLOAD-TRAILER\r\n"
        "Content-Encoding: aws-chunked\r\nx-amz-trailer: x-amz-checksum-crc32\r\nTransfer-Encoding: chunked\r\n\r\n";
    run({
        {"signed form, no keys, no framing", streaming + "\r\n" + cut, 411, "MissingContentLength",
         "You must provide the Content-Length HTTP header.", ""},
        {"signed form, no keys, cut before the terminal chunk",
         streaming + "Content-Length: " + std::to_string(cut.size()) + "\r\n\r\n" + cut, 400, "InvalidRequest",
         "The chunked encoding of the request body is malformed", "malformed aws-chunked line"},
        {"unsigned form, cut before the terminal chunk", unsigned_head + http_chunked("9\r\nnew bytes\r\n\r\n", 7), 400,
         "InvalidRequest", "The chunked encoding of the request body is malformed", "malformed aws-chunked line"},
        {"unsigned form, cut before the announced trailer", unsigned_head + http_chunked("9\r\nnew bytes\r\n0\r\n\r\n", 7),
         400, "InvalidRequest", "The trailer x-amz-checksum-crc32 announced by x-amz-trailer was not received",
         "missing trailer x-amz-checksum-crc32"},
    });
}

// A Content-Length is 1 to 19 decimal digits, once, on any request: anything else would be read
// as some length by one reader and another by the next.
TEST_F(hostile_test, malformed_content_lengths_are_refused) {
    std::vector<hostile_case> cases;
    const struct {
        const char* method;
        const char* target;
    } ops[] = {{"PUT", "/bkt/obj"}, {"POST", "/bkt?delete"}, {"PUT", "/bkt/obj?partNumber=1&uploadId=0123"},
               {"GET", "/bkt/obj"}};
    for (const auto& op : ops) {
        for (std::string lines : {"Content-Length: +5\r\n", "Content-Length: 0x10\r\n", "Content-Length:  5 5\r\n",
                                  "Content-Length: -1\r\n", "Content-Length:\r\n", "Content-Length: 5\r\nContent-Length: 6\r\n",
                                  "Content-Length: 5\r\ncontent-length: 5\r\n", "Content-Length: 12345678901234567890\r\n"}) {
            std::string head = std::string(op.method) + " " + op.target + " HTTP/1.1\r\nHost: x\r\n" + lines + "\r\n";
            cases.push_back({std::string(op.method) + " " + op.target + " " + lines, head + "<Delete><Object><Key>obj</Key></Object></Delete>",
                             400, "InvalidRequest", "Invalid Content-Length", "invalid Content-Length"});
        }
    }
    run(cases);
    start();
    run(cases);
    // With chunked coding the length is ignored, whatever it says.
    http_response r = raw("PUT /bkt/chunked HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n" +
                          http_chunked("chunked wins", 5));
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(read_file(root + "/bkt/chunked"), "chunked wins");
}

}  // namespace
