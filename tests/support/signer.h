// A test-side SigV4 signer, written as an S3 client signs, independent of the
// server's verifier: header-form Authorization values and signed aws-chunked bodies.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "support/test_client.h"

struct sigv4_keys {
    std::string access_key;
    std::string secret_key;
    std::string region = "us-east-1";
};

// The x-amz-date text (YYYYMMDDTHHMMSSZ) of the current time plus offset seconds.
std::string amz_date_now(long offset_seconds = 0);
// Lower-case hex SHA-256 of data (the x-amz-content-sha256 of a signed payload).
std::string payload_sha256(std::string_view data);

// Authorization value for a request, signed as SigV4 defines the canonical request. Every
// header in headers is signed: names lower-cased and sorted, values trimmed and their runs of
// blanks made one, the values of a repeated name joined by "," in order. path and query are
// as they will be sent: each path segment and each query name and value is percent-decoded
// and encoded again (only A-Z a-z 0-9 - _ . ~ bare), the query items sorted by name, then
// value. payload_hash is the x-amz-content-sha256 value.
std::string sigv4_authorization(std::string_view method, std::string_view path, std::string_view query,
                                const header_list& headers, std::string_view payload_hash, const sigv4_keys& keys,
                                std::string_view amz_date);

// Authorization value for a canonical request given whole (its signed-headers line is taken
// from it), for requests signed in another form than SigV4's.
std::string sigv4_authorization_of_canonical(std::string_view canonical_request, const sigv4_keys& keys,
                                             std::string_view amz_date);

// headers plus Host ("127.0.0.1" unless given), x-amz-date, x-amz-content-sha256
// and Authorization, all but Authorization signed; target may carry "?query".
// Ready for http_do / server_test::req.
header_list sigv4_sign(std::string_view method, std::string_view target, const header_list& headers,
                       std::string_view payload_hash, const sigv4_keys& keys,
                       const std::string& amz_date = amz_date_now());

// The Signature= value of an Authorization value ("" when absent).
std::string sigv4_signature(std::string_view authorization);

// An aws-chunked body: payload in chunks of chunk_size bytes (the last may be
// shorter), each line carrying its signature chained from seed_signature, then
// the terminal chunk; with crc_trailer also the x-amz-checksum-crc32 trailer
// and the x-amz-trailer-signature line; then the closing empty line.
std::string aws_chunked_body(std::string_view payload, size_t chunk_size, const sigv4_keys& keys,
                             std::string_view amz_date, std::string_view seed_signature, bool crc_trailer);

// A signed streaming upload of payload to target: extra (with Content-Encoding, the decoded
// length and, with crc_trailer, x-amz-trailer) and the framed body's Content-Length signed with
// STREAMING-AWS4-HMAC-SHA256-PAYLOAD (-TRAILER with crc_trailer) at date; the signed headers,
// and the aws_chunked_body seeded by their signature into *body.
header_list sign_streaming(std::string_view method, std::string_view target, std::string_view payload,
                           size_t chunk_size, const sigv4_keys& keys, const std::string& date, bool crc_trailer,
                           header_list extra, std::string* body);

// One reference request of tests/fixtures/sigv4 (values produced by an
// independent signer; see make_fixtures.py there).
struct sigv4_fixture {
    std::string name;  // "case" of header_auth.txt, or the file's stem
    std::string form;  // "sigv4": signed as SigV4 defines it; "raw": over path and query as sent
    std::string access_key, secret_key, amz_date;
    std::string method, path, query;
    header_list headers;  // as signed, in file order
    std::string authorization;
    std::string canonical_uri, canonical_query;  // as the independent signer formed them
    size_t chunk_size = 0;                    // streaming fixtures only
    std::string payload, body;                // streaming fixtures: decoded payload and aws-chunked body
    std::vector<std::string> chunk_signatures;  // streaming fixtures, terminal chunk last
    // Value of a header (name compared case-insensitively), "" when absent.
    std::string header(std::string_view name) const;
    // The request head ("METHOD path?query HTTP/1.1", headers, empty line).
    std::string head() const;
};
// Reads tests/fixtures/sigv4/<file> (every case of it).
std::vector<sigv4_fixture> load_sigv4_fixtures(const std::string& file);
