#include "store/fileio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "auth/hash.h"
#include "server/fd.h"

// Copies move in pieces of this size.
static constexpr size_t copy_piece = 65536;

bool fd_write_all(int fd, const void* bytes, size_t n) {
    const unsigned char* b = (const unsigned char*)bytes;
    while (n > 0) {
        ssize_t k = write(fd, b, n);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        b += k;
        n -= (size_t)k;
    }
    return true;
}

int file_copy_md5(int src, uint64_t offset, uint64_t count, const char* dst, char md5_out[33],
                  struct stat* dst_st) {
    unique_fd out(open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out) return -1;
    md5_ctx c;
    md5_init(&c);
    unsigned char buf[copy_piece];
    while (count > 0) {
        size_t want = count < sizeof buf ? (size_t)count : sizeof buf;
        ssize_t n = pread(src, buf, want, (off_t)offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) {
            if (count == copy_to_end) break;
            return -1;
        }
        if (!fd_write_all(out.get(), buf, (size_t)n)) return -1;
        md5_update(&c, buf, (uint64_t)n);
        offset += (uint64_t)n;
        if (count != copy_to_end) count -= (uint64_t)n;
    }
    if (dst_st && fstat(out.get(), dst_st) != 0) return -1;
    if (out.close() != 0) return -1;
    uint8_t d[16];
    md5_final(&c, d);
    hex_encode(d, 16, md5_out);
    return 0;
}

int rename_keeping_replaced(const char* from, const char* to, unique_fd* replaced) {
    replaced->reset(open(to, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    return rename(from, to);
}
