#include "store/dir_cache.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> names_of(const dir_names& n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n.size(); i++) out.push_back(std::string(n.name(i)) + (n.is_dir(i) ? "/" : ""));
    return out;
}

// Every test gets a fresh directory and an empty cache that keeps any directory
// of at least one name once its times are 20 ms old; settle() waits past that.
class dir_cache_test : public ::testing::Test {
public:
    void SetUp() override {
        char tmpl[] = "/tmp/qs3-dircache-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        dir_cache_reset(dir_cache_default_bytes, 1, 20);
    }
    void TearDown() override {
        dir_cache_reset(dir_cache_default_bytes, dir_cache_default_min_names, -1);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string path(const std::string& rel) const { return dir + "/" + rel; }
    void touch(const std::string& rel) const {
        int fd = open(path(rel).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0) << rel;
        close(fd);
    }
    // A directory rel holding count files.
    void make_dir(const std::string& rel, int count) const {
        ASSERT_EQ(mkdir(path(rel).c_str(), 0755), 0);
        char name[32];
        for (int i = 0; i < count; i++) {
            snprintf(name, sizeof name, "/f%05d", i);
            touch(rel + name);
        }
    }
    static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(60)); }
    std::shared_ptr<const dir_names> read(const std::string& rel) const {
        auto n = dir_cache_names(path(rel).c_str());
        EXPECT_NE(n, nullptr) << rel;
        return n;
    }
    std::string dir;
};

TEST_F(dir_cache_test, key_order_and_lower_bound) {
    // A directory sorts as its name followed by '/': after "a-" and "a.txt", before "a0".
    ASSERT_EQ(mkdir(path("a").c_str(), 0755), 0);
    for (const char* f : {"a0", "a.txt", "b", "a-", ".hidden"}) touch(f);
    ASSERT_EQ(symlink("b", path("link").c_str()), 0);
    auto n = read("");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(names_of(*n), (std::vector<std::string>{".hidden", "a-", "a.txt", "a/", "a0", "b"}));

    struct bound_case {
        const char* key;
        size_t at;
    };
    static const bound_case cases[] = {
        {"", 0},      {".", 0},     {".z", 1},  {"a", 1},   {"a-", 1}, {"a.", 2},   {"a.txt", 2},
        {"a.txu", 3}, {"a/", 3},    {"a/x", 3}, {"a/\xff", 3}, {"a0", 4}, {"a00", 5}, {"b", 5},
        {"b\x01", 6}, {"\xff", 6},
    };
    for (const auto& c : cases) EXPECT_EQ(n->lower_bound(c.key), c.at) << c.key;
    EXPECT_EQ(dir_cache_names(path("missing").c_str()), nullptr);
}

TEST_F(dir_cache_test, settled_directory_is_shared_and_fresh_one_is_not_kept) {
    make_dir("d", 3);
    // Just changed: its time stamps could still be shared by a change to come.
    auto fresh = read("d");
    EXPECT_NE(read("d").get(), fresh.get());
    EXPECT_EQ(dir_cache_entries(), 0u);

    settle();
    auto a = read("d");
    auto b = read("d");
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(dir_cache_entries(), 1u);
    EXPECT_EQ(names_of(*a), (std::vector<std::string>{"f00000", "f00001", "f00002"}));
}

TEST_F(dir_cache_test, changes_right_after_a_read_are_seen_at_once) {
    make_dir("d", 3);
    settle();
    auto kept = read("d");
    ASSERT_EQ(read("d").get(), kept.get());
    // Each change is followed at once by a read, and the next change comes within
    // the same clock tick as that read.
    touch("d/x");
    EXPECT_EQ(read("d")->size(), 4u);
    touch("d/y");
    EXPECT_EQ(read("d")->size(), 5u);
    ASSERT_EQ(unlink(path("d/f00000").c_str()), 0);
    EXPECT_EQ(names_of(*read("d")), (std::vector<std::string>{"f00001", "f00002", "x", "y"}));
    ASSERT_EQ(rename(path("d/x").c_str(), path("d/z").c_str()), 0);
    EXPECT_EQ(names_of(*read("d")), (std::vector<std::string>{"f00001", "f00002", "y", "z"}));
    // What a listing still holds stays as it was read.
    EXPECT_EQ(kept->size(), 3u);
}

TEST_F(dir_cache_test, replaced_directory_is_read_again) {
    make_dir("d", 3);
    make_dir("e", 2);
    settle();
    auto old = read("d");
    ASSERT_EQ(read("d").get(), old.get());
    ASSERT_EQ(rename(path("d").c_str(), path("d.old").c_str()), 0);
    ASSERT_EQ(rename(path("e").c_str(), path("d").c_str()), 0);
    EXPECT_EQ(names_of(*read("d")), (std::vector<std::string>{"f00000", "f00001"}));
}

TEST_F(dir_cache_test, byte_bound_drops_least_recently_used) {
    for (const char* d : {"a", "b", "c"}) make_dir(d, 50);
    settle();
    read("a");
    size_t one = dir_cache_bytes();
    ASSERT_GT(one, 50u * 6);

    // Room for two entries: reading c drops b, the one used least recently.
    dir_cache_reset(2 * one + one / 2, 1, 20);
    auto a = read("a");
    auto b = read("b");
    EXPECT_EQ(read("a").get(), a.get());
    auto c = read("c");
    EXPECT_EQ(dir_cache_entries(), 2u);
    EXPECT_LE(dir_cache_bytes(), 2 * one + one / 2);
    EXPECT_EQ(read("a").get(), a.get());
    EXPECT_EQ(read("c").get(), c.get());
    EXPECT_NE(read("b").get(), b.get());

    // An entry larger than the whole bound is never kept; nor is a directory with
    // fewer names than worth keeping.
    dir_cache_reset(one - 1, 1, 20);
    read("a");
    dir_cache_reset(dir_cache_default_bytes, 51, 20);
    read("a");
    EXPECT_EQ(dir_cache_entries(), 0u);
}

TEST_F(dir_cache_test, concurrent_readers_share_and_evict) {
    const int names = 5000;
    make_dir("big", names);
    make_dir("b2", 3000);
    make_dir("b3", 3000);
    settle();
    read("b2");
    size_t one_small = dir_cache_bytes();
    // Two of the three fit at once, so the readers keep evicting each other.
    dir_cache_reset(one_small * 3, 1, 20);
    std::vector<std::thread> threads;
    std::vector<int> bad(8, 0);
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            const char* dirs[] = {"big", "b2", "b3"};
            for (int i = 0; i < 60; i++) {
                int which = (t + i) % 3;
                auto n = dir_cache_names(path(dirs[which]).c_str());
                size_t want = which == 0 ? names : 3000;
                if (!n || n->size() != want || n->name(want - 1) != (which == 0 ? "f04999" : "f02999")) bad[t]++;
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; t++) EXPECT_EQ(bad[t], 0) << t;
    EXPECT_LE(dir_cache_bytes(), one_small * 3);
}

}  // namespace
