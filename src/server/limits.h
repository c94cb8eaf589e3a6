// Every fixed limit of the server, named once, with why it is what it is.
#pragma once
#include <cstddef>
#include <cstdint>

// A path under the storage root: root (4095) + bucket (63) + key (4095) could
// exceed this, so every builder refuses instead of cutting.
inline constexpr size_t path_buf_size = 4352;
inline constexpr size_t path_max_len = path_buf_size - 1;

// Configuration capacities (terminator included).
inline constexpr size_t storage_root_cap = 4096;
inline constexpr size_t key_cap = 256;
inline constexpr size_t bind_addr_cap = 64;
inline constexpr size_t error_cap = 1024;

// Connection admission and threads.
inline constexpr int max_connections = 32;
inline constexpr int listen_backlog = 64;
inline constexpr size_t thread_stack_size = 4 * 1024 * 1024;
// Stacks the server keeps for its connection threads. A thread leaves the
// admission count before it closes its connection (and may drain it for up to
// 2 s), and its stack is handed on only once it has been joined, so more
// threads than admitted connections can hold one; twice as many covers that,
// and a thread that finds none free gets a stack from the thread library.
inline constexpr int conn_stack_slots = 2 * max_connections;
inline constexpr int socket_timeout_seconds = 60;

// Request head.
inline constexpr size_t head_initial_size = 8192;
inline constexpr size_t head_max_size = 65536;
inline constexpr size_t request_line_max = 4599;

// Parsed request fields (terminator included).
inline constexpr size_t method_cap = 16;
inline constexpr size_t target_cap = 4352;
inline constexpr size_t version_cap = 16;
inline constexpr size_t query_cap = 2048;
inline constexpr size_t authorization_cap = 2048;
inline constexpr size_t host_cap = 512;
inline constexpr size_t amz_date_cap = 64;
inline constexpr size_t content_sha256_cap = 128;
inline constexpr size_t bucket_cap = 64;
inline constexpr size_t object_key_cap = 4096;
inline constexpr size_t key_max_len = 4095;
inline constexpr size_t key_segment_max = 255;

// Body intake.
inline constexpr uint64_t content_length_max = 4294967296ULL;
inline constexpr size_t body_piece_size = 262144;
inline constexpr size_t aws_chunk_line_max = 510;
inline constexpr uint64_t aws_chunk_max = 8388608;

// File digests read in these pieces.
inline constexpr size_t md5_file_piece = 65536;
inline constexpr size_t sha_file_piece = 262144;

// Multi-object delete and multipart completion bodies are held in memory.
inline constexpr uint64_t delete_body_max = 67108864;
inline constexpr uint64_t complete_body_max = 16777216;
inline constexpr size_t small_body_default = 1024;
inline constexpr int mpu_max_parts = 10000;

// Listings.
inline constexpr long list_max_keys = 1000;

// Reports.
inline constexpr size_t result_buf_size = 1048576;
inline constexpr int report_max_objects = 256;
inline constexpr int report_max_root_names = 512;

// Stale multipart uploads are swept at start when older than this.
inline constexpr long mpu_stale_seconds = 604800;
