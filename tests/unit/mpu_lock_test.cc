// The upload lock between processes: a lock held in another process sharing the storage root
// keeps this one waiting until it is released, and an upload that other process ends while
// this one waits is found ended.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/fd.h"
#include "store/mpu_lock.h"
#include "store/paths.h"
#include "support/test_client.h"

namespace {

class MpuLock : public ::testing::Test {
protected:
    void SetUp() override {
        root = make_temp_dir();
        ASSERT_FALSE(root.empty());
        for (const char* id : {"up1", "up2"}) {
            std::string dir = root + "/" + id;
            ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
            write_file(dir + "/meta", "k\n\n");
        }
    }
    void TearDown() override { remove_tree(root); }
    unique_fd open_upload(const char* id) {
        return unique_fd(open((root + "/" + id).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    std::string root;
};

// The other process takes the lock of up1, says so, waits to be told, then, with end set,
// ends the upload (removes its meta, as an abort does) before letting go.
pid_t hold_in_child(const std::string& dir, bool end, int to_child[2], int to_parent[2]) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    unique_fd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    mpu_lock held;
    char c = d && mpu_lock_acquire(d.get(), &held) == 1 ? 'y' : 'n';
    if (write(to_parent[1], &c, 1) != 1) _exit(2);
    if (read(to_child[0], &c, 1) != 1) _exit(3);
    if (end && unlinkat(d.get(), "meta", 0) != 0) _exit(4);
    _exit(0);
}

TEST_F(MpuLock, HeldByAnotherProcessWaits) {
    for (bool end : {false, true}) {
        SCOPED_TRACE(end ? "the other process ends the upload" : "the other process lets go");
        int to_child[2], to_parent[2];
        ASSERT_EQ(pipe(to_child), 0);
        ASSERT_EQ(pipe(to_parent), 0);
        pid_t pid = hold_in_child(root + "/up1", end, to_child, to_parent);
        ASSERT_GE(pid, 0);
        char c = 0;
        ASSERT_EQ(read(to_parent[0], &c, 1), 1);
        ASSERT_EQ(c, 'y');

        // Another upload's lock is not held up.
        {
            unique_fd other = open_upload("up2");
            mpu_lock lock;
            ASSERT_EQ(mpu_lock_acquire(other.get(), &lock), 1);
        }
        std::atomic<int> got{-2};
        std::thread waiter([&] {
            unique_fd d = open_upload("up1");
            mpu_lock mine;
            got = mpu_lock_acquire(d.get(), &mine);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(got.load(), -2) << "taken while another process holds it";
        c = 'r';
        ASSERT_EQ(write(to_child[1], &c, 1), 1);
        waiter.join();
        EXPECT_EQ(got.load(), end ? 0 : 1);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) close(fd);
    }
    // An upload without meta is no upload; nothing is left in the upload directories.
    unique_fd d = open_upload("up1");
    mpu_lock lock;
    EXPECT_EQ(mpu_lock_acquire(d.get(), &lock), 0);
    EXPECT_EQ(list_tree(root), (std::vector<std::string>{"up1/", "up2/", "up2/meta"}));
}

}  // namespace
