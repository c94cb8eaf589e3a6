// The console's glue between the library's three JSON reports and the documents its page
// reads. Pure: report texts and readings in, JSON text out; no socket, no report call, no
// clock. Every document is compact JSON built with yyjson, so keys and names of any bytes
// reach the page escaped.
#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

// The most objects the objects report lists for one bucket: a report of exactly this many
// may have left objects out.
inline constexpr uint64_t console_report_object_cap = 256;

// Where the console listens.
struct console_address {
    std::string host = "127.0.0.1";
    int port = 0;
};
// Parses "[ADDR:]PORT": ADDR a dotted IPv4 address (127.0.0.1 when absent), PORT 0 to 65535
// (0: any free one); 0, or -1 with out untouched.
int console_parse_address(std::string_view text, console_address* out);

// "http://HOST:PORT", where a client reaches a server bound to bind_addr:port (a wildcard bind
// over loopback).
std::string console_base_url(std::string_view bind_addr, int port);

// The lines a user copies to point a client at the S3 side: an aws cli command and a boto3
// snippet. With authentication on they name placeholders, never a key.
struct console_client_lines {
    std::string aws;
    std::string boto3;
};
console_client_lines console_clients(std::string_view endpoint, bool auth);

// One reading of the statistics report, and when it was taken.
struct console_sample {
    int64_t at_ms = 0;  // monotonic milliseconds; set by the caller
    int running = 0;
    int port = 0;
    std::string bind_addr;
    std::string root;
    uint64_t buckets = 0;
    uint64_t objects = 0;
    uint64_t used_bytes = 0;
    uint64_t requests = 0;
    uint64_t served = 0;
    uint64_t uploaded = 0;
};
// Reads the statistics report into out (at_ms untouched); 0, or -1 when json is not one.
int console_parse_stats(std::string_view json, console_sample* out);

// The bucket names of the buckets report, in its order; 0, or -1 when json is not one.
int console_parse_bucket_names(std::string_view json, std::vector<std::string>* out);

// One line of the bucket table.
struct console_bucket_row {
    std::string name;
    uint64_t objects = 0;
    uint64_t bytes = 0;
    bool capped = false;    // the report stopped at its cap: objects and bytes are at least these
    bool readable = false;  // false: its objects report refused the name or could not be read
};
// The row of bucket name from its objects report (a report that refuses the name, or is not
// one, gives a row that is not readable).
console_bucket_row console_bucket_row_of(std::string_view name, std::string_view objects_json);
// The document of the bucket table: {"buckets":[{name,objects,bytes,capped}],"count","cap"}.
std::string console_buckets_doc(const std::vector<console_bucket_row>& rows);

// What console_objects_doc made of a report.
enum class console_objects_result { ok, invalid_name, not_a_report };
// The document of one bucket's objects page from its objects report: each object's key, size,
// ETag, last modified and, when the report carries it, content type; "capped" with the aws cli
// line that lists the whole bucket when the report may have left objects out.
console_objects_result console_objects_doc(std::string_view objects_json, std::string_view endpoint,
                                           std::string* out);

// The settings the statistics document shows beside the report's configuration.
struct console_stats_context {
    bool auth = false;
    std::string version;
    int interval_ms = 0;  // how often a new reading is taken
    int report_ms = 0;    // what the last statistics report took
};
// The document of the statistics panel from samples (oldest first, at least one): the
// configuration, the newest totals, the client lines and, between each two consecutive samples,
// requests and bytes per second ("from" and "to": the two samples' times in milliseconds before
// the newest one). A counter that went down gives a rate of 0, never a wrapped one.
std::string console_stats_doc(const std::deque<console_sample>& samples, const console_stats_context& ctx);

// Whether given equals expected, in time that depends on their lengths only.
bool console_token_equal(std::string_view expected, std::string_view given);

// ---- How often the console reads the reports

// A report that is due costs the S3 side a walk of the storage root; these keep what a console
// left open costs bounded by a share of one core, however large the root.

// How often the statistics report is read, given what the last reading took: every second, or
// ten times that reading's time when that is longer (at most every 30 s).
int console_sample_interval_ms(int report_ms);

// A document built from reports, and when.
struct console_cached {
    std::string doc;
    int64_t at_ms = -1;         // -1: never built
    uint64_t requests_at = 0;   // the S3 side's request count when it was built
    int cost_ms = 0;            // what building it took
};
// Whether cached is due for a rebuild at now_ms, with the S3 side's request count requests:
// never built; asked for by the user (force) and at least a second old; a minute old; or the
// request count moved since and it is older than ten times its cost, and at least 5 s old.
bool console_refresh_due(const console_cached& cached, bool force, int64_t now_ms, uint64_t requests);
