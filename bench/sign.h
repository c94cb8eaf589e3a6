// SigV4 header signing for the load generator (region us-east-1, service s3).
#pragma once
#include <string>
#include <utility>
#include <vector>

struct bench_header {
    std::string name;   // lower case
    std::string value;  // trimmed
};

// Percent-encodes text the way S3 canonical requests want it: unreserved
// characters stay, and "/" too when keep_slash (paths), everything else %XX.
std::string bench_uri_encode(const std::string& s, bool keep_slash);

// The Authorization value for one request. path is the encoded path as sent;
// query the canonical query (pieces sorted, values encoded); headers sorted by
// name and containing host, x-amz-content-sha256 and x-amz-date; payload_hash
// a hex SHA-256 or "UNSIGNED-PAYLOAD"; amz_date "YYYYMMDDTHHMMSSZ".
std::string bench_sigv4_authorization(const std::string& method, const std::string& path, const std::string& query,
                                      const std::vector<bench_header>& headers, const std::string& payload_hash,
                                      const std::string& amz_date, const std::string& access_key,
                                      const std::string& secret_key);

// Sorts "name=value" pieces into the canonical query order.
std::string bench_canonical_query(std::vector<std::string> pieces);
