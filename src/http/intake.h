// The record one body's intake fills while it receives, and the steps every framing shares:
// the piece buffers, the hashing lanes, storing decoded bytes with every digest asked for.
// Used by the body readers of this layer only (body, aws_chunked, checksums).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth/md5.h"
#include "auth/sha1.h"
#include "auth/sha256.h"
#include "base/errors.h"
#include "base/intake_pipe.h"
#include "base/limits.h"
#include "base/text.h"
#include "http/source.h"

// Digests computed beside the MD5, as bits.
enum : unsigned { want_sha256 = 1, want_crc32 = 2, want_crc32c = 4, want_sha1 = 8, want_crc64nvme = 16 };

// A checksum an upload may declare, as a header or as the trailer of an unsigned streaming body.
struct checksum_alg {
    std::string_view name;  // the header and trailer name
    unsigned bit;
    size_t len;             // digest bytes
    const s3_error* mismatch;
};
inline constexpr checksum_alg checksum_algs[] = {
    {"x-amz-checksum-crc32", want_crc32, 4, &err_bad_crc32},
    {"x-amz-checksum-crc32c", want_crc32c, 4, &err_bad_crc32c},
    {"x-amz-checksum-crc64nvme", want_crc64nvme, 8, &err_bad_crc64nvme},
    {"x-amz-checksum-sha1", want_sha1, 20, &err_bad_sha1},
    {"x-amz-checksum-sha256", want_sha256, 32, &err_bad_sha256},
};
inline constexpr std::string_view checksum_prefix = "x-amz-checksum-";
// Headers of that prefix that carry no checksum value: the GET that asks for checksums back,
// the kind of checksum an upload keeps, the algorithm a multipart upload is initiated with.
inline constexpr std::string_view checksum_prefix_other[] = {"x-amz-checksum-mode", "x-amz-checksum-type",
                                                      "x-amz-checksum-algorithm"};

struct intake_digests {
    uint8_t md5[16];
    uint8_t sha256[32];
    uint8_t sha1[20];
    uint8_t crc32[4];   // big-endian, as clients send them
    uint8_t crc32c[4];
    uint8_t crc64nvme[8];
};

struct intake {
    byte_source src;
    int fd;
    unsigned want;      // want_ bits
    md5_ctx md5;
    sha256_ctx sha256;
    sha1_ctx sha1;
    uint32_t crc32;
    uint32_t crc32c;
    uint64_t crc64nvme;
    uint64_t total;     // decoded bytes passed to the file
    uint64_t expect;    // the body length Content-Length declared, else 0
    heap_bytes work;    // the one work buffer every framing streams through while hashed here
    bool overlap_tried;
    // Once running, every piece is received into its ring and hashed by its lanes, and
    // the digest contexts above are the lanes' until it is stopped.
    intake_pipe pipe;
    // The checksum trailer x-amz-trailer announced, whether its line arrived, and its value
    // when it is checked here (every case but the signed CRC-32 trailer, checked at the end).
    const checksum_alg* trailer_alg;
    bool trailer_seen;
    char trailer_value[checksum_text_cap];
    const s3_error* refusal;
    s3_error_named* named;  // where a refusal that names its header is written
    bool declared;          // checksum trailers are checked against what the head declared
    intake_digests out;
};

// The buffer the next piece (at most body_piece_size) is received into; it stays readable
// until the next call. Null (last-error text set) when no buffer can be had.
unsigned char* intake_piece_buffer(intake* in);
// Writes n decoded bytes, received into the last intake_piece_buffer, to the file and feeds
// every digest asked for; 0, or -1 on a short write, whose bytes no digest sees.
int intake_store(intake* in, const unsigned char* p, size_t n);
// Fails the intake of a body the client cut short (last-error text what): 400 "RequestTimeout"
// when it fell silent for the receive time-out, else (it ended the stream) 400 "IncompleteBody";
// a chunked layer that broke its own rules keeps that answer. -1.
int intake_cut(intake* in, const char* what);
// Takes n body bytes into a piece buffer and stores them, leaving them readable at *data
// (when given) until the next piece; 0, or -1 with gone_text (see intake_cut) when the peer
// ended or fell silent first (what did arrive stored and counted), or write_text when the
// file took them short.
int intake_take_piece(intake* in, uint64_t n, const unsigned char** data, const char* gone_text,
                      const char* write_text);
// Writes every digest into in->out. REQUIRES: the hashing lanes are stopped.
void intake_finish_digests(intake* in);
// Fails the intake with a refusal whose message names name (last-error text "what name"); -1.
int intake_refuse_named(intake* in, const s3_error& e, std::string_view name, const char* what);
