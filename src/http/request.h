// Reception and parsing of the one request of a connection.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/limits.h"

enum class req_level { service, bucket, object };

// One parsed request, alive for one handle_connection call. Text fields are
// cut silently to their capacities except where a limit refuses the request.
struct http_request {
    int sock = -1;
    char* head = nullptr;      // every byte received so far (owned by handle_connection)
    size_t received = 0;       // bytes in head
    size_t header_len = 0;     // header block including its empty line
    char method[method_cap] = {};
    char target[target_cap] = {};   // cut at the first '?', not decoded
    char version[version_cap] = {};
    char query[query_cap] = {};     // raw text after the first '?'
    char authorization[authorization_cap] = {};
    char host[host_cap] = {};
    char amz_date[amz_date_cap] = {};
    char content_sha256[content_sha256_cap] = {};
    char bucket[bucket_cap] = {};   // as written in the target
    char key[object_key_cap] = {};  // percent-decoded
    req_level level = req_level::service;

    // Body bytes that arrived with the head.
    const char* pre_read() const { return head + header_len; }
    uint64_t pre_read_len() const { return received - header_len; }
};

// Result of parsing a received head (pure, no socket).
enum class parse_result { ok, close, bad_path };

// Finds the end of the header block in buf[0..len): CRLFCRLF first, else LFLF;
// the header length including the terminator, or 0 when there is none yet.
size_t http_find_head_end(const char* buf, size_t len);
// Fills rq's request-line, header, query, bucket and key fields from rq.head
// (received, header_len set); close when the connection must end silently.
parse_result http_parse_head(http_request* rq);
// 1 when name is a valid bucket name (3-63 of a-z, 0-9, '-'), else 0.
int bucket_name_valid(const char* name, size_t len);
// Decodes a raw key segment-wise into out (4096 bytes); 0, or -1 for a bad path.
int key_decode(const char* raw, size_t raw_len, char out[object_key_cap]);
// Serves one request on sock: receive, parse, authenticate, arm, route. True when
// the request declared no body and nothing followed its head, so the connection
// may close without draining what the client still sends.
bool handle_connection(int sock);
