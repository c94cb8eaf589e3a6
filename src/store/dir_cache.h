// Process-wide cache of the names of large directories in key order, so that a
// listing page from a directory of 100,000 objects does not read and sort all of
// them again for every request.
//
// An entry is found by the directory's device and inode and is valid only while
// a fresh stat of the directory shows the same modification and change times in
// nanoseconds: adding, removing or renaming a name moves both. A read is kept
// only when those times were already older, when the read began, than any clock
// tick of the file system can be long, so that a later change cannot carry the
// same time stamp. Thread-safe; entries are shared read-only and the mutex is
// never held while a directory is read.
#pragma once
#include <cstddef>
#include <memory>

#include "store/walk.h"

// Bytes of names (and their references) held at most; the least recently used entry goes first.
inline constexpr size_t dir_cache_default_bytes = 32u << 20;
// Directories with fewer names are read afresh each time: reading them costs less than keeping them.
inline constexpr size_t dir_cache_default_min_names = 4096;

// The names of dir in key order as list_dir_key_order reads them, from the cache
// when the directory is unchanged, else read now (and kept when large and settled);
// null when dir cannot be read. The result is shared: never modified, valid while held.
std::shared_ptr<const dir_names> dir_cache_names(const char* dir);

// For tests and benchmarks: entries and bytes held now.
size_t dir_cache_entries();
size_t dir_cache_bytes();
// For tests: empties the cache and sets its byte bound, the fewest names worth
// keeping and the age in milliseconds the times must have before a read is kept
// (-1: the built-in choice).
void dir_cache_reset(size_t max_bytes, size_t min_names, long settle_ms);
