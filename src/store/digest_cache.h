// Process-wide cache of the MD5 digests of object files, so that a repeated
// listing or GET of an unchanged file does not read it again.
//
// An entry is keyed by the file's device, inode, size and modification and
// change times in nanoseconds: replacing a file by rename gives a new inode and
// change time, rewriting it in place a new change time, so a changed file never
// finds an old digest. A digest is stored only when the file's change time lies
// far enough in the past that a later write cannot carry the same time stamp.
// Thread-safe; one mutex guards the table and is never held while hashing.
#pragma once
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

// The ETag of an object whose file cannot be read: 32 zeros, the length of an MD5 hex.
inline constexpr const char* digest_unreadable_md5 = "00000000000000000000000000000000";

// Entries held at most; the least recently used one is dropped beyond it.
inline constexpr size_t digest_cache_default_capacity = 65536;

// MD5 hex of the open regular file fd, whose fstat the caller holds in st: from
// the cache, or read from fd with pread (any position is left alone) and then
// stored; 0, or -1 when a read fails (out untouched).
[[nodiscard]] int digest_md5_fd(int fd, const struct stat& st, char out[33]);
// MD5 hex of the file name of the open directory dirfd (AT_FDCWD: a path), whose lstat the
// caller holds in st: from the cache under st without opening the file, else opened (never
// through a link, never waiting on a FIFO) and read as digest_md5_fd reads it, the file as it
// is by then; 0, or -1 when st or the file opened is not a regular file, it cannot be opened
// or a read fails (out untouched).
[[nodiscard]] int digest_md5_at(int dirfd, const char* name, const struct stat& st, char out[33]);

// For tests and benchmarks: files read to compute a digest since the process started.
uint64_t digest_cache_computations();
// For tests and benchmarks: entries held now.
size_t digest_cache_size();
// For tests: empties the table and sets its capacity and the age in milliseconds a
// change time must have before its digest is kept (-1: the built-in choice).
void digest_cache_reset(size_t capacity, long settle_ms);
