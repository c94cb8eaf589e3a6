// Every S3 error the server answers, spelled exactly as clients see it: the one table of
// S3 error codes, which no other code spells. It sits in base because the authentication
// gate (auth) names the entry a refused request is answered with, and the body intake names
// the entries of failed checks, while only the HTTP layer sends them.
#pragma once
#include <cstddef>
#include <cstring>
#include <string_view>

struct s3_error {
    int status;
    const char* code;
    const char* message;
    const char* region = nullptr;  // the Region element of the document, for an answer SDKs sign again by
};

// An answer whose message names the header or value it is about: the entry's message with its
// "%s" replaced by the name, and a second "%s" by the second name (each cut to fit, & < > and
// control characters as "?"). The entry points into the text it owns, so the record is neither
// copied nor moved.
struct s3_error_named {
    s3_error error{};
    char text[320] = "";
    s3_error_named() = default;
    s3_error_named(const s3_error_named&) = delete;
    s3_error_named& operator=(const s3_error_named&) = delete;
    // Fills the record from entry e (whose message holds one "%s", or two) and the names; the
    // answer to send.
    const s3_error& set(const s3_error& e, std::string_view name, std::string_view second = {}) {
        std::string_view m(e.message), names[2] = {name, second};
        size_t n = 0;
        for (int i = 0; i < 2; i++) {
            size_t at = m.find("%s");
            if (at == std::string_view::npos) at = m.size();
            append(m.substr(0, at), &n, false);
            if (at < m.size()) append(names[i], &n, true);
            m = at < m.size() ? m.substr(at + 2) : std::string_view();
        }
        append(m, &n, false);
        text[n] = '\0';
        error = s3_error{e.status, e.code, text, e.region};
        return error;
    }

private:
    // A name comes from the request and goes into a document's text unescaped: what that text
    // cannot hold as it is becomes "?".
    void append(std::string_view piece, size_t* n, bool name) {
        size_t room = sizeof text - 1 - *n;
        if (piece.size() > room) piece = piece.substr(0, room);
        for (unsigned char c : piece)
            text[(*n)++] = name && (c == '&' || c == '<' || c == '>' || c < 0x20 || c == 0x7f) ? '?' : (char)c;
    }
};

inline constexpr s3_error err_bad_path{400, "InvalidRequest", "Invalid request path"};
inline constexpr s3_error err_key_too_long{400, "KeyTooLongError", "Your key is too long"};
inline constexpr s3_error err_service_method{405, "MethodNotAllowed", "Only GET on / is supported"};
inline constexpr s3_error err_mpu_method{405, "MethodNotAllowed", "Method not allowed for multipart"};
inline constexpr s3_error err_object_method{405, "MethodNotAllowed", "Method not supported for objects"};
inline constexpr s3_error err_bucket_method{405, "MethodNotAllowed", "Method not supported for buckets"};
inline constexpr s3_error err_not_implemented{501, "NotImplemented",
                                              "A header you provided implies functionality that is not implemented"};
// Canned ACLs other than the owner's alone, and grants: objects here have no ACL but their owner's,
// as in an S3 bucket whose ACLs are disabled.
inline constexpr s3_error err_acl_not_supported{400, "AccessControlListNotSupported", "The bucket does not allow ACLs"};
inline constexpr s3_error err_encryption_method{400, "InvalidArgument", "The encryption method specified is not supported"};
inline constexpr s3_error err_no_such_bucket{404, "NoSuchBucket", "The specified bucket does not exist"};
// Keys the layout cannot keep apart from another key, or from the server's own files.
inline constexpr s3_error err_key_nul{400, "InvalidArgument", "Object keys with a NUL byte are not supported"};
inline constexpr s3_error err_key_empty_segment{400, "InvalidArgument",
                                                "Object keys with an empty path segment are not supported"};
// Named: the reserved form a segment of the key has (".upload-*.tmp", ".s3folder").
inline constexpr s3_error err_reserved_key{
    400, "InvalidArgument", "Object keys with a segment of the form %s are not supported: the name is reserved"};

// The request head, before anything acts on it.
inline constexpr s3_error err_too_many_query{400, "InvalidRequest", "Too many query parameters"};
inline constexpr s3_error err_content_length{400, "InvalidRequest", "Invalid Content-Length"};
// Named: the header that occurs more than once.
inline constexpr s3_error err_repeated_header{400, "InvalidRequest", "The header %s may occur only once"};
inline constexpr s3_error err_checksum_type{400, "InvalidRequest", "Value for x-amz-checksum-type header is invalid."};
inline constexpr s3_error err_missing_length{411, "MissingContentLength",
                                             "You must provide the Content-Length HTTP header."};
// A body whose chunked or aws-chunked framing breaks its own rules: nothing of it is stored.
inline constexpr s3_error err_chunked_malformed{400, "InvalidRequest",
                                                "The chunked encoding of the request body is malformed"};
// A body whose decoded size is not what the request declared for it.
inline constexpr s3_error err_incomplete_body{
    400, "IncompleteBody", "You did not provide the number of bytes specified by the Content-Length HTTP header"};
// A body that stopped short of its length: the client closed its side or fell silent.
inline constexpr s3_error err_request_timeout{
    400, "RequestTimeout",
    "Your socket connection to the server was not read from or written to within the timeout period. Idle "
    "connections will be closed."};
// With keys set, a body that no signed x-amz-content-sha256 covers.
inline constexpr s3_error err_missing_content_sha256{400, "InvalidRequest",
                                                     "Missing required header for this request: x-amz-content-sha256"};

// Authentication.
inline constexpr s3_error err_time_skewed{403, "RequestTimeTooSkewed",
                                          "The difference between the request time and the server's time is too large"};
inline constexpr s3_error err_signature{403, "SignatureDoesNotMatch",
                                        "The request signature we calculated does not match the signature you provided"};
inline constexpr s3_error err_access_denied{403, "AccessDenied", "Access Denied"};
inline constexpr s3_error err_unsigned_header{403, "AccessDenied",
                                              "There were headers present in the request which were not signed"};
inline constexpr s3_error err_malformed_date{
    403, "AccessDenied", "The x-amz-date header is malformed: it must be a real time in the form YYYYMMDDTHHMMSSZ"};
// A credential scoped to another region or service: SDKs read the Region element and sign again.
// Named: the region or service the credential names.
inline constexpr s3_error err_wrong_region{
    400, "AuthorizationHeaderMalformed",
    "The authorization header is malformed; the region '%s' is wrong; expecting 'us-east-1'", "us-east-1"};
inline constexpr s3_error err_wrong_service{
    400, "AuthorizationHeaderMalformed",
    "The authorization header is malformed; incorrect service '%s'. This endpoint belongs to 's3'."};
// An Authorization header of signature version 2 ("AWS access-key:signature").
inline constexpr s3_error err_signature_v2{
    400, "InvalidRequest",
    "The authorization mechanism you have provided is not supported. Please use AWS4-HMAC-SHA256."};
// A signed header whose canonical form is longer than the server holds: refused, never cut.
inline constexpr s3_error err_signed_header_size{400, "RequestHeaderSectionTooLarge",
                                                 "Your request header section exceeds the maximum allowed size."};
inline constexpr s3_error err_sha256_mismatch{403, "XAmzContentSHA256Mismatch",
                                              "The x-amz-content-sha256 header you provided did not match what we computed"};

// Buckets.
inline constexpr s3_error err_mkdir_bucket{500, "InternalError", "Failed to create bucket directory"};
inline constexpr s3_error err_bucket_not_empty{409, "BucketNotEmpty", "The bucket you tried to delete is not empty"};
inline constexpr s3_error err_delete_bucket{500, "InternalError", "Failed to delete bucket"};

// Object writes.
inline constexpr s3_error err_store_body{500, "InternalError", "Failed to store object body"};
inline constexpr s3_error err_move_object{500, "InternalError", "Failed to move object into place"};
inline constexpr s3_error err_copy_source{400, "InvalidArgument", "Invalid copy source"};
inline constexpr s3_error err_copy_no_source{404, "NoSuchKey", "The source key does not exist"};
inline constexpr s3_error err_copy_failed{500, "InternalError", "Copy failed"};
inline constexpr s3_error err_metadata_directive{400, "InvalidArgument", "Unknown metadata directive."};
inline constexpr s3_error err_metadata_too_large{400, "MetadataTooLarge",
                                                 "Your metadata headers exceed the maximum allowed metadata size."};
// Conditional writes (If-None-Match: *, If-Match) whose condition does not hold when the
// object would be put in place; the key's lock that makes that moment one.
inline constexpr s3_error err_write_precondition{412, "PreconditionFailed",
                                                 "At least one of the pre-conditions you specified did not hold"};
inline constexpr s3_error err_key_lock{500, "InternalError", "Failed to lock key"};
inline constexpr s3_error err_upload_lock{500, "InternalError", "Failed to lock upload"};
inline constexpr s3_error err_list_token{500, "InternalError", "Failed to store listing token"};

// Object reads and deletes.
inline constexpr s3_error err_no_such_key{404, "NoSuchKey", "The specified key does not exist"};
inline constexpr s3_error err_precondition{412, "PreconditionFailed", "The precondition failed"};
inline constexpr s3_error err_invalid_range{416, "InvalidRange", "The requested range is not satisfiable"};
// GET and HEAD of one part of an object (partNumber).
inline constexpr s3_error err_read_part_number{400, "InvalidArgument",
                                               "Part number must be an integer between 1 and 10000, inclusive"};
inline constexpr s3_error err_invalid_part_number{416, "InvalidPartNumber", "The requested partnumber is not satisfiable"};
inline constexpr s3_error err_range_and_part{400, "InvalidRequest",
                                             "Cannot specify both Range header and partNumber query parameter"};
// Named: a response-* parameter, a metadata header or a system header whose value (or name) no
// response header line could carry.
inline constexpr s3_error err_header_chars{400, "InvalidArgument", "%s holds a character no header line can carry"};
inline constexpr s3_error err_delete_object{500, "InternalError", "Failed to delete object"};

// Multi-object delete: the body, and the codes of the Error entries of its answer.
inline constexpr s3_error err_delete_body_large{400, "MalformedXML", "Body too large"};
inline constexpr s3_error err_delete_too_many{
    400, "MalformedXML", "The XML you provided was not well-formed or did not validate against our published schema"};
inline constexpr s3_error err_delete_invalid_key{400, "InvalidRequest", "Invalid key"};
inline constexpr s3_error err_delete_failed{500, "InternalError", "Failed to delete"};

// Multipart.
inline constexpr s3_error err_part_number{400, "InvalidArgument", "Invalid part number"};
inline constexpr s3_error err_no_such_upload{404, "NoSuchUpload", "The specified multipart upload does not exist"};
inline constexpr s3_error err_store_part{500, "InternalError", "Failed to store part"};
inline constexpr s3_error err_too_many_parts{400, "InvalidRequest", "Too many parts in CompleteMultipartUpload"};
inline constexpr s3_error err_no_parts{400, "InvalidRequest", "No parts provided"};
inline constexpr s3_error err_part_not_found{400, "InvalidPart", "One or more of the specified parts could not be found"};
inline constexpr s3_error err_part_etag{400, "InvalidPart", "The specified part etag does not match the etag we stored"};
inline constexpr s3_error err_open_target{500, "InternalError", "Cannot open target"};
inline constexpr s3_error err_part_missing{400, "InvalidPart", "Part file missing"};
inline constexpr s3_error err_concat_write{500, "InternalError", "Concat write fail"};
inline constexpr s3_error err_rename_failed{500, "InternalError", "Rename failed"};
inline constexpr s3_error err_part_order{
    400, "InvalidPartOrder",
    "The list of parts was not in ascending order. Parts must be ordered by part number."};
inline constexpr s3_error err_entity_too_large{400, "EntityTooLarge",
                                               "Your proposed upload exceeds the maximum allowed object size."};
// The meta file keeps the key on one line, so a key holding a line break would
// complete under another key (and read part of itself as the content type).
inline constexpr s3_error err_mpu_key_chars{400, "InvalidArgument", "Multipart keys cannot contain CR or LF"};
// An upload whose meta could not be written does not exist; handing out its id
// would only defer the failure to every later request.
inline constexpr s3_error err_mpu_create{500, "InternalError", "Failed to create upload"};
inline constexpr s3_error err_copy_range_form{
    400, "InvalidArgument",
    "The x-amz-copy-source-range value must be of the form bytes=first-last where first and last are the "
    "zero-based offsets of the first and last bytes to copy"};
inline constexpr s3_error err_copy_range_size{400, "InvalidArgument", "Range specified is not valid for source object"};

// Integrity headers and checksum trailers of uploads.
inline constexpr s3_error err_invalid_md5{400, "InvalidDigest", "The Content-MD5 you specified was invalid."};
inline constexpr s3_error err_bad_md5{400, "BadDigest", "The Content-MD5 you specified did not match what we received."};
inline constexpr s3_error err_bad_crc32{400, "BadDigest", "The CRC32 you specified did not match the calculated checksum."};
inline constexpr s3_error err_bad_crc32c{400, "BadDigest",
                                         "The CRC32C you specified did not match the calculated checksum."};
inline constexpr s3_error err_bad_sha1{400, "BadDigest", "The SHA1 you specified did not match the calculated checksum."};
inline constexpr s3_error err_bad_sha256{400, "BadDigest",
                                         "The SHA256 you specified did not match the calculated checksum."};
inline constexpr s3_error err_bad_crc64nvme{400, "BadDigest",
                                            "The CRC64NVME you specified did not match the calculated checksum."};
// Two checksums of different algorithms for one body.
inline constexpr s3_error err_checksum_multiple{
    400, "InvalidRequest", "Expecting a single x-amz-checksum- header. Multiple checksum Types are not allowed."};
// Named: a checksum header whose value is no digest of its algorithm, or the
// x-amz-sdk-checksum-algorithm that names another algorithm than the checksum sent.
inline constexpr s3_error err_checksum_value{400, "InvalidRequest", "Value for %s header is invalid."};
// Named: the algorithm an upload was initiated with, and the one a part brought ("null": none).
inline constexpr s3_error err_part_checksum_type{
    400, "InvalidRequest", "Checksum Type mismatch occurred, expected checksum Type: %s, actual checksum Type: %s"};
// Named: the upload's algorithm, and the number of the part whose checksum the completion lacks.
inline constexpr s3_error err_complete_checksum_missing{
    400, "InvalidRequest",
    "The upload was created using a %s checksum. The complete request must include the checksum for each part. "
    "It was missing for part %s in the request."};
inline constexpr s3_error err_part_checksum{400, "InvalidPart",
                                            "The checksum given for a part does not match the checksum stored for it"};
// Named: the header or trailer, or the x-amz-sdk-checksum-algorithm value.
inline constexpr s3_error err_unknown_checksum{400, "InvalidRequest", "Unsupported checksum algorithm: %s"};
inline constexpr s3_error err_checksum_missing{
    400, "InvalidRequest", "x-amz-sdk-checksum-algorithm specified, but no %s header or trailer was found"};
inline constexpr s3_error err_trailer_missing{400, "InvalidRequest",
                                              "The trailer %s announced by x-amz-trailer was not received"};
inline constexpr s3_error err_trailer_unannounced{400, "InvalidRequest",
                                                  "The trailer %s was not announced by x-amz-trailer"};
