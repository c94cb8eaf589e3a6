// DeleteObjects.
#pragma once
#include <cstddef>

#include "http/message.h"

// Decodes the XML text of one <Key> element (the five predefined entities, decimal and
// hexadecimal character references; nothing else) into out; 0, or -1 when the result would
// not fit, a reference is malformed or unknown, or it would hold a zero byte.
int xml_key_decode(const char* text, size_t len, char out[object_key_cap]);
// POST on a bucket with delete.
void op_delete_objects(const http_request& rq);
