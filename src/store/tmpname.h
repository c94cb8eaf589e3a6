// Names of temporary files: hidden, unique in the process through s_seq.
#pragma once
#include <cstdint>
#include <string_view>

#include "base/limits.h"

// The next value of the process-wide temporary-name counter (first is 1).
uint64_t tmp_next_seq();
// bucket_dir/.upload-SECONDS-THREAD-SEQ.tmp into out; 0, or -1 when too long.
[[nodiscard]] int upload_tmp_path(const char* bucket_dir, char out[path_buf_size]);
// <dir of object_path>/.mpu-THREAD-SEQ.tmp into out; 0, or -1 when too long.
[[nodiscard]] int completion_tmp_path(const char* object_path, char out[path_buf_size]);
// <dir of sidecar_path>/.meta-THREAD-SEQ.tmp into out, where a sidecar is written before it
// replaces the old one; 0, or -1 when too long.
[[nodiscard]] int sidecar_tmp_path(const char* sidecar_path, char out[path_buf_size]);

// The kinds of temporary name above.
enum class tmp_kind { none, upload, completion, sidecar };
// Which kind of temporary name name is (exactly one of the three forms, numbers in decimal),
// or none.
tmp_kind tmp_name_kind(std::string_view name);
