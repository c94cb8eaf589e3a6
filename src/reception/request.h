// Reception of the one request of a connection: receiving and parsing its head,
// authentication, arming, and handing it to the router.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/errors.h"
#include "http/message.h"

// Result of parsing a received head (pure, no socket).
enum class parse_result { ok, close, bad_path };

// Finds the end of the header block in buf[0..len): CRLFCRLF first, else LFLF;
// the header length including the terminator, or 0 when there is none yet.
size_t http_find_head_end(const char* buf, size_t len);
// Fills rq's request-line, header, query, bucket and key fields from rq.head
// (received, header_len set); close when the connection must end silently.
parse_result http_parse_head(http_request* rq);
// The head's own faults, checked before anything acts on the request: too many query pieces,
// a malformed or repeated Content-Length, a repeated header the server acts on, an unknown
// x-amz-checksum-type, a streaming body without length or chunked coding. Null to go on, else
// the refusal (one that names its header is written into *named); last-error text set.
const s3_error* http_check_head(const http_request& rq, s3_error_named* named);
// For tests: the head deadline in milliseconds (0 restores the real one).
void http_set_head_deadline_ms(int ms);
// Serves one request on sock: receive, parse, check the head, authenticate, arm, route; what the
// operation hands over to close after its answer goes to *leftovers (the caller closes them).
// True when the request declared no body and nothing followed its head, so the connection
// may close without draining what the client still sends.
bool handle_connection(int sock, answer_leftovers* leftovers);
