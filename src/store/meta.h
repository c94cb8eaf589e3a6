// Metadata sidecars: content type, ETag and x-amz-meta-* lines of an object.
#pragma once
#include <cstddef>
#include <string>

#include "base/fd.h"
#include "base/limits.h"

// What a sidecar holds, as meta_load hands it back.
struct meta_record {
    char content_type[content_type_cap];
    char etag[etag_cap];
    char headers[meta_headers_cap];  // "name:value\r\n" lines, appended to what the caller put there
};

// Replaces the sidecar at sidecar_path (the object's, as meta_path_unchecked builds it: its
// directory is opened, and made when missing, through no symbolic link below the root) as a
// whole: content type (may be null), ETag, and the x-amz-meta-* lines of head (may be empty),
// as meta_user_lines keeps them; failures are not reported. With
// replaced given, the sidecar it replaces is kept open there (see rename_keeping_replaced),
// to be closed after answering.
void meta_save(const char* sidecar_path, const char* etag, const char* content_type, const char* head,
               size_t head_len, unique_fd* replaced = nullptr);
// Appends to *out, one "name:value" line with its LF each, the x-amz-meta-* lines of block (a
// request head, or lines as a sidecar holds them): name (any letter case) at most 255 bytes
// without blanks or control characters, value trimmed, up to its CR or LF and at most 1023
// bytes, without control characters but tab, and without DEL. Other lines are left out.
void meta_user_lines(const char* block, size_t len, std::string* out);
// Reads the sidecar of bucket/key into *out: 1 when found (the fields it gives are filled, the
// others left as the caller set them), 0 when there is none (out untouched). Each line is read
// up to its first NUL. The ETag line is taken when shorter than etag_limit (at most etag_cap).
// With user_lines given, every non-empty line after the second is appended there whole, as
// stored, with its LF.
int meta_load(const char* bucket, const char* key, meta_record* out, size_t etag_limit = etag_cap,
              std::string* user_lines = nullptr);
// Removes the sidecar of bucket/key (its directory reached through no symbolic link), ignoring
// the result; with held given, the removed sidecar is kept open there (see hold_for_removal),
// to be closed after answering.
void meta_remove(const char* bucket, const char* key, unique_fd* held = nullptr);
