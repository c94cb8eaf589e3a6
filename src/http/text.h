// Header and query lookups and percent-decoding.
#pragma once
#include <cstddef>
#include <string_view>

#include "server/text.h"

// Finds header name in block[0..len) (first match, name then ':' at a line
// start, case-insensitive); true with the trimmed value viewed in place.
bool hdr_find(const char* block, size_t len, const char* name, std::string_view* value);
// Newly allocated copy of header name's trimmed value; null when absent or out of memory.
heap_text hdr_value(const char* block, size_t len, const char* name);
// Finds the raw value of the first "name=" item of query; true with it viewed in place.
bool qfind(const char* query, const char* name, std::string_view* value);
// Newly allocated copy of the raw value of the first "name=" item; null when absent.
heap_text qparam(const char* query, const char* name);
// 1 when an item equals name or begins with "name=", else 0.
int qhas(const char* query, const char* name);
// Percent-decodes s in place; bad escapes stay; a decoded zero byte ends the text.
void pct_decode(char* s);
// Leading decimal digits of v after blanks as an unsigned number (saturates at UINT64_MAX;
// a minus sign or overflow gives UINT64_MAX); 0 without digits.
uint64_t parse_decimal_u64(std::string_view v);
// strtol-style reading of v (leading blanks, optional sign, digits); 0 without digits.
long parse_long(std::string_view v);
