// The owner object itself; ctest runs each test in a process of its own.
#include <quorvane_s3.hpp>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "s3_client.h"

namespace fs = std::filesystem;

namespace {

// Exercises the life of a quorvane_s3::server object: its constructor starts the server, its
// destructor stops it, and s3_server_status() goes from 1 back to 0 with it. A second one is
// refused while the first lives, so the tests bound lifetimes with inner blocks or a unique_ptr
// and then look at the status, the disk or the answer to a request. Requests here are unsigned,
// because empty keys switch signing off in s3_client.
s3_response get(const quorvane_s3::server& s, const std::string& path) {
    return s3_client(s.endpoint(), "", "", quorvane_s3::region).request("GET", path);
}

// A fresh directory of this test, removed after it.
class scratch {
public:
    scratch() {
        std::string t = (fs::temp_directory_path() / "qs3-user-XXXXXX").string();
        // mkdtemp writes the final name over the X's in t itself. On failure path_ stays empty,
        // which the tests assert against before use and the destructor takes as nothing to remove.
        if (mkdtemp(t.data())) path_ = t;
    }
    ~scratch() {
        std::error_code ec;
        // The error_code overload reports a failed removal without throwing a filesystem error,
        // which would end the process from a destructor.
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

TEST(Server, ServesOnLoopbackAndRemovesItsTemporaryRoot) {
    std::string root;
    {
        quorvane_s3::server s;
        // Copied out because the directory is checked again once s is gone.
        root = s.root();
        EXPECT_TRUE(fs::is_directory(root));
        EXPECT_EQ(s.endpoint(), "http://127.0.0.1:" + std::to_string(s.port()));
        EXPECT_FALSE(s.auth());
        EXPECT_EQ(get(s, "/").status, 200);
        EXPECT_NE(s.stats_json().find("\"port\":" + std::to_string(s.port()) + ","), std::string::npos)
            << s.stats_json();
        EXPECT_EQ(s3_server_status(), 1);
    }
    EXPECT_EQ(s3_server_status(), 0);
    EXPECT_FALSE(fs::exists(root));
}

TEST(Server, KeepsARootItWasGiven) {
    scratch dir;
    ASSERT_FALSE(dir.path().empty());
    quorvane_s3::options o;
    o.root = dir.path() + "/store";
    {
        quorvane_s3::server s(o);
        EXPECT_EQ(s.root(), o.root);
        EXPECT_EQ(s3_client(s.endpoint(), "", "", quorvane_s3::region).request("PUT", "/kept").status, 200);
    }
    EXPECT_TRUE(fs::is_directory(o.root + "/kept"));
}

TEST(Server, StartsAgainAfterItsOwnerIsGone) {
    auto first = std::make_unique<quorvane_s3::server>();
    // The first server has to be destroyed before the second is constructed, or the second would
    // be refused.
    first.reset();
    quorvane_s3::server second;
    EXPECT_EQ(get(second, "/").status, 200);
}

TEST(Server, SecondServerNamesTheFirst) {
    quorvane_s3::server first;
    try {
        quorvane_s3::server second;
        FAIL() << "a second server started";
    } catch (const quorvane_s3::error& e) {
        EXPECT_NE(std::string(e.what()).find(first.endpoint()), std::string::npos) << e.what();
    }
    EXPECT_EQ(get(first, "/").status, 200);
}

// A start the library refuses throws its own message, and leaves no temporary root behind.
TEST(Server, FailedStartGivesTheLibrarysMessage) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // Port 0 in the zeroed address lets the kernel choose a free port, and getsockname reads it
    // back. The socket stays open until the loop is done, which keeps the port taken.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    const int taken = ntohs(sa.sin_port);

    scratch tmp;
    ASSERT_FALSE(tmp.path().empty());
    // Set only after tmp exists, since scratch itself asks temp_directory_path(), which reads
    // TMPDIR. A temporary root left there by a failed start would make the directory non-empty.
    setenv("TMPDIR", tmp.path().c_str(), 1);
    struct refused_case {
        const char* what;
        quorvane_s3::options o;
        std::string message;
    };
    quorvane_s3::options port_taken;
    port_taken.port = taken;
    quorvane_s3::options bad_bind;
    bad_bind.bind = "not-an-address";
    quorvane_s3::options one_key;
    one_key.access_key = "only-this";
    const refused_case cases[] = {
        {"port taken", port_taken, "bind failed on 127.0.0.1:" + std::to_string(taken) + " (in use?)"},
        {"bad bind address", bad_bind, "invalid bind address not-an-address"},
        {"one key", one_key, "access_key and secret_key must be given together"},
    };
    for (const refused_case& k : cases) {
        SCOPED_TRACE(k.what);
        try {
            quorvane_s3::server s(k.o);
            ADD_FAILURE() << "started on " << s.endpoint();
        } catch (const quorvane_s3::error& e) {
            EXPECT_EQ(std::string(e.what()), k.message);
        }
        EXPECT_TRUE(fs::is_empty(tmp.path()));
    }
    unsetenv("TMPDIR");
    close(fd);
    EXPECT_EQ(s3_server_status(), 0);
}

}  // namespace
