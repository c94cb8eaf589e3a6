#include "store/names.h"

#include <cstring>

#include "base/text.h"

bool name_is_dot_segment(std::string_view name) { return name == "." || name == ".."; }

// Hidden, so listings, reports and the emptiness test never show it as a name of its own, and
// unlike every temporary name (".upload-", ".mpu-", ".meta-", all ending in ".tmp"), so no sweep
// ever takes it for one.
static constexpr std::string_view folder_marker = ".s3folder";

std::string_view folder_marker_name() { return folder_marker; }

int key_is_folder(std::string_view key) {
    return !key.empty() && key.back() == '/' && key.find_first_not_of('/') != std::string_view::npos ? 1 : 0;
}

std::string_view key_path_leaf(std::string_view key) {
    return key_is_folder(key) ? folder_marker : std::string_view();
}

int key_is_reserved(std::string_view key) {
    size_t slash = key.rfind('/');
    return key.substr(slash == std::string_view::npos ? 0 : slash + 1) == folder_marker ? 1 : 0;
}

bool name_is_folder_marker(std::string_view name) { return name == folder_marker; }

// True when some '/'-separated segment of key is "." or "..".
static bool has_dot_segment(std::string_view key) {
    for (size_t start = 0; start <= key.size();) {
        size_t slash = key.find('/', start);
        size_t end = slash == std::string_view::npos ? key.size() : slash;
        if (name_is_dot_segment(key.substr(start, end - start))) return true;
        start = end + 1;
    }
    return false;
}

int bucket_name_valid(const char* name, size_t len) {
    if (len < bucket_name_min || len > bucket_name_max) return 0;
    for (size_t i = 0; i < len; i++) {
        char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return 0;
    }
    return 1;
}

int key_decode(const char* raw, size_t raw_len, char out[object_key_cap]) {
    size_t klen = 0;
    size_t i = 0;
    while (i < raw_len) {
        if (raw[i] == '/') {
            if (klen + 1 > key_max_len) return -1;
            out[klen++] = '/';
            i++;
            continue;
        }
        size_t end = i;
        while (end < raw_len && raw[end] != '/') end++;
        char seg[key_segment_buf];
        size_t slen = 0;
        for (size_t j = i; j < end; j++) {
            char c = raw[j];
            if (c == '%') {
                int hi = j + 2 < end ? hex_digit_value((unsigned char)raw[j + 1]) : -1;
                int lo = hi >= 0 ? hex_digit_value((unsigned char)raw[j + 2]) : -1;
                if (lo < 0) return -1;
                c = (char)(hi * 16 + lo);
                j += 2;
            }
            if (slen >= sizeof seg - 1) return -1;
            seg[slen++] = c;
        }
        // A decoded zero byte ends the segment.
        const void* z = memchr(seg, '\0', slen);
        if (z) slen = (size_t)((const char*)z - seg);
        if (slen > key_segment_max || klen + slen + 1 > key_max_len) return -1;
        memcpy(out + klen, seg, slen);
        klen += slen;
        i = end;
    }
    out[klen] = '\0';
    // The segments are checked once decoded: an encoded dot, an encoded slash inside one
    // raw segment or a zero byte that cuts a segment short can each make a "." or "..".
    return has_dot_segment(std::string_view(out, klen)) ? -1 : 0;
}

int object_key_valid(std::string_view key) { return !key.empty() && !has_dot_segment(key) ? 1 : 0; }

int upload_id_valid(const char* id, size_t len) {
    if (len == 0 || len > upload_id_max) return 0;
    for (size_t i = 0; i < len; i++)
        if (id[i] == '/' || id[i] == '.') return 0;
    return 1;
}
