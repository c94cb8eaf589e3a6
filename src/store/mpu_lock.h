// The in-process lock of one multipart upload.
#pragma once
#include <mutex>

// The mutex that serialises the commit steps of bucket/upload_id: storing a received
// part under its number, completion's check-and-snapshot and its final rename, abort.
// Striped: unrelated uploads may share one. Never held while a body is received.
std::mutex& mpu_upload_lock(const char* bucket, const char* upload_id);
