/*
 * Answers the two multipart listing requests straight from the upload directories. Each listing
 * takes its markers and limit from the query, gathers rows from directory entries, sorts them into
 * the order the markers page through, and writes one page of XML. Nothing is kept between
 * requests: a cut page names the markers the client sends back to resume. No upload lock is taken,
 * so parts and uploads may change while they are being read. The document is built whole in memory
 * before a byte of it is sent.
 */
#include "ops/mpu_list.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/stats.h"
#include "base/text.h"
#include "http/response.h"
#include "http/xml.h"
#include "ops/listing.h"
#include "ops/mpu_store.h"
#include "store/filetime.h"
#include "store/paths.h"
#include "store/walk.h"


// A marker text longer than this is cut before it is read.
static constexpr size_t part_marker_max = 31;

// max-parts and max-uploads: strtol reading, at most list_max_keys, at least 1.
static long read_max(const char* query, const char* name) {
    heap_text v = qparam(query, name);
    if (!v) return list_max_keys;
    long n = parse_long(v.get());
    if (n > list_max_keys) return list_max_keys;
    // Both 0 and -5 give 1. A page of no entries could be truncated yet have no last entry to
    // resume from.
    return n <= 0 ? 1 : n;
}

// One stored part: size and time come from a stat of the part file, the ETag from its own file
// beside it.
struct part_row {
    uint64_t part;
    uint64_t size;
    char etag[part_etag_cap];
    char last_modified[time_text_cap];  // ISO 8601, as every S3 listing gives times (SDKs refuse HTTP dates here)
};

static void send_document(const http_request& rq, const dynbuf* b) {
    count_request(b->len, 0);
    http_send_xml(rq.sock, 200, b->data, b->len);
}

static void list_parts(const http_request& rq, const char* upload_id) {
    // The upload's directory is opened once; every part is read relative to it.
    char key[object_key_cap], ctype[content_type_cap];
    unique_fd dir(mpu_upload_open(rq.bucket, upload_id));
    // An upload lives as long as its meta file: abort and completion unlink that first, so a
    // directory still being deleted already counts as gone. The key in the meta must also equal
    // the requested one.
    if (!dir || mpu_meta_read_at(dir.get(), key, ctype, nullptr, rq.key) != 0) return http_refuse(rq, err_no_such_upload);
    long max_parts = read_max(rq.query, "max-parts");
    unsigned long marker = 0;
    if (heap_text m = qparam(rq.query, "part-number-marker")) {
        char text[part_marker_max + 1];
        text_copy(text, m.get());
        // Text that does not start with a number reads as 0, which lists from the first part.
        marker = strtoul(text, nullptr, 10);
    }

    std::vector<dir_item> names;
    list_dir_at(dir.get(), &names);
    std::vector<part_row> rows;
    for (const dir_item& it : names) {
        uint64_t n = mpu_part_number_of(it.name);
        struct stat st;
        // Number 0 marks an entry that is no part; a failed stat covers a part that vanished after
        // the directory was read.
        if (n == 0 || fstatat(dir.get(), it.name.c_str(), &st, 0) != 0) continue;
        part_row r{};
        r.part = n;
        r.size = (uint64_t)st.st_size;
        // A part without a readable ETag file is still listed, with an empty ETag. commit_part
        // leaves one like that when it cannot move the new ETag into place.
        if (mpu_part_etag_at(dir.get(), n, r.etag) != 0) r.etag[0] = '\0';
        format_iso8601(st.st_mtime, r.last_modified);
        rows.push_back(r);
    }
    // Sorted by number, so part 10 follows part 2. The page loop relies on this: its last row is
    // the highest number listed.
    std::stable_sort(rows.begin(), rows.end(), [](const part_row& a, const part_row& b) { return a.part < b.part; });
    // Counted ahead because IsTruncated is written before the parts. With parts 1 to 5, marker 2
    // and a limit of 2, three remain, so the page is truncated, lists 3 and 4, and gives 4 as the
    // next marker.
    size_t after = (size_t)std::count_if(rows.begin(), rows.end(), [&](const part_row& r) { return r.part > marker; });
    bool truncated = after > (size_t)max_parts;

    dynbuf_guard g;
    dynbuf* b = &g.b;
    dynbuf_printf(b, S3_XML_PROLOG "<ListPartsResult xmlns=\"" S3_XMLNS "\">\n"
                     "  <Bucket>%s</Bucket>\n  <Key>", rq.bucket);
    xml_append_escaped(b, key);
    dynbuf_printf(b,
                  "</Key>\n  <UploadId>%s</UploadId>\n  <StorageClass>STANDARD</StorageClass>\n",
                  upload_id);
    xml_append_owner(b, "Initiator", 2);
    xml_append_owner(b, "Owner", 2);
    dynbuf_printf(b,
                  "  <PartNumberMarker>%lu</PartNumberMarker>\n  <MaxParts>%ld</MaxParts>\n"
                  "  <IsTruncated>%s</IsTruncated>\n",
                  marker, max_parts, truncated ? "true" : "false");
    long listed = 0;
    uint64_t last = 0;
    for (const part_row& r : rows) {
        if (r.part <= marker) continue;
        if (listed == max_parts) break;
        dynbuf_printf(b,
                      "  <Part>\n    <PartNumber>%lu</PartNumber>\n    <LastModified>%s</LastModified>\n"
                      "    <ETag>\"%s\"</ETag>\n    <Size>%llu</Size>\n  </Part>\n",
                      (unsigned long)r.part, r.last_modified, r.etag, (unsigned long long)r.size);
        listed++;
        last = r.part;
    }
    if (truncated && listed > 0)
        dynbuf_printf(b, "  <NextPartNumberMarker>%lu</NextPartNumberMarker>\n", (unsigned long)last);
    dynbuf_printf(b, "</ListPartsResult>\n");
    if (b->failed) return;
    send_document(rq, b);
}

void op_list_parts(const http_request& rq, const char* upload_id) {
    try {
        list_parts(rq, upload_id);
    } catch (const std::bad_alloc&) {
        // The tables could not be had: the connection closes unanswered.
    }
}

struct upload_row {
    std::string key;
    std::string upload_id;
    char initiated[time_text_cap];
};

// Appends a key XML-escaped, or URL-encoded when the request asked for encoding-type=url.
static void append_key(dynbuf* b, const char* key, bool url) {
    if (!url) return xml_append_escaped(b, key);
    std::string enc;
    list_url_encode(key, &enc);
    dynbuf_append(b, enc.data(), enc.size());
}

// Opens every upload of the bucket before paging, so the cost grows with the uploads present, not
// with the page size.
static void list_uploads(const http_request& rq) {
    std::string_view encoding;
    bool url = qfind(rq.query, "encoding-type", &encoding) && encoding == "url";
    char key_marker[list_marker_cap] = "";
    if (heap_text m = qparam(rq.query, "key-marker")) {
        text_copy(key_marker, m.get());
        // Decoded in place after the cut, since it is compared with keys as the meta files hold
        // them.
        pct_decode(key_marker);
    }
    // The uploads of the marker key after this id come first; without it, none of that key.
    char id_marker[upload_id_cap] = "";
    if (heap_text m = qparam(rq.query, "upload-id-marker")) text_copy(id_marker, m.get());
    long max_uploads = read_max(rq.query, "max-uploads");

    std::vector<dir_item> names;
    char bucket_dir[path_buf_size];
    // If the path does not fit, names stays empty and the answer is an empty listing, not an
    // error.
    if (mpu_bucket_path(rq.bucket, bucket_dir) == 0) list_dir_all(bucket_dir, &names);
    std::vector<upload_row> rows;
    for (const dir_item& it : names) {
        char key[object_key_cap], ctype[content_type_cap];
        unique_fd dir(mpu_upload_open(rq.bucket, it.name.c_str()));
        // Without readable meta the entry is no live upload and is left out.
        if (!dir || mpu_meta_read_at(dir.get(), key, ctype) != 0) continue;
        upload_row r;
        r.key = key;
        r.upload_id = it.name;
        // Initiated: when the upload's meta was written.
        struct stat st;
        // An upload that ended since its meta was read gets time 0, the start of 1970.
        format_iso8601(fstatat(dir.get(), mpu_meta_name, &st, 0) == 0 ? st.st_mtime : 0, r.initiated);
        rows.push_back(std::move(r));
    }
    // In key order, the uploads of one key by id: the order the two markers page through.
    std::sort(rows.begin(), rows.end(), [](const upload_row& a, const upload_row& b) {
        return a.key != b.key ? a.key < b.key : a.upload_id < b.upload_id;
    });

    // The entries get their own buffer because IsTruncated precedes them in the document but is
    // known only after the loop.
    dynbuf_guard list_g;
    dynbuf* list = &list_g.b;
    long listed = 0;
    bool cut = false;
    const upload_row* last = nullptr;
    for (const upload_row& r : rows) {
        if (key_marker[0]) {
            int c = r.key.compare(key_marker);
            // With uploads 1 and 2 of key a, markers a and 1 resume at 2; marker a alone skips
            // both. An id marker without a key marker filters nothing.
            if (c < 0 || (c == 0 && (!id_marker[0] || r.upload_id.compare(id_marker) <= 0))) continue;
        }
        // Reached only when a further matching row exists, so a page that exactly exhausts the
        // rows is not marked as cut.
        if (listed == max_uploads) {
            cut = true;
            break;
        }
        dynbuf_printf(list, "  <Upload>\n    <Key>");
        append_key(list, r.key.c_str(), url);
        dynbuf_printf(list, "</Key>\n    <UploadId>%s</UploadId>\n", r.upload_id.c_str());
        xml_append_owner(list, "Initiator", 4);
        xml_append_owner(list, "Owner", 4);
        dynbuf_printf(list, "    <StorageClass>STANDARD</StorageClass>\n    <Initiated>%s</Initiated>\n  </Upload>\n",
                      r.initiated);
        listed++;
        // Points into rows, which must not change from here until the next markers are written.
        last = &r;
    }

    dynbuf_guard doc_g;
    dynbuf* b = &doc_g.b;
    dynbuf_printf(b, S3_XML_PROLOG "<ListMultipartUploadsResult xmlns=\"" S3_XMLNS
                     "\">\n  <Bucket>%s</Bucket>\n  <KeyMarker>", rq.bucket);
    append_key(b, key_marker, url);
    dynbuf_printf(b, "</KeyMarker>\n");
    if (id_marker[0]) {
        dynbuf_printf(b, "  <UploadIdMarker>");
        xml_append_escaped(b, id_marker);
        dynbuf_printf(b, "</UploadIdMarker>\n");
    }
    if (url) dynbuf_printf(b, "  <EncodingType>url</EncodingType>\n");
    dynbuf_printf(b, "  <MaxUploads>%ld</MaxUploads>\n  <IsTruncated>%s</IsTruncated>\n", max_uploads,
                  cut ? "true" : "false");
    dynbuf_append(b, list->data, list->len);
    if (cut && last) {
        dynbuf_printf(b, "  <NextKeyMarker>");
        append_key(b, last->key.c_str(), url);
        dynbuf_printf(b, "</NextKeyMarker>\n  <NextUploadIdMarker>%s</NextUploadIdMarker>\n", last->upload_id.c_str());
    }
    dynbuf_printf(b, "</ListMultipartUploadsResult>\n");
    // A failure in either buffer would leave the document incomplete, so nothing is sent.
    if (list->failed || b->failed) return;
    send_document(rq, b);
}

void op_list_uploads(const http_request& rq) {
    try {
        list_uploads(rq);
    } catch (const std::bad_alloc&) {
        // The tables could not be had: the connection closes unanswered.
    }
}
