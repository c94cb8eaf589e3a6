#include "ops/object_acl.h"

#include "base/stats.h"
#include "http/response.h"
#include "http/xml.h"
#include "ops/object_read.h"

// s3cmd info and several copy paths of SDKs read an object's ACL before going on: the server
// keeps none, so every object is its owner's, the one owner every document names.
static constexpr char k_owner_acl[] =
    S3_XML_PROLOG "<AccessControlPolicy xmlns=\"" S3_XMLNS "\">\n"
    "  <Owner>\n    <ID>" S3_OWNER_ID "</ID>\n    <DisplayName>" S3_OWNER_NAME "</DisplayName>\n  </Owner>\n"
    "  <AccessControlList>\n    <Grant>\n"
    "      <Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"CanonicalUser\">\n"
    "        <ID>" S3_OWNER_ID "</ID>\n        <DisplayName>" S3_OWNER_NAME "</DisplayName>\n      </Grantee>\n"
    "      <Permission>FULL_CONTROL</Permission>\n    </Grant>\n  </AccessControlList>\n</AccessControlPolicy>\n";

void op_get_object_acl(const http_request& rq) {
    if (!object_exists(rq.bucket, rq.key)) return http_refuse(rq, err_no_such_key);
    size_t len = sizeof k_owner_acl - 1;
    count_request(len, 0);
    http_send_xml(rq.sock, 200, k_owner_acl, len);
}
