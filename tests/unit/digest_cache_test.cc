#include "store/digest_cache.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/digests.h"

namespace {

// Every test gets a fresh directory and an empty table whose digests are kept
// once a change time is 20 ms old; settle() waits past that, and past any
// file-system clock tick, so the next write gets a new change time.
class digest_cache_test : public ::testing::Test {
public:
    void SetUp() override {
        char tmpl[] = "/tmp/qs3-digest-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        digest_cache_reset(16, 20);
    }
    void TearDown() override {
        digest_cache_reset(digest_cache_default_capacity, -1);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    void put(const std::string& name, std::string_view data) const {
        FILE* f = fopen(path(name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
        ASSERT_EQ(fclose(f), 0);
    }
    static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(40)); }
    static struct stat status(const std::string& p) {
        struct stat st{};
        EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
        return st;
    }
    // The digest of name under its status now, and how many files were read to give it.
    std::string digest(const std::string& name, uint64_t* reads) const {
        struct stat st = status(path(name));
        uint64_t before = digest_cache_computations();
        char out[33] = "";
        EXPECT_EQ(digest_md5_at(AT_FDCWD, path(name).c_str(), st, out), 0) << name;
        *reads = digest_cache_computations() - before;
        return out;
    }
    std::string dir;
};

TEST_F(digest_cache_test, second_digest_comes_from_the_table) {
    put("a", "hello");
    settle();
    uint64_t reads = 0;
    EXPECT_EQ(digest("a", &reads), "5d41402abc4b2a76b9719d911017c592");
    EXPECT_EQ(reads, 1u);
    EXPECT_EQ(digest("a", &reads), "5d41402abc4b2a76b9719d911017c592");
    EXPECT_EQ(reads, 0u);

    // The descriptor form finds the same entry and leaves the file position alone.
    int fd = open(path("a").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, 2, SEEK_SET), 2);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    uint64_t before = digest_cache_computations();
    char out[33] = "";
    ASSERT_EQ(digest_md5_fd(fd, st, out), 0);
    EXPECT_STREQ(out, "5d41402abc4b2a76b9719d911017c592");
    EXPECT_EQ(digest_cache_computations(), before);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 2);
    close(fd);

    // The caller's status alone finds the entry: the file is not opened for it.
    struct stat held = status(path("a"));
    ASSERT_EQ(unlink(path("a").c_str()), 0);
    ASSERT_EQ(digest_md5_at(AT_FDCWD, path("a").c_str(), held, out), 0);
    EXPECT_STREQ(out, "5d41402abc4b2a76b9719d911017c592");

    // An empty file is an object too.
    put("empty", "");
    settle();
    EXPECT_EQ(digest("empty", &reads), "d41d8cd98f00b204e9800998ecf8427e");
}

// Each change keeps the size, so only the times and the inode can tell.
TEST_F(digest_cache_test, changed_file_never_gets_the_old_digest) {
    struct change_case {
        const char* name;
        std::function<void(digest_cache_test*)> change;
    };
    const change_case cases[] = {
        {"rewritten in place",
         [](digest_cache_test* t) {
             int fd = open(t->path("f").c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(pwrite(fd, "NEW!", 4, 0), 4);
             close(fd);
         }},
        {"rewritten with the old modification time put back",
         [](digest_cache_test* t) {
             struct stat st;
             ASSERT_EQ(stat(t->path("f").c_str(), &st), 0);
             int fd = open(t->path("f").c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(pwrite(fd, "NEW!", 4, 0), 4);
             struct timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(futimens(fd, times), 0);
             close(fd);
         }},
        {"replaced by rename",
         [](digest_cache_test* t) {
             t->put("g", "NEW!-data");
             ASSERT_EQ(rename(t->path("g").c_str(), t->path("f").c_str()), 0);
         }},
        {"deleted and written again",
         [](digest_cache_test* t) {
             ASSERT_EQ(unlink(t->path("f").c_str()), 0);
             t->put("f", "NEW!-data");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put("f", "old!-data");
        settle();
        uint64_t reads = 0;
        ASSERT_EQ(digest("f", &reads), md5_hex("old!-data"));
        ASSERT_EQ(digest("f", &reads), md5_hex("old!-data"));
        ASSERT_EQ(reads, 0u);
        c.change(this);
        settle();
        EXPECT_EQ(digest("f", &reads), md5_hex("NEW!-data"));
        EXPECT_EQ(reads, 1u);
    }
}

// A write in the same clock tick as the last change leaves every time as it
// was, so a digest is never kept for a file changed moments ago.
TEST_F(digest_cache_test, recently_changed_file_is_read_every_time) {
    digest_cache_reset(16, 60000);
    put("a", "fresh");
    uint64_t reads = 0;
    EXPECT_EQ(digest("a", &reads), md5_hex("fresh"));
    EXPECT_EQ(digest("a", &reads), md5_hex("fresh"));
    EXPECT_EQ(reads, 1u);
    EXPECT_EQ(digest_cache_size(), 0u);
}

TEST_F(digest_cache_test, table_stays_within_capacity_and_keeps_what_is_used) {
    digest_cache_reset(4, 20);
    for (int i = 0; i < 6; i++) put("o" + std::to_string(i), "object " + std::to_string(i));
    settle();
    uint64_t reads = 0;
    for (int i = 0; i < 4; i++) digest("o" + std::to_string(i), &reads);
    EXPECT_EQ(digest_cache_size(), 4u);
    digest("o0", &reads);  // used again: survives the next eviction
    EXPECT_EQ(reads, 0u);
    EXPECT_EQ(digest("o4", &reads), md5_hex("object 4"));
    EXPECT_EQ(digest_cache_size(), 4u);
    EXPECT_EQ(digest("o0", &reads), md5_hex("object 0"));
    EXPECT_EQ(reads, 0u);
    EXPECT_EQ(digest("o1", &reads), md5_hex("object 1"));
    EXPECT_EQ(reads, 1u);
    EXPECT_LE(digest_cache_size(), 4u);

    digest_cache_reset(0, 20);
    digest("o5", &reads);
    EXPECT_EQ(digest_cache_size(), 0u);
}

// A status the caller took before the file changed: the answer is the file as it is now, and
// the digest read is never kept under the status given.
TEST_F(digest_cache_test, status_taken_before_a_change) {
    struct change_case {
        const char* name;
        std::function<void(digest_cache_test*)> change;
        const char* now;  // the data the digest is of; null: refused
    };
    const change_case cases[] = {
        {"rewritten with the old modification time put back",
         [](digest_cache_test* t) {
             struct stat st = status(t->path("f"));
             int fd = open(t->path("f").c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(pwrite(fd, "NEW!", 4, 0), 4);
             struct timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(futimens(fd, times), 0);
             close(fd);
         },
         "NEW!-data"},
        {"replaced by rename",
         [](digest_cache_test* t) {
             t->put("g", "NEW!-data");
             ASSERT_EQ(rename(t->path("g").c_str(), t->path("f").c_str()), 0);
         },
         "NEW!-data"},
        {"removed", [](digest_cache_test* t) { ASSERT_EQ(unlink(t->path("f").c_str()), 0); }, nullptr},
        {"replaced by a FIFO",
         [](digest_cache_test* t) {
             ASSERT_EQ(unlink(t->path("f").c_str()), 0);
             ASSERT_EQ(mkfifo(t->path("f").c_str(), 0644), 0);
         },
         nullptr},
        {"replaced by a link to a file",
         [](digest_cache_test* t) {
             t->put("g", "NEW!-data");
             ASSERT_EQ(unlink(t->path("f").c_str()), 0);
             ASSERT_EQ(symlink(t->path("g").c_str(), t->path("f").c_str()), 0);
         },
         nullptr},
    };
    put("witness", "old!-data");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        digest_cache_reset(16, 20);
        unlink(path("f").c_str());
        put("f", "old!-data");
        settle();
        struct stat held = status(path("f"));
        c.change(this);
        settle();
        char out[33] = "untouched";
        if (c.now) {
            EXPECT_EQ(digest_md5_at(AT_FDCWD, path("f").c_str(), held, out), 0);
            EXPECT_EQ(std::string(out), md5_hex(c.now));
        } else {
            EXPECT_EQ(digest_md5_at(AT_FDCWD, path("f").c_str(), held, out), -1);
            EXPECT_STREQ(out, "untouched");
        }
        // Under the old status, another file is read as what it is.
        ASSERT_EQ(digest_md5_at(AT_FDCWD, path("witness").c_str(), held, out), 0);
        EXPECT_EQ(std::string(out), md5_hex("old!-data"));
    }
}

// Whether by the status given or by what is found when it is opened, only a regular file is read.
TEST_F(digest_cache_test, unreadable_paths_are_refused_and_output_untouched) {
    put("a", "hello");
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(path("pipe").c_str(), 0644), 0);
    ASSERT_EQ(symlink(path("a").c_str(), path("link").c_str()), 0);
    const struct stat file = status(path("a"));
    const struct {
        const char* name;
        struct stat st;
    } cases[] = {
        {"absent", file},
        {"sub", status(path("sub"))}, {"sub", file},
        {"pipe", status(path("pipe"))}, {"pipe", file},
        {"link", status(path("link"))}, {"link", file},
    };
    for (const auto& c : cases) {
        char out[33] = "untouched";
        EXPECT_EQ(digest_md5_at(AT_FDCWD, path(c.name).c_str(), c.st, out), -1) << c.name;
        EXPECT_STREQ(out, "untouched") << c.name;
    }
}

TEST_F(digest_cache_test, concurrent_readers_with_evictions_get_correct_digests) {
    digest_cache_reset(5, 20);
    const int files = 12;
    for (int i = 0; i < files; i++) put("c" + std::to_string(i), std::string(1000 + i, (char)('a' + i)));
    settle();
    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&, t] {
            for (int k = 0; k < 200; k++) {
                int i = (k * 7 + t) % files;
                char out[33] = "";
                std::string p = path("c" + std::to_string(i));
                struct stat st;
                if (lstat(p.c_str(), &st) != 0 || digest_md5_at(AT_FDCWD, p.c_str(), st, out) != 0 ||
                    md5_hex(std::string(1000 + i, (char)('a' + i))) != out)
                    wrong[t]++;
            }
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; t++) EXPECT_EQ(wrong[t], 0) << t;
    EXPECT_LE(digest_cache_size(), 5u);
}

}  // namespace
