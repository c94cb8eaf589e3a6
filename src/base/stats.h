// The statistics counters: requests answered, bytes served and bytes uploaded, unsigned
// 64-bit, under one mutex of their own (stats.cc).
#pragma once
#include <cstdint>

// Adds bytes served, bytes uploaded and one request to the counters.
void count_request(uint64_t served, uint64_t uploaded);
// Reads the three counters together.
void stats_read(uint64_t* requests, uint64_t* served, uint64_t* uploaded);
