// Connection threads on the server's own stacks: a stack passes to a new
// thread only after the old one has been joined, and a stop that gave up
// waiting never takes a stack from a thread that still runs on it.
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "quorvane_s3.h"
#include "base/limits.h"
#include "server/lifecycle.h"
#include "support/test_client.h"

namespace {

const std::string k_body(5000, 'b');

class LifecycleStacks : public ::testing::Test {
protected:
    void SetUp() override {
        root = make_temp_dir();
        port = start_on_free_port(root);
        ASSERT_NE(port, 0) << s3_last_error();
        ASSERT_EQ(http_do(port, "PUT", "/stk").status, 200);
        ASSERT_EQ(http_do(port, "PUT", "/stk/obj", k_body).status, 200);
    }
    void TearDown() override {
        s3_server_stop();
        remove_tree(root);
    }
    // A GET of the object, the head of which is sent in two parts; the
    // first part now, the rest by finish_get.
    int begin_get() {
        int fd = connect_loopback(port);
        send(fd, "GET /stk/obj HTTP/1.1\r\n", 23, MSG_NOSIGNAL);
        return fd;
    }
    static http_response finish_get(int fd) {
        send(fd, "Host: x\r\n\r\n", 11, MSG_NOSIGNAL);
        http_response r = parse_response(read_all(fd, 10000));
        close(fd);
        return r;
    }
    std::string root;
    int port = 0;
};

// Thousands of connections, one after another and from many clients at once,
// run on a bounded set of stacks, and each answer is whole; a stop unmaps them all.
TEST_F(LifecycleStacks, ManyShortConnectionsReuseStacks) {
    for (int i = 0; i < 300; i++) {
        http_response r = http_do(port, "GET", "/stk/obj");
        ASSERT_EQ(r.status, 200);
        ASSERT_EQ(r.body, k_body);
    }
    std::vector<std::thread> clients;
    for (int c = 0; c < 16; c++)
        clients.emplace_back([this] {
            for (int i = 0; i < 150; i++) {
                http_response r = http_do(port, i % 3 ? "GET" : "HEAD", "/stk/obj");
                EXPECT_EQ(r.status, 200);
                EXPECT_EQ(r.body, i % 3 ? k_body : "");
            }
        });
    for (auto& t : clients) t.join();
    EXPECT_GT(conn_stacks_mapped(), 0) << "connection threads did not run on the server's stacks";
    EXPECT_LE(conn_stacks_mapped(), conn_stack_slots);
    s3_server_stop();
    EXPECT_EQ(conn_stacks_mapped(), 0) << "a stop left the stacks of joined threads mapped";
}

// Threads that have answered but still drain what their clients send hold
// their stacks; with 31 connections admitted and more threads draining than
// the remaining stacks, every stack is in use and the connections beyond get
// threads on stacks of their own, and all are served.
TEST_F(LifecycleStacks, ConnectionsBeyondTheStacksAreServed) {
    std::vector<int> held;
    for (int i = 0; i < max_connections - 1; i++) held.push_back(begin_get());
    usleep(200 * 1000);
    // GETs that announce a body they never finish: the answer comes at once,
    // and the thread drains the body as it trickles in, for up to 2 s.
    std::vector<int> draining;
    for (int i = 0; i < conn_stack_slots; i++) {
        int fd = connect_loopback(port);
        ASSERT_GE(fd, 0);
        std::string rq = "GET /stk/obj HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n";
        send(fd, rq.data(), rq.size(), MSG_NOSIGNAL);
        http_response r = parse_response(read_all(fd, 10000));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, k_body);
        draining.push_back(fd);
        for (int d : draining) send(d, "x", 1, MSG_NOSIGNAL);  // each keeps its thread draining
    }
    EXPECT_EQ(conn_stacks_mapped(), conn_stack_slots);
    for (int fd : held) {
        http_response r = finish_get(fd);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, k_body);
    }
    for (int fd : draining) close(fd);
    s3_server_stop();
    EXPECT_EQ(conn_stacks_mapped(), 0);
}

// A stop that gave up on connections still open leaves their stacks alone:
// the requests finish afterwards on intact stacks. A start then waits until
// they are done, the new listening thread joins them, and its stop unmaps all.
TEST_F(LifecycleStacks, RestartAfterAStopThatTimedOut) {
    std::vector<int> held;
    for (int i = 0; i < 3; i++) held.push_back(begin_get());
    int closed_early = begin_get();
    usleep(300 * 1000);  // all four admitted and waiting for the rest of their heads
    EXPECT_EQ(s3_server_stop(), 0);
    EXPECT_EQ(s3_server_status(), 0);
    EXPECT_EQ(conn_stacks_mapped(), 4) << "a stop unmapped the stack of a thread still running";

    // One client gives up: its thread sees the end of the stream and ends.
    close(closed_early);
    int next_port = free_port();
    int started = -1;
    std::thread starter([&] { started = s3_server_start(next_port, root.c_str(), "", ""); });
    usleep(200 * 1000);
    for (int fd : held) {
        http_response r = finish_get(fd);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, k_body);
    }
    starter.join();
    ASSERT_EQ(started, 0) << s3_last_error();
    // Enough connections that the new listening thread reaches past the stacks
    // the old threads held.
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; c++)
        clients.emplace_back([next_port] {
            for (int i = 0; i < 40; i++) EXPECT_EQ(http_do(next_port, "GET", "/stk/obj").body, k_body);
        });
    for (auto& t : clients) t.join();
    s3_server_stop();
    EXPECT_EQ(conn_stacks_mapped(), 0);
}

// A connection still open at a stop keeps its thread and stack, also through
// a second stop of the stopped server; once it has been served, the next
// server joins its thread and unmaps the stack.
TEST_F(LifecycleStacks, StopWithConnectionsStillOpenTwice) {
    int fd = begin_get();
    usleep(200 * 1000);
    EXPECT_EQ(s3_server_stop(), 0);
    // A stop of a stopped server touches nothing.
    EXPECT_EQ(s3_server_stop(), 0);
    EXPECT_EQ(conn_stacks_mapped(), 1);
    http_response r = finish_get(fd);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, k_body);
    port = start_on_free_port(root);
    ASSERT_NE(port, 0) << s3_last_error();
    EXPECT_EQ(http_do(port, "GET", "/stk/obj").body, k_body);
    s3_server_stop();
    EXPECT_EQ(conn_stacks_mapped(), 0);
}

}  // namespace
