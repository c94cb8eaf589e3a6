#include "store/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "server/state.h"

// Formats one path into out; -1 when it would be longer than the path limit,
// so that no caller ever works on a cut path.
__attribute__((format(printf, 2, 3))) static int path_format(char* out, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(out, path_buf_size, fmt, ap);
    va_end(ap);
    if (n < 0 || (size_t)n >= path_buf_size) {
        out[0] = '\0';
        return -1;
    }
    return 0;
}

int object_path(const char* bucket, const char* key, char out[path_buf_size]) {
    if (path_format(out, "%s/%s", s_storage_root, bucket) != 0) return -1;
    if (key && key[0]) {
        size_t len = strlen(out);
        int n = snprintf(out + len, path_buf_size - len, "/%s", key);
        if (n < 0 || (size_t)n >= path_buf_size - len) {
            out[0] = '\0';
            return -1;
        }
    }
    size_t root_len = strlen(s_storage_root);
    if (strncmp(out, s_storage_root, root_len) != 0 || (out[root_len] != '/' && out[root_len] != '\0')) {
        out[0] = '\0';
        return -1;
    }
    return 0;
}

int meta_path(const char* bucket, const char* key, char out[path_buf_size]) {
    return path_format(out, "%s/.s3meta/%s/%s", s_storage_root, bucket, key ? key : "");
}

int meta_bucket_path(const char* bucket, char out[path_buf_size]) {
    return path_format(out, "%s/.s3meta/%s", s_storage_root, bucket);
}

int mpu_bucket_path(const char* bucket, char out[path_buf_size]) {
    return path_format(out, "%s/.mpu/%s", s_storage_root, bucket);
}

int mpu_upload_path(const char* bucket, const char* upload_id, char out[path_buf_size]) {
    return path_format(out, "%s/.mpu/%s/%s", s_storage_root, bucket, upload_id);
}

int path_join(const char* dir, const char* name, char out[path_buf_size]) {
    return path_format(out, "%s/%s", dir, name);
}

size_t path_dir_len(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? (size_t)(slash - path) : 0;
}

int mkdir_p(const char* path) {
    size_t len = strlen(path);
    if (len > path_max_len) return -1;
    char tmp[path_buf_size];
    memcpy(tmp, path, len + 1);
    // The levels above usually exist already; only the final test decides.
    for (size_t i = 1; i < len; i++) {
        if (tmp[i] != '/') continue;
        tmp[i] = '\0';
        mkdir(tmp, 0755);
        tmp[i] = '/';
    }
    mkdir(tmp, 0755);
    struct stat st;
    return stat(tmp, &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}

void mkdir_parent(const char* path) {
    size_t dir_len = path_dir_len(path);
    if (dir_len == 0 || dir_len > path_max_len) return;
    char dir[path_buf_size];
    memcpy(dir, path, dir_len);
    dir[dir_len] = '\0';
    mkdir_p(dir);
}
