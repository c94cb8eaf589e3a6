// ListParts and ListMultipartUploads.
#pragma once
#include "http/message.h"

// GET on an object with a valid uploadId.
void op_list_parts(const http_request& rq, const char* upload_id);
// GET on an existing bucket with uploads.
void op_list_uploads(const http_request& rq);
