// Crash consistency: a host process serving uploads, copies and multipart
// completions is killed with SIGKILL mid-work and restarted on the same root.
// Every object then visible must be a whole written version.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host_process.h"
#include "support/digests.h"
#include "support/test_client.h"

namespace {

// Puts a server process under load, kills it, restarts it and compares what it then holds with
// what was sent. In each of four rounds the main thread stores the copy sources, starts eight
// workers, kills the host, joins the workers, ages some leftovers and spawns the host again for
// check_whole. Workers and checks meet in written_versions, which maps a key to the MD5s of the
// bodies that may stand under it. Bodies are random, filled eight bytes per generator step with a
// shorter tail, so a truncated or mixed object gives an MD5 not on record.
std::string random_body(std::mt19937_64& g, size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i += 8) {
        uint64_t x = g();
        memcpy(&s[i], &x, std::min<size_t>(8, n - i));
    }
    return s;
}


// Every version sent for a key, recorded before its request goes out.
class written_versions {
public:
    void add(const std::string& key, const std::string& md5) {
        std::lock_guard<std::mutex> g(m_);
        sets_[key].insert(md5);
    }
    bool holds(const std::string& key, const std::string& md5) {
        std::lock_guard<std::mutex> g(m_);
        auto it = sets_.find(key);
        return it != sets_.end() && it->second.count(md5) != 0;
    }
    // Hands out a copy, so check_whole can walk it without the lock; holds() takes the same
    // non-recursive mutex.
    std::vector<std::string> keys() {
        std::lock_guard<std::mutex> g(m_);
        std::vector<std::string> out;
        for (auto& [k, v] : sets_) out.push_back(k);
        return out;
    }

private:
    std::mutex m_;
    std::map<std::string, std::set<std::string>> sets_;
};

class crash_test : public ::testing::Test {
protected:
    void SetUp() override {
        root = make_temp_dir();
        ASSERT_FALSE(root.empty());
    }
    void TearDown() override {
        host.kill_now();
        remove_tree(root);
    }

    // One worker's loop until the host stops answering or stop is set.
    void worker(int id, int round) {
        std::mt19937_64 g((uint64_t)(round * 100 + id + 1));
        while (!stop.load()) {
            // Values 0 to 4 upload, 5 and 6 copy, 7 to 9 run a multipart upload. The keys are few,
            // so workers may overwrite each other's objects.
            int op = (int)(g() % 10);
            bool answered = true;
            if (op < 5) {
                std::string key = (g() % 2 ? "p" : "dir/sub/p") + std::to_string(g() % 6);
                std::string body = random_body(g, 1 + (size_t)(g() % (3u << 20)));
                versions.add(key, md5_hex(body));
                answered = http_do(host.port, "PUT", "/crash/" + key, body).answered;
            } else if (op < 7) {
                // Copy sources are written before the workload starts and never during it.
                size_t src = (size_t)(g() % sources.size());
                std::string key = "c" + std::to_string(g() % 4);
                // A copy has the bytes of its source, so the source's MD5 is the version to
                // expect.
                versions.add(key, sources[src]);
                answered = http_do(host.port, "PUT", "/crash/" + key, {},
                                   {{"x-amz-copy-source", "/crash/src" + std::to_string(src)}})
                               .answered;
            } else {
                answered = multipart(g);
            }
            // An error status does not end the loop; a missing answer does, as the host is then
            // taken for dead.
            if (!answered) return;
        }
    }

    // Returns whether the host answered the last request, which tells worker to go on; an upload
    // given up after an error status still returns true.
    bool multipart(std::mt19937_64& g) {
        std::string key = "m" + std::to_string(g() % 4);
        http_response r = http_do(host.port, "POST", "/crash/" + key + "?uploads");
        std::string id = xml_tag(r.body, "UploadId");
        if (id.empty()) return r.answered;
        std::string whole, doc = "<CompleteMultipartUpload>";
        int parts = 1 + (int)(g() % 3);
        for (int p = 1; p <= parts; p++) {
            std::string part = random_body(g, 1 + (size_t)(g() % (1u << 20)));
            whole += part;
            r = http_do(host.port, "PUT", "/crash/" + key + "?partNumber=" + std::to_string(p) + "&uploadId=" + id,
                        part);
            if (r.status != 200) return r.answered;
            doc += "<Part><PartNumber>" + std::to_string(p) + "</PartNumber><ETag>" + r.header("ETag") +
                   "</ETag></Part>";
        }
        // Recorded here and not per part, because the parts become an object only with the
        // completion. The kill may fall after the object is in place but before the answer, so
        // this comes before the POST.
        versions.add(key, md5_hex(whole));
        return http_do(host.port, "POST", "/crash/" + key + "?uploadId=" + id, doc + "</CompleteMultipartUpload>")
            .answered;
    }

    // What the restarted server shows, and what lies on disk, is whole.
    void check_whole() {
        for (auto& key : versions.keys()) {
            SCOPED_TRACE(key);
            http_response r = http_do(host.port, "GET", "/crash/" + key);
            ASSERT_TRUE(r.answered);
            // The kill may have come before anything was stored under a recorded key, so a missing
            // object is fine.
            if (r.status == 404) continue;
            EXPECT_EQ(r.status, 200) << r.head;
            EXPECT_TRUE(versions.holds(key, md5_hex(r.body))) << "partial object of " << r.body.size() << " bytes";
        }
        for (auto& p : list_tree(root + "/crash")) {
            if (p.back() == '/' || p[0] == '.' || p.find("/.") != std::string::npos) continue;
            // The sources are not entered in versions, so they are left out here and in the
            // listing.
            if (p.rfind("src", 0) == 0) continue;
            EXPECT_TRUE(versions.holds(p, md5_hex(read_file(root + "/crash/" + p)))) << "partial file " << p;
        }
        http_response l = http_do(host.port, "GET", "/crash?list-type=2");
        ASSERT_EQ(l.status, 200) << l.raw;
        for (const std::string& entry : xml_tags(l.body, "Contents")) {
            std::string key = xml_tag(entry, "Key"), etag = xml_tag(entry, "ETag");
            if (key.rfind("src", 0) == 0) continue;
            EXPECT_EQ(key.find("/."), std::string::npos) << "hidden file listed: " << key;
            EXPECT_NE(key[0], '.') << "hidden file listed: " << key;
            // An ETag of 34 characters is 32 hex digits in quotes, which are cut off. Multipart
            // objects must list the MD5 of the whole body too; a quoted value with a part count
            // such as -3 is 36 long and would fail.
            EXPECT_TRUE(versions.holds(key, etag.size() == 34 ? etag.substr(1, 32) : etag)) << "listed " << key;
        }
    }

    std::string root;
    host_process host;
    written_versions versions;
    std::vector<std::string> sources;
    std::atomic<bool> stop{false};
};

TEST_F(crash_test, killed_host_leaves_only_whole_objects) {
    ASSERT_TRUE(host.spawn(root)) << "crash_host did not start";
    const int kill_after_ms[] = {150, 400, 90, 700};
    size_t leftovers = 0;
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        sources.clear();
        std::mt19937_64 g((uint64_t)round + 77);
        for (int s = 0; s < 3; s++) {
            std::string body = random_body(g, 1 + (size_t)(g() % (2u << 20)));
            ASSERT_EQ(http_do(host.port, "PUT", "/crash/src" + std::to_string(s), body).status, 200);
            sources.push_back(md5_hex(body));
        }
        stop = false;
        std::vector<std::thread> ts;
        for (int w = 0; w < 8; w++) ts.emplace_back([this, w, round] { worker(w, round); });
        std::this_thread::sleep_for(std::chrono::milliseconds(kill_after_ms[round]));
        // The kill comes before stop so that it hits requests under way. The workers are joined
        // before spawn, which rewrites the host.port they read.
        host.kill_now();
        stop = true;
        for (auto& t : ts) t.join();

        // Uploads cut short leave hidden temporary files (and completions their snapshot
        // directories), which stay hidden. Every other one is made two hours old: the restart
        // removes those and keeps the younger ones, which may still belong to a live request
        // of another server process sharing the root.
        std::vector<std::string> left = temp_files(root);
        for (std::string p : list_tree(root)) {
            if (p.back() != '/') continue;
            p.pop_back();
            // For a name without a slash rfind gives npos, and npos + 1 is 0, so top-level names
            // work as well; "a/.upload-7" is compared from index 2.
            if (p.compare(p.rfind('/') + 1, 8, ".upload-") == 0) left.push_back(p);  // a snapshot directory
        }
        leftovers += left.size();
        std::vector<std::string> aged, young;
        const time_t two_hours_ago = time(nullptr) - 7200;
        const struct timespec t[2] = {{two_hours_ago, 0}, {two_hours_ago, 0}};
        for (size_t i = 0; i < left.size(); i++) {
            // With five leftovers, 0, 2 and 4 are aged while 1 and 3 stay young; one whose time
            // cannot be set counts as young.
            if (i % 2 == 0 && utimensat(AT_FDCWD, (root + "/" + left[i]).c_str(), t, 0) == 0) aged.push_back(left[i]);
            else young.push_back(left[i]);
        }
        ASSERT_TRUE(host.spawn(root)) << "crash_host did not restart";
        for (const std::string& p : aged) EXPECT_FALSE(path_exists(root + "/" + p)) << "old temporary kept: " << p;
        for (const std::string& p : young) EXPECT_TRUE(path_exists(root + "/" + p)) << "young temporary removed: " << p;
        check_whole();
    }
    // How many leftovers a kill makes depends on timing, so the number is reported and not
    // asserted.
    RecordProperty("temporary_files_left_by_kills", (int)leftovers);
    printf("temporary files left by the kills: %zu\n", leftovers);
}

}  // namespace
