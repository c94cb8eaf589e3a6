/*
 * Gives the fuzz targets a scratch store on disk, a socket client that runs beside the server
 * code, ready-made requests and strict checks of answers. The store is created on first use and
 * its path kept for the process, while each fuzz_peer owns its two sockets and its threads.
 * Framing a body yields the head and the received bytes, which the request builder then points
 * into rather than copies. Broken checks and failed setup end in fuzz_fail, which aborts the
 * process.
 */
#include "support.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/config.h"
#include "base/text.h"
#include "store/paths.h"
#include "store/walk.h"

// Empty until the root is first asked for, so it also tells whether the directory exists yet.
static std::string s_fuzz_root;

static void remove_root() {
    if (!s_fuzz_root.empty()) delete_dir_recursive(s_fuzz_root.c_str());
}

const char* fuzz_storage_root() {
    if (s_fuzz_root.empty()) {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/qs3-fuzz-XXXXXX";
        if (!mkdtemp(tmpl)) fuzz_fail("mkdtemp failed");
        s_fuzz_root = tmpl;
        s_fuzz_root += "/root";
        if (mkdir(s_fuzz_root.c_str(), 0755) != 0) fuzz_fail("mkdir root failed");
        text_copy(s_storage_root, s_fuzz_root);
        // The parent goes too: it holds the files planted outside the root.
        atexit([] {
            // Drops the five characters of "/root": "/tmp/qs3-fuzz-ab12CD/root" gives
            // "/tmp/qs3-fuzz-ab12CD".
            std::string parent = s_fuzz_root.substr(0, s_fuzz_root.size() - 5);
            remove_root();
            delete_dir_recursive(parent.c_str());
        });
    }
    return s_fuzz_root.c_str();
}

bool fuzz_write_file(const std::string& path, std::string_view bytes) {
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) mkdir_p(path.substr(0, slash).c_str());
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first in the condition so that the file is closed even after a short write; it
    // also reports data that failed to flush.
    return fclose(f) == 0 && ok;
}

bool fuzz_exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void fuzz_remove_tree(const std::string& path) {
    struct stat st;
    // lstat makes a symbolic link count as itself, so the link is unlinked and its target
    // directory stays.
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode))
        delete_dir_recursive(path.c_str());
    else
        unlink(path.c_str());
}

fuzz_peer::fuzz_peer(std::string_view to_server) : send_(to_server) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) fuzz_fail("socketpair failed");
    server_ = sv[0];
    client_ = sv[1];
    // A server that waits for bytes that never come must not hang the run.
    timeval tv{5, 0};
    setsockopt(server_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    client_thread_ = std::thread([this] {
        // Sending has its own thread so that receiving goes on meanwhile; with one thread, both
        // ends could block on full socket buffers.
        std::thread writer([this] {
            size_t off = 0;
            while (off < send_.size()) {
                ssize_t n = send(client_, send_.data() + off, send_.size() - off, MSG_NOSIGNAL);
                if (n <= 0) break;
                off += (size_t)n;
            }
            // Closes only the sending direction: the server reads end of input but can still
            // answer.
            shutdown(client_, SHUT_WR);
        });
        char buf[65536];
        for (;;) {
            ssize_t n = recv(client_, buf, sizeof buf, 0);
            if (n <= 0) break;
            received_.append(buf, (size_t)n);
        }
        // The server end is closed: a blocked send fails now.
        shutdown(client_, SHUT_RDWR);
        writer.join();
    });
}

// Closing the server end ends the client's recv loop, so the join can return. client_ is closed
// only after the join because both threads use it, and received_ is complete from then on. Later
// calls, the destructor's included, return the same bytes.
const std::string& fuzz_peer::finish() {
    if (!finished_) {
        finished_ = true;
        shutdown(server_, SHUT_RDWR);
        close(server_);
        server_ = -1;
        client_thread_.join();
        close(client_);
        client_ = -1;
    }
    return received_;
}

fuzz_peer::~fuzz_peer() { finish(); }

fuzz_answer fuzz_parse_answer(const std::string& bytes) {
    fuzz_answer a;
    size_t end = bytes.find("\r\n\r\n");
    if (end == std::string::npos || bytes.compare(0, 9, "HTTP/1.1 ") != 0) return a;
    a.head = bytes.substr(0, end + 4);
    a.body = bytes.substr(end + 4);
    a.status = atoi(a.head.c_str() + 9);
    size_t cl = a.head.find("\r\nContent-Length: ");
    if (cl != std::string::npos) {
        // 18 is the length of the searched text, its leading line break included.
        unsigned long long n = strtoull(a.head.c_str() + cl + 18, nullptr, 10);
        if (n != a.body.size()) return a;
    } else if (!a.body.empty()) {
        return a;
    }
    a.ok = true;
    return a;
}

void fuzz_fail(const char* what, std::string_view detail) {
    fprintf(stderr, "fuzz check failed: %s", what);
    if (!detail.empty()) {
        fprintf(stderr, ": \"");
        // Unsigned bytes keep the escape at two digits: a newline prints as \x0a, byte 0xff as
        // \xff.
        for (unsigned char c : detail.substr(0, 512)) {
            if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\')
                fputc(c, stderr);
            else
                fprintf(stderr, "\\x%02x", c);
        }
        fputc('"', stderr);
    }
    fputc('\n', stderr);
    abort();
}

fuzz_framed fuzz_frame_body(const std::string& head_start, std::string_view body, int mode) {
    fuzz_framed f;
    f.head = head_start;
    switch (mode & 3) {
        case 0: f.head += "Content-Length: " + std::to_string(body.size()) + "\r\n"; break;
        case 1: break;
        case 2: f.head += "Content-Length: " + std::to_string(body.size() / 2) + "\r\n"; break;
        case 3: f.head += "Content-Length: " + std::to_string(body.size() + 100) + "\r\n"; break;
    }
    f.head += "\r\n";
    // With a 10-byte body, mode 6 declares 5 bytes and delivers 5, while mode 7 declares 110 and
    // delivers 5.
    size_t pre_len = mode & 4 ? body.size() / 2 : body.size();
    f.received = f.head + std::string(body.substr(0, pre_len));
    return f;
}

void fuzz_post_request(http_request* rq, fuzz_framed& framed, const char* target, const std::string& query,
                       const char* bucket, const char* key) {
    rq->head = framed.received.data();
    rq->received = framed.received.size();
    rq->header_len = framed.head.size();
    text_copy(rq->method, "POST");
    text_copy(rq->target, target);
    text_copy(rq->query, query);
    text_copy(rq->bucket, bucket);
    text_copy(rq->key, key);
    text_copy(rq->host, "localhost");
    rq->level = key[0] ? req_level::object : req_level::bucket;
}

void fuzz_set_keys() {
    text_copy(s_access_key, "AKIDFUZZ");
    text_copy(s_secret_key, "fuzz-secret-key");
}
