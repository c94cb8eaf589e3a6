#include "store/tmpname.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <ctime>

#include "store/paths.h"

// Shared by every kind of temporary name, so no two names of one process share a SEQ.
static std::atomic<uint64_t> s_seq{0};

uint64_t tmp_next_seq() { return s_seq.fetch_add(1, std::memory_order_relaxed) + 1; }

static unsigned long thread_number() { return (unsigned long)pthread_self(); }

static int tmp_checked(int n, char* out) {
    if (n < 0 || (size_t)n >= path_buf_size) {
        out[0] = '\0';
        return -1;
    }
    return 0;
}

int upload_tmp_path(const char* bucket_dir, char out[path_buf_size]) {
    int n = snprintf(out, path_buf_size, "%s/.upload-%lld-%lu-%lu.tmp", bucket_dir, (long long)time(nullptr),
                     thread_number(), (unsigned long)tmp_next_seq());
    return tmp_checked(n, out);
}

int completion_tmp_path(const char* object_path, char out[path_buf_size]) {
    int n = snprintf(out, path_buf_size, "%.*s/.mpu-%lu-%lu.tmp", (int)path_dir_len(object_path), object_path,
                     thread_number(), (unsigned long)tmp_next_seq());
    return tmp_checked(n, out);
}

int sidecar_tmp_path(const char* sidecar_path, char out[path_buf_size]) {
    int n = snprintf(out, path_buf_size, "%.*s/.meta-%lu-%lu.tmp", (int)path_dir_len(sidecar_path), sidecar_path,
                     thread_number(), (unsigned long)tmp_next_seq());
    return tmp_checked(n, out);
}
