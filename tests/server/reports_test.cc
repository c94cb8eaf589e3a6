// The three JSON reports: buckets, objects of one bucket, statistics.
#include <sys/stat.h>

#include <yyjson.h>

#include <cstring>
#include <string>

#include "quorvane_s3.h"
#include "store/filetime.h"
#include "store/paths.h"
#include "support/test_client.h"

namespace {

// Writes straight to disk, past the server, creating the parent directories first. The path needs
// a slash: without one, rfind returns npos and the whole path would be made a directory. A failed
// ASSERT ends only this helper, and the calling test runs on.
void put(const std::string& path, std::string_view data = {}) {
    ASSERT_EQ(mkdir_p(path.substr(0, path.rfind('/')).c_str()), 0) << path;
    write_file(path, data);
}

// Answers a marker text instead of failing, so that a comparison shows whether the report was no
// JSON or lacked the string. The value is copied before the document is freed, because yyjson's
// string lives inside it.
std::string json_str(const char* text, const char* name) {
    yyjson_doc* d = yyjson_read(text, strlen(text), 0);
    if (!d) return "<invalid>";
    yyjson_val* v = yyjson_obj_get(yyjson_doc_get_root(d), name);
    std::string r = yyjson_is_str(v) ? yyjson_get_str(v) : "<absent>";
    yyjson_doc_free(d);
    return r;
}

using reports = server_test;

// Names in the root that begin with a dot are left out, both directories and files, while the
// plain file a-file counts as a bucket.
TEST_F(reports, bucket_report) {
    EXPECT_STREQ(s3_list_buckets_json(), "{\"buckets\":[],\"count\":0}");
    ASSERT_EQ(mkdir((root + "/bkt").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/.s3meta").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/.mpu").c_str(), 0755), 0);
    put(root + "/a-file", "x");
    put(root + "/.hidden-file", "x");
    EXPECT_STREQ(s3_list_buckets_json(), "{\"buckets\":[\"a-file\",\"bkt\"],\"count\":2}");
    EXPECT_EQ(json_uint(s3_get_stats_json(), "total_buckets"), 2);
    // A name that is no valid UTF-8 cannot be written as JSON: the fallback text.
    put(root + "/\xff\xfe", "x");
    // The fallback is the same text as for an empty root, so a caller cannot tell the two apart by
    // it.
    EXPECT_STREQ(s3_list_buckets_json(), "{\"buckets\":[],\"count\":0}");
}

TEST_F(reports, object_report_refuses_bad_names) {
    const char* no_bucket = "{\"bucket\":\"\",\"objects\":[],\"count\":0,\"error\":\"no bucket\"}";
    // The directory exists, so the refusal of Bkt comes from its name and not from a missing
    // bucket.
    ASSERT_EQ(mkdir((root + "/Bkt").c_str(), 0755), 0);
    const char* names[] = {nullptr, "", "../etc", "..", "ab", "Bkt", "my.bucket", "a/b",
                           "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"};
    for (const char* n : names) EXPECT_STREQ(s3_list_objects_json(n), no_bucket) << (n ? n : "(null)");
    // A valid name without a directory is no error: the report is empty and has no error field.
    EXPECT_STREQ(s3_list_objects_json("nob"), "{\"objects\":[],\"bucket\":\"nob\",\"count\":0,\"total_bytes\":0}");
}

// The two temporary names are left out wherever they lie in the tree, while other names with a
// leading dot are listed. The totals cover the three visible files: 1 + 0 + 5 = 6 bytes.
TEST_F(reports, object_report_lists_visible_files) {
    std::string b = root + "/bkt";
    put(b + "/dir/sub/x", "hello");
    put(b + "/a.txt", "");
    put(b + "/dir/.upload-1-2-3.tmp", "partial");
    put(b + "/dir/.mpu-1-2.tmp", "partial");
    put(b + "/.hid/y", "z");  // a dotfile is a key
    char t0[64], t1[64], t2[64];
    // The expected times are read back from the files, since they are whatever the clock said when
    // put wrote them.
    ASSERT_EQ(file_mtime_iso8601((b + "/.hid/y").c_str(), t0), 0);
    ASSERT_EQ(file_mtime_iso8601((b + "/a.txt").c_str(), t1), 0);
    ASSERT_EQ(file_mtime_iso8601((b + "/dir/sub/x").c_str(), t2), 0);
    EXPECT_EQ(std::string(s3_list_objects_json("bkt")),
              std::string("{\"objects\":[{\"key\":\".hid/y\",\"size\":1,\"etag\":\"fbade9e36a3f36d3d676c1b808451dd7\","
                          "\"last_modified\":\"") +
                  t0 + "\"},{\"key\":\"a.txt\",\"size\":0,\"etag\":\"d41d8cd98f00b204e9800998ecf8427e\",\"last_modified\":\"" +
                  t1 +
                  "\"},{\"key\":\"dir/sub/x\",\"size\":5,\"etag\":\"5d41402abc4b2a76b9719d911017c592\","
                  "\"last_modified\":\"" +
                  t2 + "\"}],\"bucket\":\"bkt\",\"count\":3,\"total_bytes\":6}");
}

// The limit holds for each bucket, not for the sum: 256 of the 300 objects at 2 bytes give 512,
// and the one object of 3 bytes in the other bucket brings the statistics to 257 objects and 515
// bytes.
TEST_F(reports, object_report_and_totals_stop_at_256) {
    std::string b = root + "/many";
    for (int i = 0; i < 300; i++) put(b + "/o" + std::to_string(1000 + i), "ab");
    put(root + "/other/x", "abc");
    // Both values must be read from objs before s3_get_stats_json is called, which reuses the same
    // text.
    const char* objs = s3_list_objects_json("many");
    EXPECT_EQ(json_uint(objs, "count"), 256);
    EXPECT_EQ(json_uint(objs, "total_bytes"), 512);
    const char* stats = s3_get_stats_json();
    EXPECT_EQ(json_uint(stats, "total_buckets"), 2);
    EXPECT_EQ(json_uint(stats, "total_objects"), 257);
    EXPECT_EQ(json_uint(stats, "storage_used_bytes"), 515);
}

TEST_F(reports, statistics_text) {
    std::string want = "{\"running\":1,\"port\":" + std::to_string(port) +
                       ",\"bind_addr\":\"127.0.0.1\",\"storage_root\":\"" + root +
                       "\",\"total_buckets\":0,\"total_objects\":0,\"storage_used_bytes\":0,\"requests_count\":";
    std::string got = s3_get_stats_json();
    // Only the start of the text is compared, as the request count and what follows it depend on
    // earlier activity.
    EXPECT_EQ(got.substr(0, want.size()), want);
    stop();
    EXPECT_EQ(json_uint(s3_get_stats_json(), "running"), 0);
}

TEST_F(reports, statistics_escape_the_root) {
    stop();
    std::string odd = root + "/q\"uo\\te\tdir";
    ASSERT_EQ(mkdir(odd.c_str(), 0755), 0);
    ASSERT_NE(start_on_free_port(odd), 0) << s3_last_error();
    const char* stats = s3_get_stats_json();
    EXPECT_NE(strstr(stats, "\"storage_root\":\"" ), nullptr);
    EXPECT_NE(strstr(stats, "/q\\\"uo\\\\te\\u0009dir\""), nullptr) << stats;
    EXPECT_EQ(json_str(stats, "storage_root"), odd);
    s3_server_stop();
}

TEST_F(reports, statistics_count_requests_and_bytes) {
    put(root + "/bkt/ten", "0123456789");
    const char* before = s3_get_stats_json();
    // The numbers are copied out at once, because the later call overwrites the text that before
    // points to. The test checks differences, so the counters need not start at zero: 3 requests,
    // 2 * 10 bytes served and 7 uploaded. The file ten was written to disk directly and adds
    // nothing to the uploads.
    long long r0 = json_uint(before, "requests_count"), s0 = json_uint(before, "bytes_served"),
              u0 = json_uint(before, "bytes_uploaded");
    EXPECT_EQ(req("GET", "/bkt/ten").body, "0123456789");
    EXPECT_EQ(req("GET", "/bkt/ten").body, "0123456789");
    EXPECT_EQ(req("PUT", "/bkt/seven", "1234567").status, 200);
    const char* after = s3_get_stats_json();
    EXPECT_EQ(json_uint(after, "requests_count") - r0, 3);
    EXPECT_EQ(json_uint(after, "bytes_served") - s0, 20);
    EXPECT_EQ(json_uint(after, "bytes_uploaded") - u0, 7);
}

TEST_F(reports, the_text_belongs_to_the_next_call) {
    const char* buckets = s3_list_buckets_json();
    ASSERT_STREQ(buckets, "{\"buckets\":[],\"count\":0}");
    const char* stats = s3_get_stats_json();
    // This compares pointers, not text: both reports return the same buffer, so the bucket list is
    // gone once the statistics are made. Callers must copy a report they want to keep.
    EXPECT_EQ(buckets, stats);
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(std::string(buckets).rfind("{\"running\":", 0), 0u);
}

}  // namespace
