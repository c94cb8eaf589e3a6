// Routing: sends one parsed, authenticated request to exactly one operation or routing
// error. The one place above the operations that names them.
#pragma once

struct http_request;

// Routes rq and lets the chosen operation answer it.
void route_request(const http_request& rq);
