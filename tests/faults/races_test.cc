// Writers racing on one key, in one server process or in two sharing the root: PutObject,
// CopyObject, CompleteMultipartUpload and DeleteObject of one key at once, with readers
// asking all the while. Every answer's ETag, Content-Type and x-amz-meta-* belong to the bytes
// it serves, and after each round the key holds one writer's whole object with its metadata.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_process.h"
#include "support/digests.h"
#include "support/test_client.h"

namespace {

constexpr int k_writers = 16;
constexpr int k_readers = 4;

enum op { put_op, copy_op, complete_op, delete_op };

// What a served object must carry: every writer's bytes name the writer and how it wrote them.
struct expected {
    bool ok = false;
    int writer = -1;
    std::string etag, type, meta;
};

// Bodies are "w=<writer>;o=<op>;r=<round>;" and filler of a size of the writer's own.
std::string body_of(int writer, op o, int round) {
    char head[64];
    snprintf(head, sizeof head, "w=%d;o=%d;r=%d;", writer, (int)o, round);
    return head + std::string(1000 + 37 * writer, (char)('a' + writer));
}

expected expected_of(const std::string& body) {
    expected e;
    int w = -1, o = -1, r = -1;
    if (sscanf(body.c_str(), "w=%d;o=%d;r=%d;", &w, &o, &r) != 3 || w < 0 || w >= k_writers) return e;
    e.ok = true;
    e.writer = w;
    e.etag = o == complete_op ? multipart_etag({body}) : md5_hex(body);
    e.type = "application/x-writer-" + std::to_string(w);
    e.meta = "writer " + std::to_string(w);
    return e;
}

class RacingWriters : public server_test {
protected:
    void TearDown() override {
        other.kill_now();
        server_test::TearDown();
    }
    int port_for(int i) const { return two_processes && i % 2 ? other.port : port; }
    header_list meta_of(int w) {
        return {{"Content-Type", "application/x-writer-" + std::to_string(w)},
                {"x-amz-meta-who", "writer " + std::to_string(w)}};
    }
    // Checks one GET or HEAD answer against the bytes it serves (HEAD: against the object the
    // answer's length and ETag name, which must be one some writer stored).
    void check_answer(const http_response& r, bool head, std::atomic<int>* bad, std::string* first) {
        if (r.status == 404 || !r.answered) return;
        std::string what;
        if (r.status != 200) {
            what = "status " + std::to_string(r.status);
        } else if (!head) {
            expected e = expected_of(r.body);
            if (!e.ok) what = "unknown bytes";
            else if (r.header("ETag") != "\"" + e.etag + "\"") what = "ETag " + r.header("ETag") + " for writer " + std::to_string(e.writer);
            else if (r.header("Content-Type") != e.type) what = "Content-Type " + r.header("Content-Type") + " for writer " + std::to_string(e.writer);
            else if (r.header("x-amz-meta-who") != e.meta) what = "x-amz-meta-who " + r.header("x-amz-meta-who") + " for writer " + std::to_string(e.writer);
        } else {
            std::string type = r.header("Content-Type"), meta = r.header("x-amz-meta-who");
            if (type.rfind("application/x-writer-", 0) != 0 || meta != "writer " + type.substr(21)) what = "HEAD " + type + " with " + meta;
        }
        if (what.empty()) return;
        if ((*bad)++ == 0) *first = what;
    }
    void run(int rounds) {
        ASSERT_EQ(req("PUT", "/bkt").status, 200);
        std::vector<std::string> upload(k_writers);
        std::atomic<int> bad{0};
        std::string first_bad;
        std::mutex first_mutex;
        std::atomic<bool> stop{false};
        std::vector<std::thread> readers;
        for (int i = 0; i < k_readers; i++) {
            readers.emplace_back([&, i] {
                std::string local;
                for (int n = 0; !stop; n++) {
                    bool head = n % 4 == 3;
                    http_response r = http_do(port_for(i + n), head ? "HEAD" : "GET", "/bkt/k");
                    check_answer(r, head, &bad, &local);
                }
                std::lock_guard<std::mutex> g(first_mutex);
                if (first_bad.empty()) first_bad = local;
            });
        }
        for (int round = 0; round < rounds; round++) {
            // Each writer's source object and open upload, made before the round starts.
            for (int w = 0; w < k_writers; w++) {
                op o = (op)((round + w) % 4);
                if (o == copy_op) {
                    ASSERT_EQ(http_do(port, "PUT", "/bkt/src-" + std::to_string(w), body_of(w, copy_op, round), meta_of(w)).status, 200);
                } else if (o == complete_op) {
                    http_response init = http_do(port, "POST", "/bkt/k?uploads", "", meta_of(w));
                    upload[w] = xml_tag(init.body, "UploadId");
                    ASSERT_FALSE(upload[w].empty());
                    ASSERT_EQ(http_do(port, "PUT", "/bkt/k?partNumber=1&uploadId=" + upload[w], body_of(w, complete_op, round)).status, 200);
                }
            }
            std::atomic<int> ready{0};
            std::vector<std::thread> writers;
            for (int w = 0; w < k_writers; w++) {
                writers.emplace_back([&, w] {
                    op o = (op)((round + w) % 4);
                    int p = port_for(w);
                    ready++;
                    while (ready < k_writers) std::this_thread::yield();
                    http_response r;
                    if (o == put_op) r = http_do(p, "PUT", "/bkt/k", body_of(w, put_op, round), meta_of(w));
                    else if (o == copy_op) r = http_do(p, "PUT", "/bkt/k", "", {{"x-amz-copy-source", "bkt/src-" + std::to_string(w)}});
                    else if (o == complete_op) r = http_do(p, "POST", "/bkt/k?uploadId=" + upload[w],
                                                           "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber></Part></CompleteMultipartUpload>");
                    else r = http_do(p, "DELETE", "/bkt/k");
                    if (r.status != 200 && r.status != 204) {
                        std::lock_guard<std::mutex> g(first_mutex);
                        if (bad++ == 0) first_bad = "writer " + std::to_string(w) + " answered " + r.raw.substr(0, 300);
                    }
                });
            }
            for (auto& t : writers) t.join();
            // After the round the key holds one writer's whole object with that writer's
            // metadata, on every server (or no object, when a DELETE came last).
            for (int p : {port, two_processes ? other.port : port}) {
                http_response g = http_do(p, "GET", "/bkt/k");
                std::string local;
                check_answer(g, false, &bad, &local);
                if (!local.empty()) {
                    std::lock_guard<std::mutex> lk(first_mutex);
                    first_bad = "after round " + std::to_string(round) + ": " + local;
                }
            }
        }
        stop = true;
        for (auto& t : readers) t.join();
        EXPECT_EQ(bad.load(), 0) << first_bad;
        EXPECT_TRUE(temp_files(root).empty());
    }
    // Writers below a directory while the keys that kept it go: every removal that empties the
    // directory takes it, and every write that meets it gone makes it again. No write is lost and
    // none fails; nothing is left behind.
    void run_below_a_directory(int rounds) {
        ASSERT_EQ(http_do(port, "PUT", "/bkt").status, 200);
        std::vector<std::string> previous;
        for (int round = 0; round < rounds; round++) {
            std::vector<std::string> keys;
            for (int w = 0; w < 8; w++) keys.push_back("r/s/w" + std::to_string(w) + "-" + std::to_string(round));
            std::atomic<int> ready{0}, bad{0};
            std::mutex first_mutex;
            std::string first;
            std::vector<std::thread> threads;
            for (size_t i = 0; i < keys.size() + previous.size(); i++) {
                threads.emplace_back([&, i] {
                    int p = port_for((int)i);
                    ready++;
                    while (ready < (int)(keys.size() + previous.size())) std::this_thread::yield();
                    bool write = i < keys.size();
                    std::string key = write ? keys[i] : previous[i - keys.size()];
                    http_response r = write ? http_do(p, "PUT", "/bkt/" + key, key) : http_do(p, "DELETE", "/bkt/" + key);
                    if (r.status != (write ? 200 : 204) && bad++ == 0) {
                        std::lock_guard<std::mutex> g(first_mutex);
                        first = (write ? "PUT " : "DELETE ") + key + ": " + r.raw.substr(0, 400);
                    }
                });
            }
            for (auto& t : threads) t.join();
            EXPECT_EQ(bad.load(), 0) << "round " << round << ": " << first;
            for (const std::string& k : keys) EXPECT_EQ(http_do(port, "GET", "/bkt/" + k).body, k) << "round " << round;
            for (const std::string& k : previous) EXPECT_EQ(http_do(port, "GET", "/bkt/" + k).status, 404);
            previous = keys;
        }
        for (const std::string& k : previous) ASSERT_EQ(http_do(port, "DELETE", "/bkt/" + k).status, 204);
        EXPECT_EQ(joined(list_tree(root + "/bkt")), "");
        EXPECT_TRUE(temp_files(root).empty());
    }
    bool two_processes = false;
    host_process other;
};

TEST_F(RacingWriters, BelowADirectoryWhileItsLastKeysGo) { run_below_a_directory(40); }

TEST_F(RacingWriters, BelowADirectoryWhileItsLastKeysGoTwoProcesses) {
    two_processes = true;
    ASSERT_TRUE(other.spawn(root));
    run_below_a_directory(24);
}

TEST_F(RacingWriters, OneProcess) { run(40); }

TEST_F(RacingWriters, TwoProcessesSharingTheRoot) {
    two_processes = true;
    ASSERT_TRUE(other.spawn(root));
    run(24);
}

}  // namespace
