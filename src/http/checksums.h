// The checksums an upload declares: the table of algorithms, the declarations a head makes
// (checked before a body byte is read), and the digests of a received body checked against
// its headers, its trailer and its x-amz-content-sha256.
#pragma once
#include <cstdint>
#include <string_view>

#include "base/errors.h"
#include "http/intake.h"

// The algorithm whose header or trailer is name (case-insensitive), or null.
const checksum_alg* checksum_named(std::string_view name);
// True when text is the strict Base64 of exactly the body's digest for alg.
bool checksum_matches(const intake* in, const checksum_alg& alg, std::string_view text);
// True in the signed trailer mode, which checks a CRC-32 trailer of its own, announced or not.
bool checksum_signed_crc_trailer();
// The signed checksum trailer and the trailer signature, each checked only when sent; 0, or -1
// with s_stream_sigfail set.
int checksum_signed_trailer_check(intake* in);
// The checksum trailer x-amz-trailer announced: arrived and (but for the signed CRC-32 trailer)
// matching the body; 0, or -1 with in->refusal set.
int checksum_trailer_check(intake* in);
// True when v is a SHA-256 in hex that a stored body is compared with.
bool checksum_payload_hash_declared(std::string_view v);
// 1 when the declared hex value (64 characters) differs from the digest (hex, lower case).
int checksum_payload_hash_differs(std::string_view declared, const char got[65]);
// The head's checksum declarations (x-amz-checksum-* names, x-amz-trailer items,
// x-amz-sdk-checksum-algorithm), before any body byte; 0, or -1 refused (in->refusal set).
int checksum_declarations_check(intake* in, const char* head, size_t head_len);
// The first declaration of the request that the stored body does not meet; 0 when all hold,
// else -1 with *refusal set.
int checksum_declared_checks(const intake* in, const char* head, uint64_t head_len, std::string_view content_sha256,
                             const char sha256_hex[65], const s3_error** refusal);
