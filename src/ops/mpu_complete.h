// CompleteMultipartUpload.
#pragma once
#include "http/message.h"

// POST with a valid uploadId.
void op_complete_upload(const http_request& rq, const char* upload_id);
