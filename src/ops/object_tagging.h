// GetObjectTagging: objects carry no tags, so the tag set is always empty.
#pragma once
#include "http/message.h"

// GET on an object with tagging.
void op_get_object_tagging(const http_request& rq);
