// CompleteMultipartUpload over a socket pair against an upload of three stored
// parts, set up afresh for every input. Input: a mode byte (how Content-Length
// relates to the body, how much of it arrives with the head), then the body.
#include <dirent.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "auth/md5.h"
#include "base/text.h"
#include "ops/mpu_complete.h"
#include "reception/request.h"
#include "support.h"
#include "support/digests.h"

namespace {

// Runs op_complete_upload on one framed request, then judges the answer together with what is left
// on disk. The stored meta names dir/obj while the request names other, so a completion that takes
// its key from the request is caught. The outcome must be one of two whole states: status 200 with
// the object in place and the upload gone, or status 400, 404 or 500 with no object and the upload
// still there.
constexpr const char* k_upload = "0123456789abcdef0123456789abcdef";
const char* const k_parts[] = {"first part|", "second|", "3rd"};


// Names in dir (one level) that begin with prefix.
int count_names(const std::string& dir, const char* prefix) {
    // A directory that cannot be opened counts as 0, so the leftover check also passes when bkt
    // was never created.
    int n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (strncmp(e->d_name, prefix, strlen(prefix)) == 0) n++;
        closedir(d);
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const std::string root = fuzz_storage_root();
    static const std::string upload = root + "/.mpu/bkt/" + k_upload;
    // An earlier input may have completed, and its dir/obj would make a failed completion look as
    // if it had stored the object.
    fuzz_remove_tree(root + "/bkt");
    fuzz_remove_tree(upload);
    fuzz_write_file(upload + "/meta", "dir/obj\ntext/plain\n");
    for (int i = 0; i < 3; i++) {
        fuzz_write_file(upload + "/" + std::to_string(i + 1) + ".part", k_parts[i]);
        fuzz_write_file(upload + "/" + std::to_string(i + 1) + ".etag", md5_hex(k_parts[i]) + "\n");
    }

    std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    int mode = data[0];
    fuzz_framed framed = fuzz_frame_body(
        "POST /bkt/other?uploadId=" + std::string(k_upload) + " HTTP/1.1\r\nHost: localhost\r\n", body, mode);
    std::string& received = framed.received;
    const std::string& head = framed.head;

    http_request rq;
    fuzz_post_request(&rq, framed, "/bkt/other", std::string("uploadId=") + k_upload, "bkt", "other");
    std::string answer;
    {
        // The peer gets only the body bytes not already in received: with a head of 90 bytes and
        // 94 received, it starts at body byte 4. An offset past the end of body would make substr
        // throw.
        fuzz_peer peer(body.substr(received.size() - head.size()));
        rq.sock = peer.server_fd();
        op_complete_upload(rq, k_upload);
        answer = peer.finish();
    }

    fuzz_answer a = fuzz_parse_answer(answer);
    if (!a.ok) fuzz_fail("not one whole answer", answer);
    if (count_names(root + "/bkt/dir", ".mpu-") || count_names(root + "/bkt", ".mpu-"))
        fuzz_fail("temporary file left behind", answer);
    if (a.status == 200) {
        if (a.body.find("<Key>dir/obj</Key>") == std::string::npos) fuzz_fail("completed under another key", a.body);
        if (!fuzz_exists(root + "/bkt/dir/obj") || fuzz_exists(upload)) fuzz_fail("completion not settled", a.body);
        if (fuzz_exists(root + "/bkt/other")) fuzz_fail("stored under the request's key", a.body);
    } else {
        if (a.status != 400 && a.status != 404 && a.status != 500) fuzz_fail("unexpected status", answer);
        if (fuzz_exists(root + "/bkt/dir/obj")) fuzz_fail("failed completion stored the object", answer);
        if (!fuzz_exists(upload + "/meta") || !fuzz_exists(upload + "/2.part") || !fuzz_exists(upload + "/3.etag"))
            fuzz_fail("failed completion changed the upload", answer);
        // readdir also lists "." and "..", which make up the 2; a third match is a dot file left
        // in the upload.
        if (count_names(upload, ".")  > 2) fuzz_fail("scratch left in the upload", answer);
    }
    return 0;
}
