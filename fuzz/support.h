// Shared pieces of the fuzz targets: a temporary storage root, a socket pair
// with a client thread on the far end, and checks of what the server answered.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "reception/request.h"

// Creates (once per process) an empty directory under /tmp, sets s_storage_root
// to it and removes it at exit; the root's path.
const char* fuzz_storage_root();
// Creates root/.../path's directories and writes bytes to the file; false on failure.
bool fuzz_write_file(const std::string& path, std::string_view bytes);
// True when path exists (without following a final symbolic link).
bool fuzz_exists(const std::string& path);
// A request head (head_start, then a Content-Length chosen by mode & 3: exact, absent,
// half, 100 more; then the empty line) and the bytes received with it (all of body,
// or half of it when mode & 4).
struct fuzz_framed {
    std::string head;
    std::string received;
};
fuzz_framed fuzz_frame_body(const std::string& head_start, std::string_view body, int mode);
// Fills rq as the request parser leaves a POST of framed to target?query (bucket, and
// key when not empty), Host "localhost"; rq keeps pointing into framed.received.
void fuzz_post_request(http_request* rq, fuzz_framed& framed, const char* target, const std::string& query,
                       const char* bucket, const char* key);
// Configures the access and secret key the signing targets sign with.
void fuzz_set_keys();
// Removes the tree at path (missing is fine).
void fuzz_remove_tree(const std::string& path);

// A connected socket pair: the server end for the code under test, and a client
// thread that sends the given bytes, closes its sending side and collects every
// byte the server sends until the server end is closed.
class fuzz_peer {
public:
    explicit fuzz_peer(std::string_view to_server);
    ~fuzz_peer();
    fuzz_peer(const fuzz_peer&) = delete;
    fuzz_peer& operator=(const fuzz_peer&) = delete;
    int server_fd() const { return server_; }
    // Closes the server end, waits for the client thread and returns what it received.
    const std::string& finish();

private:
    int server_ = -1;
    int client_ = -1;
    std::string send_;
    std::string received_;
    std::thread client_thread_;
    bool finished_ = false;
};

// One HTTP answer split into its parts; ok false when it is not one whole answer.
struct fuzz_answer {
    bool ok = false;
    int status = 0;
    std::string head;
    std::string body;
};
// Splits bytes into one answer and checks that it is whole: a status line, an
// empty line, and a body of exactly the declared Content-Length (or none).
fuzz_answer fuzz_parse_answer(const std::string& bytes);

// Aborts with a message: a fuzz target's own check failed.
[[noreturn]] void fuzz_fail(const char* what, std::string_view detail = {});
