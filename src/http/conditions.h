// The conditions a request sets on the object it reads or copies from (RFC 9110, section 13):
// entity-tag lists and dates, evaluated in the order and with the precedence RFC 9110 gives,
// which are also S3's rules for the pairs. Pure: header block in, outcome out.
#pragma once
#include <cstddef>
#include <string_view>

// 1 when value lists etag: "*", or one of its comma-separated entity tags, quoted or bare, equal
// to it; compared strongly (a weak tag, W/"...", never matches) or weakly (W/ set aside); else 0.
int http_etag_listed(std::string_view value, std::string_view etag, bool weak);

// The names of the four condition headers a request may carry.
struct http_condition_names {
    const char* if_match;
    const char* if_none_match;
    const char* if_modified_since;
    const char* if_unmodified_since;
};
// Those of a GET or HEAD.
inline constexpr http_condition_names http_read_conditions{"If-Match", "If-None-Match", "If-Modified-Since",
                                                           "If-Unmodified-Since"};
// Those a copy sets on its source (CopyObject, UploadPartCopy).
inline constexpr http_condition_names http_copy_source_conditions{
    "x-amz-copy-source-if-match", "x-amz-copy-source-if-none-match", "x-amz-copy-source-if-modified-since",
    "x-amz-copy-source-if-unmodified-since"};

enum class http_condition {
    proceed,       // every condition holds (or none is set)
    not_modified,  // If-None-Match lists the tag, or If-Modified-Since is not older than the object
    failed,        // If-Match does not list the tag, or If-Unmodified-Since is older than the object
};
// True when head sets an entity-tag condition of names (the caller then needs the object's tag).
bool http_conditions_name_etags(const char* head, size_t len, const http_condition_names& names);
// The outcome of the conditions of head (names) for an object of entity tag etag last modified
// at mtime (seconds since the epoch): If-Match (strong), else If-Unmodified-Since, decides a
// failure; then If-None-Match (weak), else If-Modified-Since, decides not_modified. An empty
// value sets no condition, and a date that is no HTTP date is ignored.
http_condition http_conditions(const char* head, size_t len, const http_condition_names& names,
                               std::string_view etag, long long mtime);
