#include "ops/buckets.h"

#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "base/config.h"
#include "base/last_error.h"
#include "base/stats.h"
#include "http/response.h"
#include "http/xml.h"
#include "store/filetime.h"
#include "store/paths.h"
#include "store/walk.h"


static constexpr std::string_view bucket_list_head =
    S3_XML_PROLOG
    "<ListAllMyBucketsResult xmlns=\"" S3_XMLNS "\">\n"
    "  <Owner>\n"
    "    <ID>" S3_OWNER_ID "</ID>\n"
    "    <DisplayName>" S3_OWNER_NAME "</DisplayName>\n"
    "  </Owner>\n"
    "  <Buckets>\n";
static constexpr std::string_view bucket_list_tail = "  </Buckets>\n</ListAllMyBucketsResult>\n";
static constexpr std::string_view location_doc =
    S3_XML_PROLOG
    "<LocationConstraint xmlns=\"" S3_XMLNS "\"></LocationConstraint>\n";
// The size excludes the terminating zero, as a string_view built from a literal stops before it.
// Any edit to the text, the prolog or the namespace must update this number or the build fails.
static_assert(bucket_list_head.size() == 209, "the bucket list head is 209 bytes");
static_assert(location_doc.size() == 129, "the location document is 129 bytes");

static void send_document(const http_request& rq, const char* doc, size_t len) {
    count_request(len, 0);
    http_send_xml(rq.sock, 200, doc, len);
}

void op_list_buckets(const http_request& rq) {
    dynbuf_guard g;
    dynbuf* b = &g.b;
    if (!b->data) return send_document(rq, "", 0);
    char created[time_text_cap];
    // Formatted once, so every bucket in one answer carries the time of the request as its
    // CreationDate, not a time read from disk.
    format_iso8601(time(nullptr), created);
    dynbuf_append(b, bucket_list_head.data(), bucket_list_head.size());
    std::vector<dir_item> names;
    list_dir_all(s_storage_root, &names);
    for (const dir_item& it : names) {
        // Names beginning with a dot in the root are not reported as buckets.
        if (it.name[0] == '.') continue;
        // Every root entry is listed, also a plain file, whose name may need escaping.
        dynbuf_printf(b, "    <Bucket>\n      <Name>");
        xml_append_escaped(b, it.name.c_str());
        dynbuf_printf(b, "</Name>\n      <CreationDate>%s</CreationDate>\n    </Bucket>\n", created);
    }
    dynbuf_append(b, bucket_list_tail.data(), bucket_list_tail.size());
    // Out of memory: an empty answer rather than a document missing buckets.
    if (b->failed) return send_document(rq, "", 0);
    send_document(rq, b->data, b->len);
}

void op_create_bucket(const http_request& rq) {
    char dir[path_buf_size];
    int made = object_path(rq.bucket, nullptr, dir) == 0 ? mkdir_p(dir) : -1;
    if (made != 0) {
        set_error("mkdir failed: %s", dir[0] ? dir : rq.bucket);
        return http_refuse(rq, err_mkdir_bucket);
    }
    count_request(0, 0);
    set_error("%s", "");
    http_send_headers(rq.sock, 200, "", 0, 0);
}

void op_delete_bucket(const http_request& rq) {
    char dir[path_buf_size];
    if (object_path(rq.bucket, nullptr, dir) != 0) return http_refuse(rq, err_delete_bucket);
    if (dir_contains_files(dir)) return http_refuse(rq, err_bucket_not_empty);
    // An object stored since the test above is never removed with the tree:
    // the bucket then stays and is reported not empty.
    int removed = delete_dir_unless_visible(dir);
    if (removed == 1) return http_refuse(rq, err_bucket_not_empty);
    if (removed != 0) return http_refuse(rq, err_delete_bucket);
    char side[path_buf_size];
    // The side directories go only after the bucket's own tree, so a refused deletion leaves them
    // untouched. Their results are ignored: the bucket is already gone, and a leftover does not
    // change the 204.
    if (mpu_bucket_path(rq.bucket, side) == 0) (void)delete_dir_recursive(side);
    if (meta_bucket_path(rq.bucket, side) == 0) (void)delete_dir_recursive(side);
    count_request(0, 0);
    set_error("%s", "");
    http_send_headers(rq.sock, 204, "", 0, 0);
}

void op_head_bucket(const http_request& rq) {
    char dir[path_buf_size];
    struct stat st;
    // The path is built first, since stat may read dir only once object_path has succeeded.
    bool found = object_path(rq.bucket, nullptr, dir) == 0 && stat(dir, &st) == 0;
    if (!found) return http_refuse(rq, err_no_such_bucket);
    count_request(0, 0);
    set_error("%s", "");
    http_send_headers(rq.sock, 200, "Content-Type: application/xml\r\nx-amz-bucket-region: us-east-1\r\n", 0, 0);
}

// The same for every bucket: in S3 an empty LocationConstraint means us-east-1, the region
// op_head_bucket reports.
void op_get_bucket_location(const http_request& rq) {
    send_document(rq, location_doc.data(), location_doc.size());
}
