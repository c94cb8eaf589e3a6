// DeleteObjects.
#pragma once

#include "http/message.h"

// POST on a bucket with delete.
void op_delete_objects(const http_request& rq);
