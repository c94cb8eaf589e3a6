// The sweep of stale multipart uploads that every start runs before it listens.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "support/test_client.h"

namespace {

class mpu_sweep : public server_test {
protected:
    std::string upload(const std::string& bucket, const std::string& id, bool with_meta) {
        std::string dir = root + "/.mpu/" + bucket + "/" + id;
        std::string cmd = "mkdir -p '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
        write_file(dir + "/1.part", "p");
        if (with_meta) write_file(dir + "/meta", "k\n\n");
        return dir;
    }
    static void age_meta(const std::string& dir, time_t now, long seconds) {
        struct timespec t[2] = {{now - seconds, 0}, {now - seconds, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (dir + "/meta").c_str(), t, 0), 0);
    }
};

TEST_F(mpu_sweep, RemovesOnlyUploadsOlderThanSevenDays) {
    stop();
    std::string old_one = upload("bkt", "old", true);
    std::string edge = upload("bkt", "edge", true);
    std::string fresh = upload("other", "fresh", true);
    std::string bare = upload("bkt", "nometa", false);
    std::string hidden = upload("bkt", ".hidden", true);
    // Start on a fresh second so that the sweep sees the ages set here.
    time_t now = time(nullptr);
    while (time(nullptr) == now) usleep(1000);
    now = time(nullptr);
    age_meta(old_one, now, 604801);
    age_meta(edge, now, 604800);
    age_meta(hidden, now, 700000);
    start();

    EXPECT_FALSE(path_exists(old_one));
    EXPECT_FALSE(path_exists(hidden));
    EXPECT_TRUE(path_exists(edge + "/1.part"));
    EXPECT_TRUE(path_exists(fresh + "/meta"));
    EXPECT_TRUE(path_exists(bare + "/1.part"));
    // Bucket directories stay, even when the sweep empties them.
    stop();
    age_meta(fresh, now, 604801);
    start();
    EXPECT_FALSE(path_exists(fresh));
    EXPECT_TRUE(path_exists(root + "/.mpu/other"));
}

}  // namespace
