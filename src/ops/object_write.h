// PutObject and CopyObject.
#pragma once
#include <sys/stat.h>

#include <cstddef>

#include "base/fd.h"
#include "http/message.h"

// Decoded copy source of an x-amz-copy-source value.
struct copy_source {
    char bucket[bucket_cap];
    char key[object_key_cap];
};

// Reads an x-amz-copy-source value (leading '/' skipped, percent-decoded as a whole, split at
// the first '/'); 1 when it names a valid source, 0 when invalid, -1 when memory is short.
int parse_copy_source(const char* value, size_t len, copy_source* out);
// What open_copy_source found.
enum class copy_open {
    opened,     // *src open on the regular file named, *st its status
    invalid,    // the value names no valid source
    no_memory,  // the value could not be read
    missing,    // no regular file stands there
    unopened,   // a regular file stands there (*st its status) but could not be opened
};
// Reads an x-amz-copy-source value into *cs and opens the source object for a copy through
// one descriptor, so that the bytes copied are those of the file that was examined.
copy_open open_copy_source(const char* value, copy_source* cs, unique_fd* src, struct stat* st);
// Answers 200 with the copy result document <element> (CopyObjectResult or CopyPartResult)
// holding the quoted ETag, the ISO 8601 modification time and more (element lines, may be null),
// extra (may be null) among its header lines.
void send_copy_result(int sock, const char* element, const char* etag, const char* last_modified,
                      const char* extra = nullptr, const char* more = nullptr);
// PUT on an object without (or with an empty) x-amz-copy-source.
void op_put_object(const http_request& rq);
// PUT on an object with a non-empty x-amz-copy-source.
void op_copy_object(const http_request& rq);
