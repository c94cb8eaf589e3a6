/*
 * Reads the library's JSON reports into plain values and builds from them the JSON documents the
 * console sends to its pages. Report text is parsed into an immutable yyjson document, checked
 * field by field, and copied into samples, names or rows; the document builders then write a fresh
 * mutable document and serialise it. Nothing here keeps state between calls or takes a lock: the
 * console server holds the samples and cached documents and calls in with them. Failure comes back
 * as -1, an empty string, an unreadable row or a result code. The small rules for addresses,
 * tokens, sampling and cache age live here too.
 */
#include "console_view.h"

#include <arpa/inet.h>
#include <yyjson.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "quorvane_s3.hpp"

namespace {

// One deleter serves both document kinds. Every yyjson value is owned by its document, so a value
// pointer is good only while the matching unique pointer lives.
struct doc_free {
    void operator()(yyjson_doc* d) const { yyjson_doc_free(d); }
    void operator()(yyjson_mut_doc* d) const { yyjson_mut_doc_free(d); }
};
using unique_doc = std::unique_ptr<yyjson_doc, doc_free>;
using unique_mut_doc = std::unique_ptr<yyjson_mut_doc, doc_free>;

// Null when the text is empty or not strict JSON. yyjson copies the input here, so the result does
// not depend on the caller's buffer.
unique_doc parse(std::string_view json) { return unique_doc(yyjson_read(json.data(), json.size(), 0)); }

// The root object of a parsed report, or null.
yyjson_val* root_object(const unique_doc& doc) {
    yyjson_val* root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
    return yyjson_is_obj(root) ? root : nullptr;
}

bool get_uint(yyjson_val* obj, const char* name, uint64_t* out) {
    yyjson_val* v = yyjson_obj_get(obj, name);
    // yyjson stores non-negative integers as unsigned, so this refuses negative numbers, reals and
    // strings as well as a missing field. On refusal out keeps its value.
    if (!yyjson_is_uint(v)) return false;
    *out = yyjson_get_uint(v);
    return true;
}

bool get_str(yyjson_val* obj, const char* name, std::string* out) {
    yyjson_val* v = yyjson_obj_get(obj, name);
    if (!yyjson_is_str(v)) return false;
    // The explicit length keeps a string with an embedded NUL whole.
    out->assign(yyjson_get_str(v), yyjson_get_len(v));
    return true;
}

// Serialises doc with root as its root; "" when out of memory.
std::string write(yyjson_mut_doc* doc, yyjson_mut_val* root) {
    yyjson_mut_doc_set_root(doc, root);
    size_t len = 0;
    // With no flags the writer also refuses invalid UTF-8 and non-finite numbers, and then the
    // result is "" too. The text comes from malloc, hence the free below.
    char* text = yyjson_mut_write(doc, 0, &len);
    if (!text) return std::string();
    std::string s(text, len);
    free(text);
    return s;
}

// The value is copied into the document, so s may be a temporary. The name is not copied: pass a
// literal, or something that outlives doc.
void add_str(yyjson_mut_doc* doc, yyjson_mut_val* obj, const char* name, std::string_view s) {
    yyjson_mut_obj_add_strncpy(doc, obj, name, s.data(), s.size());
}

// A counter's growth per second between two readings dt_ms apart; 0 when it went down.
double per_second(uint64_t before, uint64_t after, int64_t dt_ms) {
    // Tested before the subtraction, which is unsigned and would wrap to a huge rate. A zero dt_ms
    // would give a non-finite number and lose the whole document in write. From 100 to 250 in 2000
    // ms gives 75.
    if (after < before || dt_ms <= 0) return 0.0;
    return (double)(after - before) * 1000.0 / (double)dt_ms;
}

}  // namespace

// Accepts "port" or "a.b.c.d:port"; a bare port leaves the host at console_address's default.
// Returns 0, or -1 with out untouched.
int console_parse_address(std::string_view text, console_address* out) {
    console_address a;
    std::string_view port = text;
    size_t colon = text.rfind(':');
    if (colon != std::string_view::npos) {
        a.host.assign(text.substr(0, colon));
        port = text.substr(colon + 1);
        in_addr probe;
        // Host names are refused, and so is an empty host, as in ":8080".
        if (inet_pton(AF_INET, a.host.c_str(), &probe) != 1) return -1;
    }
    // Five digits at most keep p at 99999 or below, so the sum cannot overflow before the range
    // test. "00080" is read as 80, "000080" is refused.
    if (port.empty() || port.size() > 5) return -1;
    int p = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return -1;
        p = p * 10 + (c - '0');
    }
    if (p > 65535) return -1;
    a.port = p;
    *out = a;
    return 0;
}

std::string console_base_url(std::string_view bind_addr, int port) {
    return quorvane_s3::endpoint_url(std::string(bind_addr), port);
}

// The real keys are not passed in, so with auth the lines carry words for the reader to replace;
// without it both clients still get a dummy "x", as they want some credentials to sign with.
console_client_lines console_clients(std::string_view endpoint, bool auth) {
    std::string id = auth ? "YOUR_ACCESS_KEY_ID" : "x", secret = auth ? "YOUR_SECRET_KEY" : "x";
    std::string ep(endpoint);
    console_client_lines l;
    l.aws = "AWS_ACCESS_KEY_ID=" + id + " AWS_SECRET_ACCESS_KEY=" + secret +
            " AWS_DEFAULT_REGION=" + quorvane_s3::region + " aws --endpoint-url " + ep + " s3 ls";
    // Path addressing keeps the bucket name in the URL's path; as part of the host name it would
    // need a DNS entry of its own.
    l.boto3 = "import boto3\n"
              "s3 = boto3.client(\"s3\", endpoint_url=\"" + ep + "\", region_name=\"" + quorvane_s3::region + "\",\n"
              "                  aws_access_key_id=\"" + id + "\", aws_secret_access_key=\"" + secret + "\",\n"
              "                  config=boto3.session.Config(s3={\"addressing_style\": \"path\"}))\n"
              "print(s3.list_buckets()[\"Buckets\"])";
    return l;
}

// Every field is required, and out changes only on success, so a bad report never yields a
// half-filled sample. The caller sets out->at_ms beforehand.
int console_parse_stats(std::string_view json, console_sample* out) {
    unique_doc doc = parse(json);
    yyjson_val* r = root_object(doc);
    if (!r) return -1;
    console_sample s;
    // The final move replaces all of out, so the caller's time has to be carried over.
    s.at_ms = out->at_ms;
    uint64_t running = 0, port = 0;
    bool ok = get_uint(r, "running", &running) && get_uint(r, "port", &port) &&
              get_str(r, "bind_addr", &s.bind_addr) && get_str(r, "storage_root", &s.root) &&
              get_uint(r, "total_buckets", &s.buckets) && get_uint(r, "total_objects", &s.objects) &&
              get_uint(r, "storage_used_bytes", &s.used_bytes) && get_uint(r, "requests_count", &s.requests) &&
              get_uint(r, "bytes_served", &s.served) && get_uint(r, "bytes_uploaded", &s.uploaded);
    if (!ok || port > 65535) return -1;
    s.running = running ? 1 : 0;
    s.port = (int)port;
    *out = std::move(s);
    return 0;
}

// An empty array is a success with no names. One entry that is not a string fails the whole list
// and leaves out as it was.
int console_parse_bucket_names(std::string_view json, std::vector<std::string>* out) {
    unique_doc doc = parse(json);
    yyjson_val* r = root_object(doc);
    yyjson_val* arr = r ? yyjson_obj_get(r, "buckets") : nullptr;
    if (!yyjson_is_arr(arr)) return -1;
    std::vector<std::string> names;
    size_t i, n;
    yyjson_val* v;
    yyjson_arr_foreach(arr, i, n, v) {
        if (!yyjson_is_str(v)) return -1;
        names.emplace_back(yyjson_get_str(v), yyjson_get_len(v));
    }
    *out = std::move(names);
    return 0;
}

// Has no failure result: a report that cannot be read gives a row with readable unset, so one bad
// bucket does not cost the page its whole list.
console_bucket_row console_bucket_row_of(std::string_view name, std::string_view objects_json) {
    console_bucket_row row;
    row.name.assign(name);
    unique_doc doc = parse(objects_json);
    yyjson_val* r = root_object(doc);
    if (!r || yyjson_obj_get(r, "error")) return row;
    if (!get_uint(r, "count", &row.objects) || !get_uint(r, "total_bytes", &row.bytes)) {
        // The count may have been stored before total_bytes failed.
        row.objects = row.bytes = 0;
        return row;
    }
    // A count exactly at the cap is marked capped as well.
    row.capped = row.objects >= console_report_object_cap;
    row.readable = true;
    return row;
}

std::string console_buckets_doc(const std::vector<console_bucket_row>& rows) {
    unique_mut_doc doc(yyjson_mut_doc_new(nullptr));
    if (!doc) return std::string();
    yyjson_mut_doc* d = doc.get();
    yyjson_mut_val* root = yyjson_mut_obj(d);
    yyjson_mut_val* arr = yyjson_mut_arr(d);
    for (const console_bucket_row& b : rows) {
        yyjson_mut_val* o = yyjson_mut_arr_add_obj(d, arr);
        add_str(d, o, "name", b.name);
        if (b.readable) {
            yyjson_mut_obj_add_uint(d, o, "objects", b.objects);
            yyjson_mut_obj_add_uint(d, o, "bytes", b.bytes);
        } else {
            // Null rather than 0 lets a reader tell an unknown bucket from an empty one.
            yyjson_mut_obj_add_null(d, o, "objects");
            yyjson_mut_obj_add_null(d, o, "bytes");
        }
        yyjson_mut_obj_add_bool(d, o, "capped", b.capped);
    }
    yyjson_mut_obj_add_val(d, root, "buckets", arr);
    yyjson_mut_obj_add_uint(d, root, "count", rows.size());
    yyjson_mut_obj_add_uint(d, root, "cap", console_report_object_cap);
    return write(d, root);
}

// Gives out a document only when the entire report checks out. Running out of memory shares
// not_a_report, which objects_doc in the server turns into an empty document and a 500 answer.
console_objects_result console_objects_doc(std::string_view objects_json, std::string_view endpoint,
                                           std::string* out) {
    unique_doc in = parse(objects_json);
    yyjson_val* r = root_object(in);
    if (!r) return console_objects_result::not_a_report;
    std::string bucket;
    // The report refuses a name that is not a valid bucket name with an error and an empty name;
    // its other errors (out of memory) carry no name.
    if (yyjson_obj_get(r, "error"))
        return get_str(r, "bucket", &bucket) && bucket.empty() ? console_objects_result::invalid_name
                                                               : console_objects_result::not_a_report;
    uint64_t count = 0, bytes = 0;
    yyjson_val* objects = yyjson_obj_get(r, "objects");
    if (!get_str(r, "bucket", &bucket) || !get_uint(r, "count", &count) || !get_uint(r, "total_bytes", &bytes) ||
        !yyjson_is_arr(objects))
        return console_objects_result::not_a_report;

    unique_mut_doc doc(yyjson_mut_doc_new(nullptr));
    if (!doc) return console_objects_result::not_a_report;
    yyjson_mut_doc* d = doc.get();
    yyjson_mut_val* root = yyjson_mut_obj(d);
    yyjson_mut_val* arr = yyjson_mut_arr(d);
    bool content_types = false;
    size_t i, n;
    yyjson_val* v;
    yyjson_arr_foreach(objects, i, n, v) {
        std::string key, etag, modified, type;
        uint64_t size = 0;
        // Key and size are required, and an entry that is not an object fails here too. The etag
        // and date may be absent and are then written as "".
        if (!get_str(v, "key", &key) || !get_uint(v, "size", &size)) return console_objects_result::not_a_report;
        get_str(v, "etag", &etag);
        get_str(v, "last_modified", &modified);
        yyjson_mut_val* o = yyjson_mut_arr_add_obj(d, arr);
        add_str(d, o, "key", key);
        yyjson_mut_obj_add_uint(d, o, "size", size);
        add_str(d, o, "etag", etag);
        add_str(d, o, "last_modified", modified);
        // Left out of the entry when the report has none; the root's content_types says whether at
        // least one entry had it.
        if (get_str(v, "content_type", &type)) {
            add_str(d, o, "content_type", type);
            content_types = true;
        }
    }
    bool capped = count >= console_report_object_cap;
    add_str(d, root, "bucket", bucket);
    yyjson_mut_obj_add_uint(d, root, "count", count);
    yyjson_mut_obj_add_uint(d, root, "bytes", bytes);
    yyjson_mut_obj_add_uint(d, root, "cap", console_report_object_cap);
    yyjson_mut_obj_add_bool(d, root, "capped", capped);
    yyjson_mut_obj_add_bool(d, root, "content_types", content_types);
    // A capped listing may be incomplete, so it comes with a command that lists the bucket
    // directly.
    if (capped) {
        std::string ls = "aws --endpoint-url " + std::string(endpoint) + " s3 ls s3://" + bucket + " --recursive";
        add_str(d, root, "ls_line", ls);
    }
    yyjson_mut_obj_add_val(d, root, "objects", arr);
    *out = write(d, root);
    return out->empty() ? console_objects_result::not_a_report : console_objects_result::ok;
}

// Expects samples oldest first. The newest supplies the configuration and totals, and each
// neighbouring pair supplies one rate, so a single sample gives an empty rates array.
std::string console_stats_doc(const std::deque<console_sample>& samples, const console_stats_context& ctx) {
    if (samples.empty()) return std::string();
    const console_sample& now = samples.back();
    unique_mut_doc doc(yyjson_mut_doc_new(nullptr));
    if (!doc) return std::string();
    yyjson_mut_doc* d = doc.get();
    yyjson_mut_val* root = yyjson_mut_obj(d);

    std::string endpoint = console_base_url(now.bind_addr, now.port);
    yyjson_mut_val* config = yyjson_mut_obj(d);
    add_str(d, config, "version", ctx.version);
    add_str(d, config, "storage_root", now.root);
    add_str(d, config, "bind_addr", now.bind_addr);
    yyjson_mut_obj_add_int(d, config, "port", now.port);
    add_str(d, config, "endpoint", endpoint);
    yyjson_mut_obj_add_bool(d, config, "running", now.running != 0);
    yyjson_mut_obj_add_bool(d, config, "authentication", ctx.auth);
    yyjson_mut_obj_add_val(d, root, "config", config);

    yyjson_mut_val* totals = yyjson_mut_obj(d);
    yyjson_mut_obj_add_uint(d, totals, "requests", now.requests);
    yyjson_mut_obj_add_uint(d, totals, "bytes_served", now.served);
    yyjson_mut_obj_add_uint(d, totals, "bytes_uploaded", now.uploaded);
    yyjson_mut_obj_add_uint(d, totals, "buckets", now.buckets);
    yyjson_mut_obj_add_uint(d, totals, "objects", now.objects);
    yyjson_mut_obj_add_uint(d, totals, "storage_used_bytes", now.used_bytes);
    yyjson_mut_obj_add_val(d, root, "totals", totals);

    yyjson_mut_val* rates = yyjson_mut_arr(d);
    for (size_t i = 1; i < samples.size(); i++) {
        const console_sample& a = samples[i - 1];
        const console_sample& b = samples[i];
        // Readings happen when a page asks, so the spacing is measured, not assumed. Times are
        // written relative to the newest reading: samples at 1000, 3000 and 6000 give -5000 to
        // -3000, then -3000 to 0.
        int64_t dt = b.at_ms - a.at_ms;
        yyjson_mut_val* o = yyjson_mut_arr_add_obj(d, rates);
        yyjson_mut_obj_add_int(d, o, "from", a.at_ms - now.at_ms);
        yyjson_mut_obj_add_int(d, o, "to", b.at_ms - now.at_ms);
        yyjson_mut_obj_add_real(d, o, "requests", per_second(a.requests, b.requests, dt));
        yyjson_mut_obj_add_real(d, o, "served", per_second(a.served, b.served, dt));
        yyjson_mut_obj_add_real(d, o, "uploaded", per_second(a.uploaded, b.uploaded, dt));
    }
    yyjson_mut_obj_add_val(d, root, "rates", rates);
    yyjson_mut_obj_add_int(d, root, "interval_ms", ctx.interval_ms);
    yyjson_mut_obj_add_int(d, root, "report_ms", ctx.report_ms);

    console_client_lines lines = console_clients(endpoint, ctx.auth);
    yyjson_mut_val* clients = yyjson_mut_obj(d);
    add_str(d, clients, "aws", lines.aws);
    add_str(d, clients, "boto3", lines.boto3);
    yyjson_mut_obj_add_val(d, root, "clients", clients);
    return write(d, root);
}

// Runs through every byte even after a mismatch, so the time taken does not tell how much of the
// token matched; volatile keeps the loop from being cut short. Only a difference in length returns
// early. Two empty strings are equal, so gate deals with an empty token before it compares.
bool console_token_equal(std::string_view expected, std::string_view given) {
    if (expected.size() != given.size()) return false;
    volatile unsigned char diff = 0;
    for (size_t i = 0; i < expected.size(); i++) diff |= (unsigned char)(expected[i] ^ given[i]);
    return diff == 0;
}

// Waiting ten times the report's own cost keeps reporting to about a tenth of the time, within 1
// to 30 seconds: 40 ms gives 1000, 250 ms gives 2500, 5000 ms gives 30000. The product is long
// long so that it cannot overflow.
int console_sample_interval_ms(int report_ms) {
    long long ms = (long long)report_ms * 10;
    if (ms < 1000) return 1000;
    return ms > 30000 ? 30000 : (int)ms;
}

bool console_refresh_due(const console_cached& cached, bool force, int64_t now_ms, uint64_t requests) {
    // A negative time marks an entry that was never filled.
    if (cached.at_ms < 0) return true;
    int64_t age = now_ms - cached.at_ms;
    // A forced refresh within the first second falls through to the tests below, which all need
    // more age, so repeated reloads share one walk.
    if (force && age >= 1000) return true;
    if (age >= 60000) return true;
    // A document that was dear to build is kept longer: a cost of 200 ms settles for 5000, 900 ms
    // for 9000. Past a cost of 6000 ms the 60-second rule above comes first.
    int64_t settle = (int64_t)cached.cost_ms * 10 > 5000 ? (int64_t)cached.cost_ms * 10 : 5000;
    // Without new requests the document stands until that rule renews it. Testing for a
    // difference, not growth, also notices a counter that went back.
    return requests != cached.requests_at && age >= settle;
}
