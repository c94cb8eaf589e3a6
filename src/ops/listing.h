// ListObjects and ListObjectsV2.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"
#include "base/limits.h"
#include "http/response.h"

// GET on an existing bucket without location or uploads.
void op_list_objects(const http_request& rq);

// The listing parameters of one request, read and decoded.
struct list_params {
    int version = 1;          // 2 exactly when list-type is "2"
    char prefix[list_marker_cap] = {};
    char delimiter[list_delimiter_cap] = {};
    char token[list_marker_cap] = {};    // marker, replaced by continuation-token when that is present
    bool key_marker = false;  // version 1 without continuation-token: the marker is a key, the
                              // listing starts after it (and after its group, when it is a common prefix)
    size_t start_at = 0;      // the start key is token + start_at (the token without its lead)
    bool group_skip = false;  // "cpafter:": keys rolling up into exactly the start key are skipped
    bool start_inclusive = false;  // "cp:": a key equal to the start key is still listed
    long max_keys = list_max_keys;  // 1 to list_max_keys
    bool url_encoding = false;  // encoding-type=url: returned keys, prefixes and markers are URL-encoded
    bool has_start_after = false;  // version 2 with start-after (echoed as StartAfter)
    char start_after[list_marker_cap] = {};
    bool fetch_owner = false;  // version 2 with fetch-owner=true: entries name their owner (version 1 always)
    std::string resolved;     // a long token handed out as "t:" and found again, in full
    const char* start() const { return (resolved.empty() ? token : resolved.c_str()) + start_at; }
};

// One item of a page: an object, or a common prefix (then only key is meaningful).
struct list_item {
    std::string key;
    bool is_prefix = false;
    uint64_t size = 0;
    char etag[33] = {};
    char last_modified[time_text_cap] = {};
};

// One page of a listing and where the next one starts.
struct list_page {
    std::vector<list_item> items;
    int key_count = 0;  // objects only
    bool truncated = false;
    std::string next_token;  // empty when there is none
};

// A next token that would not come back whole (its URL-encoded form is longer than the
// 1023 characters a marker or continuation token keeps) becomes "t:" and the SHA-256 hex of
// the token, which is kept under the storage root (token_store), so that it works on every
// server sharing the root and after a restart; other tokens come back unchanged. Empty when
// a long token cannot be kept.
std::string list_carry_token(const std::string& token);
// token stored under the root and named "t:" and its SHA-256 hex, whatever its length; empty
// when it cannot be kept.
std::string list_store_token(const std::string& token);
// The NextMarker of a truncated version-1 page whose last item (a key or a common prefix) is
// last: that item when a delimiter was given, else nothing (clients page with the last key).
// An item that would not come back whole in a query, or with encoding-type=url one holding a
// '%' or a '+', goes out stored (list_store_token), with or without a delimiter.
std::string list_next_marker(const list_params& p, const std::string& last);
// Reads prefix, delimiter, marker, continuation-token, start-after, max-keys, list-type and
// encoding-type from the raw query.
void list_read_params(const char* query, list_params* p);
// Appends text to out with every byte but A-Z a-z 0-9 - . _ ~ and '/' written as %XX
// (the form of encoding-type=url; never cut).
void list_url_encode(std::string_view text, std::string* out);

// Page selection over keys offered in ascending byte order. REQUIRES: keys and
// ranges are offered in ascending order, each at most once.
class list_pager {
public:
    enum verdict { skip, take, stop };
    explicit list_pager(const list_params& p, list_page* page);
    // What to do with the whole range of keys beginning with dir (a text ending in
    // a directory separator): skip it, take (descend into) it, or stop the walk.
    verdict range(std::string_view dir) const;
    // Whether key can matter to the page: skip, take (offer it), or stop the walk.
    verdict key(std::string_view key) const;
    // Offers an existing object: take when it was placed on the page as an object
    // (the caller fills its size, ETag and time), skip when it added nothing or
    // rolled up into a common prefix, stop when the page was cut at it.
    verdict offer(std::string_view key);

private:
    void cut_at(std::string_view key);
    bool beyond_prefix(std::string_view text) const;
    std::string_view prefix_, delim_, start_;
    bool group_skip_, inclusive_;
    size_t max_;
    std::string skip_;  // keys beginning with this are skipped (a group already settled)
    list_page* page_;
};

// Selects one page of the tree at bucket_dir (the server's own names and over-long paths
// never listed); every key of any size of bucket is reachable by paging.
void list_select(const char* bucket_dir, const list_params& p, list_page* page);
// Appends the ListBucketResult document of page to b (check b->failed afterwards).
void list_write_document(dynbuf* b, const char* bucket, const list_params& p, const list_page& page);
