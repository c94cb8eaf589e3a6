// The sweeps every start runs before it listens: stale multipart uploads, then the
// temporaries of requests that a crash cut short.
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
    static void age_meta(const std::string& dir, time_t now, long seconds) { age(dir + "/meta", now, seconds); }
    static void age(const std::string& path, time_t now, long seconds) {
        struct timespec t[2] = {{now - seconds, 0}, {now - seconds, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0) << path;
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

// Temporaries of this server's naming, where it makes them, go when untouched for more than
// an hour; younger ones, other names, and names of one kind where it never makes that kind stay.
TEST_F(mpu_sweep, RemovesTemporariesOlderThanAnHour) {
    stop();
    std::string live = upload("bkt", "live", true);
    std::string ended = upload("bkt", "ended", false);
    std::string ending = upload("bkt", "ending", false);
    const struct {
        std::string path;  // below the root; a trailing '/' makes a directory
        long age;
        bool stays;
    } cases[] = {
        {"bkt/.upload-1700000000-140-7.tmp", 3601, false},  // an object upload
        {"bkt/.upload-1700000000-140-8.tmp", 3599, true},
        {"bkt/dir/sub/.mpu-140-9.tmp", 3601, false},  // a completion, in the object's directory
        {"bkt/.mpu-140-10.tmp", 3601, false},
        {".s3meta/bkt/dir/.meta-140-11.tmp", 3601, false},  // a sidecar replacement
        {".s3meta/bkt/.meta-140-12.tmp", 3599, true},
        {".mpu/bkt/live/.upload-1700000000-140-13.tmp", 3601, false},  // a part upload
        {".mpu/bkt/live/.upload-1700000000-140-14.tmp/", 3601, false},  // a completion's snapshot
        {".mpu/bkt/live/.upload-1700000000-140-15.tmp/", 3599, true},
        {".mpu/bkt/ended/", 3601, false},  // an upload that ended before its parts went
        {".mpu/bkt/ending/", 3599, true},   // or one another server is initiating now
        // The names of this build: process id and random bits.
        {"bkt/.upload-1700000000-4242-0123456789abcdef-20.tmp", 3601, false},
        {"bkt/dir/.mpu-4242-0123456789abcdef-21.tmp", 3601, false},
        {".s3meta/bkt/.meta-4242-0123456789abcdef-22.tmp", 3601, false},
        {".mpu/bkt/live/.upload-1700000000-4242-0123456789abcdef-23.tmp", 3601, false},
        {".mpu/bkt/live/.upload-1700000000-4242-0123456789abcdef-24.tmp/", 3601, false},
        {"bkt/.upload-1700000000-4242-0123456789abcdef-25.tmp", 3599, true},
        // Listing tokens: kept a day after they were last handed out; their temporaries an hour.
        {".s3meta/.tokens/" + std::string(64, 'a'), 86401, false},
        {".s3meta/.tokens/" + std::string(64, 'b'), 86399, true},
        {".s3meta/.tokens/.token-4242-0123456789abcdef-26.tmp", 3601, false},
        {".s3meta/.tokens/.token-4242-0123456789abcdef-27.tmp", 3599, true},
        {".s3meta/.tokens/notes", 90000, true},
        // Not this server's temporaries, or not where it makes them: hidden objects all.
        {"bkt/dir/.upload-1700000000-140-16.tmp", 3601, true},
        {"bkt/.meta-140-17.tmp", 3601, true},
        {"bkt/.upload-140-18.tmp", 3601, true},
        {"bkt/.mpu-1-2-3.tmp", 3601, true},
        {"bkt/.mpu-x-2.tmp", 3601, true},
        {"bkt/.upload-1-2-3.tmpx", 3601, true},
        {"bkt/old.tmp", 3601, true},
        {".s3meta/.locks/key-001", 3601, true},
        // A folder object and its sidecar are no temporaries, however old.
        {"bkt/dir/.s3folder", 3601, true},
        {".s3meta/bkt/dir/.s3folder", 3601, true},
    };
    time_t now = time(nullptr);
    while (time(nullptr) == now) usleep(1000);
    now = time(nullptr);
    for (const auto& c : cases) {
        std::string p = root + "/" + c.path;
        if (p.back() == '/') {
            p.pop_back();
            ASSERT_EQ(system(("mkdir -p '" + p + "'").c_str()), 0);
            if (c.path.find(".tmp/") != std::string::npos) write_file(p + "/1.part", "p");
        } else {
            put_file(root, c.path, "t");
        }
    }
    // Times last, the directories' after their files.
    for (const auto& c : cases) age(root + "/" + c.path, now, c.age);
    start();
    for (const auto& c : cases) EXPECT_EQ(path_exists(root + "/" + c.path), c.stays) << c.path;
    EXPECT_TRUE(path_exists(live + "/meta"));
    EXPECT_FALSE(path_exists(ended));
    EXPECT_TRUE(path_exists(ending + "/1.part"));
}

}  // namespace
