// Start validation and texts, restart, stop, admission of at most 32 connections.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/limits.h"
#include "quorvane_s3.h"
#include "reception/request.h"
#include "support/signer.h"
#include "support/test_client.h"

namespace {

class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override { root = make_temp_dir(); }
    void TearDown() override {
        s3_server_stop();
        http_set_head_deadline_ms(0);
        remove_tree(root);
    }
    std::string root;
};

TEST_F(Lifecycle, StartValidationTexts) {
    struct {
        int port;
        const char* bind;
        const char* root;  // "@" stands for the fixture's root
        const char* error;
    } cases[] = {
        {0, nullptr, "@", "invalid port 0"},
        {65536, nullptr, "@", "invalid port 65536"},
        {-3, "", "@", "invalid port -3"},
        {9, "localhost", "@", "invalid bind address localhost"},
        {9, "1.2.3.4.5", "@", "invalid bind address 1.2.3.4.5"},
        {9, nullptr, nullptr, "storage_root required"},
        {9, "127.0.0.1", "", "storage_root required"},
    };
    for (auto& c : cases) {
        const char* r = c.root && std::string(c.root) == "@" ? root.c_str() : c.root;
        EXPECT_EQ(s3_server_start_ex(c.port, c.bind, r, nullptr, nullptr), -1) << c.error;
        EXPECT_STREQ(s3_last_error(), c.error);
        EXPECT_EQ(s3_server_status(), 0);
    }
    std::string long_root(4096, 'r');
    EXPECT_EQ(s3_server_start(9, long_root.c_str(), "", ""), -1);
    EXPECT_STREQ(s3_last_error(), "storage_root too long");
}

TEST_F(Lifecycle, RootOf4095BytesPassesValidation) {
    std::string r = root;
    while (r.size() < 4095) r += "/" + std::string(std::min<size_t>(200, 4095 - r.size() - 1), 'd');
    r.resize(4095);
    if (r.back() == '/') r.back() = 'e';
    EXPECT_NE(start_on_free_port(r), 0) << s3_last_error();
    EXPECT_STREQ(s3_last_error(), "");
    EXPECT_EQ(s3_server_status(), 1);
}

TEST_F(Lifecycle, RootThatCannotBeCreated) {
    write_file(root + "/file", "x");
    std::string r = root + "/file/sub";
    EXPECT_EQ(s3_server_start(free_port(), r.c_str(), "", ""), -1);
    EXPECT_EQ(std::string(s3_last_error()), "cannot create storage root " + r);
}

TEST_F(Lifecycle, BindFailureNamesAddressAndPort) {
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, (sockaddr*)&a, sizeof a), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t l = sizeof a;
    getsockname(holder, (sockaddr*)&a, &l);
    int port = ntohs(a.sin_port);
    EXPECT_EQ(s3_server_start_ex(port, nullptr, root.c_str(), "", ""), -1);
    EXPECT_EQ(std::string(s3_last_error()), "bind failed on 127.0.0.1:" + std::to_string(port) + " (in use?)");
    EXPECT_EQ(s3_server_status(), 0);
    close(holder);
    // The broadcast address equals the parser's failure value but is accepted.
    s3_server_start_ex(free_port(), "255.255.255.255", root.c_str(), "", "");
    EXPECT_EQ(std::string(s3_last_error()).find("invalid bind address"), std::string::npos);
}

TEST_F(Lifecycle, SecondStartKeepsTheRunningServer) {
    int port = start_on_free_port(root);
    ASSERT_NE(port, 0);
    EXPECT_STREQ(s3_last_error(), "");
    EXPECT_EQ(s3_server_status(), 1);
    std::string other = make_temp_dir();
    EXPECT_EQ(s3_server_start(free_port(), other.c_str(), "", ""), -1);
    EXPECT_STREQ(s3_last_error(), "server already running");
    EXPECT_EQ(http_do(port, "GET", "/").status, 200);
    remove_tree(other);
}

TEST_F(Lifecycle, StopStartStopOnOnePort) {
    EXPECT_EQ(s3_server_stop(), 0);  // nothing running
    int port = start_on_free_port(root);
    ASSERT_NE(port, 0);
    EXPECT_EQ(http_do(port, "OPTIONS", "/").status, 405);
    EXPECT_EQ(s3_server_stop(), 0);
    EXPECT_EQ(s3_server_status(), 0);
    EXPECT_EQ(connect_loopback(port) >= 0 ? http_raw(port, "GET / HTTP/1.1\r\n\r\n", 500).answered : false, false);
    ASSERT_EQ(s3_server_start(port, root.c_str(), "", ""), 0) << s3_last_error();
    EXPECT_EQ(http_do(port, "OPTIONS", "/").status, 405);
    EXPECT_EQ(s3_server_stop(), 0);
}

TEST_F(Lifecycle, VersionAndPerThreadErrorCopy) {
    EXPECT_STREQ(s3_version(), "1.2.3");
    s3_server_start_ex(0, nullptr, root.c_str(), "", "");
    const char* mine = s3_last_error();
    std::thread([&] {
        s3_server_start_ex(70000, nullptr, root.c_str(), "", "");
        EXPECT_STREQ(s3_last_error(), "invalid port 70000");
    }).join();
    EXPECT_STREQ(mine, "invalid port 0");  // this thread's copy is unchanged until it asks again
    EXPECT_STREQ(s3_last_error(), "invalid port 70000");
}

TEST_F(Lifecycle, ThirtyThirdConnectionIsClosedWithoutABye) {
    int port = start_on_free_port(root);
    ASSERT_NE(port, 0);
    std::vector<int> held;
    for (int i = 0; i < 32; i++) {
        int fd = connect_loopback(port);
        ASSERT_GE(fd, 0);
        send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);  // a head that has not ended yet
        held.push_back(fd);
    }
    usleep(300 * 1000);  // let the listening thread admit all 32
    http_response refused = http_raw(port, "GET / HTTP/1.1\r\n\r\n", 3000);
    EXPECT_FALSE(refused.answered);
    EXPECT_EQ(refused.raw, "");
    // One of the 32 finishes; a new connection is served again.
    send(held[0], "\r\n", 2, MSG_NOSIGNAL);
    EXPECT_EQ(parse_response(read_all(held[0], 5000)).status, 200);
    close(held[0]);
    http_response served;
    for (int i = 0; i < 20 && !served.answered; i++) {
        served = http_raw(port, "GET / HTTP/1.1\r\n\r\n", 3000);
        if (!served.answered) usleep(50 * 1000);
    }
    EXPECT_EQ(served.status, 200);
    for (size_t i = 1; i < held.size(); i++) close(held[i]);
}

// As many clients as connections are admitted, each connecting again the moment it has its
// whole answer: a slot is free by then (it is left as soon as the answer is complete, and a
// connection that finds none waits a moment for one), so no request is refused.
TEST_F(Lifecycle, ClientsThatConnectAgainAtOnceAreAllServed) {
    int port = start_on_free_port(root);
    ASSERT_NE(port, 0);
    ASSERT_EQ(http_do(port, "PUT", "/bkt").status, 200);
    ASSERT_EQ(http_do(port, "PUT", "/bkt/obj", std::string(4096, 'o')).status, 200);
    std::atomic<int> refused{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < max_connections; c++)
        clients.emplace_back([&, c] {
            for (int i = 0; i < 60; i++) {
                // Overwrites too: what a write replaced is closed after its answer.
                http_response r = i % 4 == 0 ? http_do(port, "PUT", "/bkt/k" + std::to_string(c % 4), "v")
                                             : http_do(port, "GET", "/bkt/obj");
                if (r.status != 200) refused++;
            }
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(refused.load(), 0);
}

// Seconds from connecting until the server closed a connection that trickles one byte of a
// head that never ends every step_ms; -1 when it answered instead (or never closed within 10 s).
double trickle_until_closed(int port, int step_ms) {
    int fd = connect_loopback(port);
    if (fd < 0) return -1;
    auto t0 = std::chrono::steady_clock::now();
    const std::string head = "GET / HTTP/1.1\r\nX-Slow: " + std::string(1000, 'a');
    for (size_t i = 0; std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10); i++) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, step_ms) > 0) {
            char c;
            ssize_t n = recv(fd, &c, 1, 0);
            close(fd);
            if (n > 0) return -1;
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }
        send(fd, &head[i % head.size()], 1, MSG_NOSIGNAL);
    }
    close(fd);
    return -1;
}

// The whole head must arrive within the head deadline after admission (a test hook shortens
// it): clients that trickle their heads are closed unanswered once it passes, however often
// they send, and a new client is served; a body keeps the per-receive time-out alone.
TEST_F(Lifecycle, SlowHeadsEndAtTheHeadDeadline) {
    http_set_head_deadline_ms(1500);
    int port = start_on_free_port(root);
    ASSERT_NE(port, 0);
    std::vector<double> ended(32);
    std::vector<std::thread> slow;
    for (int i = 0; i < 32; i++) slow.emplace_back([&, i] { ended[i] = trickle_until_closed(port, 200); });
    for (auto& t : slow) t.join();
    for (double t : ended) {
        EXPECT_GE(t, 1.4);
        EXPECT_LE(t, 6.0);
    }
    http_response served;
    for (int i = 0; i < 20 && !served.answered; i++) {
        served = http_raw(port, "GET / HTTP/1.1\r\n\r\n", 3000);
        if (!served.answered) usleep(50 * 1000);
    }
    EXPECT_EQ(served.status, 200);

    // A body slower than the head deadline is still received.
    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    const std::string create = "PUT /bkt HTTP/1.1\r\n\r\n";
    send(fd, create.data(), create.size(), MSG_NOSIGNAL);
    EXPECT_EQ(parse_response(read_all(fd, 5000)).status, 200);
    close(fd);
    fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    const std::string head = "PUT /bkt/slow HTTP/1.1\r\nContent-Length: 8\r\n\r\n";
    send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    for (char c : std::string("slowbody")) {
        usleep(300 * 1000);
        send(fd, &c, 1, MSG_NOSIGNAL);
    }
    EXPECT_EQ(parse_response(read_all(fd, 5000)).status, 200);
    close(fd);
    EXPECT_EQ(read_file(root + "/bkt/slow"), "slowbody");
    http_set_head_deadline_ms(0);
}

TEST_F(Lifecycle, StopWaitsForARequestInProgress) {
    int port = start_on_free_port(root);
    ASSERT_NE(port, 0);
    int fd = connect_loopback(port);
    send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
    usleep(200 * 1000);
    auto t0 = std::chrono::steady_clock::now();
    std::thread finisher([&] {
        usleep(500 * 1000);
        send(fd, "\r\n", 2, MSG_NOSIGNAL);
    });
    EXPECT_EQ(s3_server_stop(), 0);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    finisher.join();
    EXPECT_GE(waited, 0.4);  // it waited for the request rather than abandoning it
    EXPECT_EQ(parse_response(read_all(fd, 5000)).status, 200);
    close(fd);
}

}  // namespace


// Clients that keep sending after their refusal, hundreds at once: the threads that linger
// after answering them stay bounded (counted from /proc), and a signed client is served
// throughout.
TEST_F(Lifecycle, LingeringAfterRefusalsIsBounded) {
    const sigv4_keys keys{"AKIDLINGER", "linger/secret"};
    std::thread([] {}).join();  // a sanitizer's helper thread, if any, exists from here on
    const int before = thread_count();
    int port = start_on_free_port(root, keys.access_key, keys.secret_key);
    ASSERT_NE(port, 0);
    ASSERT_EQ(http_do(port, "PUT", "/bkt", {}, sigv4_sign("PUT", "/bkt", {}, payload_sha256(""), keys)).status, 200);

    std::atomic<bool> flooding{true};
    std::atomic<int> most{0}, refusals_read{0};
    // Refused uploads: each connection announces a large body, is answered 403 at once, and
    // goes on sending a little every 100 ms for 1.5 s.
    std::thread flood([&] {
        struct conn {
            int fd;
            std::chrono::steady_clock::time_point opened, next;
            std::string got;
        };
        std::vector<conn> open;
        const std::string head =
            "PUT /bkt/refused HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000000\r\n\r\n" +
            std::string(1024, 'b');
        const std::string more(1024, 'm');
        auto t0 = std::chrono::steady_clock::now();
        int made = 0;
        while (made < 400 || !open.empty()) {
            auto now = std::chrono::steady_clock::now();
            if (made < 400 && now - t0 > std::chrono::microseconds(1250) * made) {
                int fd = connect_loopback(port);
                if (fd >= 0) {
                    fcntl(fd, F_SETFL, O_NONBLOCK);
                    send(fd, head.data(), head.size(), MSG_NOSIGNAL);
                    open.push_back({fd, now, now + std::chrono::milliseconds(100), ""});
                }
                made++;
            }
            for (size_t i = 0; i < open.size();) {
                conn& c = open[i];
                char buf[4096];
                ssize_t n;
                while ((n = recv(c.fd, buf, sizeof buf, 0)) > 0) c.got.append(buf, (size_t)n);
                if (now >= c.next) {
                    send(c.fd, more.data(), more.size(), MSG_NOSIGNAL);
                    c.next = now + std::chrono::milliseconds(100);
                }
                if (now - c.opened > std::chrono::milliseconds(1500)) {
                    if (c.got.rfind("HTTP/1.1 403 ", 0) == 0) refusals_read++;
                    close(c.fd);
                    open[i] = open.back();
                    open.pop_back();
                    continue;
                }
                i++;
            }
            usleep(500);
        }
        flooding = false;
    });
    std::thread sampler([&] {
        while (flooding) {
            int n = thread_count();
            if (n > most) most = n;
            usleep(2000);
        }
    });
    int served = 0, failed = 0;
    while (flooding) {
        std::string key = "/bkt/signed" + std::to_string(served % 8), body = "body " + std::to_string(served);
        http_response put = http_do(port, "PUT", key, body, sigv4_sign("PUT", key, {}, payload_sha256(body), keys));
        http_response get = http_do(port, "GET", key, {}, sigv4_sign("GET", key, {}, payload_sha256(""), keys));
        if (put.status == 200 && get.status == 200 && get.body == body)
            served++;
        else
            failed++;
    }
    flood.join();
    sampler.join();
    EXPECT_EQ(failed, 0);
    EXPECT_GT(served, 10);
    EXPECT_GT(refusals_read.load(), 100);
    // This test's three threads, the listening thread, and the connection threads: those
    // admitted and those lingering.
    EXPECT_LE(most.load(), before + 3 + 1 + max_connections + max_lingering);
}

// Many connections, one after another and from several clients at once, leave
// no thread behind: their threads end with them, and a stop leaves none.
TEST_F(Lifecycle, ConnectionThreadsEndWithTheirConnections) {
    // A sanitizer runtime starts a helper thread of its own with the first thread;
    // it must be there before threads are counted.
    std::thread([] {}).join();
    int before = thread_count();
    int port = start_on_free_port(root);
    ASSERT_NE(port, 0);
    for (int i = 0; i < 200; i++) ASSERT_EQ(http_raw(port, "GET / HTTP/1.1\r\n\r\n", 3000).status, 200);
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; c++)
        clients.emplace_back([port] {
            for (int i = 0; i < 100; i++) EXPECT_EQ(http_raw(port, "GET / HTTP/1.1\r\n\r\n", 3000).status, 200);
        });
    for (auto& t : clients) t.join();
    // The listening thread, and at most one thread per admitted connection
    // plus those still closing earlier ones.
    EXPECT_LE(thread_count(), before + 1 + 2 * 32);
    int running = thread_count();
    for (int i = 0; i < 50 && running > before + 1; i++) {
        usleep(100 * 1000);
        running = thread_count();
    }
    EXPECT_EQ(running, before + 1) << "connection threads outlived their connections";
    s3_server_stop();
    int after = thread_count();
    for (int i = 0; i < 50 && after > before; i++) {
        usleep(100 * 1000);
        after = thread_count();
    }
    EXPECT_EQ(after, before);
}
