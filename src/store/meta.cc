#include "store/meta.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

// The line of a sidecar that names its object's version.
static constexpr std::string_view identity_lead = "#object ";

object_identity identity_of(const struct stat& st) {
    object_identity id;
    id.ino = (uint64_t)st.st_ino;
    id.size = (uint64_t)st.st_size;
    id.mtime_sec = (int64_t)st.st_mtim.tv_sec;
    id.mtime_nsec = st.st_mtim.tv_nsec;
    return id;
}

meta_fit meta_fit_of(const meta_record& m, const struct stat& st) {
    if (!m.has_identity) {
        const timespec& f = st.st_mtim;
        bool newer = m.written.tv_sec > f.tv_sec || (m.written.tv_sec == f.tv_sec && m.written.tv_nsec >= f.tv_nsec);
        return newer ? meta_fit::same : meta_fit::other;
    }
    object_identity id = identity_of(st);
    if (m.identity.size != id.size || m.identity.mtime_sec != id.mtime_sec || m.identity.mtime_nsec != id.mtime_nsec)
        return meta_fit::other;
    return m.identity.ino == id.ino ? meta_fit::same : meta_fit::moved;
}

// "#object INO SIZE SECONDS NANOSECONDS" into *id; false when the line is not one.
static bool parse_identity(std::string_view line, object_identity* id) {
    if (line.substr(0, identity_lead.size()) != identity_lead) return false;
    std::string text(line.substr(identity_lead.size()));
    unsigned long long ino = 0, size = 0;
    long long sec = 0;
    long nsec = 0;
    int used = 0;
    if (sscanf(text.c_str(), "%llu %llu %lld %ld%n", &ino, &size, &sec, &nsec, &used) != 4 || (size_t)used != text.size())
        return false;
    *id = object_identity{ino, size, sec, nsec};
    return true;
}

// Appends the version line naming id, with its LF.
static void append_identity(const object_identity& id, std::string* out) {
    char line[128];
    snprintf(line, sizeof line, "%.*s%llu %llu %lld %ld\n", (int)identity_lead.size(), identity_lead.data(),
             (unsigned long long)id.ino, (unsigned long long)id.size, (long long)id.mtime_sec, id.mtime_nsec);
    out->append(line);
}

meta_pending::~meta_pending() {
    if (dir) tmp_remove(dir.get(), &tmp);
}

// Writes text as the sidecar for path beside it (meta_prepare's first step).
static bool prepare_text(const char* path, const std::string& text, meta_pending* out) {
    char dir_path[path_buf_size];
    const char* name = path_split_dir(path, dir_path);
    if (!name) return false;
    // Every level is opened (and made) without following a link; the new sidecar is written
    // beside the old one and renamed over it, so a reader or a concurrent writer never meets
    // a mixture of two writes.
    // A removal that left the directory empty may take it between its opening and the
    // temporary's creation, in any process sharing the root: it is made again then.
    unique_fd dir, f;
    for (int attempt = 0; attempt < place_attempts && !f; attempt++) {
        dir.reset(open_dir_made(dir_path));
        if (!dir) return false;
        f.reset(tmp_create(dir.get(), tmp_kind::sidecar, &out->tmp));
        if (!f && !dir_gone_errno(errno)) return false;
    }
    if (!f) return false;
    bool ok = fd_write_all(f.get(), text.data(), text.size());
    if (f.close() != 0) ok = false;
    out->dir = std::move(dir);
    out->name = name;
    if (!ok) tmp_remove(out->dir.get(), &out->tmp);
    return ok;
}

bool meta_prepare(const char* path, const char* etag, const char* content_type, const char* head, size_t head_len,
                  const object_identity* file, meta_pending* out) {
    std::string text;
    text.append(content_type ? content_type : "").push_back('\n');
    text.append(etag ? etag : "").push_back('\n');
    if (file) append_identity(*file, &text);
    meta_user_lines(head, head ? head_len : 0, &text);
    return prepare_text(path, text, out);
}

bool meta_present(const meta_pending& p) {
    struct stat st;
    return !p.dir || fstatat(p.dir.get(), p.name, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

void meta_unplace(meta_pending* p) {
    if (p->placed) unlinkat(p->dir.get(), p->name, 0);
    p->placed = false;
}

void meta_place(meta_pending* p, unique_fd* replaced) {
    if (!p->ready()) return;
    at_name from{p->dir.get(), p->tmp.text}, to{p->dir.get(), p->name};
    if ((replaced ? rename_keeping_replaced(from, to, replaced) : rename_replacing(from, to)) == 0) {
        p->tmp.text[0] = '\0';  // in place: nothing of it to remove
        p->placed = true;
    } else
        tmp_remove(p->dir.get(), &p->tmp);
}

// Reads the open sidecar fd whole into first, or into *more once it outgrows first; its
// length in *len; false when a read fails. The reads are plain: a stream over the descriptor
// would ask the file for its flags and its size, calls that are round trips to a network file
// system. A sidecar fits the first piece but for long user metadata.
static bool read_whole(int fd, char (&first)[4096], std::string* more, size_t* len) {
    *len = 0;
    for (;;) {
        char* at = more->empty() ? first + *len : &(*more)[0] + *len;
        size_t room = more->empty() ? sizeof first - *len : more->size() - *len;
        ssize_t n = read(fd, at, room);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        *len += (size_t)n;
        if (*len < (more->empty() ? sizeof first : more->size())) continue;
        if (*len >= sidecar_read_max) return true;  // no sidecar of this server's is this long
        if (more->empty()) more->assign(first, *len);
        more->resize(*len * 2);
    }
}

void meta_renew_identity(const char* bucket, const char* key, const object_identity& file) {
    char path[path_buf_size];
    unique_fd fd(open_meta_file(bucket, key, path));
    char first[4096];
    std::string more;
    size_t len = 0;
    if (!fd || !read_whole(fd.get(), first, &more, &len)) return;
    fd.reset();
    std::string text;
    int line_no = 0;
    each_line(std::string_view(more.empty() ? first : more.data(), len), [&](std::string_view line) {
        if (++line_no > 2 && line.substr(0, identity_lead.size()) == identity_lead) return;
        text.append(line.data(), line.size()).push_back('\n');
        if (line_no == 2) append_identity(file, &text);
    });
    meta_pending p;
    if (line_no >= 2 && prepare_text(path, text, &p)) meta_place(&p);
}

int meta_load(const char* bucket, const char* key, meta_record* out, size_t etag_limit, std::string* user_lines) {
    char path[path_buf_size];
    unique_fd fd(open_meta_file(bucket, key, path));
    if (!fd) return 0;
    char first[4096];
    std::string more;
    size_t len = 0;
    if (!read_whole(fd.get(), first, &more, &len)) return 0;
    if (etag_limit > sizeof out->etag) etag_limit = sizeof out->etag;
    out->has_identity = false;
    out->written = timespec{0, 0};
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
        } else if (parse_identity(line, &out->identity)) {
            out->has_identity = true;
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
    // A sidecar that names no version is judged by its age (meta_belongs_to).
    struct stat st;
    if (!out->has_identity && fstat(fd.get(), &st) == 0) out->written = st.st_mtim;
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
