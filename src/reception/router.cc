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
#include "store/meta.h"
#include "store/names.h"
#include "store/paths.h"

// Where a sub-resource of the S3 API is refused (501) rather than served.
enum class refused_at : unsigned char {
    nowhere,    // served at that level, or no sub-resource of it
    always,     // whatever the method
    but_get,    // served for GET only (the empty tag set, the owner's ACL)
};
struct sub_resource {
    std::string_view name;
    refused_at bucket;
    refused_at object;
};
// The query names of every operation of the S3 API (2006-03-01) that this server does not
// serve, at the bucket and at the object level; "lifecycleConfiguration" and "notifications"
// are no S3 names, and stay refused as earlier builds refused them. A request that names one
// is refused before anything else happens: run as the plain operation of its level it would
// delete, create or list the bucket, or read or overwrite the object.
static constexpr sub_resource k_sub_resources[] = {
    {"abac", refused_at::always, refused_at::nowhere},
    {"accelerate", refused_at::always, refused_at::nowhere},
    {"acl", refused_at::always, refused_at::but_get},
    {"analytics", refused_at::always, refused_at::nowhere},
    {"attributes", refused_at::nowhere, refused_at::always},
    {"cors", refused_at::always, refused_at::nowhere},
    {"encryption", refused_at::always, refused_at::always},
    {"intelligent-tiering", refused_at::always, refused_at::nowhere},
    {"inventory", refused_at::always, refused_at::nowhere},
    {"legal-hold", refused_at::nowhere, refused_at::always},
    {"lifecycle", refused_at::always, refused_at::nowhere},
    {"lifecycleConfiguration", refused_at::always, refused_at::nowhere},
    {"logging", refused_at::always, refused_at::nowhere},
    {"metadataConfiguration", refused_at::always, refused_at::nowhere},
    {"metadataInventoryTable", refused_at::always, refused_at::nowhere},
    {"metadataJournalTable", refused_at::always, refused_at::nowhere},
    {"metadataTable", refused_at::always, refused_at::nowhere},
    {"metrics", refused_at::always, refused_at::nowhere},
    {"notification", refused_at::always, refused_at::nowhere},
    {"notifications", refused_at::always, refused_at::nowhere},
    {"object-lock", refused_at::always, refused_at::nowhere},
    {"ownershipControls", refused_at::always, refused_at::nowhere},
    {"policy", refused_at::always, refused_at::nowhere},
    {"policyStatus", refused_at::always, refused_at::nowhere},
    {"publicAccessBlock", refused_at::always, refused_at::nowhere},
    {"renameObject", refused_at::nowhere, refused_at::always},
    {"replication", refused_at::always, refused_at::nowhere},
    {"requestPayment", refused_at::always, refused_at::nowhere},
    {"restore", refused_at::nowhere, refused_at::always},
    {"retention", refused_at::nowhere, refused_at::always},
    {"select", refused_at::nowhere, refused_at::always},
    {"session", refused_at::always, refused_at::nowhere},
    {"tagging", refused_at::always, refused_at::but_get},
    {"torrent", refused_at::nowhere, refused_at::always},
    {"versioning", refused_at::always, refused_at::nowhere},
    {"versions", refused_at::always, refused_at::nowhere},
    {"website", refused_at::always, refused_at::nowhere},
};

// True when a piece of rq's query names a sub-resource refused at rq's level for rq's method.
static bool names_refused_sub_resource(const http_request& rq) {
    std::string_view pieces[query_pieces_max];
    size_t count = query_pieces(rq.query, pieces, query_pieces_max);
    if (count > query_pieces_max) count = query_pieces_max;
    bool get = text_ieq(rq.method, "GET");
    for (size_t i = 0; i < count; i++) {
        std::string_view name = pieces[i].substr(0, pieces[i].find('='));
        for (const sub_resource& r : k_sub_resources) {
            if (r.name != name) continue;
            refused_at where = rq.level == req_level::bucket ? r.bucket : r.object;
            if (where == refused_at::always || (where == refused_at::but_get && !get)) return true;
        }
    }
    return false;
}

// Request headers that ask an object for what this server does not do: keys and grants it
// keeps none of, encryption under a key, locks and retention, tags. Dropped silently, each
// would leave the client believing the object has what it asked for.
enum class header_match : unsigned char { name, prefix };
struct refused_header {
    std::string_view name;
    header_match match;
    const s3_error* answer;
};
static constexpr refused_header k_refused_headers[] = {
    {"x-amz-server-side-encryption-customer-", header_match::prefix, &err_not_implemented},
    {"x-amz-copy-source-server-side-encryption-customer-", header_match::prefix, &err_not_implemented},
    {"x-amz-server-side-encryption-aws-kms-key-id", header_match::name, &err_not_implemented},
    {"x-amz-server-side-encryption-context", header_match::name, &err_not_implemented},
    {"x-amz-object-lock-", header_match::prefix, &err_not_implemented},
    {"x-amz-tagging", header_match::name, &err_not_implemented},
    {"x-amz-grant-", header_match::prefix, &err_acl_not_supported},
};

// The refusal an object request earns by its headers, or null. x-amz-acl may name the owner's
// ACL alone (which every object has); x-amz-server-side-encryption may ask for AES256, which
// S3 gives every object by default, and nothing else.
static const s3_error* object_header_refusal(const http_request& rq) {
    size_t pos = 0;
    std::string_view name, value;
    while (hdr_next(rq.head, rq.header_len, &pos, &name, &value)) {
        if (!text_istarts(name, "x-amz-")) continue;
        for (const refused_header& h : k_refused_headers)
            if (h.match == header_match::prefix ? text_istarts(name, h.name) : text_ieq(name, h.name)) return h.answer;
        if (text_ieq(name, "x-amz-acl") && value != "private" && value != "bucket-owner-full-control")
            return &err_acl_not_supported;
        if (text_ieq(name, "x-amz-server-side-encryption") && value != "AES256")
            return text_istarts(value, "aws:kms") ? &err_not_implemented : &err_encryption_method;
    }
    return nullptr;
}

static bool method_is(const http_request& rq, const char* m) { return text_ieq(rq.method, m); }

// The refusal a write earns by the metadata it would keep (checked before its body is read), or
// null: more than S3 keeps, or an entry no answer could carry back. None is ever dropped.
static const s3_error* metadata_refusal(const http_request& rq, s3_error_named* named) {
    std::string_view bad;
    switch (meta_request_check(rq.head, rq.header_len, &bad)) {
        case meta_check::ok: break;
        case meta_check::too_large: return &err_metadata_too_large;
        case meta_check::invalid: return &named->set(err_header_chars, bad);
    }
    return nullptr;
}

static void route_object(const http_request& rq) {
    if (names_refused_sub_resource(rq)) return http_refuse(rq, err_not_implemented);
    if (const s3_error* refusal = object_header_refusal(rq)) return http_refuse(rq, *refusal);
    // A key with a segment named as the server's own files would be swept, or hidden, or
    // would share its file with a folder object.
    std::string_view reserved = key_reserved_form(rq.key);
    if (!reserved.empty()) {
        s3_error_named named;
        return http_refuse(rq, named.set(err_reserved_key, reserved));
    }
    if (qhas(rq.query, "tagging") && method_is(rq, "GET")) return op_get_object_tagging(rq);
    if (qhas(rq.query, "acl") && method_is(rq, "GET")) return op_get_object_acl(rq);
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
        unique_fd upload(mpu_upload_open_for(rq.bucket, rq.key, upload_id));
        return http_refuse(rq, upload ? err_mpu_method : err_no_such_upload);
    }
    bool writes = method_is(rq, "PUT") || (qhas(rq.query, "uploads") && method_is(rq, "POST"));
    s3_error_named named;
    if (const s3_error* refusal = writes ? metadata_refusal(rq, &named) : nullptr) return http_refuse(rq, *refusal);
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
    if (names_refused_sub_resource(rq)) return http_refuse(rq, err_not_implemented);
    // A bucket that would hold locked objects cannot be had.
    std::string_view lock;
    if (method_is(rq, "PUT") && hdr_find(rq.head, rq.header_len, "x-amz-bucket-object-lock-enabled", &lock) &&
        text_ieq(lock, "true"))
        return http_refuse(rq, err_not_implemented);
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
