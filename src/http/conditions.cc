#include "http/conditions.h"

#include "base/text.h"
#include "store/filetime.h"

int http_etag_listed(std::string_view value, std::string_view etag, bool weak) {
    for (std::string_view tag; text_next_item(&value, &tag);) {
        if (tag == "*") return 1;
        if (tag.substr(0, 2) == "W/") {
            if (!weak) continue;
            tag.remove_prefix(2);
        }
        if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') tag = tag.substr(1, tag.size() - 2);
        if (!tag.empty() && tag == etag) return 1;
    }
    return 0;
}

// The value of header name when it is set (present and not empty).
static bool condition_set(const char* head, size_t len, const char* name, std::string_view* value) {
    return hdr_find(head, len, name, value) && !value->empty();
}

bool http_conditions_name_etags(const char* head, size_t len, const http_condition_names& names) {
    std::string_view v;
    return condition_set(head, len, names.if_match, &v) || condition_set(head, len, names.if_none_match, &v);
}

http_condition http_conditions(const char* head, size_t len, const http_condition_names& names,
                               std::string_view etag, long long mtime) {
    std::string_view v;
    long long date = 0;
    // A matching If-Match lets an If-Unmodified-Since that fails pass (S3 copies then, too).
    if (condition_set(head, len, names.if_match, &v)) {
        if (!http_etag_listed(v, etag, false)) return http_condition::failed;
    } else if (condition_set(head, len, names.if_unmodified_since, &v) && parse_http_date(v, &date) && mtime > date) {
        return http_condition::failed;
    }
    // If-None-Match decides alone when it is set: a listed tag is not modified, whatever the date says.
    if (condition_set(head, len, names.if_none_match, &v)) {
        if (http_etag_listed(v, etag, true)) return http_condition::not_modified;
    } else if (condition_set(head, len, names.if_modified_since, &v) && parse_http_date(v, &date) && mtime <= date) {
        return http_condition::not_modified;
    }
    return http_condition::proceed;
}
