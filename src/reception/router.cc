#include "reception/router.h"

#include <sys/stat.h>

#include <string_view>

#include "base/text.h"
#include "http/response.h"
#include "ops/buckets.h"
#include "ops/listing.h"
#include "ops/mpu_complete.h"
#include "ops/mpu_list.h"
#include "ops/mpu_store.h"
#include "ops/multi_delete.h"
#include "ops/object_acl.h"
#include "ops/object_read.h"
#include "ops/object_tagging.h"
#include "ops/object_write.h"
#include "reception/request.h"
#include "store/names.h"
#include "store/paths.h"

// Bucket sub-resources that are not implemented, in the order they are tested.
static const char* const oos[] = {"versioning", "tagging",   "lifecycle", "lifecycleConfiguration", "cors",
                                  "acl",        "policy",    "replication", "website",              "logging",
                                  "notifications", "requestPayment", "analytics", "inventory",     "metrics",
                                  "accelerate", "object-lock"};

// Object sub-resources that are not implemented: answering them with the
// object's bytes, or storing their body as the object, would be wrong.
static const char* const object_oos[] = {"acl",     "tagging", "retention", "legal-hold",
                                         "torrent", "restore", "select",    "attributes"};

static bool method_is(const http_request& rq, const char* m) { return text_ieq(rq.method, m); }

static void route_object(const http_request& rq) {
    // A key with a segment named as the server's own files would be swept, or hidden, or
    // would share its file with a folder object.
    std::string_view reserved = key_reserved_form(rq.key);
    if (!reserved.empty()) {
        s3_error_named named;
        return http_refuse(rq, named.set(err_reserved_key, reserved));
    }
    if (qhas(rq.query, "tagging") && method_is(rq, "GET")) return op_get_object_tagging(rq);
    if (qhas(rq.query, "acl") && method_is(rq, "GET")) return op_get_object_acl(rq);
    for (const char* name : object_oos)
        if (qhas(rq.query, name)) return http_refuse(rq, err_not_implemented);
    // A request that names an upload is about that upload, whatever its id looks like: it never
    // falls through to the object of the same key.
    std::string_view id;
    if (qhas(rq.query, "uploadId")) {
        if (!qfind(rq.query, "uploadId", &id) || !upload_id_valid(id.data(), id.size()))
            return http_refuse(rq, err_no_such_upload);
        char upload_id[upload_id_cap];
        text_copy(upload_id, id);
        std::string_view part;
        if (method_is(rq, "PUT") && qfind(rq.query, "partNumber", &part)) return op_upload_part(rq, upload_id);
        if (method_is(rq, "POST")) return op_complete_upload(rq, upload_id);
        if (method_is(rq, "DELETE")) return op_abort_upload(rq, upload_id);
        if (method_is(rq, "GET")) return op_list_parts(rq, upload_id);
        // Any other request about an upload that does not exist is told so.
        unique_fd upload(mpu_upload_open(rq.bucket, upload_id));
        return http_refuse(rq, upload ? err_mpu_method : err_no_such_upload);
    }
    if (qhas(rq.query, "uploads") && (method_is(rq, "POST") || method_is(rq, "PUT"))) return op_initiate_upload(rq);
    if (method_is(rq, "PUT")) {
        std::string_view src;
        if (hdr_find(rq.head, rq.header_len, "x-amz-copy-source", &src) && !src.empty()) return op_copy_object(rq);
        return op_put_object(rq);
    }
    if (method_is(rq, "GET")) return op_get_object(rq, false);
    if (method_is(rq, "HEAD")) return op_get_object(rq, true);
    if (method_is(rq, "DELETE")) return op_delete_object(rq);
    http_refuse(rq, err_object_method);
}

static bool bucket_dir_exists(const http_request& rq) {
    char dir[path_buf_size];
    struct stat st;
    return object_path(rq.bucket, nullptr, dir) == 0 && stat(dir, &st) == 0 && S_ISDIR(st.st_mode);
}

static void route_bucket(const http_request& rq) {
    for (const char* name : oos)
        if (qhas(rq.query, name)) return http_refuse(rq, err_not_implemented);
    if (method_is(rq, "PUT")) return op_create_bucket(rq);
    if (method_is(rq, "DELETE")) return op_delete_bucket(rq);
    if (method_is(rq, "GET")) {
        if (!bucket_dir_exists(rq)) return http_refuse(rq, err_no_such_bucket);
        if (qhas(rq.query, "location")) return op_get_bucket_location(rq);
        if (qhas(rq.query, "uploads")) return op_list_uploads(rq);
        return op_list_objects(rq);
    }
    if (method_is(rq, "HEAD")) return op_head_bucket(rq);
    if (method_is(rq, "POST") && qhas(rq.query, "delete")) return op_delete_objects(rq);
    http_refuse(rq, err_bucket_method);
}

void route_request(const http_request& rq) {
    switch (rq.level) {
        case req_level::service:
            if (method_is(rq, "GET")) return op_list_buckets(rq);
            return http_refuse(rq, err_service_method);
        case req_level::bucket: return route_bucket(rq);
        case req_level::object: return route_object(rq);
    }
}
