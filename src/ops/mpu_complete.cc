#include "ops/mpu_complete.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "auth/md5.h"
#include "base/fd.h"
#include "base/stats.h"
#include "base/text.h"
#include "http/body.h"
#include "http/checksums.h"
#include "http/response.h"
#include "http/xml.h"
#include "ops/mpu_store.h"
#include "ops/object_commit.h"
#include "store/fileio.h"
#include "store/filetime.h"
#include "store/meta.h"
#include "store/mpu_lock.h"
#include "store/paths.h"
#include "store/tmpname.h"
#include "store/walk.h"

// Joining falls back to plain reads and writes in pieces of this size.
static constexpr size_t join_piece = 65536;
// The most one copy_file_range call is asked to move.
static constexpr size_t join_cfr_chunk = (size_t)1 << 30;

// A listed part, the bytes of its stored ETag, and the checksum it was stored with ("alg value",
// empty when none).
struct complete_entry {
    complete_part given;
    uint8_t digest[16];
    std::string stored_checksum;
};

// Where the bytes of one distinct part are read from while joining: a hard link
// in the completion's snapshot directory, or (where links are not possible) a
// descriptor opened under the upload's lock. Either keeps the bytes that were
// checked even when the part is replaced meanwhile, since a replacement renames
// a new file onto the name.
struct part_source {
    uint64_t part;
    unique_fd fd;
};

enum class check_result { ok, upload_gone, not_found, etag_mismatch, missing, lock_failed };

// The body: Content-Length bytes (an explicit 0 is an empty body), or up to 1024
// bytes without the header, read up to its first zero byte; false when the answer was
// already sent (or there is none to send).
static bool read_complete_body(const http_request& rq, heap_text* body, size_t* len) {
    small_body r = http_body_read_small(rq, complete_body_max, false, body, len);
    if (r == small_body::too_large) http_refuse(rq, err_too_many_parts);
    if (r == small_body::malformed) http_refuse(rq, err_chunked_malformed);
    if (r != small_body::read) return false;
    *len = strlen(body->get());
    return true;
}

complete_parse mpu_parse_complete(std::string_view body, std::vector<complete_part>* parts) {
    parts->clear();
    xml_elements it{body};
    std::string_view part;
    bool ascending = true;
    while (xml_next_element(&it, "Part", &part)) {
        if (parts->size() >= (size_t)mpu_max_parts) return complete_parse::too_many;
        heap_text number(xml_get_tag(part.data(), part.size(), "PartNumber"));
        if (!number) continue;
        unsigned long n = strtoul(number.get(), nullptr, 10);
        if (n < 1 || n > (unsigned long)mpu_max_parts) continue;
        // Each part once, in order: a list naming one part many times would join it that
        // many times into an object thousands of times its parts.
        if (!parts->empty() && n <= parts->back().part) ascending = false;
        complete_part e{};
        e.part = n;
        heap_text etag(xml_get_tag(part.data(), part.size(), "ETag"));
        if (etag) text_copy(e.etag, etag.get());
        for (const auto& alg : checksum_algs) {
            heap_text value(xml_get_tag(part.data(), part.size(), checksum_element_name(alg).c_str()));
            if (!value) continue;
            text_copy(e.checksum_alg, checksum_short_name(alg));
            text_copy(e.checksum, value.get());
            break;
        }
        parts->push_back(e);
    }
    if (parts->empty()) return complete_parse::no_parts;
    return ascending ? complete_parse::ok : complete_parse::out_of_order;
}

// Under the upload's lock, which every part's storing takes in every process: every listed
// part must have a stored ETag that the given one contains, and every distinct part is pinned
// in sources (linked into the snapshot directory snap, or held open). Reading the digests and
// pinning the bytes under the one lock pairs each digest with the bytes that are joined.
static check_result check_and_pin(int dir, int snap, std::vector<complete_entry>* table,
                                  std::vector<part_source>* sources) {
    mpu_lock lock;
    int held = mpu_lock_acquire(dir, &lock);
    if (held == 0) return check_result::upload_gone;
    if (held < 0) return check_result::lock_failed;
    for (complete_entry& e : *table) {
        char stored[part_etag_cap];
        if (mpu_part_etag_at(dir, e.given.part, stored, &e.stored_checksum) != 0) return check_result::not_found;
        if (e.given.etag[0] && !strstr(e.given.etag, stored)) return check_result::etag_mismatch;
        if (strlen(stored) != 32 || hex_decode(stored, 16, e.digest) != 0) return check_result::not_found;
    }
    for (const complete_entry& e : *table) {
        char part[file_name_cap];
        mpu_part_name(e.given.part, part);
        sources->push_back(part_source{e.given.part, unique_fd()});
        if (snap >= 0) {
            if (linkat(dir, part, snap, part, 0) == 0) continue;
            if (errno == ENOENT) return check_result::missing;
        }
        sources->back().fd.reset(openat(dir, part, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!sources->back().fd) return check_result::missing;
    }
    return check_result::ok;
}

// Appends all of src to dst (at its file position); the bytes copied, or -1.
// The kernel copies where it can, so no part passes through this process.
static int64_t join_part(int src, int dst, bool* kernel_copy) {
    loff_t off = 0;
    while (*kernel_copy) {
        ssize_t n = copy_file_range(src, &off, dst, nullptr, join_cfr_chunk, 0);
        if (n > 0) continue;
        if (n == 0) return (int64_t)off;
        if (errno == EINTR) continue;
        if (off == 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
            *kernel_copy = false;
            break;
        }
        return -1;
    }
    unsigned char buf[join_piece];
    for (;;) {
        ssize_t n = pread(src, buf, sizeof buf, off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) return (int64_t)off;
        if (!fd_write_all(dst, buf, (size_t)n)) return -1;
        off += n;
    }
}

// Opens the pinned bytes of a part for joining.
static unique_fd open_pinned(const part_source& s, int snap) {
    if (s.fd) return unique_fd(dup(s.fd.get()));
    char pinned[file_name_cap];
    mpu_part_name(s.part, pinned);
    return unique_fd(openat(snap, pinned, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
}

// The size of the pinned bytes of a part, or -1 when they cannot be examined.
static int64_t pinned_size(const part_source& s, int snap) {
    struct stat st;
    if (s.fd) return fstat(s.fd.get(), &st) == 0 ? (int64_t)st.st_size : -1;
    char pinned[file_name_cap];
    mpu_part_name(s.part, pinned);
    return fstatat(snap, pinned, &st, AT_SYMLINK_NOFOLLOW) == 0 ? (int64_t)st.st_size : -1;
}

// True when the pinned parts add up to more than the largest object.
static bool parts_too_large(const std::vector<part_source>& sources, int snap) {
    uint64_t total = 0;
    for (const part_source& s : sources) {
        int64_t n = pinned_size(s, snap);
        if (n > 0) total += (uint64_t)n;
        if (total > object_size_max) return true;
    }
    return false;
}

// Joins every part in order into tmp; bytes joined (each part's in *sizes), or the error to
// answer. A join of many large parts can take hours: the snapshot directory's time is kept
// fresh meanwhile, so that the sweep of another server starting meanwhile never takes it for
// one a crash left.
static const s3_error* join_parts(const std::vector<part_source>& sources, int snap, int tmp, uint64_t* total,
                                  std::vector<uint64_t>* sizes) {
    bool kernel_copy = true;
    time_t touched = time(nullptr);
    for (const part_source& s : sources) {
        unique_fd src = open_pinned(s, snap);
        if (!src) return &err_part_missing;
        int64_t n = join_part(src.get(), tmp, &kernel_copy);
        if (n < 0) return &err_concat_write;
        *total += (uint64_t)n;
        sizes->push_back((uint64_t)n);
        if (snap >= 0 && time(nullptr) - touched >= snapshot_touch_seconds) {
            futimens(snap, nullptr);
            touched = time(nullptr);
        }
    }
    return nullptr;
}

// Under the upload's lock (and, for a conditional completion, the key's, taken after it):
// moves the joined object into place with its sidecar and ends the upload, unless an abort or
// another completion ended it first (upload_gone) or the conditions do not hold; the upload
// stays when it is not placed. What it replaces is kept open, to be closed after answering.
static const s3_error* finish_upload(int dir, const char* bucket, const char* key, at_name tmp, write_target* t,
                                     const commit_meta& sidecar, const write_cond& cond, unique_fd* replaced,
                                     unique_fd* replaced_sidecar) {
    mpu_lock lock;
    int held = mpu_lock_acquire(dir, &lock);
    if (held == 0) return &err_no_such_upload;
    if (held < 0) return &err_upload_lock;
    commit_result r = object_commit(bucket, key, tmp, t, sidecar, cond, replaced, replaced_sidecar);
    if (r != commit_result::placed) return commit_refusal(r, &err_rename_failed);
    unlinkat(dir, mpu_meta_name, 0);
    return nullptr;
}

// The refusal the checksums of a completion earn, or null: in an upload initiated with a
// composite checksum every listed part must name its checksum; every checksum named must be the
// one the part was stored with.
static const s3_error* checksum_refusal(const mpu_checksum& upload, const std::vector<complete_entry>& table,
                                        s3_error_named* named) {
    for (const complete_entry& e : table) {
        const complete_part& g = e.given;
        if (upload.composite && (!g.checksum[0] || upload.alg != g.checksum_alg))
            return &named->set(err_complete_checksum_missing, upload.alg, std::to_string(g.part));
        if (g.checksum[0] && e.stored_checksum != std::string(g.checksum_alg) + " " + g.checksum) return &err_part_checksum;
    }
    return nullptr;
}

// The composite checksum of the joined parts, as its #checksum line, into *line and its value
// into *value: when every part was stored with a checksum of one algorithm (the upload's, when it
// was initiated with one whose parts make the object's); else nothing.
static void composite_checksum(const mpu_checksum& upload, const std::vector<complete_entry>& table,
                               std::string* line, std::string* value, const checksum_alg** alg) {
    std::string name;
    std::vector<std::string> parts;
    for (const complete_entry& e : table) {
        size_t sp = e.stored_checksum.find(' ');
        if (sp == std::string::npos) return;
        std::string part_alg = e.stored_checksum.substr(0, sp);
        if (!name.empty() && part_alg != name) return;
        name = part_alg;
        parts.push_back(e.stored_checksum.substr(sp + 1));
    }
    *alg = checksum_by_short_name(name);
    if (!*alg || (!upload.alg.empty() && (!upload.composite || upload.alg != name))) return;
    if (!checksum_composite(**alg, parts, value)) return;
    meta_append_checksum(name, *value, true, line);
}

// Owns the completion's snapshot directory and temporary file until they are settled.
struct complete_scratch {
    int dir = -1;       // the upload directory, where the snapshot lies
    tmp_name snap;      // the snapshot directory's name
    unique_fd snap_fd;  // and the directory, open
    int tmp_dir = -1;   // the object's directory, where the temporary lies
    tmp_name tmp;
    ~complete_scratch() {
        tmp_remove(tmp_dir, &tmp);
        if (snap.text[0] && dir >= 0) delete_tree_at(dir, snap.text);
    }
};

static void complete_upload(const http_request& rq, const char* upload_id) {
    write_cond cond;
    if (!write_cond_read(rq, &cond)) return http_refuse(rq, err_not_implemented);
    heap_text body;
    size_t body_len = 0;
    if (!read_complete_body(rq, &body, &body_len)) return;

    unique_fd dir(mpu_upload_open(rq.bucket, upload_id));
    char key[object_key_cap], ctype[content_type_cap];
    std::string user_lines;
    if (!dir || mpu_meta_read_at(dir.get(), key, ctype, &user_lines, rq.key) != 0)
        return http_refuse(rq, err_no_such_upload);
    if (body_len == 0) return http_refuse(rq, err_no_parts);
    std::vector<complete_part> parts;
    switch (mpu_parse_complete(std::string_view(body.get(), body_len), &parts)) {
        case complete_parse::ok: break;
        case complete_parse::too_many: return http_refuse(rq, err_too_many_parts);
        case complete_parse::no_parts: return http_refuse(rq, err_no_parts);
        case complete_parse::out_of_order: return http_refuse(rq, err_part_order);
    }
    body.reset();
    std::vector<complete_entry> table(parts.size());
    for (size_t i = 0; i < parts.size(); i++) table[i].given = parts[i];
    parts = std::vector<complete_part>();

    write_target t;
    if (!write_target_paths(rq.bucket, key, &t)) return http_refuse(rq, err_key_too_long);
    complete_scratch scratch;
    scratch.dir = dir.get();
    if (tmp_mkdir(dir.get(), tmp_kind::upload, &scratch.snap) == 0)
        scratch.snap_fd.reset(openat(dir.get(), scratch.snap.text, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    int snap = scratch.snap_fd.get();

    std::vector<part_source> sources;
    sources.reserve(table.size());
    check_result checked = check_and_pin(dir.get(), snap, &table, &sources);
    if (checked == check_result::upload_gone) return http_refuse(rq, err_no_such_upload);
    if (checked == check_result::not_found) return http_refuse(rq, err_part_not_found);
    if (checked == check_result::etag_mismatch) return http_refuse(rq, err_part_etag);
    if (checked == check_result::lock_failed) return http_refuse(rq, err_upload_lock);
    if (checked == check_result::ok && parts_too_large(sources, snap)) return http_refuse(rq, err_entity_too_large);
    const mpu_checksum upload_checksum = mpu_checksum_of(user_lines);
    s3_error_named named;
    if (const s3_error* refused = checksum_refusal(upload_checksum, table, &named)) return http_refuse(rq, *refused);

    // The joined object is made in its own directory, where it is then renamed into place.
    write_target_open(&t);
    unique_fd out(write_target_tmp_create(&t, tmp_kind::completion, &scratch.tmp));
    scratch.tmp_dir = t.dir();
    if (!out) return http_refuse(rq, err_open_target);
    if (checked == check_result::missing) return http_refuse(rq, err_part_missing);

    uint64_t total = 0;
    std::vector<uint64_t> sizes;
    sizes.reserve(sources.size());
    const s3_error* failed = join_parts(sources, snap, out.get(), &total, &sizes);
    sources.clear();
    if (!failed && out.close() != 0) failed = &err_concat_write;
    if (failed) return http_refuse(rq, *failed);

    md5_ctx c;
    md5_init(&c);
    for (const complete_entry& e : table) md5_update(&c, e.digest, 16);
    char md5[33];
    md5_final_hex(&c, md5);
    char etag[48];
    snprintf(etag, sizeof etag, "%s-%d", md5, (int)table.size());
    // The object takes the content type and the metadata given at initiation, and keeps the
    // sizes of its parts, which reads of one part (partNumber) find it by.
    std::string object_lines, checksum;
    const checksum_alg* checksum_algorithm = nullptr;
    composite_checksum(upload_checksum, table, &object_lines, &checksum, &checksum_algorithm);
    meta_append_parts(sizes, &object_lines);
    commit_meta side{etag, ctype[0] ? ctype : guess_content_type(key), user_lines.data(), user_lines.size(),
                     meta_lines_form::sidecar, object_lines};
    unique_fd replaced, replaced_sidecar;
    const s3_error* refused = finish_upload(dir.get(), rq.bucket, key, at_name{t.dir(), scratch.tmp.text}, &t, side, cond, &replaced, &replaced_sidecar);
    if (refused) return http_refuse(rq, *refused);
    scratch.tmp.text[0] = '\0';
    count_request(0, total);

    dynbuf_guard g;
    dynbuf* b = &g.b;
    dynbuf_printf(b, S3_XML_PROLOG "<CompleteMultipartUploadResult>\n"
                     "  <Location>http://");
    xml_append_escaped(b, rq.host[0] ? rq.host : "localhost");
    dynbuf_printf(b, "/%s/", rq.bucket);
    xml_append_escaped(b, key);
    dynbuf_printf(b, "</Location>\n  <Bucket>%s</Bucket>\n  <Key>", rq.bucket);
    xml_append_escaped(b, key);
    dynbuf_printf(b, "</Key>\n  <ETag>\"%s\"</ETag>\n", etag);
    if (!checksum.empty()) {
        std::string tag = checksum_element_name(*checksum_algorithm);
        dynbuf_printf(b, "  <%s>%s</%s>\n  <ChecksumType>%s</ChecksumType>\n", tag.c_str(), checksum.c_str(),
                      tag.c_str(), checksum_type_name(true).data());
    }
    dynbuf_printf(b, "</CompleteMultipartUploadResult>\n");
    if (!b->failed) http_send_xml(rq.sock, 200, b->data, b->len);
    // The upload ended with its meta; freeing the parts' blocks can take as long as
    // the join itself, so the client does not wait for it.
    scratch.snap.text[0] = '\0';
    mpu_upload_remove(rq.bucket, upload_id);
    http_close_after_answer(rq, &replaced, &replaced_sidecar, &t.bucket_dir, &t.key_dir, &scratch.snap_fd, &dir);
}

void op_complete_upload(const http_request& rq, const char* upload_id) {
    try {
        complete_upload(rq, upload_id);
    } catch (const std::bad_alloc&) {
        // The part table could not be had: the connection closes unanswered.
    }
}
