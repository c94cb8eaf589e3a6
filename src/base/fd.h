// RAII owners for descriptors, FILE* and DIR*.
#pragma once
#include <dirent.h>
#include <unistd.h>
#include <cstdio>
#include <memory>

// Owns a file descriptor; closes it on scope exit unless released.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    unique_fd(unique_fd&& o) noexcept : fd_(o.release()) {}
    unique_fd& operator=(unique_fd&& o) noexcept { reset(o.release()); return *this; }
    ~unique_fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { int f = fd_; fd_ = -1; return f; }
    void reset(int fd = -1) { if (fd_ >= 0) ::close(fd_); fd_ = fd; }
    // Closes now and reports the result (for write paths that must check it).
    int close() { int f = release(); return f >= 0 ? ::close(f) : 0; }
private:
    int fd_ = -1;
};

struct file_close { void operator()(FILE* f) const { if (f) fclose(f); } };
struct dir_close { void operator()(DIR* d) const { if (d) closedir(d); } };
// Owns a FILE*; on write paths close explicitly with fclose(f.release()) and check.
using unique_file = std::unique_ptr<FILE, file_close>;
// Owns a DIR*.
using unique_dir = std::unique_ptr<DIR, dir_close>;
