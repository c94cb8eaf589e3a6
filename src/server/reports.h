// Management reports (the three exported report functions live in reports.cc).
#pragma once
#include <cstdint>

// Buckets, objects (at most 256 per bucket) and their bytes under the storage root.
void count_storage(int* buckets, int* objects, uint64_t* used_bytes);
