#include "ops/object_tagging.h"

#include "base/stats.h"
#include "http/response.h"
#include "http/xml.h"
#include "ops/object_read.h"

// Clients that copy objects (aws s3 cp between buckets, for one) read the
// source's tags first and give up on anything but a tag set.
static constexpr char k_empty_tagging[] =
    S3_XML_PROLOG "<Tagging xmlns=\"" S3_XMLNS "\">\n  <TagSet></TagSet>\n</Tagging>\n";

void op_get_object_tagging(const http_request& rq) {
    if (!object_exists(rq.bucket, rq.key)) return http_refuse(rq, err_no_such_key);
    size_t len = sizeof k_empty_tagging - 1;
    count_request(len, 0);
    http_send_xml(rq.sock, 200, k_empty_tagging, len);
}
