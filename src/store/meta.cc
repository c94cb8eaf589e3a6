#include "store/meta.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/limits.h"
#include "base/text.h"
#include "store/fileio.h"
#include "store/paths.h"
#include "store/tmpname.h"

// A user-metadata name may be at most this long; a longer one is not kept.
static constexpr size_t meta_name_max = 255;
// A user-metadata value is kept up to this many bytes.
static constexpr size_t meta_value_max = 1023;
// A sidecar line longer than this (without its LF) gives no content type, ETag or header line:
// none of these could hold it, and a cut piece of it must never pass for a whole line.
static constexpr size_t meta_line_max = 1023;
// A sidecar is read up to this many bytes: a content type, an ETag and the x-amz-meta-* lines
// of one request head, with room.
static constexpr size_t sidecar_read_max = content_type_cap + etag_cap + head_max_size + 4096;
// The header block handed back by meta_load holds at most this many characters.
static constexpr size_t meta_block_max = meta_headers_cap - 1;

static bool is_blank_or_tab(char c) { return c == ' ' || c == '\t'; }

// True when s[0..len) holds a byte below 0x20 other than tab, or DEL.
static bool has_control(const char* s, size_t len) {
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)s[i];
        if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
    }
    return false;
}

// Hands emit(name, value) the parts of one x-amz-meta-* line ("name: value" as a request
// sends it, or "name:value" as a sidecar holds it), or nothing when the line is not one to keep.
template <class F>
static void meta_line_parts(std::string_view line, F emit) {
    static constexpr std::string_view prefix = "x-amz-meta-";
    if (line.size() < prefix.size() + 1 || !text_istarts(line, prefix)) return;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon > meta_name_max) return;
    size_t name_len = colon;
    while (name_len > 0 && line[name_len - 1] == ' ') name_len--;
    // The name goes back out as a response header line: a control character
    // or a blank inside it (a bare CR, say) could split that line in two.
    for (size_t i = 0; i < name_len; i++) {
        unsigned char c = (unsigned char)line[i];
        if (c <= 0x20 || c == 0x7f) return;
    }
    size_t v = colon + 1;
    while (v < line.size() && is_blank_or_tab(line[v])) v++;
    size_t end = v;
    while (end < line.size() && line[end] != '\r' && line[end] != '\n' && end - v < meta_value_max) end++;
    while (end > v && is_blank_or_tab(line[end - 1])) end--;
    // So does the value: it may hold tabs, never another control character or DEL.
    if (has_control(line.data() + v, end - v)) return;
    emit(line.substr(0, name_len), line.substr(v, end - v));
}

// Calls line_fn(line) for each line of block (separated by LF; the last may lack it).
template <class F>
static void each_line(std::string_view block, F line_fn) {
    while (!block.empty()) {
        size_t lf = block.find('\n');
        line_fn(block.substr(0, lf));
        if (lf == std::string_view::npos) break;
        block.remove_prefix(lf + 1);
    }
}

void meta_user_lines(const char* block, size_t len, std::string* out) {
    each_line(std::string_view(block ? block : "", block ? len : 0), [&](std::string_view line) {
        meta_line_parts(line, [&](std::string_view name, std::string_view value) {
            out->append(name.data(), name.size());
            out->push_back(':');
            out->append(value.data(), value.size());
            out->push_back('\n');
        });
    });
}

void meta_save(const char* path, const char* etag, const char* content_type, const char* head, size_t head_len,
               unique_fd* replaced) {
    char dir_path[path_buf_size];
    const char* name = path_split_dir(path, dir_path);
    if (!name) return;
    // Every level is opened (and made) without following a link; the new sidecar is written
    // beside the old one and renamed over it, so a reader or a concurrent writer never meets
    // a mixture of two writes.
    unique_fd dir(open_dir_made(dir_path));
    if (!dir) return;
    std::string text;
    text.append(content_type ? content_type : "").push_back('\n');
    text.append(etag ? etag : "").push_back('\n');
    meta_user_lines(head, head ? head_len : 0, &text);
    tmp_name tmp;
    unique_fd f(tmp_create(dir.get(), tmp_kind::sidecar, &tmp));
    if (!f) return;
    bool ok = fd_write_all(f.get(), text.data(), text.size());
    if (f.close() != 0) ok = false;
    at_name from{dir.get(), tmp.text}, to{dir.get(), name};
    if (!ok || (replaced ? rename_keeping_replaced(from, to, replaced) : rename_replacing(from, to)) != 0)
        unlinkat(dir.get(), tmp.text, 0);
}

int meta_load(const char* bucket, const char* key, meta_record* out, size_t etag_limit, std::string* user_lines) {
    char path[path_buf_size];
    unique_fd fd(open_meta_file(bucket, key, path));
    if (!fd) return 0;
    // The sidecar is read whole first, with plain reads: a stream over the descriptor would
    // ask the file for its flags and its size, calls that are round trips to a network file
    // system. A sidecar fits the first piece but for long user metadata.
    char first[4096];
    std::string more;
    size_t len = 0;
    for (;;) {
        char* at = more.empty() ? first + len : &more[0] + len;
        size_t room = more.empty() ? sizeof first - len : more.size() - len;
        ssize_t n = read(fd.get(), at, room);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return 0;
        if (n == 0) break;
        len += (size_t)n;
        if (len < (more.empty() ? sizeof first : more.size())) continue;
        if (len >= sidecar_read_max) break;  // no sidecar of this server's is this long
        if (more.empty()) more.assign(first, len);
        more.resize(len * 2);
    }
    fd.reset();
    if (etag_limit > sizeof out->etag) etag_limit = sizeof out->etag;
    char* headers_out = out->headers;
    size_t block_len = strlen(headers_out);
    int line_no = 0;
    each_line(std::string_view(more.empty() ? first : more.data(), len), [&](std::string_view whole) {
        line_no++;
        // A line is read up to its first NUL: a sidecar this server writes holds none.
        std::string_view line = whole.substr(0, whole.find('\0'));
        if (user_lines && line_no > 2 && !line.empty()) user_lines->append(line.data(), line.size()).push_back('\n');
        if (whole.size() > meta_line_max) return;
        while (!line.empty() && is_blank_or_tab(line.front())) line.remove_prefix(1);
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line_no == 1) {
            if (!line.empty() && line.size() < sizeof out->content_type) text_copy(out->content_type, line);
        } else if (line_no == 2) {
            if (!line.empty() && line.size() < etag_limit) text_copy(out->etag, line);
        } else if (line.find(':') != std::string_view::npos) {
            // Only whole lines go into the block: a cut line, or one without its
            // CR LF, would run into the next header line of the response. Nor does
            // a line with a control character (a sidecar of an earlier build may
            // hold one), which would go out raw in a header line.
            if (block_len + line.size() + 2 > meta_block_max || has_control(line.data(), line.size())) return;
            memcpy(headers_out + block_len, line.data(), line.size());
            memcpy(headers_out + block_len + line.size(), "\r\n", 2);
            block_len += line.size() + 2;
            headers_out[block_len] = '\0';
        }
    });
    return 1;
}

void meta_remove(const char* bucket, const char* key, unique_fd* held) {
    char path[path_buf_size], dir_path[path_buf_size];
    if (meta_path_unchecked(bucket, key, path) != 0) return;
    const char* name = path_split_dir(path, dir_path);
    if (!name) return;
    // Its directory is opened through no symbolic link, and the sidecar held and removed
    // relative to it: one opening instead of a look at every level of the path.
    unique_fd dir(open_dir_nofollow(dir_path));
    if (!dir) return;
    if (held) hold_for_removal({dir.get(), name}, held);
    unlinkat(dir.get(), name, 0);
}
