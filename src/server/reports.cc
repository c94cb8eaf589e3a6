/*
 * Answers management queries with JSON text built from the live configuration and a fresh walk of
 * the storage root. Each report first copies the configuration under the lifecycle lock, then
 * reads the directories with no lock held, and takes the result lock only to write the finished
 * text into the one buffer that all reports share. The bucket and object lists are built as yyjson
 * documents, while the statistics are formatted directly. Failures end in constant JSON texts, so
 * a caller gets a string in those cases too.
 */
#include "server/reports.h"

#include <yyjson.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "base/config.h"
#include "base/limits.h"
#include "base/stats.h"
#include "base/text.h"
#include "quorvane_s3.h"
#include "server/state.h"
#include "store/names.h"
#include "store/paths.h"
#include "store/walk.h"

// The most recent report text; valid until the next report call.
static char s_result[result_buf_size];
// Guards writes into s_result.
static std::mutex s_result_mutex;

// Being literals, these can be returned when memory has run out. An early return of one leaves the
// previous report in s_result untouched.
static constexpr const char* buckets_fallback = "{\"buckets\":[],\"count\":0}";
static constexpr const char* oom_fallback = "{\"error\":\"oom\"}";
static constexpr const char* no_bucket_text = "{\"bucket\":\"\",\"objects\":[],\"count\":0,\"error\":\"no bucket\"}";
static constexpr const char* write_fail_text = "{\"error\":\"write fail\"}";

namespace {
// The configuration as one start left it, copied at once so that a report made
// while a start runs never mixes the old and the new.
struct config_snapshot {
    int running = 0;
    int port = 0;
    char bind_addr[bind_addr_cap] = {};
    char root[storage_root_cap] = {};
};

// Lets unique_doc free the document on every return path, the early ones included.
struct doc_free {
    void operator()(yyjson_mut_doc* d) const { yyjson_mut_doc_free(d); }
};
using unique_doc = std::unique_ptr<yyjson_mut_doc, doc_free>;
}  // namespace

// Holds the lifecycle lock for the copying alone, so a start or stop never waits for a report's
// directory walk. The arrays are copied at full capacity and terminated again at the last byte.
static void snapshot_config(config_snapshot* c) {
    std::lock_guard<std::mutex> g(s_lifecycle_mutex);
    c->running = s_running ? 1 : 0;
    c->port = s_port;
    memcpy(c->bind_addr, s_bind_addr, sizeof c->bind_addr);
    memcpy(c->root, s_storage_root, sizeof c->root);
    c->bind_addr[sizeof c->bind_addr - 1] = '\0';
    c->root[sizeof c->root - 1] = '\0';
}

// Serialises doc into s_result (cut to its capacity), or puts fallback there.
static const char* publish(yyjson_mut_doc* doc, const char* fallback) {
    size_t len = 0;
    heap_text json(yyjson_mut_write_opts(doc, 0, nullptr, &len, nullptr));
    std::lock_guard<std::mutex> g(s_result_mutex);
    if (json) {
        // One byte is kept for the terminator: with a capacity of 1048576, at most 1048575 bytes
        // of text are copied.
        size_t n = len < result_buf_size - 1 ? len : result_buf_size - 1;
        memcpy(s_result, json.get(), n);
        s_result[n] = '\0';
    } else {
        text_copy(s_result, fallback);
    }
    return s_result;
}

// Sets the totals to zero first, so a failed allocation reports zeros. One entries array serves
// every bucket in turn, and its capacity caps what a bucket can add: of 300 objects, 256 are
// counted, and only their bytes are summed.
static void count_storage_at(const char* root, int* buckets, int* objects, uint64_t* used_bytes) {
    *buckets = 0;
    *objects = 0;
    *used_bytes = 0;
    std::unique_ptr<dir_name[]> names(new (std::nothrow) dir_name[report_max_root_names]);
    std::unique_ptr<object_entry[]> entries(new (std::nothrow) object_entry[report_max_objects]);
    if (!names || !entries) return;
    int n = list_dir_names(root, names.get(), report_max_root_names, nullptr, nullptr);
    for (int i = 0; i < n; i++) {
        if (names[i].name[0] == '.') continue;
        (*buckets)++;
        char dir[path_buf_size];
        // The bucket has been counted by now, so one whose path is refused still shows in the
        // bucket total but adds no objects or bytes.
        if (path_join(root, names[i].name, dir) != 0) continue;
        int k = enumerate_objects(dir, dir, entries.get(), report_max_objects, nullptr);
        *objects += k;
        for (int j = 0; j < k; j++) *used_bytes += entries[j].size;
    }
}

void count_storage(int* buckets, int* objects, uint64_t* used_bytes) {
    config_snapshot c;
    snapshot_config(&c);
    try {
        // The totals reached before the exception stay in the caller's variables.
        count_storage_at(c.root, buckets, objects, used_bytes);
    } catch (const std::bad_alloc&) {
    }
}

static const char* list_buckets_json() {
    config_snapshot c;
    snapshot_config(&c);
    unique_doc doc(yyjson_mut_doc_new(nullptr));
    if (!doc) return buckets_fallback;
    yyjson_mut_val* root = yyjson_mut_obj(doc.get());
    if (!root) return oom_fallback;
    yyjson_mut_doc_set_root(doc.get(), root);
    yyjson_mut_val* arr = yyjson_mut_arr(doc.get());
    if (arr) yyjson_mut_obj_add_val(doc.get(), root, "buckets", arr);
    // Without memory for the names n is 0, and the report is an empty list rather than an error.
    std::unique_ptr<dir_name[]> names(new (std::nothrow) dir_name[report_max_root_names]);
    int n = names ? list_dir_names(c.root, names.get(), report_max_root_names, nullptr, nullptr) : 0;
    uint64_t count = 0;
    for (int i = 0; i < n; i++) {
        // Dot names are left out here and in count_storage_at alike, which keeps the two bucket
        // counts in step.
        if (names[i].name[0] == '.') continue;
        // Every root entry is a bucket to the report, a plain file included.
        if (arr) yyjson_mut_arr_add_strcpy(doc.get(), arr, names[i].name);
        count++;
    }
    yyjson_mut_obj_add_uint(doc.get(), root, "count", count);
    return publish(doc.get(), buckets_fallback);
}

static const char* list_objects_json(const char* bucket) {
    config_snapshot c;
    snapshot_config(&c);
    char dir[path_buf_size];
    // The order matters: strlen needs a non-null bucket, and a path is built only from a name that
    // has passed the check.
    if (!bucket || !bucket_name_valid(bucket, strlen(bucket)) || path_join(c.root, bucket, dir) != 0)
        return no_bucket_text;
    std::unique_ptr<object_entry[]> entries(new (std::nothrow) object_entry[report_max_objects]);
    if (!entries) return oom_fallback;
    // Before any start there is no storage root: a valid name then has no
    // directory, rather than naming a directory at the top of the file system.
    int n = c.root[0] ? enumerate_objects(dir, dir, entries.get(), report_max_objects, nullptr) : 0;
    unique_doc doc(yyjson_mut_doc_new(nullptr));
    if (!doc) return oom_fallback;
    yyjson_mut_val* root = yyjson_mut_obj(doc.get());
    if (!root) return oom_fallback;
    yyjson_mut_doc_set_root(doc.get(), root);
    yyjson_mut_val* arr = yyjson_mut_arr(doc.get());
    if (arr) yyjson_mut_obj_add_val(doc.get(), root, "objects", arr);
    uint64_t total = 0;
    for (int i = 0; i < n; i++) {
        const object_entry& e = entries[i];
        // Summed before the entry is added, so total_bytes and count cover all n entries even if
        // one cannot be put into the array.
        total += e.size;
        yyjson_mut_val* o = arr ? yyjson_mut_arr_add_obj(doc.get(), arr) : nullptr;
        if (!o) continue;
        yyjson_mut_obj_add_strcpy(doc.get(), o, "key", e.key);
        yyjson_mut_obj_add_uint(doc.get(), o, "size", e.size);
        yyjson_mut_obj_add_strcpy(doc.get(), o, "etag", e.etag);
        yyjson_mut_obj_add_strcpy(doc.get(), o, "last_modified", e.last_modified);
    }
    yyjson_mut_obj_add_strcpy(doc.get(), root, "bucket", bucket);
    yyjson_mut_obj_add_uint(doc.get(), root, "count", (uint64_t)n);
    yyjson_mut_obj_add_uint(doc.get(), root, "total_bytes", total);
    return publish(doc.get(), write_fail_text);
}

// Appends s as JSON string contents: quote, backslash and control characters escaped.
static void json_escape(const char* s, std::string* out) {
    for (; *s; s++) {
        unsigned char ch = (unsigned char)*s;
        if (ch == '"' || ch == '\\') {
            out->push_back('\\');
            out->push_back((char)ch);
        } else if (ch < 0x20) {
            char u[8];
            snprintf(u, sizeof u, "\\u%04x", ch);
            out->append(u);
        } else {
            out->push_back((char)ch);
        }
    }
}

static const char* stats_json() {
    config_snapshot c;
    snapshot_config(&c);
    int buckets = 0, objects = 0;
    uint64_t used = 0;
    count_storage_at(c.root, &buckets, &objects, &used);
    uint64_t requests, served, uploaded;
    stats_read(&requests, &served, &uploaded);
    std::string bind, root;
    json_escape(c.bind_addr, &bind);
    json_escape(c.root, &root);
    // Locked only after the walk and the escaping, so other reports are not held up by the disk.
    // Even if all 4095 root characters grew sixfold, to 24570, the text would fit the buffer
    // easily.
    std::lock_guard<std::mutex> g(s_result_mutex);
    int n = snprintf(s_result, sizeof s_result,
                     "{\"running\":%d,\"port\":%d,\"bind_addr\":\"%s\",\"storage_root\":\"%s\",\"total_buckets\":%d,"
                     "\"total_objects\":%d,\"storage_used_bytes\":%llu,\"requests_count\":%llu,\"bytes_served\":%llu,"
                     "\"bytes_uploaded\":%llu}",
                     c.running, c.port, bind.c_str(), root.c_str(), buckets, objects, (unsigned long long)used,
                     (unsigned long long)requests, (unsigned long long)served, (unsigned long long)uploaded);
    if (n < 0) s_result[0] = '\0';
    return s_result;
}

extern "C" S3_API const char* s3_list_buckets_json(void) {
    try {
        return list_buckets_json();
    } catch (...) {
        return buckets_fallback;
    }
}

extern "C" S3_API const char* s3_list_objects_json(const char* bucket) {
    try {
        return list_objects_json(bucket);
    } catch (...) {
        return oom_fallback;
    }
}

extern "C" S3_API const char* s3_get_stats_json(void) {
    try {
        return stats_json();
    } catch (...) {
        return oom_fallback;
    }
}
