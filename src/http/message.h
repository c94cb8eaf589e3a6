// One parsed request as every operation reads it: the request line, the headers that
// authentication needs, the bucket and the decoded key. Filled by reception
// (reception/request), read by the wire and the operations.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/fd.h"
#include "base/limits.h"
#include "store/names.h"

enum class req_level { service, bucket, object };

// Descriptors a request no longer needs once its answer is out: the object file it sent, the
// files its write replaced, the directories it worked in. Closing a file on a network file
// system is a round trip, and a client that has its whole answer may connect again at once:
// the connection thread closes these only after the request has left the admission count.
struct answer_leftovers {
    int fds[answer_leftovers_max];
    int count = 0;
};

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
    key_fault key_refusal = key_fault::none;  // why the target's key was refused (a bad path)
    req_level level = req_level::service;
    answer_leftovers* leftovers = nullptr;  // the connection thread's, set by handle_connection

    // Body bytes that arrived with the head.
    const char* pre_read() const { return head + header_len; }
    uint64_t pre_read_len() const { return received - header_len; }
};

// Hands the open descriptors among fds to the connection thread, to be closed once the request
// has left the admission count; one that finds no room stays with its owner. Called once the
// answer is written in full.
template <class... F>
void http_close_after_answer(const http_request& rq, F*... fds) {
    for (unique_fd* fd : {fds...}) {
        if (!*fd || !rq.leftovers || rq.leftovers->count >= answer_leftovers_max) continue;
        rq.leftovers->fds[rq.leftovers->count++] = fd->release();
    }
}
