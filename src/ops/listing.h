// ListObjects and ListObjectsV2.
#pragma once
#include "http/request.h"

// GET on an existing bucket without location or uploads.
void op_list_objects(const http_request& rq);
