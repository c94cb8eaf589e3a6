// DeleteObjects.
#pragma once
#include <cstddef>

#include "http/request.h"

// Decodes the XML text of one <Key> element (entities and character references) into out;
// 0, or -1 when the result would not fit or holds a zero byte.
int xml_key_decode(const char* text, size_t len, char out[object_key_cap]);
// POST on a bucket with delete.
void op_delete_objects(const http_request& rq);
