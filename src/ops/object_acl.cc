#include "ops/object_acl.h"

#include "base/config.h"
#include "base/stats.h"
#include "http/response.h"
#include "http/xml.h"
#include "ops/object_read.h"

// The owner clients see without authentication.
static constexpr const char* k_anonymous_owner = "quorvane";

// s3cmd info and several copy paths of SDKs read an object's ACL before going on: the server
// keeps none, so every object is its owner's, the owner being the one access key there is.
void op_get_object_acl(const http_request& rq) {
    if (!object_exists(rq.bucket, rq.key)) return http_refuse(rq, err_no_such_key);
    const char* owner = auth_enabled() ? s_access_key : k_anonymous_owner;
    dynbuf_guard g;
    dynbuf* b = &g.b;
    dynbuf_printf(b, S3_XML_PROLOG "<AccessControlPolicy xmlns=\"" S3_XMLNS "\">\n  <Owner>\n    <ID>");
    xml_append_escaped(b, owner);
    dynbuf_printf(b, "</ID>\n    <DisplayName>");
    xml_append_escaped(b, owner);
    dynbuf_printf(b, "</DisplayName>\n  </Owner>\n  <AccessControlList>\n    <Grant>\n"
                     "      <Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                     "xsi:type=\"CanonicalUser\">\n        <ID>");
    xml_append_escaped(b, owner);
    dynbuf_printf(b, "</ID>\n        <DisplayName>");
    xml_append_escaped(b, owner);
    dynbuf_printf(b, "</DisplayName>\n      </Grantee>\n      <Permission>FULL_CONTROL</Permission>\n"
                     "    </Grant>\n  </AccessControlList>\n</AccessControlPolicy>\n");
    if (b->failed) return;
    count_request(b->len, 0);
    http_send_xml(rq.sock, 200, b->data, b->len);
}
