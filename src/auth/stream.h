// Per-thread streaming-signature state and the chunk and trailer checks.
#pragma once
#include <cstddef>

#include "auth/sigv4.h"

struct stream_state {
    int active;                 // the body is aws-chunked
    int verify;                 // chunk signatures are verified
    int trailer;                // checksum trailer and trailer signature are checked
    unsigned char signing_key[32];
    char amz_date[24];
    char scope_date[12];        // the credential date the chunks are signed under
    char scope[sigv4_scope_cap];  // its whole credential scope, built once when armed
    char prev_signature[65];
    char trailer_signature[65];
    char trailer_lines[1024];
    int unsigned_chunks;        // chunk lines are a bare size, nothing is signed, the declared checksum trailer is checked
};

extern thread_local stream_state s_stream;
extern thread_local char s_stream_crc_trailer[128];
extern thread_local int s_stream_sigfail;

// Arms s_stream for a bucket or object request whose head announces an aws-chunked body.
void stream_arm_request(const char* head, size_t head_len, const char* authorization, const char* amz_date);
// Fills the signing data and sets verify; leaves verify 0 on any failure.
void s3_stream_arm(const char* authorization, const char* amz_date, const char* mode);
// 1 valid, 0 mismatch, -1 malformed chunk header line (CR removed).
int s3_verify_chunk_signature(const char* line, const char* chunk_hash_hex);
// 1 valid, 0 mismatch, for the received trailer signature.
int s3_verify_trailer_signature();
// Clears active, verify, trailer, unsigned_chunks, the CRC trailer, trailer signature and trailer lines.
void stream_clear();
