// Faults: clients that vanish mid-upload, a full disk, and writers racing
// readers and bucket deletions. What is stored must always be whole.
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quorvane_s3.h"
#include "support/digests.h"
#include "support/signer.h"
#include "support/test_client.h"

namespace {

// Breaks uploads and races requests against each other, then checks that the tree holds whole
// objects and no temporary files. Uploads are built as raw signed bytes by build_upload, which
// also notes where to cut them; send_and_vanish sends such a beginning and hangs up, while
// send_while_reading sends everything and still catches an early answer. The server runs with
// k_keys, so every request is signed, through signed_req or in build_upload. The racing tests
// gather results in threads and judge most of them after the joins.
const sigv4_keys k_keys{"AKIDFAULTS", "faults/secret+KEY"};

// Steps of 7 modulo 61 repeat only after 61 bytes, so shifted or missing data shows: seed a gives
// a, h, o and so on. Different seeds differ at each position. With the letters used as seeds no
// byte is CR or LF, which build_upload relies on when it searches a body for chunk boundaries.
std::string pattern(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = (char)(seed + (char)(i * 7 % 61));
    return s;
}

// Joins the files of a bucket into one string, empty when there are none. Directories, which
// list_tree marks with a trailing slash, are left out.
std::string body_files(const std::string& root, const std::string& bucket) {
    std::string out;
    for (auto& p : list_tree(root + "/" + bucket))
        if (p.back() != '/') out += p + " ";
    return out;
}

// Sends bytes while reading the answer, so that an answer sent before the
// whole request was taken is still seen.
http_response send_while_reading(int port, const std::string& bytes) {
    int fd = connect_loopback(port);
    if (fd < 0) return {};
    std::thread sender([&] {
        size_t off = 0;
        while (off < bytes.size()) {
            // With MSG_NOSIGNAL a connection closed by the server ends the loop with an error;
            // otherwise SIGPIPE would end the whole test program.
            ssize_t k = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (k <= 0) break;
            off += (size_t)k;
        }
    });
    std::string got = read_all(fd, 30000);
    // Wakes a sender still blocked in send, so that the join returns. The descriptor is closed
    // only after the join, since the thread uses it until then.
    shutdown(fd, SHUT_RDWR);
    sender.join();
    close(fd);
    return parse_response(got);
}

// Cleans up when the test body is left, also by a failed ASSERT. The server is stopped first,
// because files it still holds open would keep the mount busy.
struct unmount_at_exit {
    std::string dir;
    ~unmount_at_exit() {
        s3_server_stop();
        umount(dir.c_str());
    }
};

void mkdir_p_for_test(const std::string& path) {
    // The search starts at 1 to skip the leading slash: /a/b/c makes /a, then /a/b, and the last
    // call makes the whole path. Results are ignored, as most of the parents already exist.
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        mkdir(path.substr(0, at).c_str(), 0755);
    mkdir(path.c_str(), 0755);
}

// Sends bytes and closes the connection without reading.
void send_and_vanish(int port, std::string_view bytes) {
    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t k = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (k <= 0) break;
        off += (size_t)k;
    }
    close(fd);
}

// Polls for up to 100 * 50 ms = 5 s. A client that hung up gets no answer, so the counter is the
// sign that the server has finished with its request.
bool wait_for_requests(uint64_t target) {
    for (int i = 0; i < 100; i++) {
        if (read_counters().requests >= target) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

enum class framing { plain, chunked, aws_chunked };
// The values index upload_wire::cut, so that array needs one element for each stage.
enum class stage { mid_head, mid_body, mid_chunk_line, before_trailer, before_final_empty_line };

const char* framing_name(framing f) {
    return f == framing::plain ? "plain" : f == framing::chunked ? "chunked" : "aws-chunked";
}
const char* stage_name(stage s) {
    switch (s) {
        case stage::mid_head: return "mid-head";
        case stage::mid_body: return "mid-body";
        case stage::mid_chunk_line: return "mid-chunk-line";
        case stage::before_trailer: return "before-trailer";
        case stage::before_final_empty_line: return "before-final-empty-line";
    }
    return "";
}

// A whole signed upload request and where each stage of it begins.
struct upload_wire {
    std::string bytes;
    size_t head_len = 0;
    size_t cut[5] = {};  // by stage; 0 when the framing has no such stage
};

// Builds one signed PUT in the given framing and computes the cuts from the finished bytes. The
// chunked framings assume a payload of more than 1000 bytes, so that there is a second chunk line
// to cut.
upload_wire build_upload(framing f, const std::string& target, const std::string& payload) {
    upload_wire w;
    std::string body;
    header_list h;
    std::string date = amz_date_now();
    if (f == framing::plain) {
        body = payload;
        // UNSIGNED-PAYLOAD leaves the body out of the signature, so the server cannot turn to a
        // body hash to notice that bytes are missing.
        h = sigv4_sign("PUT", target, {{"Content-Length", std::to_string(body.size())}}, "UNSIGNED-PAYLOAD", k_keys,
                       date);
    } else if (f == framing::chunked) {
        for (size_t at = 0; at < payload.size(); at += 1000) {
            std::string piece = payload.substr(at, 1000);
            char line[16];
            // For a full piece this gives 3e8, CR and LF, since 1000 is 3e8 in hexadecimal.
            snprintf(line, sizeof line, "%zx\r\n", piece.size());
            body += line + piece + "\r\n";
        }
        // The last chunk, one trailer field and the empty line that ends the body. For 3000
        // payload bytes the body is 3 * 1007 + 17 = 3038 bytes.
        body += "0\r\nx-extra: 1\r\n\r\n";
        h = sigv4_sign("PUT", target, {{"Transfer-Encoding", "chunked"}}, "UNSIGNED-PAYLOAD", k_keys, date);
    } else {
        // The signer also writes the framed body, as each chunk line carries a signature. The
        // decoded length header gives the payload size without that framing.
        h = sign_streaming("PUT", target, payload, 1000, k_keys, date, true,
                           {{"Content-Encoding", "aws-chunked"},
                            {"x-amz-decoded-content-length", std::to_string(payload.size())},
                            {"x-amz-trailer", "x-amz-checksum-crc32"}},
                           &body);
    }
    std::string head = build_request("PUT", target, h);
    w.head_len = head.size();
    w.bytes = head + body;
    // Half of the head cannot contain the empty line that ends it, so the server never sees a
    // whole request head.
    w.cut[(int)stage::mid_head] = head.size() / 2;
    // A third of the way into the body: for a plain payload of 3000 bytes, 1000 have been sent.
    w.cut[(int)stage::mid_body] = head.size() + body.size() / 3;
    if (f != framing::plain) {
        // The second chunk line begins after the first line, 1000 data bytes and CR LF.
        size_t line2 = body.find("\r\n") + 2 + 1000 + 2;
        // Two characters into the second line: with chunked framing it begins at 3 + 2 + 1000 + 2
        // = 1007, and the cut at 1009 leaves 3e, a valid but wrong size, where 3e8 was meant.
        w.cut[(int)stage::mid_chunk_line] = head.size() + line2 + 2;
        // Finds the CR LF that closes the last data chunk, followed by the line of the zero-length
        // chunk; that line carries a signature in the aws-chunked framing.
        size_t terminal = f == framing::chunked ? body.find("\r\n0\r\n") : body.find("\r\n0;chunk-signature=");
        // Skips that CR LF and goes to the end of the zero chunk line. In the 3038-byte body
        // terminal is 3019 and the result 3024, right before the trailer field.
        size_t after_terminal = body.find("\r\n", terminal + 2) + 2;
        w.cut[(int)stage::before_trailer] = head.size() + after_terminal;
        // All but the last CR LF is sent, so only the closing empty line is missing: 3036 of 3038
        // bytes.
        w.cut[(int)stage::before_final_empty_line] = head.size() + body.size() - 2;
    }
    return w;
}

class faults_test : public server_test {
protected:
    void SetUp() override {
        server_test::SetUp();
        // Requests have to be signed with the same pair that the server is started with here.
        start(k_keys.access_key, k_keys.secret_key);
    }
    http_response signed_req(const std::string& method, const std::string& target, const std::string& body = {},
                             header_list headers = {}) {
        // Added before signing, so that the signer sees the same headers that are sent.
        if (!body.empty()) headers.emplace_back("Content-Length", std::to_string(body.size()));
        return req(method, target, body, sigv4_sign(method, target, headers, payload_sha256(body), k_keys));
    }
    // Starts a multipart upload and cuts its ID out of the answer; the 10 is the length of the
    // opening tag. Without both tags it returns an empty string and leaves the failing to the
    // status check.
    std::string initiate(const std::string& target) {
        http_response r = signed_req("POST", target + "?uploads");
        EXPECT_EQ(r.status, 200) << r.raw;
        size_t a = r.body.find("<UploadId>"), b = r.body.find("</UploadId>");
        if (a == std::string::npos || b == std::string::npos) return "";
        return r.body.substr(a + 10, b - a - 10);
    }
};

// A client that disconnects anywhere before the body is complete leaves no
// object, no part and no temporary file. An HTTP chunked body ends with the empty line after
// its last chunk and trailers: a client that vanishes before it has not delivered the body.
TEST_F(faults_test, disconnect_at_each_stage_of_an_upload_stores_nothing) {
    // Three chunks of 1000 bytes, so that the second chunk line lies inside the body.
    const std::string payload = pattern(3000, 'a');
    const framing framings[] = {framing::plain, framing::chunked, framing::aws_chunked};
    const stage stages[] = {stage::mid_head, stage::mid_body, stage::mid_chunk_line, stage::before_trailer,
                            stage::before_final_empty_line};
    ASSERT_EQ(signed_req("PUT", "/dropbkt").status, 200);
    int n = 0;
    for (bool part : {false, true}) {
        for (framing f : framings) {
            for (stage s : stages) {
                std::string key = "obj" + std::to_string(n++);
                std::string id = part ? initiate("/dropbkt/" + key) : "";
                std::string target = "/dropbkt/" + key + (part ? "?partNumber=1&uploadId=" + id : "");
                upload_wire w = build_upload(f, target, payload);
                size_t cut = w.cut[(int)s];
                // Plain framing has only the first two stages, so 2 + 5 + 5 = 12 combinations run
                // for objects and the same 12 for parts.
                if (cut == 0) continue;
                // A cut at the end would send the complete upload, which the server may rightly
                // store.
                ASSERT_LT(cut, w.bytes.size());
                SCOPED_TRACE(std::string(part ? "UploadPart " : "PutObject ") + framing_name(f) + " " + stage_name(s));
                // Read after initiate, so that the wait below is not satisfied by that request.
                uint64_t before = read_counters().requests;
                send_and_vanish(port, std::string_view(w.bytes).substr(0, cut));
                // A request whose head never arrived whole gives no count to wait for, so a fixed
                // pause leaves the server time to notice the hang-up.
                if (s == stage::mid_head)
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                else
                    ASSERT_TRUE(wait_for_requests(before + 1)) << "the upload was never answered";
                std::string upload_dir = root + "/.mpu/dropbkt/" + id;
                if (!part) {
                    EXPECT_FALSE(path_exists(root + "/dropbkt/" + key));
                } else {
                    // Neither the part nor its ETag file may appear, but the upload must survive,
                    // so that the client can send the part again.
                    EXPECT_FALSE(path_exists(upload_dir + "/1.part"));
                    EXPECT_FALSE(path_exists(upload_dir + "/1.etag"));
                    EXPECT_TRUE(path_exists(upload_dir + "/meta"));
                }
                EXPECT_EQ(temp_files(root), std::vector<std::string>{});
            }
        }
    }
    // The server still serves, and no object appeared.
    http_response r = signed_req("GET", "/dropbkt?list-type=2");
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(body_files(root, "dropbkt"), "");
}

// A PUT that cannot fit on the disk fails with the store error, leaves the old
// object and no temporary file, and the server goes on serving.
TEST_F(faults_test, full_disk_fails_the_put_and_keeps_the_old_object) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a size-limited tmpfs";
    std::string mnt = make_temp_dir();
    ASSERT_FALSE(mnt.empty());
    // Where mounting is not permitted, even for root, the test is skipped and not failed.
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=8m") != 0) {
        remove_tree(mnt);
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    }
    // Comes right after the mount, so that each later way out of the test undoes it.
    unmount_at_exit guard{mnt};
    // The running server uses the old root, so it is stopped before that tree is removed and
    // started again on the small disk.
    stop();
    remove_tree(root);
    root = mnt;
    start(k_keys.access_key, k_keys.secret_key);

    const std::string old_body = pattern(100000, 'o');
    ASSERT_EQ(signed_req("PUT", "/disk/keep", old_body).status, 200);
    for (framing f : {framing::plain, framing::chunked}) {
        SCOPED_TRACE(framing_name(f));
        // 12 MiB cannot fit into the 8 MiB mount whatever is freed, so the store must fail partway
        // through the body.
        upload_wire w = build_upload(f, "/disk/keep", pattern(12 * 1024 * 1024, 'n'));
        // The server may answer before it has taken all 12 MiB, so the answer is read while the
        // body is still being sent.
        http_response r = send_while_reading(port, w.bytes);
        EXPECT_EQ(r.status, 500) << r.head;
        EXPECT_NE(r.body.find("<Code>InternalError</Code>\n  <Message>Failed to store object body</Message>"),
                  std::string::npos)
            << r.body;
        // A leftover temporary file would also keep the disk full and spoil the requests that
        // follow.
        EXPECT_EQ(temp_files(root), std::vector<std::string>{});
        http_response g = signed_req("GET", "/disk/keep");
        EXPECT_EQ(g.status, 200);
        // Compared as a boolean, so that a failure does not print 100000 bytes.
        EXPECT_TRUE(g.body == old_body) << "old object changed: " << g.body.size() << " bytes";
    }
    EXPECT_EQ(signed_req("PUT", "/disk/after", "still serving").status, 200);
    EXPECT_EQ(signed_req("GET", "/disk/after").body, "still serving");
}

// Readers racing writers of one key see exactly one whole version each time,
// whatever the sizes of the versions they overlap.
TEST_F(faults_test, concurrent_put_and_get_on_one_key_give_whole_versions) {
    // Sizes from 1 to 300000 bytes and different seeds, so that an answer mixing two versions, or
    // cut to the length of another, matches none of them.
    const std::vector<std::string> versions = {pattern(300000, 'a'), pattern(40000, 'b'), pattern(1, 'c'),
                                               pattern(150001, 'd')};
    ASSERT_EQ(signed_req("PUT", "/race/key", versions[0]).status, 200);
    std::atomic<int> writers_left{2};
    std::atomic<int> bad{0}, whole{0};
    std::vector<std::thread> ts;
    for (int w = 0; w < 2; w++)
        ts.emplace_back([&, w] {
            for (int i = 0; i < 100; i++) {
                // The writers are one version apart: in round 0 they store versions 0 and 1, in
                // round 3 versions 3 and 0.
                http_response r = signed_req("PUT", "/race/key", versions[(size_t)(i + w) % versions.size()]);
                if (r.status != 200) bad++;
            }
            writers_left--;
        });
    for (int g = 0; g < 4; g++)
        ts.emplace_back([&] {
            // Readers go on until both writers are done, so that they overlap the writes.
            while (writers_left.load() > 0) {
                http_response r = signed_req("GET", "/race/key");
                // The announced length has to agree with the body received, so that a head from
                // one version with the body of another is caught.
                bool ok = r.status == 200 && r.header("Content-Length") == std::to_string(r.body.size());
                bool known = false;
                for (auto& v : versions) known |= r.body == v;
                if (ok && known) whole++;
                else bad++;
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(bad.load(), 0);
    // Without this, the test would pass if no reader had completed a single GET.
    EXPECT_GT(whole.load(), 0);
    EXPECT_EQ(temp_files(root), std::vector<std::string>{});
}

// DeleteBucket racing PUTs into the bucket: an acknowledged object is never
// lost, and what remains is readable and whole.
TEST_F(faults_test, delete_bucket_racing_puts_leaves_a_consistent_tree) {
    std::mutex m;
    std::vector<std::string> unexpected;
    // Called from several threads, hence the lock. It keeps the status line and the first 120
    // bytes of the body for the final report.
    auto note = [&](const http_response& r) {
        std::lock_guard<std::mutex> g(m);
        unexpected.push_back(r.head.substr(0, r.head.find('\r')) + " " + r.body.substr(0, 120));
    };
    // One list for each writer, which only that thread appends to, so no lock is needed. The lists
    // outlive the rounds, so a bucket delete in a later round must not lose an earlier object
    // either.
    std::vector<std::vector<std::string>> acknowledged(4);
    for (int round = 0; round < 10; round++) {
        // Empty directories do not make a bucket non-empty, but they make every
        // walk of it, the emptiness test and the removal, take a while.
        for (int e = 0; e < 3000; e++) mkdir_p_for_test(root + "/churn/empty/e" + std::to_string(e));
        std::atomic<bool> writing{true};
        std::vector<std::thread> ts;
        for (int w = 0; w < 4; w++)
            ts.emplace_back([&, w, round] {
                for (int i = 0; i < 40; i++) {
                    // Round, writer and counter make each key unique: round 2, writer 1, step 5
                    // gives d2/r2w1-5. The three d directories are shared by all writers, so their
                    // creation races with the removal.
                    std::string key = "d" + std::to_string(i % 3) + "/r" + std::to_string(round) + "w" +
                                      std::to_string(w) + "-" + std::to_string(i);
                    http_response r = signed_req("PUT", "/churn/" + key, "body of " + key);
                    if (r.status == 200) acknowledged[(size_t)w].push_back(key);
                    // A bucket removed under a write in progress fails that write.
                    else if (!(r.status == 500 &&
                               (r.body.find("Failed to move object into place") != std::string::npos ||
                                r.body.find("Failed to store object body") != std::string::npos)))
                        note(r);
                }
            });
        for (int d = 0; d < 2; d++)
            ts.emplace_back([&] {
                while (writing.load()) {
                    // A write landing while the tree is removed can keep a directory from going.
                    http_response r = signed_req("DELETE", "/churn");
                    // Removed, not empty, or failed partway because a write landed in the tree;
                    // other answers are reported.
                    if (r.status != 204 && r.status != 409 &&
                        !(r.status == 500 && r.body.find("Failed to delete bucket") != std::string::npos))
                        note(r);
                }
            });
        // The first four threads are the writers. They must be joined before the flag is cleared,
        // and the deleters after it, since those loop for as long as it is set.
        for (size_t t = 0; t < 4; t++) ts[t].join();
        writing = false;
        for (size_t t = 4; t < ts.size(); t++) ts[t].join();
    }
    EXPECT_EQ(unexpected, std::vector<std::string>{});
    std::vector<std::string> lost;
    for (auto& keys : acknowledged)
        for (auto& key : keys) {
            // Once a PUT was answered with 200 its object is visible, so each later DELETE of the
            // bucket has to be refused and the object has to be here still.
            http_response r = signed_req("GET", "/churn/" + key);
            if (r.status != 200 || r.body != "body of " + key) lost.push_back(key);
        }
    EXPECT_EQ(lost, std::vector<std::string>{}) << lost.size() << " acknowledged objects lost";
    for (auto& p : list_tree(root + "/churn"))
        if (p.back() != '/') {
            // Looks at what is on disk, whatever the answer to its PUT was. The body names the
            // key, so a file that is torn or stands at the wrong path does not match.
            EXPECT_EQ(read_file(root + "/churn/" + p), "body of " + p);
        }
    EXPECT_EQ(temp_files(root), std::vector<std::string>{});
    EXPECT_EQ(signed_req("GET", "/churn?list-type=2").status, 200);
}

}  // namespace
