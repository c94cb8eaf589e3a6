// Temporary files and directories: hidden names that never collide between the threads,
// processes and machines sharing one storage root, each created exclusively; their parser,
// which the sweep at start uses to know them.
#pragma once
#include <cstdint>
#include <string_view>

#include "base/limits.h"

// The kinds of temporary. Each kind lives where its writer needs it (see tmp_sweep).
enum class tmp_kind {
    none,
    upload,      // an object body (bucket directory); a part, its ETag file, or a snapshot (upload directory)
    completion,  // an object a completion joins (the object's directory)
    sidecar,     // a sidecar replacement (the sidecar's directory)
    token,       // a listing token being stored (the token directory)
};

// A temporary's name, as tmp_create and tmp_mkdir made it.
// Empty until one is made, and again after a failed attempt.
struct tmp_name {
    char text[tmp_name_cap] = "";
};

// The names carry, after the kind's lead (".upload-SECONDS-" with the current time for object
// bodies and parts, ".mpu-", ".meta-", ".token-"), the process id, 64 random bits drawn once
// per process, and a counter of the process: "PID-RANDOM-SEQ.tmp" (RANDOM in 16 hex digits).
//
// Creates a regular file of kind in the open directory dir with O_CREAT | O_EXCL (0666 less the umask),
// taking the next name while one is taken; the write-only descriptor, its name in *name; -1
// (errno set) when none can be made.
[[nodiscard]] int tmp_create(int dir, tmp_kind kind, tmp_name* name);
// The same for a directory (0700, mkdirat); 0, or -1 (errno set).
[[nodiscard]] int tmp_mkdir(int dir, tmp_kind kind, tmp_name* name);
// Which kind of temporary name is: one of the forms above, or one of the forms of earlier
// builds ("SECONDS-THREAD-SEQ" for uploads, "THREAD-SEQ" for the others), or none. With pid
// given, the process id of a name of the current form goes there (0 for an earlier form).
tmp_kind tmp_name_kind(std::string_view name, uint64_t* pid = nullptr);
// The form of kind's names as a text for messages (".upload-*.tmp"); "" for none.
std::string_view tmp_kind_form(tmp_kind kind);
// For tests: the next name tmp_create would try for kind, without creating anything.
void tmp_name_next(tmp_kind kind, tmp_name* name);
// Removes the temporary *name of dir, when one was made (name->text not empty), and forgets
// its name; errors ignored.
void tmp_remove(int dir, tmp_name* name);
