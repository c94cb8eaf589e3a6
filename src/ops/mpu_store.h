// The multipart upload store: initiate, upload part, abort, the stale sweep.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "http/message.h"
#include "base/limits.h"

// Opens the directory of upload upload_id of bucket, through no symbolic link below the root;
// a descriptor, or -1 when there is none.
int mpu_upload_open(const char* bucket, const char* upload_id);
// mpu_upload_open for a request about key: -1 too when the upload is another key's (an upload
// id belongs to the key it was initiated for, and names no upload under any other).
int mpu_upload_open_for(const char* bucket, const char* key, const char* upload_id);
// Removes the directory of bucket's upload upload_id and all it holds, following no link
// (errors ignored).
void mpu_upload_remove(const char* bucket, const char* upload_id);
// Reads the meta of the upload whose directory is open as upload_dir: key (4096) and content
// type (256), and with user_lines given the x-amz-meta-* lines of the initiation (as a sidecar
// holds them; none in the meta of an upload initiated by an earlier build); 0, or -1 when
// missing or empty, or (with for_key given) when the key it names is another.
int mpu_meta_read_at(int upload_dir, char key_out[object_key_cap], char ctype_out[content_type_cap],
                     std::string* user_lines = nullptr, const char* for_key = nullptr);
// Reads part n's stored ETag from the open upload directory, and with checksum given the
// checksum the part was stored with (its algorithm's name after "x-amz-checksum-", a blank and
// the Base64 value; empty when none); 0, or -1 when missing or empty.
int mpu_part_etag_at(int upload_dir, uint64_t part, char etag_out[part_etag_cap], std::string* checksum = nullptr);
// The checksum an upload was initiated with, as the lines of its meta (mpu_meta_read_at) name it.
struct mpu_checksum {
    std::string alg;         // the algorithm's name after "x-amz-checksum-" ("crc32"); empty when none
    bool composite = false;  // the parts' checksums make the object's (else FULL_OBJECT)
};
mpu_checksum mpu_checksum_of(const std::string& meta_lines);
// POST or PUT on an object with uploads.
void op_initiate_upload(const http_request& rq);
// PUT with a valid uploadId and partNumber; with a non-empty x-amz-copy-source, UploadPartCopy.
void op_upload_part(const http_request& rq, const char* upload_id);
// Reads an x-amz-copy-source-range value "bytes=A-B" against a source of size bytes:
// 1 with the inclusive range in first/last, 0 when malformed, -1 when outside the source.
int mpu_parse_copy_range(std::string_view value, uint64_t size, uint64_t* first, uint64_t* last);
// DELETE with a valid uploadId.
void op_abort_upload(const http_request& rq, const char* upload_id);

