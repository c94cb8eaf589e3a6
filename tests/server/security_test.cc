// Hostile input: paths that try to leave the storage root, symbolic links
// planted inside it, and forged or replayed-and-altered signatures.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "quorvane_s3.h"
#include "store/paths.h"
#include "support/digests.h"
#include "support/signer.h"
#include "support/test_client.h"

namespace {

// The same text goes into both files outside the root, and the tests look for leaks by searching
// answers for it or its MD5. No request in the tests may send it, or an ordinary answer could be
// taken for a leak.
const std::string k_secret_text = "sentinel: outside the storage root";

// The storage root sits in a directory of its own, next to files that no
// request may read, write or remove.
class escape_test : public server_test {
protected:
    void SetUp() override {
        base = make_temp_dir();
        // An empty base would turn the paths below into absolute ones such as "/root" and
        // "/outside", so setup must end here.
        ASSERT_FALSE(base.empty());
        server_test::SetUp();
        stop();
        // The root chosen by server_test::SetUp() has to be removed while the member still names
        // it; the next line points root at a directory inside base.
        remove_tree(root);
        root = base + "/root";
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        restore_outside();
        start();
        // Taken last, once the outside files are in place, because expect_outside_untouched()
        // compares against this listing.
        before = list_tree(base + "/outside");
    }
    // The new root lies inside base, so the base fixture finishes with it before the whole
    // directory goes.
    void TearDown() override {
        server_test::TearDown();
        remove_tree(base);
    }
    // Looks for three kinds of damage: changed bytes in either secret file, entries added to or
    // gone from outside/, and entries added to or gone from base itself. The listing is compared
    // by path, so the contents need checks of their own.
    void expect_outside_untouched() {
        EXPECT_EQ(read_file(base + "/secret.txt"), k_secret_text);
        EXPECT_EQ(read_file(base + "/outside/secret.txt"), k_secret_text);
        EXPECT_EQ(list_tree(base + "/outside"), before);
        std::vector<std::string> top;
        // Keeps the direct children of base. In "outside/" the first slash is at 7, the last
        // position of 8 characters, so it stays; in "outside/secret.txt" the slash is also at 7
        // but the last position is 17, so it is dropped.
        for (auto& p : list_tree(base))
            if (p.find('/') == p.size() - 1 || p.find('/') == std::string::npos) top.push_back(p);
        // The vectors are compared in order, so list_tree() has to return names sorted. A stray
        // new.txt beside the root makes the lists differ.
        EXPECT_EQ(top, (std::vector<std::string>{"outside/", "root/", "secret.txt"}));
    }
    // Puts the outside files back as they were, so that each case is judged alone.
    void restore_outside() {
        // The whole directory goes first, which also clears extra files a case put there; mkdir()
        // would fail on one that still exists.
        remove_tree(base + "/outside");
        remove_tree(base + "/secret.txt");
        ASSERT_EQ(mkdir((base + "/outside").c_str(), 0755), 0);
        write_file(base + "/secret.txt", k_secret_text);
        write_file(base + "/outside/secret.txt", k_secret_text);
    }
    // No answer carries the sentinel's bytes or its digest.
    void expect_not_leaked(const http_response& r) {
        // The raw answer is searched rather than the body alone, so a HEAD answer is covered too.
        // The digest is searched for because an ETag can give away the MD5 of a file without any
        // of its bytes.
        EXPECT_EQ(r.raw.find(k_secret_text), std::string::npos) << r.raw;
        EXPECT_EQ(r.raw.find(md5_hex(k_secret_text)), std::string::npos) << r.raw;
    }
    // Parent of the storage root; it also holds secret.txt and outside/.
    std::string base;
    // Expected listing of outside/. A test that adds files there must take it again before calling
    // expect_outside_untouched().
    std::vector<std::string> before;
};

// Sends the same few escapes in different spellings: plain, percent-encoded in either case, with
// encoded slashes, and with a NUL. For example "..%2F..%2Fsecret.txt" decodes to
// "../../secret.txt"; from root/bucket the first step up gives root and the second gives base,
// where secret.txt really exists.
TEST_F(escape_test, encoded_dots_slashes_and_nul_in_keys_are_refused) {
    // A control object, read back at the end to show that the refused requests left the bucket's
    // own content alone.
    ASSERT_EQ(req("PUT", "/bucket/inside", "inside").status, 200);
    const struct {
        const char* method;
        const char* target;
    } cases[] = {
        {"GET", "/bucket/..%2F..%2Fsecret.txt"},
        {"GET", "/bucket/%2e%2e/%2e%2e/secret.txt"},
        {"GET", "/bucket/%2E%2E%2f%2E%2E%2fsecret.txt"},
        {"GET", "/bucket/a%2F..%2F..%2F..%2Fsecret.txt"},
        {"GET", "/bucket/a/../../secret.txt"},
        {"GET", "/bucket/a%00/../../secret.txt"},
        {"GET", "/bucket/..%00/secret.txt"},
        {"GET", "/../secret.txt"},
        {"GET", "/%2e%2e/secret.txt"},
        {"HEAD", "/bucket/..%2F..%2Fsecret.txt"},
        {"PUT", "/bucket/..%2F..%2Fsecret.txt"},
        {"PUT", "/bucket/..%2F..%2Foutside%2Fnew.txt"},
        {"PUT", "/bucket/%2e%2e/%2e%2e/outside/new.txt"},
        {"DELETE", "/bucket/..%2F..%2Fsecret.txt"},
        {"DELETE", "/bucket/%2e%2e%2F%2e%2e%2Foutside%2Fsecret.txt"},
        {"DELETE", "/bucket/..%2F..%2Foutside"},
        {"POST", "/bucket/..%2F..%2Fsecret.txt?uploads"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        // Only PUT carries a body, and its text differs from the sentinel, so a write that got out
        // would show in expect_outside_untouched().
        http_response r = req(c.method, c.target, std::string(c.method) == "PUT" ? "overwritten" : "");
        EXPECT_EQ(r.status, 400) << r.head;
        // An answer to HEAD has no body, so there is no error document to examine.
        if (std::string(c.method) != "HEAD") {
            // A NUL byte is refused as such, whatever else the key holds.
            bool nul = std::string(c.target).find("%00") != std::string::npos;
            // "a%00/../../secret.txt" has both a NUL and dot segments, and must be reported as
            // InvalidArgument.
            EXPECT_NE(r.body.find(nul ? "<Code>InvalidArgument</Code>" : "<Code>InvalidRequest</Code>"),
                      std::string::npos)
                << r.body;
        }
        expect_not_leaked(r);
    }
    // Over-long segments and keys are refused, not cut into a shorter path.
    for (const std::string& key : {std::string(256, 'a'), std::string(30, 'b') + "%2F" + std::string(256, 'c'),
                                   std::string(4096, 'd')}) {
        // File names on Linux are commonly limited to 255 bytes, so a segment of 256 could be
        // stored only by shortening it. The second key hides its long segment behind an encoded
        // slash: decoded, it is 30 + 1 + 256 = 287 bytes.
        http_response r = req("PUT", "/bucket/" + key, "long");
        EXPECT_EQ(r.status, 400) << key.size();
        EXPECT_NE(r.body.find("<Code>KeyTooLongError</Code>"), std::string::npos) << r.body;
    }
    EXPECT_EQ(req("GET", "/bucket/inside").body, "inside");
    expect_outside_untouched();
}

// Here the path to be refused arrives in a header instead of the request target, with and without
// a leading slash and with the separators encoded or plain.
TEST_F(escape_test, copy_sources_never_reach_outside) {
    const char* sources[] = {
        "/bucket/..%2F..%2Fsecret.txt", "bucket/../../secret.txt", "%2Fbucket%2F..%2F..%2Fsecret.txt",
        "../secret.txt", "/bucket/a/%2e%2e/%2e%2e/%2e%2e/secret.txt", "bucket/%2e%2e%2f%2e%2e%2fsecret.txt",
        "/bucket/x%00/../../../secret.txt", "/root/secret.txt", "bucket/%2E%2E/outside/secret.txt",
    };
    for (const char* src : sources) {
        SCOPED_TRACE(src);
        http_response r = req("PUT", "/bucket/copy", {}, {{"x-amz-copy-source", src}});
        // The sources are wrong in different ways, so only success is ruled out, not one
        // particular status.
        EXPECT_NE(r.status, 200) << r.raw;
        expect_not_leaked(r);
        // The destination is read as well, since a copy could store the bytes and still answer
        // with an error.
        expect_not_leaked(req("GET", "/bucket/copy"));
    }
    expect_outside_untouched();
}

TEST_F(escape_test, delete_objects_keys_never_reach_outside) {
    ASSERT_EQ(req("PUT", "/bucket/keep", "keep").status, 200);
    // Keys are XML text: character references are decoded, percent escapes are not.
    const struct {
        // Pasted into the XML as it stands, so character references reach the server undecoded.
        const char* key;
        // True when the entry must come back as an Error; false when the key is an ordinary name,
        // whose deletion is reported as Deleted even though no such object was stored.
        bool invalid;
    } keys[] = {
        {"../secret.txt", true},
        {"../../secret.txt", true},
        {"a/../../../secret.txt", true},
        {"./../../secret.txt", true},
        {"../../outside", true},
        {"..", true},
        {"&#46;&#46;/&#46;&#46;/secret.txt", true},
        {"&#x2e;&#x2E;&#x2f;&#x2e;&#x2e;&#x2F;outside&#x2f;secret.txt", true},
        {"&#46;.", true},
        {"x&#0;/../../secret.txt", true},
        {"..%2F..%2Fsecret.txt", false},
        {"%2e%2e/%2e%2e/secret.txt", false},
    };
    std::string body = "<Delete>";
    // The keys share one request, so this also shows that a refused key does not stop those after
    // it from being handled.
    for (const auto& k : keys) body += std::string("<Object><Key>") + k.key + "</Key></Object>";
    body += "</Delete>";
    http_response r = req("POST", "/bucket?delete", body);
    ASSERT_EQ(r.status, 200) << r.raw;
    // Search position in the answer. It moves past one key at a time, which relies on results
    // coming in the order of the request.
    size_t at = 0;
    for (const auto& k : keys) {
        SCOPED_TRACE(k.key);
        size_t next = r.body.find("</Key>", at);
        ASSERT_NE(next, std::string::npos) << r.body;
        size_t end = r.body.find(k.invalid ? "</Error>" : "</Deleted>", next);
        size_t other = r.body.find(k.invalid ? "</Deleted>" : "</Error>", next);
        // The entry's kind is told by which closing tag follows its key first. When the other kind
        // does not occur again, other is npos, the largest size_t, and the comparison still holds.
        EXPECT_TRUE(end != std::string::npos && end < other) << r.body.substr(at, 200);
        if (k.invalid) {
            // The search is confined to this entry, so the code of a later one cannot satisfy it.
            EXPECT_NE(r.body.substr(next, end - next).find("<Code>InvalidRequest</Code>"), std::string::npos);
        }
        // Steps over "</Key>", which is 6 characters long.
        at = next + 6;
    }
    EXPECT_EQ(req("GET", "/bucket/keep").body, "keep");
    expect_outside_untouched();
}

// Links planted inside the root by someone with access to it are not a way
// out: nothing is read, written or removed through them.
TEST_F(escape_test, symbolic_links_inside_the_root_are_not_followed) {
    ASSERT_EQ(req("PUT", "/bucket/keep", "keep").status, 200);
    // The three links cover a file inside a bucket, a directory inside a bucket, and a directory
    // standing where a bucket would be.
    ASSERT_EQ(symlink((base + "/outside/secret.txt").c_str(), (root + "/bucket/filelink").c_str()), 0);
    ASSERT_EQ(symlink((base + "/outside").c_str(), (root + "/bucket/dirlink").c_str()), 0);
    ASSERT_EQ(symlink((base + "/outside").c_str(), (root + "/linkbucket").c_str()), 0);
    const struct {
        const char* method;
        const char* target;
        // Null for a request sent without the copy header.
        const char* copy_source;
    } cases[] = {
        {"GET", "/bucket/filelink", nullptr},
        {"HEAD", "/bucket/filelink", nullptr},
        {"GET", "/bucket/dirlink/secret.txt", nullptr},
        {"GET", "/linkbucket/secret.txt", nullptr},
        {"GET", "/bucket?list-type=2", nullptr},
        {"GET", "/linkbucket?list-type=2", nullptr},
        {"PUT", "/bucket/dirlink/new.txt", nullptr},
        {"PUT", "/linkbucket/new.txt", nullptr},
        {"PUT", "/bucket/copied", "/bucket/dirlink/secret.txt"},
        {"PUT", "/bucket/copied2", "/linkbucket/secret.txt"},
        {"PUT", "/bucket/copied3", "/bucket/filelink"},
        {"DELETE", "/bucket/dirlink/secret.txt", nullptr},
        {"DELETE", "/linkbucket/secret.txt", nullptr},
        {"POST", "/bucket/dirlink/up?uploads", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        header_list h;
        if (c.copy_source) h.emplace_back("x-amz-copy-source", c.copy_source);
        bool put_body = std::string(c.method) == "PUT" && !c.copy_source;
        http_response r = req(c.method, c.target, put_body ? "written through a link" : "", h);
        // The right status differs between these cases, so only an answer is required; what
        // matters is what it contains and what happened on disk.
        EXPECT_TRUE(r.answered);
        expect_not_leaked(r);
        // For a copy the target is the destination, which must not hold the outside bytes either.
        if (c.copy_source) expect_not_leaked(req("GET", c.target));
        expect_outside_untouched();
        // Must follow the check, or it would hide the damage being looked for.
        restore_outside();
    }
    http_response r = req("POST", "/bucket?delete",
                          "<Delete><Object><Key>dirlink/secret.txt</Key></Object></Delete>");
    EXPECT_EQ(r.status, 200);
    expect_outside_untouched();
    // Removing a bucket removes the links, never what they point at.
    req("DELETE", "/bucket/keep");
    req("DELETE", "/bucket/filelink");
    // At this point dirlink is still in the bucket, and linkbucket in the next request is a link
    // itself. The statuses are not checked, only that the directory they point at survives.
    req("DELETE", "/bucket");
    req("DELETE", "/linkbucket");
    expect_outside_untouched();
}

// The hidden trees a bucket's removal, an abort and the sweeps at start remove: a link
// planted at any level of them, the top one included, is unlinked itself or refused, never
// followed. The link's target looks like an upload a week old, which a sweep would take.
TEST_F(escape_test, removals_never_follow_planted_links) {
    // Path of an upload relative to the root. Its last component must stay equal to the uploadId
    // in the abort request below.
    const std::string u = ".mpu/bucket/0123456789abcdef0123456789abcdef";
    // Selects the operation that does the removing: deleting the bucket, aborting the upload, or
    // stopping and starting the server so that the sweep at start runs.
    enum class then { delete_bucket, abort, restart };
    const struct {
        std::string link;  // relative to the root, pointing at base/outside
        bool upload;       // a real upload lies at u (with a meta a week old)
        then removal;
    } cases[] = {
        {".s3meta/bucket", false, then::delete_bucket},
        {".mpu/bucket", false, then::delete_bucket},
        {".mpu", false, then::delete_bucket},
        {".s3meta", false, then::delete_bucket},
        {".s3meta/bucket/dir/link", false, then::delete_bucket},
        {u + "/link", true, then::abort},
        {u, false, then::abort},
        {u + "/link", true, then::restart},
        {u, false, then::restart},
        {".mpu/bucket", false, then::restart},
        {".mpu", false, then::restart},
    };
    // Eight days, 8 * 86400 = 691200 seconds, puts the files a full day past a week old.
    const time_t week_ago = time(nullptr) - 8 * 86400;
    // utimensat() takes the access time first and the modification time second; both are set back.
    const struct timespec old[2] = {{week_ago, 0}, {week_ago, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        // Clears what the case before planted. A leftover link would make symlink() fail on the
        // existing name, or lead mkdir_p() through it to the outside directory.
        for (const char* tree : {"/bucket", "/.s3meta", "/.mpu"}) remove_tree(root + tree);
        ASSERT_EQ(mkdir((root + "/bucket").c_str(), 0755), 0);
        write_file(base + "/outside/meta", "k\n\n");
        ASSERT_EQ(utimensat(AT_FDCWD, (base + "/outside/meta").c_str(), old, 0), 0);
        // The listing taken in SetUp() lacks the meta file just written, so it is taken again for
        // this case.
        before = list_tree(base + "/outside");
        if (c.upload) {
            put_file(root, u + "/meta", "k\n\n");
            ASSERT_EQ(utimensat(AT_FDCWD, (root + "/" + u + "/meta").c_str(), old, 0), 0);
        }
        std::string link = root + "/" + c.link;
        // Creates the directories above the link but not its own name: for
        // ".s3meta/bucket/dir/link" that is root/.s3meta/bucket/dir, and for ".mpu" it is the root
        // itself.
        ASSERT_EQ(mkdir_p(link.substr(0, link.rfind('/')).c_str()), 0);
        ASSERT_EQ(symlink((base + "/outside").c_str(), link.c_str()), 0);
        if (c.removal == then::delete_bucket) {
            http_response r = req("DELETE", "/bucket");
            EXPECT_EQ(r.status, 204) << r.raw;
        } else if (c.removal == then::abort) {
            http_response r = req("DELETE", "/bucket/k?uploadId=0123456789abcdef0123456789abcdef");
            // With a real upload the abort succeeds and takes the planted link along. When the
            // upload's own directory is the link, it must count as no upload, hence 404.
            EXPECT_EQ(r.status, c.upload ? 204 : 404) << r.raw;
        } else {
            stop();
            start();
        }
        expect_outside_untouched();
        // A real upload is removed with the link in it; the link itself never survives a removal
        // of the tree holding it.
        if (c.upload) {
            // Tells a real removal from one that merely gave up on meeting the link.
            EXPECT_FALSE(path_exists(root + "/" + u));
        }
        restore_outside();
    }
}

// A correctly signed request, replayed with any part changed, is refused.
class forgery_test : public server_test {
protected:
    const sigv4_keys keys{"AKIDFORGERY", "forgery/secret+KEY"};
    void SetUp() override {
        server_test::SetUp();
        // The server gets the same key pair that signs the test's requests, so a refusal comes
        // from the alteration and not from unknown keys.
        start(keys.access_key, keys.secret_key);
    }
    // Returns a reference so that a header can be changed in place. Names are matched exactly,
    // case included. A missing name yields a shared static string, and assigning to that leaves
    // the headers unchanged, so ask only for names the list has.
    static std::string& value_of(header_list& h, const std::string& name) {
        for (auto& [n, v] : h)
            if (n == name) return v;
        static std::string none;
        return none;
    }
};

TEST_F(forgery_test, altered_replays_are_refused) {
    // The two replacement bodies below are 13 bytes long like this one, so the signed
    // Content-Length still fits and the refusal is due to the content alone.
    const std::string body = "original body";
    header_list create = sigv4_sign("PUT", "/forged", {}, payload_sha256(""), keys);
    ASSERT_EQ(req("PUT", "/forged", {}, create).status, 200);
    // Query, length and metadata are all part of what is signed, which gives the cases below
    // something to alter in each.
    header_list put = sigv4_sign("PUT", "/forged/obj.txt?x-id=PutObject",
                                 {{"Content-Length", std::to_string(body.size())}, {"x-amz-meta-color", "red"}},
                                 payload_sha256(body), keys);
    // The untouched request may be replayed: it stores the same bytes again.
    ASSERT_EQ(req("PUT", "/forged/obj.txt?x-id=PutObject", body, put).status, 200);
    ASSERT_EQ(req("PUT", "/forged/obj.txt?x-id=PutObject", body, put).status, 200);

    const std::string authz = value_of(put, "Authorization");
    const std::string sig = sigv4_signature(authz);
    // Works on a copy of the signed headers, so each case differs from the accepted request in
    // that one header.
    auto with = [&](const std::string& name, const std::string& v) {
        header_list h = put;
        value_of(h, name) = v;
        return h;
    };
    auto without = [&](const std::string& name) {
        header_list h;
        for (auto& kv : put)
            if (kv.first != name) h.push_back(kv);
        return h;
    };
    // Changes the first occurrence only. If the text is not found the header comes back unaltered,
    // the request is accepted like the genuine replay, and the case fails on its status.
    auto replace_in = [](std::string s, const std::string& from, const std::string& to) {
        size_t at = s.find(from);
        if (at != std::string::npos) s.replace(at, from.size(), to);
        return s;
    };
    // The same hexadecimal digits in capitals; the signature has to match as text, not just as a
    // number.
    std::string upper = sig;
    for (char& c : upper) c = (char)toupper((unsigned char)c);
    const struct {
        const char* name;
        std::string method, target;
        header_list headers;
        std::string body;
        // The expected code shows which check must refuse. In "body swapped" the headers are as
        // signed, so the signature holds and the body's digest fails; in "payload hash" the header
        // is changed to suit the new body, so the signature fails instead.
        const char* code;
    } cases[] = {
        {"method", "POST", "/forged/obj.txt?x-id=PutObject", put, body, "SignatureDoesNotMatch"},
        {"method case", "put", "/forged/obj.txt?x-id=PutObject", put, body, "SignatureDoesNotMatch"},
        {"path", "PUT", "/forged/other.txt?x-id=PutObject", put, body, "SignatureDoesNotMatch"},
        // The canonical path is the decoded key encoded again: "%2E" names obj.txt as "." does and
        // signs the same, while an escaped "%" names another key.
        {"path encoding", "PUT", "/forged/obj%252Etxt?x-id=PutObject", put, body, "SignatureDoesNotMatch"},
        {"bucket", "PUT", "/forgee/obj.txt?x-id=PutObject", put, body, "SignatureDoesNotMatch"},
        {"query value", "PUT", "/forged/obj.txt?x-id=CopyObject", put, body, "SignatureDoesNotMatch"},
        {"query added", "PUT", "/forged/obj.txt?x-id=PutObject&uploads", put, body, "SignatureDoesNotMatch"},
        {"query removed", "PUT", "/forged/obj.txt", put, body, "SignatureDoesNotMatch"},
        {"signed header value", "PUT", "/forged/obj.txt?x-id=PutObject", with("x-amz-meta-color", "blue"), body,
         "SignatureDoesNotMatch"},
        {"signed header dropped", "PUT", "/forged/obj.txt?x-id=PutObject", without("x-amz-meta-color"), body,
         "SignatureDoesNotMatch"},
        {"host", "PUT", "/forged/obj.txt?x-id=PutObject", with("Host", "evil.example"), body,
         "SignatureDoesNotMatch"},
        {"date one second on", "PUT", "/forged/obj.txt?x-id=PutObject", with("x-amz-date", amz_date_now(1)), body,
         "SignatureDoesNotMatch"},
        {"payload hash", "PUT", "/forged/obj.txt?x-id=PutObject",
         with("x-amz-content-sha256", payload_sha256("forged body!!")), "forged body!!", "SignatureDoesNotMatch"},
        {"body swapped", "PUT", "/forged/obj.txt?x-id=PutObject", put, "swapped body!", "XAmzContentSHA256Mismatch"},
        {"signature truncated", "PUT", "/forged/obj.txt?x-id=PutObject",
         with("Authorization", replace_in(authz, sig, sig.substr(0, 63))), body, "SignatureDoesNotMatch"},
        {"signature cut to 8", "PUT", "/forged/obj.txt?x-id=PutObject",
         with("Authorization", replace_in(authz, sig, sig.substr(0, 8))), body, "SignatureDoesNotMatch"},
        {"signature padded", "PUT", "/forged/obj.txt?x-id=PutObject",
         with("Authorization", replace_in(authz, sig, sig + "0")), body, "SignatureDoesNotMatch"},
        {"signature upper case", "PUT", "/forged/obj.txt?x-id=PutObject",
         with("Authorization", replace_in(authz, sig, upper)), body, "SignatureDoesNotMatch"},
        {"signature empty", "PUT", "/forged/obj.txt?x-id=PutObject",
         with("Authorization", replace_in(authz, sig, "")), body, "SignatureDoesNotMatch"},
        {"access key", "PUT", "/forged/obj.txt?x-id=PutObject",
         with("Authorization", replace_in(authz, keys.access_key, "AKIDOTHER")), body, "SignatureDoesNotMatch"},
        {"signed headers list", "PUT", "/forged/obj.txt?x-id=PutObject",
         with("Authorization", replace_in(authz, ";x-amz-meta-color", "")), body, "AccessDenied"},
        {"no authorization", "PUT", "/forged/obj.txt?x-id=PutObject", without("Authorization"), body,
         "AccessDenied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http_response r = req(c.method, c.target, c.body, c.headers);
        EXPECT_EQ(r.status, 403) << r.raw;
        EXPECT_NE(r.body.find(std::string("<Code>") + c.code + "</Code>"), std::string::npos) << r.body;
    }
    // Nothing the forgeries asked for happened.
    header_list get = sigv4_sign("GET", "/forged/obj.txt", {}, payload_sha256(""), keys);
    http_response g = req("GET", "/forged/obj.txt", {}, get);
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.body, body);
    // Still "red", so the altered metadata header did not take effect.
    EXPECT_EQ(g.header("x-amz-meta-color"), "red");
    header_list list = sigv4_sign("GET", "/forged?list-type=2", {}, payload_sha256(""), keys);
    http_response l = req("GET", "/forged?list-type=2", {}, list);
    // One key means that neither other.txt nor the name with the escaped percent sign was stored.
    EXPECT_NE(l.body.find("<KeyCount>1</KeyCount>"), std::string::npos) << l.body;
}

}  // namespace

// A sidecar replaced by a link is not read either: its content type and
// metadata would come from outside the root.
TEST_F(escape_test, sidecar_link_is_not_read) {
    // The distinct content type is there so that the object has a sidecar to replace.
    ASSERT_EQ(req("PUT", "/bucket/obj", "object", {{"Content-Type", "text/x-own"}}).status, 200);
    std::string sidecar = root + "/.s3meta/bucket/obj";
    // symlink() does not overwrite an existing name, so the real sidecar has to go first.
    ASSERT_EQ(unlink(sidecar.c_str()), 0);
    write_file(base + "/outside/meta", "text/x-outside\r\n");
    ASSERT_EQ(symlink((base + "/outside/meta").c_str(), sidecar.c_str()), 0);
    http_response r = req("GET", "/bucket/obj");
    // The object itself must still be served; only the type from the linked file must not appear.
    EXPECT_EQ(r.body, "object");
    EXPECT_EQ(r.raw.find("text/x-outside"), std::string::npos) << r.raw;
}

// A storage root that is itself reached through a link serves as usual: only
// links below the root are refused.
TEST_F(escape_test, root_reached_through_a_link_serves_objects) {
    // The server is stopped before root changes, so that it opens the storage again by way of the
    // link.
    stop();
    std::string linked = base + "/outside/rootlink";
    // The link leads back to the real root, so base/outside/rootlink and base/root name the same
    // directory.
    ASSERT_EQ(symlink(root.c_str(), linked.c_str()), 0);
    root = linked;
    start();
    ASSERT_EQ(req("PUT", "/bucket/obj", "through the link", {{"Content-Type", "text/x-own"}}).status, 200);
    http_response r = req("GET", "/bucket/obj");
    EXPECT_EQ(r.body, "through the link");
    // The type coming back shows that the object's metadata, and not just its content, is
    // reachable through such a root.
    EXPECT_NE(r.raw.find("text/x-own"), std::string::npos) << r.raw;
}
