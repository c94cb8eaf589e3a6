// GetObjectAcl: the one access policy the server has, owner and full control in one.
#pragma once
#include "http/message.h"

// GET on an object with acl.
void op_get_object_acl(const http_request& rq);
