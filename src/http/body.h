// Request body intake into files (Content-Length, HTTP chunked, aws-chunked).
#pragma once
#include <cstdint>

// Receives the body into tmp_path with its MD5; 0, or -1 with the last-error text set
// (s_stream_sigfail set for signature and checksum failures). size_out set on every return.
int read_body_to_file(int sock, const char* head, uint64_t head_len, const char* pre, uint64_t pre_len,
                      const char* tmp_path, char md5_out[33], uint64_t* size_out);
// 1 when value is a 64-hex SHA-256 that differs from the file's, else 0.
int verify_payload_hash(const char* path, const char* value);
