// Metadata sidecars: content type, ETag, x-amz-meta-* lines, system headers, checksum and part
// sizes of an object.
//
// A sidecar is line 1 the content type, line 2 the ETag, then the x-amz-meta-* entries as
// "name:value" lines, and lines of the form "#name values", none of which holds a ':', so that
// readers of earlier builds (which take only lines with one after line 2) pass over them:
//
//   #object INO SIZE SECONDS NANOSECONDS   the version of the object file it was written for
//   #header NAME VALUE                     a system header kept with the object: NAME one of
//                                          meta_stored_headers, VALUE with every '%', ':' and
//                                          control character written as %XX
//   #checksum ALG VALUE TYPE               the checksum of the bytes: ALG crc32, crc32c, crc64nvme,
//                                          sha1 or sha256, VALUE its Base64 ("-N" after it for the
//                                          composite of N parts), TYPE FULL_OBJECT or COMPOSITE
//   #parts SIZE[*COUNT] ...                the sizes of the parts the object was completed from,
//                                          in order; a run of COUNT parts of one size written once
//
// The version line lets a reader tell a sidecar from one of another version: the object and its
// sidecar are placed in two steps, and a reader that meets the new object beside the old sidecar,
// or the other way round, knows it (inode, size and modification time, which a rename keeps and
// which no later version shares with the one it replaces).
#pragma once
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/limits.h"
#include "store/tmpname.h"

// The version of an object file a sidecar belongs to.
struct object_identity {
    uint64_t ino = 0;
    uint64_t size = 0;
    int64_t mtime_sec = 0;
    long mtime_nsec = 0;
};
// The identity of the object file whose status is st.
object_identity identity_of(const struct stat& st);

// The system headers an object keeps, given with its write and answered with its reads, as S3
// keeps them (Content-Type is line 1 of every sidecar).
inline constexpr std::string_view meta_stored_headers[] = {"Cache-Control", "Content-Disposition",
                                                          "Content-Encoding", "Content-Language", "Expires"};
inline constexpr size_t meta_stored_count = sizeof meta_stored_headers / sizeof meta_stored_headers[0];

// The two kinds of checksum, as S3 names them in headers and documents and a sidecar writes them:
// of the whole object, or composed of the checksums of its parts.
inline constexpr std::string_view checksum_type_full_object = "FULL_OBJECT";
inline constexpr std::string_view checksum_type_composite = "COMPOSITE";
inline std::string_view checksum_type_name(bool composite) {
    return composite ? checksum_type_composite : checksum_type_full_object;
}

// What a sidecar holds, as meta_load hands it back.
struct meta_record {
    char content_type[content_type_cap];
    char etag[etag_cap];
    std::string headers;                     // x-amz-meta-* "name:value\r\n" lines, appended to what was there
    std::string stored[meta_stored_count];   // the values of meta_stored_headers, "" for none
    char checksum_alg[checksum_alg_cap];     // the #checksum line's algorithm, "" when there is none
    char checksum[checksum_text_cap];        // and its value
    bool checksum_composite;
    std::string parts;                       // the values of the #parts line, "" when there is none
    bool has_identity;                       // the sidecar names the object version it was written for
    object_identity identity;
    timespec written;                        // the sidecar's modification time, read when it names no version
};
// How a sidecar read into m stands to the object file whose status is st.
enum class meta_fit {
    same,   // written for that version of the file; or, by an earlier build that named none, no
            // older than the file (those builds wrote the sidecar after placing the object)
    moved,  // written for a file of that size and modification time but another inode: what a
            // copy or a restore of the tree that keeps times makes of every file
    other,  // written for another version
};
meta_fit meta_fit_of(const meta_record& m, const struct stat& st);
// Rewrites the version line of the sidecar of bucket/key to name file, the rest kept as it is;
// failures are not reported. REQUIRES: the key's lock is held.
void meta_renew_identity(const char* bucket, const char* key, const object_identity& file);

// A sidecar written beside the one it is to replace, not yet in place; its file is removed
// when the record goes unplaced.
struct meta_pending {
    unique_fd dir;
    tmp_name tmp;
    const char* name = nullptr;  // the sidecar's own name, within the path given to meta_prepare
    bool placed = false;         // meta_place put it in place
    bool ready() const { return dir && tmp.text[0]; }
    meta_pending() = default;
    meta_pending(const meta_pending&) = delete;
    meta_pending& operator=(const meta_pending&) = delete;
    ~meta_pending();
};
// Where metadata lines come from: a request head ("Name: value" header lines), or the lines of
// a sidecar (as meta_load hands them to a copy).
enum class meta_lines_form { request_head, sidecar };
// What a new sidecar holds besides its version line.
struct meta_content {
    const char* etag;
    const char* content_type;  // may be null
    const char* lines;         // the x-amz-meta-* entries and system headers are kept from these (may be null)
    size_t lines_len;
    meta_lines_form form = meta_lines_form::request_head;
    std::string_view object_lines = {};  // #checksum and #parts lines, written as they are
};
// Writes the sidecar for sidecar_path (the object's, as meta_path_unchecked builds it: its
// directory is opened, and made when missing, through no symbolic link below the root) beside
// it: content type, ETag, file (the version of the object it belongs to; may be null), the
// metadata lines of c as meta_header_lines keeps them, and c's object lines; true when written,
// false (nothing left) when it could not be.
bool meta_prepare(const char* sidecar_path, const meta_content& c, const object_identity* file, meta_pending* out);
// True when a sidecar stands where the prepared one p would go (or that cannot be told).
bool meta_present(const meta_pending& p);
// Removes the sidecar p put in place (meta_place), when it did.
void meta_unplace(meta_pending* p);
// Puts a prepared sidecar in place of the old one as a whole; failures are not reported. With
// replaced given, the sidecar it replaces is kept open there (see rename_keeping_replaced), to
// be closed after answering.
void meta_place(meta_pending* p, unique_fd* replaced = nullptr);
// Appends to *out, one line with its LF each, the metadata of block that an object keeps: its
// x-amz-meta-* entries as "name:value" lines (name in any letter case, without blanks or control
// characters; value trimmed, up to its CR or LF, without control characters but tab, nor DEL)
// and its system headers as #header lines (from a request head the first line of each; the
// aws-chunked coding, which framed the request's body, is no coding of the object's). Other lines,
// and entries that break those rules, are left out.
void meta_header_lines(const char* block, size_t len, meta_lines_form form, std::string* out);
// What meta_request_check found.
enum class meta_check { ok, too_large, invalid };
// The metadata a write would keep from a request head: too_large when its x-amz-meta-* names
// (after the prefix) and values add up to more than meta_user_size_max bytes; invalid, with
// *bad the header's name, when an entry or a system header would be left out by the rules of
// meta_header_lines (an empty or malformed name, a control character in a value); else ok.
meta_check meta_request_check(const char* head, size_t len, std::string_view* bad);
// Appends to *out the whole-object #checksum line of sidecar lines (the fact about the bytes a
// copy keeps), with its LF.
void meta_object_lines(std::string_view lines, std::string* out);
// Appends the #checksum line naming alg ("crc32", ...), the Base64 value and its type.
void meta_append_checksum(std::string_view alg, std::string_view value, bool composite, std::string* out);
// Appends the #parts line of the given part sizes, in order.
void meta_append_parts(const std::vector<uint64_t>& sizes, std::string* out);
// Where part n (from 1) lies by a #parts line's values: 1 with its offset and length, 0 when the
// object has fewer parts, -1 when the values are malformed; *count the number of parts (when
// not malformed). Pure.
int meta_part_extent(std::string_view parts, uint64_t n, uint64_t* offset, uint64_t* len, uint64_t* count);
// Reads the sidecar of bucket/key into *out: 1 when found (the fields it gives are filled, the
// others left as the caller set them; has_identity and written always set), 0 when there is
// none (out untouched). Each line is read up to its first NUL; the content type and ETag lines
// only when at most 1023 bytes long. The ETag line is taken when shorter than etag_limit (at
// most etag_cap). With user_lines given, every non-empty line after the second is appended there
// whole, as stored, with its LF.
int meta_load(const char* bucket, const char* key, meta_record* out, size_t etag_limit = etag_cap,
              std::string* user_lines = nullptr);
// Removes the sidecar of bucket/key (its directory reached through no symbolic link), ignoring
// the result; with held given, the removed sidecar is kept open there (see hold_for_removal),
// to be closed after answering.
void meta_remove(const char* bucket, const char* key, unique_fd* held = nullptr);
