// Sends one parsed, authenticated request to exactly one operation or routing error.
#pragma once

#include <cstddef>

struct http_request;

// 1 when id (raw, len bytes) is a valid upload id: 1..64 characters without '/' or '.'.
int upload_id_valid(const char* id, size_t len);
// Routes rq and lets the chosen operation answer it.
void route_request(const http_request& rq);
