// One parsed request as every operation reads it: the request line, the headers that
// authentication needs, the bucket and the decoded key. Filled by the request half
// (http/request), read by the wire half and the operations.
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
