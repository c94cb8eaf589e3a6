// The XML of S3 documents, written and read in one place: the prolog and namespace, escaping
// (into a buffer, or appended to a growing answer), element text, a walk over repeated
// elements, and the entity decoding of the keys a DeleteObjects body names.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/limits.h"
#include "http/response.h"

// The first line of every document (literals, so that documents can be assembled from
// constant pieces at compile time).
#define S3_XML_PROLOG "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
// The S3 document namespace of API version 2006-03-01.
#define S3_XMLNS "http://s3.amazonaws.com/doc/2006-03-01/"
// The one owner of every bucket, object and upload, named alike in every document that names
// one (the bucket list, ACLs, listings, multipart listings).
#define S3_OWNER_ID "quorvanelocal"
#define S3_OWNER_NAME "local"

// Copies src into dst (capacity cap) with & < > " ' escaped, and control characters and DEL
// written as numeric character references (&#x1;, &#x9; for tab, &#xA; for LF, &#xD; for CR,
// &#x7F;); cut silently, always terminated.
void xml_escape_str(const char* src, char* dst, size_t cap);
// Appends text to b escaped as xml_escape_str does; cut where xml_escape_str into cap bytes
// would cut (the default never cuts). Check b->failed once at the end.
void xml_append_escaped(dynbuf* b, const char* text, size_t cap = SIZE_MAX);
// Appends the element <element> naming the owner (ID and DisplayName), its lines indented by
// indent blanks and its children by two more.
void xml_append_owner(dynbuf* b, const char* element, int indent);
// Newly allocated text of the first <name>...</name> in bytes[0..n) (verbatim); null when absent.
char* xml_get_tag(const char* bytes, size_t n, const char* name);
// Decodes the XML text of one <Key> element (the five predefined entities, decimal and
// hexadecimal character references; nothing else) into out; 0, or -1 when the result would
// not fit, a reference is malformed or unknown, or it would hold a zero byte.
int xml_key_decode(const char* text, size_t len, char out[object_key_cap]);

// A walk over the elements of one name in a document, in order.
struct xml_elements {
    std::string_view doc;
    size_t pos = 0;
};
// The text of the next <name> element (exact tags, no attributes): from after the opening
// tag to the first closing tag after it, nested markup included; false when no further
// element is complete.
bool xml_next_element(xml_elements* it, std::string_view name, std::string_view* inner);
