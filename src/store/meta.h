// Metadata sidecars: content type, ETag and x-amz-meta-* lines of an object.
#pragma once
#include <cstddef>

#include "base/fd.h"

// Replaces the sidecar of bucket/key as a whole (content type may be null; head may be empty);
// failures are not reported. With replaced given, the sidecar it replaces is kept open there
// (see rename_keeping_replaced), to be closed after answering.
void meta_save(const char* bucket, const char* key, const char* etag, const char* content_type, const char* head,
               size_t head_len, unique_fd* replaced = nullptr);
// Reads the sidecar; 1 when found (outputs filled as present), 0 when there is none (outputs untouched).
// headers_out (1024 bytes, initialised by the caller) gets "name:value\r\n" lines.
int meta_load(const char* bucket, const char* key, char content_type_out[256], char* etag_out, size_t etag_cap,
              char headers_out[1024]);
// Removes the sidecar of bucket/key, ignoring the result; with held given, the removed
// sidecar is kept open there (see hold_for_removal), to be closed after answering.
void meta_remove(const char* bucket, const char* key, unique_fd* held = nullptr);
