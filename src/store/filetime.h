// Time texts (always UTC) and content-type guessing.
#pragma once
#include <ctime>
#include <string_view>

#include "base/limits.h"

// "%a, %d %b %Y %H:%M:%S GMT" of t into out.
void format_http_date(time_t t, char out[time_text_cap]);
// An HTTP date in any of its three forms (RFC 9110, 5.6.7): "Sun, 06 Nov 1994 08:49:37 GMT",
// "Sunday, 06-Nov-94 08:49:37 GMT" (a two-digit year in the century that puts it at most 50
// years ahead of now) and "Sun Nov  6 08:49:37 1994"; true with its seconds since the epoch,
// false when text is none of them or names no real time.
bool parse_http_date(std::string_view text, long long* seconds);
// "%04d-%02d-%02dT%02d:%02d:%02d.000Z" of t into out.
void format_iso8601(time_t t, char out[time_text_cap]);
// The file's modification time as an HTTP date; 0, or -1 when it cannot be examined (out untouched).
int file_mtime_rfc1123(const char* path, char out[time_text_cap]);
// The file's modification time as ISO 8601; 0, or -1 when it cannot be examined (out untouched).
int file_mtime_iso8601(const char* path, char out[time_text_cap]);
// Content type guessed from the key's last extension; "binary/octet-stream" when none matches.
const char* guess_content_type(const char* key);
