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

// The content type and ETag lines are read only when at most this long (without the LF).
static constexpr size_t meta_line_max = 1023;
// A sidecar is read up to this many bytes: a content type, an ETag, the metadata lines of one
// request head (the system headers percent-encoded at most three bytes a byte) and the sizes of
// 10,000 parts, with room.
static constexpr size_t sidecar_read_max =
    content_type_cap + etag_cap + 3 * head_max_size + (size_t)mpu_max_parts * 24 + 4096;

static constexpr std::string_view user_prefix = "x-amz-meta-";
static constexpr std::string_view header_lead = "#header ";
static constexpr std::string_view checksum_lead = "#checksum ";
static constexpr std::string_view parts_lead = "#parts ";

static bool is_blank_or_tab(char c) { return c == ' ' || c == '\t'; }

// True when s[0..len) holds a byte below 0x20 other than tab, or DEL.
static bool has_control(const char* s, size_t len) {
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)s[i];
        if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
    }
    return false;
}

// What one x-amz-meta-* line ("name: value" as a request sends it, or "name:value" as a sidecar
// holds it) gives: not_meta for any other line, bad for one no response header line could carry
// back, else kept with its name and value.
enum class meta_line { not_meta, bad, kept };
static meta_line meta_line_parts(std::string_view line, std::string_view* name, std::string_view* value) {
    if (!text_istarts(line, user_prefix)) return meta_line::not_meta;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return meta_line::not_meta;
    size_t name_len = colon;
    while (name_len > 0 && line[name_len - 1] == ' ') name_len--;
    // The name goes back out as a response header line: a control character
    // or a blank inside it (a bare CR, say) could split that line in two.
    if (name_len <= user_prefix.size()) return meta_line::bad;
    for (size_t i = 0; i < name_len; i++) {
        unsigned char c = (unsigned char)line[i];
        if (c <= 0x20 || c == 0x7f) return meta_line::bad;
    }
    size_t v = colon + 1;
    while (v < line.size() && is_blank_or_tab(line[v])) v++;
    size_t end = v;
    while (end < line.size() && line[end] != '\r' && line[end] != '\n') end++;
    while (end > v && is_blank_or_tab(line[end - 1])) end--;
    // So does the value: it may hold tabs, never another control character or DEL.
    if (has_control(line.data() + v, end - v)) return meta_line::bad;
    *name = line.substr(0, name_len);
    *value = line.substr(v, end - v);
    return meta_line::kept;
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

// The index in meta_stored_headers of name (any letter case), or meta_stored_count.
static size_t stored_index(std::string_view name) {
    size_t i = 0;
    while (i < meta_stored_count && !text_ieq(name, meta_stored_headers[i])) i++;
    return i;
}

// The value of system header i an object keeps from a request's value v: Content-Encoding
// without the aws-chunked coding, which framed the request body and is no coding of the object.
static std::string stored_value(size_t i, std::string_view v) {
    if (meta_stored_headers[i] != "Content-Encoding") return std::string(v);
    std::string out;
    for (std::string_view coding; text_next_item(&v, &coding);) {
        if (coding.empty() || text_ieq(coding, "aws-chunked")) continue;
        if (!out.empty()) out.push_back(',');
        out.append(coding.data(), coding.size());
    }
    return out;
}

// Appends the #header line of system header i with value (its '%', ':' and control characters
// as %XX, so that the line holds no ':' and stays one line).
static void append_header_line(size_t i, std::string_view value, std::string* out) {
    out->append(header_lead.data(), header_lead.size()).append(meta_stored_headers[i].data(), meta_stored_headers[i].size());
    out->push_back(' ');
    for (unsigned char c : value) {
        char escape[3];
        if (c == '%' || c == ':' || c < 0x20 || c == 0x7f)
            out->append(escape, pct_escape(c, escape));
        else
            out->push_back((char)c);
    }
    out->push_back('\n');
}

// A #header line's index and decoded value; false when it is no such line, or its value is
// empty or would hold a control character but tab.
static bool parse_header_line(std::string_view line, size_t* index, std::string* value) {
    if (line.substr(0, header_lead.size()) != header_lead) return false;
    std::string_view rest = line.substr(header_lead.size());
    size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) return false;
    *index = stored_index(rest.substr(0, sp));
    if (*index == meta_stored_count) return false;
    value->assign(rest.substr(sp + 1));
    value->resize(pct_decode_len(&(*value)[0], value->size()));
    return !value->empty() && !has_control(value->data(), value->size());
}

void meta_header_lines(const char* block, size_t len, meta_lines_form form, std::string* out) {
    std::string_view all(block ? block : "", block ? len : 0);
    std::string headers[meta_stored_count];
    bool seen[meta_stored_count] = {};
    each_line(all, [&](std::string_view line) {
        std::string_view name, value;
        if (meta_line_parts(line, &name, &value) == meta_line::kept) {
            out->append(name.data(), name.size());
            out->push_back(':');
            out->append(value.data(), value.size());
            out->push_back('\n');
            return;
        }
        size_t i = meta_stored_count;
        std::string v;
        if (form == meta_lines_form::sidecar) {
            if (!parse_header_line(line, &i, &v)) return;
        } else {
            size_t colon = line.find(':');
            if (colon == std::string_view::npos) return;
            i = stored_index(line.substr(0, colon));
            if (i == meta_stored_count) return;
            std::string_view raw;
            if (seen[i] || !hdr_find(line.data(), line.size(), meta_stored_headers[i].data(), &raw)) return;
            v = stored_value(i, raw);
            if (has_control(v.data(), v.size())) return;
        }
        if (seen[i] || v.empty()) return;
        seen[i] = true;
        headers[i] = std::move(v);
    });
    for (size_t i = 0; i < meta_stored_count; i++)
        if (seen[i]) append_header_line(i, headers[i], out);
}

meta_check meta_request_check(const char* head, size_t len, std::string_view* bad) {
    size_t total = 0;
    bool too_large = false;
    meta_check found = meta_check::ok;
    each_line(std::string_view(head ? head : "", head ? len : 0), [&](std::string_view line) {
        if (found != meta_check::ok) return;
        std::string_view name, value;
        meta_line r = meta_line_parts(line, &name, &value);
        if (r == meta_line::bad) {
            // Named up to the first byte no name may hold, so that the answer can quote it.
            size_t end = 0;
            while (end < line.size() && line[end] != ':' && (unsigned char)line[end] > 0x20 &&
                   (unsigned char)line[end] < 0x7f && line[end] != '<' && line[end] != '&')
                end++;
            *bad = line.substr(0, end);
            found = meta_check::invalid;
        } else if (r == meta_line::kept) {
            total += name.size() - user_prefix.size() + value.size();
            too_large = too_large || total > meta_user_size_max;
        }
    });
    if (found != meta_check::ok) return found;
    for (size_t i = 0; i < meta_stored_count; i++) {
        std::string_view v;
        if (hdr_find(head, len, meta_stored_headers[i].data(), &v) && has_control(v.data(), v.size())) {
            *bad = meta_stored_headers[i];
            return meta_check::invalid;
        }
    }
    return too_large ? meta_check::too_large : meta_check::ok;
}

// "#checksum ALG VALUE TYPE" into m; false when the line is not one.
static bool parse_checksum_line(std::string_view line, meta_record* m) {
    if (line.substr(0, checksum_lead.size()) != checksum_lead) return false;
    std::string_view rest = line.substr(checksum_lead.size());
    size_t a = rest.find(' '), b = a == std::string_view::npos ? a : rest.find(' ', a + 1);
    if (b == std::string_view::npos) return false;
    std::string_view alg = rest.substr(0, a), value = rest.substr(a + 1, b - a - 1), type = rest.substr(b + 1);
    if (alg.empty() || alg.size() >= sizeof m->checksum_alg || value.empty() || value.size() >= sizeof m->checksum)
        return false;
    for (char c : alg)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    for (char c : value)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
              c == '=' || c == '-'))
            return false;
    if (type != checksum_type_full_object && type != checksum_type_composite) return false;
    text_copy(m->checksum_alg, alg);
    text_copy(m->checksum, value);
    m->checksum_composite = type == checksum_type_composite;
    return true;
}

void meta_object_lines(std::string_view lines, std::string* out) {
    each_line(lines, [&](std::string_view line) {
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A composite checksum and the part sizes describe an object completed from parts, which a
        // copy, stored by one write, is not.
        meta_record m{};
        if (parse_checksum_line(line, &m) && !m.checksum_composite) out->append(line.data(), line.size()).push_back('\n');
    });
}

void meta_append_checksum(std::string_view alg, std::string_view value, bool composite, std::string* out) {
    out->append(checksum_lead.data(), checksum_lead.size()).append(alg.data(), alg.size()).push_back(' ');
    out->append(value.data(), value.size()).push_back(' ');
    out->append(checksum_type_name(composite).data(), checksum_type_name(composite).size()).push_back('\n');
}

void meta_append_parts(const std::vector<uint64_t>& sizes, std::string* out) {
    out->append(parts_lead.data(), parts_lead.size() - 1);
    for (size_t i = 0; i < sizes.size();) {
        size_t run = 1;
        while (i + run < sizes.size() && sizes[i + run] == sizes[i]) run++;
        out->push_back(' ');
        out->append(std::to_string(sizes[i]));
        if (run > 1) out->append("*").append(std::to_string(run));
        i += run;
    }
    out->push_back('\n');
}

int meta_part_extent(std::string_view parts, uint64_t n, uint64_t* offset, uint64_t* len, uint64_t* count) {
    uint64_t at = 0, number = 0;
    bool found = false;
    while (!parts.empty()) {
        size_t sp = parts.find(' ');
        std::string_view item = parts.substr(0, sp);
        parts = sp == std::string_view::npos ? std::string_view() : parts.substr(sp + 1);
        if (item.empty()) continue;
        size_t star = item.find('*');
        uint64_t size = 0, run = 1;
        if (!parse_length_digits(item.substr(0, star), &size) ||
            (star != std::string_view::npos && (!parse_length_digits(item.substr(star + 1), &run) || run == 0)))
            return -1;
        if (run > (uint64_t)mpu_max_parts || number + run > (uint64_t)mpu_max_parts) return -1;
        if (!found && n > number && n <= number + run) {
            *offset = at + (n - number - 1) * size;
            *len = size;
            found = true;
        }
        at += size * run;
        number += run;
    }
    if (number == 0) return -1;
    *count = number;
    return found ? 1 : 0;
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

bool meta_prepare(const char* path, const meta_content& c, const object_identity* file, meta_pending* out) {
    std::string text;
    text.append(c.content_type ? c.content_type : "").push_back('\n');
    text.append(c.etag ? c.etag : "").push_back('\n');
    if (file) append_identity(*file, &text);
    meta_header_lines(c.lines, c.lines ? c.lines_len : 0, c.form, &text);
    text.append(c.object_lines.data(), c.object_lines.size());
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
    std::string_view text(more.empty() ? first : more.data(), len);
    // A sidecar read up to the limit may end in a cut line, which must not pass for a whole one.
    if (len >= sidecar_read_max) text = text.substr(0, text.rfind('\n') + 1);
    std::string& block = out->headers;
    int line_no = 0;
    each_line(text, [&](std::string_view whole) {
        line_no++;
        // A line is read up to its first NUL: a sidecar this server writes holds none.
        std::string_view line = whole.substr(0, whole.find('\0'));
        if (user_lines && line_no > 2 && !line.empty()) user_lines->append(line.data(), line.size()).push_back('\n');
        if (line_no <= 2 && whole.size() > meta_line_max) return;
        line = text_skip_blanks(line);
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        size_t index = 0;
        std::string value;
        if (line_no == 1) {
            if (!line.empty() && line.size() < sizeof out->content_type) text_copy(out->content_type, line);
        } else if (line_no == 2) {
            if (!line.empty() && line.size() < etag_limit) text_copy(out->etag, line);
        } else if (parse_identity(line, &out->identity)) {
            out->has_identity = true;
        } else if (parse_header_line(line, &index, &value)) {
            out->stored[index] = std::move(value);
        } else if (parse_checksum_line(line, out)) {
        } else if (line.substr(0, parts_lead.size()) == parts_lead) {
            out->parts.assign(line.substr(parts_lead.size()));
        } else if (line.find(':') != std::string_view::npos) {
            // Only whole lines go into the block, and none with a control character (a sidecar
            // of an earlier build may hold one), which would go out raw in a header line.
            if (block.size() + line.size() + 2 > meta_headers_max || has_control(line.data(), line.size())) return;
            block.append(line.data(), line.size()).append("\r\n");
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
