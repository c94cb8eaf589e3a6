// Sends one parsed, authenticated request to exactly one operation or routing error.
#pragma once

struct http_request;

// Routes rq and lets the chosen operation answer it.
void route_request(const http_request& rq);
