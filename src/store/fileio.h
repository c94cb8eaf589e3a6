// Writing and copying file bytes.
#pragma once
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "base/fd.h"

// True for what a call answers when a directory it was given (open, or on the way) was removed
// meanwhile: ENOENT, or ESTALE where another client of a network file system removed it.
inline bool dir_gone_errno(int e) { return e == ENOENT || e == ESTALE; }

// A name in an open directory: where a file is made, or moved from or to.
struct at_name {
    int dir;
    const char* name;
};

// Copies run to the end of the source when given this count.
inline constexpr uint64_t copy_to_end = UINT64_MAX;

// Writes all n bytes to fd, retrying short writes; false on failure.
bool fd_write_all(int fd, const void* bytes, size_t n);
// Takes a write lock of the whole file on fd's open file description (F_OFD_SETLKW), waiting
// for it: it conflicts with every other opening of the file, in this process or another (on a
// cluster file system, on another machine), and goes with the descriptor's close. 0, or -1.
int fd_lock_wait(int fd);
// Copies count bytes of src from offset (copy_to_end: to its end) into the new, empty file
// *dst with their MD5 in one pass, and closes *dst; 0 (dst_st, when given, filled), or -1 on
// failure or a source that ends early. The caller removes the file after a failure.
int file_copy_md5(int src, uint64_t offset, uint64_t count, unique_fd* dst, char md5_out[33],
                  struct stat* dst_st);
// Renames from onto to, whatever stands there; 0, or -1 as renameat fails. A cluster file
// system (GlusterFS) looks at the new name once it has moved the file there, and answers ENOENT
// when another machine has removed it in between (a DELETE of the key, say): on a network
// file system, ENOENT with from gone is a rename that was made.
int rename_replacing(at_name from, at_name to);
// rename_replacing (0, or -1), keeping the file it replaces open in
// *replaced: its blocks are freed (and, on a file system mounted with discard, discarded
// on the device, which waits for it) when the caller closes that after answering, rather
// than inside the rename while the client waits. On a network file system the server frees
// them, not the rename here, and holding the file would cost two round trips: nothing is held.
int rename_keeping_replaced(at_name from, at_name to, unique_fd* replaced);
// Opens file (not through a symbolic link) for reading, so that removing it leaves freeing its
// blocks to the close of *held (see rename_keeping_replaced); *held stays empty when file cannot
// be opened, and on a network file system.
void hold_for_removal(at_name file, unique_fd* held);
// What place_new did.
enum class place_result {
    placed,  // from now stands at to
    exists,  // something stood at to already: nothing moved, from left as it was
    failed,  // from could not be moved (errno tells why)
};
// Moves from onto to only when nothing stands at to, in one step of the file system: a rename
// with RENAME_NOREPLACE, or where the file system has none (GlusterFS answers EINVAL), a hard
// link of from onto to (refused when to exists) after which from is removed. Where the file
// system takes neither, a test followed by a rename: then only writers that serialise on the
// key's lock (root_lock) are kept apart.
place_result place_new(at_name from, at_name to);
