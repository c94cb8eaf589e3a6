#include "ops/mpu_store.h"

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

#include "base/fd.h"
#include "base/last_error.h"
#include "base/random.h"
#include "base/stats.h"
#include "base/text.h"
#include "http/body.h"
#include "http/checksums.h"
#include "http/xml.h"
#include "ops/object_read.h"
#include "ops/object_write.h"
#include "store/fileio.h"
#include "store/filetime.h"
#include "store/meta.h"
#include "store/mpu_lock.h"
#include "store/paths.h"
#include "store/tmpname.h"
#include "store/walk.h"


// The meta file holds a key and a content type with their line ends.
static constexpr size_t meta_read_max = key_max_len + 1 + content_type_cap - 1 + 1;

static size_t strip_line_end(char* s, size_t len) {
    while (len > 0 && (s[len - 1] == '\r' || s[len - 1] == '\n')) len--;
    s[len] = '\0';
    return len;
}

// Copies data[0..len) cut to cap-1 characters, trailing CR and LF removed.
template <size_t N>
static void copy_line(char (&out)[N], const char* data, size_t len) {
    if (len > N - 1) len = N - 1;
    memcpy(out, data, len);
    strip_line_end(out, len);
}

// root/.mpu/bucket/upload_id into out, unchecked for links (what uses it refuses them);
// 0, or -1 when it does not fit.
static int upload_dir_path(const char* bucket, const char* upload_id, char out[path_buf_size]) {
    char area[path_buf_size];
    return mpu_bucket_path(bucket, area) == 0 ? path_join(area, upload_id, out) : -1;
}

int mpu_upload_open(const char* bucket, const char* upload_id) {
    char dir[path_buf_size];
    return upload_dir_path(bucket, upload_id, dir) == 0 ? open_dir_nofollow(dir) : -1;
}

int mpu_upload_open_for(const char* bucket, const char* key, const char* upload_id) {
    unique_fd dir(mpu_upload_open(bucket, upload_id));
    char found[object_key_cap], ctype[content_type_cap];
    if (!dir || mpu_meta_read_at(dir.get(), found, ctype, nullptr, key) != 0) return -1;
    return dir.release();
}

void mpu_upload_remove(const char* bucket, const char* upload_id) {
    char dir[path_buf_size];
    if (upload_dir_path(bucket, upload_id, dir) == 0) delete_dir_recursive(dir);
}

int mpu_meta_read_at(int upload_dir, char key_out[object_key_cap], char ctype_out[content_type_cap],
                     std::string* user_lines, const char* for_key) {
    unique_fd fd(openat(upload_dir, mpu_meta_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return -1;
    unique_file f(fdopen(fd.get(), "rb"));
    if (!f) return -1;
    fd.release();
    // Key and content type fit the stack; the metadata lines after them are read only when
    // asked for, into the caller's text.
    char buf[meta_read_max + 1];
    size_t n = fread(buf, 1, meta_read_max, f.get());
    if (n == 0) return -1;
    const char* lf = (const char*)memchr(buf, '\n', n);
    size_t line1 = lf ? (size_t)(lf - buf) : n;
    char key[object_key_cap], ctype[content_type_cap] = "";
    copy_line(key, buf, line1);
    if (for_key && strcmp(key, for_key) != 0) return -1;
    const char* lf2 = nullptr;
    if (lf) {
        const char* rest = lf + 1;
        size_t rest_len = n - line1 - 1;
        lf2 = (const char*)memchr(rest, '\n', rest_len);
        copy_line(ctype, rest, lf2 ? (size_t)(lf2 - rest) : rest_len);
    }
    if (user_lines && lf2) {
        user_lines->assign(lf2 + 1, (size_t)(buf + n - (lf2 + 1)));
        char more[4096];
        size_t k;
        while (user_lines->size() < mpu_meta_file_max && (k = fread(more, 1, sizeof more, f.get())) > 0)
            user_lines->append(more, k);
    }
    memcpy(key_out, key, strlen(key) + 1);
    memcpy(ctype_out, ctype, strlen(ctype) + 1);
    return 0;
}

// The line of an upload's meta that names the checksum it was initiated with:
// "#checksum-algorithm ALG TYPE" (no ':', so builds that know none pass over it).
static constexpr std::string_view checksum_algorithm_lead = "#checksum-algorithm ";

mpu_checksum mpu_checksum_of(const std::string& meta_lines) {
    mpu_checksum c;
    std::string_view all(meta_lines);
    for (size_t at = 0; at < all.size();) {
        size_t lf = all.find('\n', at);
        std::string_view line = all.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
        at = lf == std::string_view::npos ? all.size() : lf + 1;
        if (line.substr(0, checksum_algorithm_lead.size()) != checksum_algorithm_lead) continue;
        std::string_view rest = line.substr(checksum_algorithm_lead.size());
        size_t sp = rest.find(' ');
        c.alg.assign(rest.substr(0, sp));
        c.composite = sp != std::string_view::npos && rest.substr(sp + 1) == checksum_type_composite;
    }
    return c;
}

int mpu_part_etag_at(int upload_dir, uint64_t part, char etag_out[part_etag_cap], std::string* checksum) {
    char name[file_name_cap];
    mpu_etag_name(part, name);
    unique_fd fd(openat(upload_dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return -1;
    // An MD5 hex and its line end, then the checksum line (an algorithm and a Base64 digest);
    // anything longer is no file this server wrote.
    char buf[256];
    ssize_t n;
    while ((n = read(fd.get(), buf, sizeof buf - 1)) < 0 && errno == EINTR) {
    }
    if (n <= 0) return -1;
    buf[n] = '\0';
    size_t first = strcspn(buf, "\n");
    if (checksum) {
        checksum->clear();
        if (buf[first] == '\n') {
            const char* second = buf + first + 1;
            checksum->assign(second, strcspn(second, "\r\n"));
        }
    }
    buf[first] = '\0';
    if (strip_line_end(buf, strlen(buf)) == 0) return -1;
    memcpy(etag_out, buf, strlen(buf) + 1);
    return 0;
}

// Makes the directory of a new upload, under a fresh id, with its meta file, in the open
// directory area (root/.mpu/bucket); 0 with the id in upload_id, or -1. The directory is
// made exclusively: an id already taken (by chance, from any process) is drawn again.
static int upload_create(int area, const http_request& rq, const mpu_checksum& checksum,
                         char upload_id[upload_id_cap]) {
    // The key and the content type, then the metadata lines (x-amz-meta-* and system headers)
    // in the form of a sidecar, which the completed object's sidecar takes over. A build that
    // knows only the first two lines reads them as before.
    heap_text ctype = hdr_value(rq.head, rq.header_len, "Content-Type");
    std::string text(rq.key);
    text.push_back('\n');
    text.append(ctype ? ctype.get() : "").push_back('\n');
    meta_header_lines(rq.head, rq.header_len, meta_lines_form::request_head, &text);
    if (!checksum.alg.empty())
        text.append(checksum_algorithm_lead).append(checksum.alg).append(" ").append(checksum_type_name(checksum.composite)).push_back('\n');
    for (int attempt = 0; attempt < tmp_create_attempts; attempt++) {
        unsigned char random[16];
        random_bytes(random, sizeof random);
        hex_encode(random, sizeof random, upload_id);
        if (mkdirat(area, upload_id, 0755) != 0) {
            if (errno == EEXIST) continue;
            return -1;
        }
        unique_fd dir(openat(area, upload_id, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        unique_fd f(dir ? openat(dir.get(), mpu_meta_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)
                        : -1);
        bool stored = f && fd_write_all(f.get(), text.data(), text.size());
        if (f && f.close() != 0) stored = false;
        if (stored) return 0;
        if (dir) unlinkat(dir.get(), mpu_meta_name, 0);
        unlinkat(area, upload_id, AT_REMOVEDIR);
        return -1;
    }
    return -1;
}

// The checksum a head initiates an upload with (x-amz-checksum-algorithm, x-amz-checksum-type:
// COMPOSITE unless FULL_OBJECT is asked for, which CRC-64/NVME always is); null, or the refusal.
static const s3_error* initiation_checksum(const http_request& rq, mpu_checksum* c, s3_error_named* named) {
    std::string_view v, type;
    if (!hdr_find(rq.head, rq.header_len, "x-amz-checksum-algorithm", &v)) return nullptr;
    const checksum_alg* alg = checksum_by_short_name(v);
    if (!alg) return &named->set(err_unknown_checksum, v);
    c->alg.assign(checksum_short_name(*alg));
    bool full = hdr_find(rq.head, rq.header_len, "x-amz-checksum-type", &type) && type == checksum_type_full_object;
    c->composite = !full && alg->bit != want_crc64nvme;
    return nullptr;
}

// The x-amz-checksum-algorithm value of an upload's algorithm ("crc32": "CRC32").
static std::string upper_name(std::string_view alg) {
    const checksum_alg* a = checksum_by_short_name(alg);
    return a ? checksum_upper_name(*a) : std::string();
}

void op_initiate_upload(const http_request& rq) {
    http_body_discard(rq);
    char object[path_buf_size], sidecar[path_buf_size];
    if (!key_paths_fit(rq.bucket, rq.key, true) || object_path_unchecked(rq.bucket, rq.key, object) != 0 ||
        meta_path_unchecked(rq.bucket, rq.key, sidecar) != 0)
        return http_refuse(rq, err_key_too_long);
    if (strpbrk(rq.key, "\r\n")) return http_refuse(rq, err_mpu_key_chars);

    mpu_checksum checksum;
    s3_error_named named;
    if (const s3_error* refused = initiation_checksum(rq, &checksum, &named)) return http_refuse(rq, *refused);

    char area[path_buf_size], upload_id[upload_id_cap];
    unique_fd area_fd(mpu_bucket_path(rq.bucket, area) == 0 ? open_dir_made(area) : -1);
    if (!area_fd || upload_create(area_fd.get(), rq, checksum, upload_id) != 0) {
        set_error("cannot create upload in %s", area);
        return http_refuse(rq, err_mpu_create);
    }

    dynbuf_guard g;
    dynbuf* b = &g.b;
    dynbuf_printf(b, S3_XML_PROLOG "<InitiateMultipartUploadResult>\n"
                     "  <Bucket>%s</Bucket>\n  <Key>", rq.bucket);
    xml_append_escaped(b, rq.key);
    dynbuf_printf(b, "</Key>\n  <UploadId>%s</UploadId>\n</InitiateMultipartUploadResult>\n", upload_id);
    if (b->failed) return;
    count_request(0, 0);
    std::string answer;
    http_sse_echo(rq.head, rq.header_len, &answer);
    if (!checksum.alg.empty()) {
        answer.append("x-amz-checksum-algorithm: ").append(upper_name(checksum.alg)).append("\r\n");
        checksum_type_line(checksum.composite, &answer);
    }
    http_send_xml(rq.sock, 200, b->data, b->len, answer.c_str());
    http_close_after_answer(rq, &area_fd);
}

// The files of one UploadPart: the body and its ETag are first written under hidden names in
// the upload directory and only then moved onto N.part and N.etag together, under the
// upload's lock, so that a completion never pairs one request's bytes with another's ETag.
// Every call goes relative to the upload directory, opened once.
struct part_files {
    unique_fd dir;
    uint64_t part = 0;
    mpu_checksum checksum;  // what the upload was initiated with
    tmp_name part_tmp, etag_tmp;
    ~part_files() { settle(); }
    // Removes the temporaries not moved into place.
    void settle() {
        tmp_remove(dir.get(), &part_tmp);
        tmp_remove(dir.get(), &etag_tmp);
    }
};

// Opens the upload directory of bucket/upload_id into *p; false when there is no live upload
// of key.
static bool part_files_open(const char* bucket, const char* key, const char* upload_id, uint64_t n, part_files* p) {
    p->part = n;
    p->dir.reset(mpu_upload_open(bucket, upload_id));
    char found[object_key_cap], ctype[content_type_cap];
    std::string lines;
    if (!p->dir || mpu_meta_read_at(p->dir.get(), found, ctype, &lines, key) != 0) return false;
    p->checksum = mpu_checksum_of(lines);
    return true;
}

// Writes the part's ETag file under a temporary name: the MD5 hex, and on a second line the
// checksum the part was stored with (alg, a blank, the value) when it has one; false when it
// cannot be written.
static bool write_etag_file(part_files* p, const char* md5, std::string_view alg, std::string_view checksum) {
    unique_fd f(tmp_create(p->dir.get(), tmp_kind::upload, &p->etag_tmp));
    std::string text(md5);
    text.push_back('\n');
    if (!alg.empty()) text.append(alg).append(" ").append(checksum).push_back('\n');
    bool ok = f && fd_write_all(f.get(), text.data(), text.size());
    if (f && f.close() != 0) ok = false;
    return ok;
}

enum class commit_result { stored, upload_gone, failed };

static commit_result commit_part(part_files* p, bool etag_ready) {
    mpu_lock lock;
    int held = mpu_lock_acquire(p->dir.get(), &lock);
    if (held == 0) return commit_result::upload_gone;
    if (held < 0) return commit_result::failed;
    char part[file_name_cap], etag[file_name_cap];
    mpu_part_name(p->part, part);
    mpu_etag_name(p->part, etag);
    int dir = p->dir.get();
    if (rename_replacing({dir, p->part_tmp.text}, {dir, part}) != 0) return commit_result::failed;
    p->part_tmp.text[0] = '\0';
    // A stale ETag beside new bytes would let a completion accept the wrong digest;
    // without one the part is refused until it is stored again.
    if (etag_ready && rename_replacing({dir, p->etag_tmp.text}, {dir, etag}) == 0)
        p->etag_tmp.text[0] = '\0';
    else
        unlinkat(dir, etag, 0);
    return commit_result::stored;
}

// Removes the directory of an upload that ended while one of its parts arrived, when the
// part's temporary kept it from going with the rest (errors ignored).
static void remove_ended_upload(const char* bucket, const char* upload_id) {
    char area[path_buf_size];
    unique_fd area_fd(mpu_bucket_path(bucket, area) == 0 ? open_dir_nofollow(area) : -1);
    if (area_fd) unlinkat(area_fd.get(), upload_id, AT_REMOVEDIR);
}

// Moves a part's received bytes, with their ETag file, into place and removes what is left;
// null when stored, else the answer: NoSuchUpload when the upload ended while the bytes came
// in (its directory goes then too), or the failure to store.
static const s3_error* part_store(const char* bucket, const char* upload_id, part_files* p, const char* md5,
                                  std::string_view alg = {}, std::string_view checksum = {}) {
    bool etag_ready = write_etag_file(p, md5, alg, checksum);
    commit_result r = commit_part(p, etag_ready);
    p->settle();
    if (r == commit_result::stored) return nullptr;
    if (r == commit_result::upload_gone) {
        remove_ended_upload(bucket, upload_id);
        return &err_no_such_upload;
    }
    set_error("cannot store part %lu of upload %s", (unsigned long)p->part, upload_id);
    return &err_store_part;
}

// The partNumber of the query as strtoul reads it; 0 without one.
static unsigned long request_part_number(const http_request& rq) {
    heap_text number = qparam(rq.query, "partNumber");
    return number ? strtoul(number.get(), nullptr, 10) : 0;
}

// UploadPartCopy of part n (already checked) of upload_id.
static void upload_part_copy(const http_request& rq, const char* upload_id, unsigned long n) {
    part_files p;
    if (!part_files_open(rq.bucket, rq.key, upload_id, n, &p)) return http_refuse(rq, err_no_such_upload);

    heap_text value = hdr_value(rq.head, rq.header_len, "x-amz-copy-source");
    if (!value) return;
    // The range is checked against the file whose bytes are copied.
    copy_source cs;
    unique_fd src;
    struct stat st;
    copy_open opened = open_copy_source(value.get(), &cs, &src, &st);
    if (opened == copy_open::no_memory) return;
    if (opened == copy_open::invalid) return http_refuse(rq, err_copy_source);
    if (opened != copy_open::opened) return http_refuse(rq, err_copy_no_source);
    if (!copy_source_conditions_hold(rq, cs.bucket, cs.key, src.get(), st))
        return http_refuse(rq, err_write_precondition);
    uint64_t size = (uint64_t)st.st_size;
    uint64_t first = 0, last = 0;
    std::string_view range;
    bool ranged = hdr_find(rq.head, rq.header_len, "x-amz-copy-source-range", &range) && !range.empty();
    if (ranged) {
        int r = mpu_parse_copy_range(range, size, &first, &last);
        if (r == 0) return http_refuse(rq, err_copy_range_form);
        if (r < 0) return http_refuse(rq, err_copy_range_size);
    }
    uint64_t count = ranged ? last - first + 1 : size;

    http_body_discard(rq);

    char md5[33];
    struct stat part_st;
    unique_fd file(tmp_create(p.dir.get(), tmp_kind::upload, &p.part_tmp));
    if (file_copy_md5(src.get(), first, count, &file, md5, &part_st) != 0) {
        p.settle();  // nothing of a failed part is left once it is counted
        return http_refuse(rq, err_copy_failed);
    }
    // In an upload initiated with a checksum, the copied part gets its checksum here, as an
    // uploaded one brings it: of the very bytes copied, read from the one source opening.
    char checksum[checksum_text_cap] = "";
    std::string element;
    if (const checksum_alg* alg = checksum_by_short_name(p.checksum.alg)) {
        if (checksum_of_file(*alg, src.get(), first, count, checksum) != 0) {
            p.settle();
            return http_refuse(rq, err_copy_failed);
        }
        std::string tag = checksum_element_name(*alg);
        element = "  <" + tag + ">" + checksum + "</" + tag + ">\n";
    }
    if (const s3_error* refused = part_store(rq.bucket, upload_id, &p, md5, checksum[0] ? p.checksum.alg : "", checksum))
        return http_refuse(rq, *refused);
    count_request(0, count);

    char modified[time_text_cap];
    format_iso8601(part_st.st_mtime, modified);
    send_copy_result(rq.sock, "CopyPartResult", md5, modified, nullptr, element.c_str());
    http_close_after_answer(rq, &src, &p.dir);
}

void op_upload_part(const http_request& rq, const char* upload_id) {
    unsigned long n = request_part_number(rq);
    if (n < 1 || n > (unsigned long)mpu_max_parts) return http_refuse(rq, err_part_number);
    // A part copied from another object takes its bytes from that object, never
    // from the (empty) request body.
    std::string_view copy_source;
    if (hdr_find(rq.head, rq.header_len, "x-amz-copy-source", &copy_source) && !copy_source.empty())
        return upload_part_copy(rq, upload_id, n);
    part_files p;
    if (!part_files_open(rq.bucket, rq.key, upload_id, n, &p)) return http_refuse(rq, err_no_such_upload);
    // Every part of an upload whose checksum is composed of its parts' must bring one of the
    // upload's algorithm; refused before its body is read.
    if (p.checksum.composite) {
        const checksum_alg* declared = checksum_declared_alg(rq.head, rq.header_len);
        if (!declared || checksum_short_name(*declared) != p.checksum.alg) {
            s3_error_named named;
            return http_refuse(rq, named.set(err_part_checksum_type, upper_name(p.checksum.alg),
                                             declared ? checksum_upper_name(*declared) : "null"));
        }
    }
    unique_fd file(tmp_create(p.dir.get(), tmp_kind::upload, &p.part_tmp));

    body_intake body;
    uint64_t pre_len = rq.pre_read_len();
    if (read_upload_body(rq.sock, rq.head, rq.header_len, pre_len ? rq.pre_read() : nullptr, pre_len,
                         rq.content_sha256, &file, &body) != 0) {
        // Nothing of a failed part is left once it is counted.
        p.settle();
        count_request(0, body.size);
        send_error(rq.sock, body_failure_answer(body, err_store_part), rq.target);
        return;
    }
    const char* md5 = body.md5;
    const s3_error* refused = part_store(rq.bucket, upload_id, &p, md5, body.checksum_alg, body.checksum);
    count_request(0, body.size);
    if (refused) {
        send_error(rq.sock, *refused, rq.target);
        return;
    }
    // The checksum the part met goes back, for the client to name in the completion.
    std::string answer;
    http_sse_echo(rq.head, rq.header_len, &answer);
    body_checksum_echo(body, &answer);
    http_send_etag(rq.sock, md5, answer.c_str());
    http_close_after_answer(rq, &p.dir);
}


// Digits only, without sign or blanks; false when empty or past 64 bits.
static bool parse_offset(std::string_view v, uint64_t* out) {
    if (v.empty()) return false;
    uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return false;
        uint64_t d = (uint64_t)(c - '0');
        if (n > (UINT64_MAX - d) / 10) return false;
        n = n * 10 + d;
    }
    *out = n;
    return true;
}

int mpu_parse_copy_range(std::string_view value, uint64_t size, uint64_t* first, uint64_t* last) {
    static constexpr std::string_view unit = "bytes=";
    if (value.compare(0, unit.size(), unit) != 0) return 0;
    std::string_view spec = value.substr(unit.size());
    size_t dash = spec.find('-');
    uint64_t a, b;
    if (dash == std::string_view::npos || !parse_offset(spec.substr(0, dash), &a) ||
        !parse_offset(spec.substr(dash + 1), &b) || a > b)
        return 0;
    if (b >= size) return -1;
    *first = a;
    *last = b;
    return 1;
}


void op_abort_upload(const http_request& rq, const char* upload_id) {
    unique_fd dir(mpu_upload_open(rq.bucket, upload_id));
    bool found = false;
    if (dir) {
        // Removing meta under the lock ends the upload at once for every part
        // upload and completion; the rest of the tree can go without it.
        mpu_lock lock;
        int held = mpu_lock_acquire(dir.get(), &lock);
        if (held < 0) return http_refuse(rq, err_upload_lock);
        char key[object_key_cap], ctype[content_type_cap];
        found = held == 1 && mpu_meta_read_at(dir.get(), key, ctype, nullptr, rq.key) == 0;
        if (found) unlinkat(dir.get(), mpu_meta_name, 0);
    }
    if (!found) return http_refuse(rq, err_no_such_upload);
    count_request(0, 0);
    mpu_upload_remove(rq.bucket, upload_id);
    set_error("%s", "");
    http_send_headers(rq.sock, 204, "", 0, 0);
    http_close_after_answer(rq, &dir);
}
