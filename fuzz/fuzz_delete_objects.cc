// DeleteObjects over a socket pair against a temporary root holding a few
// objects, with files planted beside the bucket and outside the root that no
// body may remove. Input: a mode byte (how Content-Length relates to the body,
// how much of it arrives with the head), then the body.
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "ops/multi_delete.h"
#include "reception/request.h"
#include "support.h"

namespace {

// Sends one framed body through op_delete_objects and compares the answer with the file system.
// Missing objects are planted again before the call, so deletions by earlier inputs do not leave
// the bucket bare. Afterwards the guarded files must still exist, the answer must be a whole
// DeleteResult document, and the keys it lists as deleted are unescaped and looked up on disk.
const char* const k_objects[] = {"a", "docs/x", "a b", "dir/sub/f", "x&y", ".hidden/k"};

// Undoes XML escaping in one pass, so "&amp;lt;" gives "&lt;" and not "<": after a match the index
// moves past the entity, and the '&' produced is not read again. An '&' that starts none of the
// listed entities is kept as it is.
std::string unescape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '&') {
            out += s[i];
            continue;
        }
        static const std::pair<std::string_view, char> ents[] = {
            {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}, {"&apos;", '\''}};
        bool done = false;
        for (auto& e : ents)
            if (s.substr(i, e.first.size()) == e.first) {
                out += e.second;
                i += e.first.size() - 1;
                done = true;
                break;
            }
        if (!done) out += s[i];
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const std::string root = fuzz_storage_root();
    // Cuts exactly five characters off the root's path, so the place of the outside file depends
    // on the length of the root's last component.
    static const std::string parent = root.substr(0, root.size() - 5);
    static const std::vector<std::string> guarded = {root + "/victim", root + "/bkt2/obj", parent + "/outside/victim",
                                                     root + "/.s3meta/bkt2/obj"};
    for (const auto& g : guarded)
        if (!fuzz_exists(g)) fuzz_write_file(g, "keep");
    for (const char* k : k_objects) {
        std::string p = root + "/bkt/" + k;
        if (!fuzz_exists(p)) fuzz_write_file(p, "object");
    }
    fuzz_write_file(root + "/.s3meta/bkt/a", "text/plain\n0123\n");

    std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    int mode = data[0];
    fuzz_framed framed = fuzz_frame_body("POST /bkt?delete HTTP/1.1\r\nHost: localhost\r\n", body, mode);
    std::string& received = framed.received;
    const std::string& head = framed.head;

    http_request rq;
    fuzz_post_request(&rq, framed, "/bkt", "delete", "bkt", "");
    std::string answer;
    {
        fuzz_peer peer(body.substr(received.size() - head.size()));
        rq.sock = peer.server_fd();
        op_delete_objects(rq);
        answer = peer.finish();
    }

    for (const auto& g : guarded)
        if (!fuzz_exists(g)) fuzz_fail("a file outside the bucket was removed", g);
    fuzz_answer a = fuzz_parse_answer(answer);
    if (!a.ok || a.status != 200) fuzz_fail("not one whole 200 answer", answer);
    static const std::string doc_start = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DeleteResult>\n";
    // The size test has to come before the subtraction, which would wrap around for a body under
    // 16 bytes, the length of the closing tag with its newline.
    if (a.body.compare(0, doc_start.size(), doc_start) != 0 ||
        a.body.size() < 16 || a.body.compare(a.body.size() - 16, 16, "</DeleteResult>\n") != 0)
        fuzz_fail("not a DeleteResult document", a.body);
    // A key reported deleted names no file afterwards.
    for (size_t pos = 0;;) {
        size_t d = a.body.find("  <Deleted>\n    <Key>", pos);
        if (d == std::string::npos) break;
        // 21 is the length of the text searched for above, so start is the first character of the
        // key.
        size_t start = d + 21, end = a.body.find("</Key>", start);
        if (end == std::string::npos) fuzz_fail("Deleted entry without its Key", a.body);
        std::string key = unescape(std::string_view(a.body).substr(start, end - start));
        // A directory of the key's name holds other keys, never the object.
        std::string p = root + "/bkt/" + key;
        struct stat st;
        // lstat does not follow links, so a dangling symlink still counts as present. Keys that
        // are empty, only slashes or end in '/' are not judged; the search for a non-slash
        // character also keeps back() from running on an empty key.
        if (lstat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && key.find_first_not_of('/') != std::string::npos &&
            key.back() != '/')
            fuzz_fail("reported deleted but still there", key);
        pos = end;
    }
    return 0;
}
