// The checksums an upload declares: the table of algorithms, the declarations a head makes
// (checked before a body byte is read), and the digests of a received body checked against
// its headers, its trailer and its x-amz-content-sha256.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "http/intake.h"

// The algorithm whose header or trailer is name (case-insensitive), or null.
const checksum_alg* checksum_named(std::string_view name);
// The algorithm whose name after "x-amz-checksum-" is name ("crc32", "CRC32": any letter case),
// as x-amz-checksum-algorithm, x-amz-sdk-checksum-algorithm and sidecars name it; or null.
const checksum_alg* checksum_by_short_name(std::string_view name);
// That name of alg, in lower case ("crc32").
std::string_view checksum_short_name(const checksum_alg& alg);
// That name in upper case ("CRC32"), as x-amz-checksum-algorithm values and the Checksum<ALG>
// elements of documents spell it.
std::string checksum_upper_name(const checksum_alg& alg);
// The element of documents that holds a checksum of alg: "Checksum" and that upper-case name.
std::string checksum_element_name(const checksum_alg& alg);
// Appends the x-amz-checksum-type line of a checksum of the whole object, or composite.
void checksum_type_line(bool composite, std::string* lines);
// The algorithm of the checksum a head declares: its first x-amz-checksum-<algorithm> value
// header, else the first checksum x-amz-trailer announces; null when it declares none.
const checksum_alg* checksum_declared_alg(const char* head, size_t head_len);
// The Base64 of the body's digest of alg into out. REQUIRES: the intake computed it.
void checksum_body_b64(const intake* in, const checksum_alg& alg, char out[checksum_text_cap]);
// The Base64 digest with alg of count bytes of the open file fd from offset into out; 0, or -1
// when they cannot all be read.
int checksum_of_file(const checksum_alg& alg, int fd, uint64_t offset, uint64_t count, char out[checksum_text_cap]);
// The composite checksum of the parts' Base64 checksums with alg: the Base64 of the digest of
// their digests joined, "-" and their number, into *out; false when one is no digest of alg.
bool checksum_composite(const checksum_alg& alg, const std::vector<std::string>& parts, std::string* out);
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
// The head's checksum declarations (x-amz-checksum-* names and values, x-amz-trailer items,
// x-amz-sdk-checksum-algorithm), before any body byte: one algorithm at most, each value a digest
// of its algorithm; 0, or -1 refused (in->refusal set).
int checksum_declarations_check(intake* in, const char* head, size_t head_len);
// The first declaration of the request that the stored body does not meet; 0 when all hold,
// else -1 with *refusal set.
int checksum_declared_checks(const intake* in, const char* head, uint64_t head_len, std::string_view content_sha256,
                             const char sha256_hex[65], const s3_error** refusal);
