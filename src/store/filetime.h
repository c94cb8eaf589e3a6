// Time texts (always UTC) and content-type guessing.
#pragma once
#include <ctime>

#include "base/limits.h"

// "%a, %d %b %Y %H:%M:%S GMT" of t into out.
void format_http_date(time_t t, char out[time_text_cap]);
// "%04d-%02d-%02dT%02d:%02d:%02d.000Z" of t into out.
void format_iso8601(time_t t, char out[time_text_cap]);
// The file's modification time as an HTTP date; 0, or -1 when it cannot be examined (out untouched).
int file_mtime_rfc1123(const char* path, char out[time_text_cap]);
// The file's modification time as ISO 8601; 0, or -1 when it cannot be examined (out untouched).
int file_mtime_iso8601(const char* path, char out[time_text_cap]);
// Content type guessed from the key's last extension; "binary/octet-stream" when none matches.
const char* guess_content_type(const char* key);
