// The key lock between processes: a lock held in another process sharing the storage root
// keeps this one waiting until it is released.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/text.h"
#include "store/root_lock.h"
#include "support/test_client.h"

namespace {

using RootLock = store_root_test;

TEST_F(RootLock, HeldByAnotherProcessWaits) {
    int to_child[2], to_parent[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(to_parent), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The other process: takes the lock of bkt/k, says so, and holds it until told.
        root_lock held;
        char c = root_lock_acquire(lock_kind::key, "bkt", "k", &held) == 0 ? 'y' : 'n';
        if (write(to_parent[1], &c, 1) != 1) _exit(2);
        if (read(to_child[0], &c, 1) != 1) _exit(3);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(to_parent[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');

    // Another key's lock is not held up (it lies on another stripe).
    {
        root_lock other;
        ASSERT_EQ(root_lock_acquire(lock_kind::key, "bkt", "another key", &other), 0);
    }
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        root_lock mine;
        if (root_lock_acquire(lock_kind::key, "bkt", "k", &mine) == 0) got = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(got.load()) << "taken while another process holds it";
    c = 'r';
    ASSERT_EQ(write(to_child[1], &c, 1), 1);
    waiter.join();
    EXPECT_TRUE(got.load());
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) close(fd);
    // The lock files live where no listing or sidecar reader looks.
    EXPECT_TRUE(path_exists(root + "/.s3meta/.locks"));
}

}  // namespace
