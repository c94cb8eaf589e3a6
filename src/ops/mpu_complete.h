// CompleteMultipartUpload.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/limits.h"
#include "http/message.h"

// One Part entry of a CompleteMultipartUpload body.
struct complete_part {
    uint64_t part;
    char etag[part_etag_cap];  // as given, cut to fit; empty when the entry has none
    // The part's checksum as given (its first Checksum<ALG> element): the algorithm's name after
    // "x-amz-checksum-" and the value; both empty when the entry has none.
    char checksum_alg[checksum_alg_cap];
    char checksum[checksum_text_cap];
};
// What mpu_parse_complete found.
enum class complete_parse {
    ok,            // parts holds the entries, their numbers strictly ascending
    too_many,      // more than 10,000 entries
    no_parts,      // no entry with a PartNumber from 1 to 10,000
    out_of_order,  // the numbers do not ascend strictly (a repeated number included)
};
// Reads the Part entries of a CompleteMultipartUpload body into *parts (cleared first): each
// entry's PartNumber (strtoul semantics; an entry without one, or outside 1 to 10,000, is
// dropped), ETag (cut to 79 characters) and checksum (cut to fit). Pure; may throw std::bad_alloc.
complete_parse mpu_parse_complete(std::string_view body, std::vector<complete_part>* parts);
// POST with a valid uploadId.
void op_complete_upload(const http_request& rq, const char* upload_id);
