#include "store/names.h"

#include <cstring>

#include "base/text.h"
#include "store/tmpname.h"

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

bool name_is_reserved(std::string_view name) {
    return name == folder_marker || tmp_name_kind(name) != tmp_kind::none;
}

std::string_view key_reserved_form(std::string_view key) {
    for (size_t start = 0; start <= key.size();) {
        size_t slash = key.find('/', start);
        size_t end = slash == std::string_view::npos ? key.size() : slash;
        std::string_view seg = key.substr(start, end - start);
        if (seg == folder_marker) return folder_marker;
        tmp_kind kind = tmp_name_kind(seg);
        if (kind != tmp_kind::none) return tmp_kind_form(kind);
        start = end + 1;
    }
    return std::string_view();
}

bool name_is_folder_marker(std::string_view name) { return name == folder_marker; }

int bucket_name_valid(const char* name, size_t len) {
    if (len < bucket_name_min || len > bucket_name_max) return 0;
    for (size_t i = 0; i < len; i++) {
        char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return 0;
    }
    return 1;
}

key_fault key_check(std::string_view key) {
    if (key.empty()) return key_fault::bad_path;
    if (key.size() > key_max_len) return key_fault::too_long;
    if (memchr(key.data(), '\0', key.size())) return key_fault::nul_byte;
    for (size_t start = 0; start < key.size();) {
        size_t slash = key.find('/', start);
        size_t end = slash == std::string_view::npos ? key.size() : slash;
        std::string_view seg = key.substr(start, end - start);
        // Only the segment after a final '/' may be empty: that key is a folder's.
        if (seg.empty()) return key_fault::empty_segment;
        if (name_is_dot_segment(seg)) return key_fault::bad_path;
        if (seg.size() > key_segment_max) return key_fault::too_long;
        start = end + 1;
    }
    return key_fault::none;
}

const s3_error& key_fault_error(key_fault f) {
    switch (f) {
        case key_fault::nul_byte: return err_key_nul;
        case key_fault::empty_segment: return err_key_empty_segment;
        case key_fault::too_long: return err_key_too_long;
        case key_fault::none:
        case key_fault::bad_path: break;
    }
    return err_bad_path;
}

key_fault key_decode(const char* raw, size_t raw_len, char out[object_key_cap]) {
    size_t klen = 0;
    for (size_t i = 0; i < raw_len; i++) {
        char c = raw[i];
        if (c == '%') {
            int escaped = pct_escape_value(raw + i, raw_len - i);
            if (escaped < 0) return key_fault::bad_path;
            c = (char)escaped;
            i += 2;
        }
        if (klen == key_max_len) return key_fault::too_long;
        out[klen++] = c;
    }
    out[klen] = '\0';
    // The key is checked once decoded: an encoded dot, an encoded slash or an encoded NUL byte
    // can each make what the raw text does not show.
    return key_check(std::string_view(out, klen));
}

int upload_id_valid(const char* id, size_t len) {
    if (len == 0 || len > upload_id_max) return 0;
    for (size_t i = 0; i < len; i++)
        if (id[i] == '/' || id[i] == '.') return 0;
    return 1;
}
