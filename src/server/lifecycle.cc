#include "server/lifecycle.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <csignal>
#include <ctime>

#include "http/request.h"
#include "ops/mpu_store.h"
#include "quorvane_s3.h"
#include "server/state.h"
#include "base/text.h"
#include "store/paths.h"
#include "store/walk.h"

// Serialises start and stop against each other, so that the running check and
// the transition it guards form one step. It is held around a whole start or
// stop; the four state locks are only ever taken inside it, one at a time.
static std::mutex s_transition_mutex;
static pthread_t s_thread;
static bool s_have_thread;

static void sleep_ms(long ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// After the response, the sending side is closed and what the client still
// sends (an unread body, for instance) is drained for a moment, so that the
// close does not reset the connection before the client has read the answer.
static void lingering_close_input(int sock) {
    shutdown(sock, SHUT_WR);
    timeval tv{0, 200000};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[16384];
    size_t drained = 0;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (drained < 4 * 1024 * 1024) {
        ssize_t n = recv(sock, buf, sizeof buf, 0);
        if (n <= 0) break;
        drained += (size_t)n;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec >= 2) break;
    }
}

void* conn_fn(void* arg) {
    int sock = (int)(intptr_t)arg;
    // SIGPIPE is blocked already: the mask comes from the listening thread.
    s_sigpipe_blocked = true;
    bool quiet = handle_connection(sock);
    // The count drops just before the client can see the connection end, so a
    // client that sees the close and reconnects at once is admitted. What
    // remains touches nothing but this socket.
    s_active_conns--;
    if (!quiet) lingering_close_input(sock);
    close(sock);
    return nullptr;
}

void* worker_fn(void* arg) {
    int ls = (int)(intptr_t)arg;
    // Connection threads inherit this mask: a write to a socket the client has
    // closed fails with EPIPE instead of raising SIGPIPE (sendfile has no flag for that).
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, thread_stack_size);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // The listening socket does not block: after a connection has been taken,
    // the next one is tried at once and the wait is made only when none is left.
    bool pending = false;
    for (;;) {
        if (s_stop_flag) break;
        if (!pending) {
            pollfd p{ls, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) continue;
        }
        int c = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        pending = c >= 0;
        if (c < 0) {
            if (s_stop_flag) break;
            continue;
        }
        if (s_active_conns.fetch_add(1) >= max_connections || s_stop_flag) {
            s_active_conns--;
            close(c);
            continue;
        }
        pthread_t t;
        if (pthread_create(&t, &attr, conn_fn, (void*)(intptr_t)c) != 0) {
            s_active_conns--;
            close(c);
        }
    }
    pthread_attr_destroy(&attr);
    return nullptr;
}

static void close_listen_socket() {
    std::lock_guard<std::mutex> g(s_lifecycle_mutex);
    if (s_listen_sock >= 0) close(s_listen_sock);
    s_listen_sock = -1;
}

// The arguments of a start, checked in order, the bind address read into *addr; false with
// the last-error text set. A start of a running server is refused first.
static bool start_check(int port, const char* bind_addr, const char* storage_root, in_addr* addr) {
    {
        std::lock_guard<std::mutex> g(s_lifecycle_mutex);
        if (s_running) {
            set_error("server already running");
            return false;
        }
    }
    if (port < 1 || port > 65535) {
        set_error("invalid port %d", port);
        return false;
    }
    addr->s_addr = inet_addr(bind_addr);
    if (addr->s_addr == INADDR_NONE && strcmp(bind_addr, "255.255.255.255") != 0) {
        set_error("invalid bind address %s", bind_addr);
        return false;
    }
    if (!storage_root || !*storage_root) {
        set_error("storage_root required");
        return false;
    }
    if (strlen(storage_root) > storage_root_cap - 1) {
        set_error("storage_root too long");
        return false;
    }
    return true;
}

// Writes the configuration once the connection threads of an earlier run, which still read
// it, have all finished; clears the last-error text.
static void start_configure(int port, const char* bind_addr, const char* storage_root, const char* access_key,
                            const char* secret_key) {
    for (;;) {
        {
            std::lock_guard<std::mutex> g(s_lifecycle_mutex);
            if (s_active_conns <= 0) break;
        }
        sleep_ms(10);
    }
    {
        std::lock_guard<std::mutex> g(s_lifecycle_mutex);
        text_copy(s_storage_root, storage_root);
        text_copy(s_access_key, access_key ? access_key : "");
        text_copy(s_secret_key, secret_key ? secret_key : "");
        s_port = port;
        text_copy(s_bind_addr, bind_addr);
        s_stop_flag = 0;
        s_active_conns = 0;
    }
    set_error("%s", "");
    std::lock_guard<std::mutex> g(s_lifecycle_mutex);
    s_running = 0;
}

// Creates the storage root, notes what it is made of, sweeps stale uploads and then what
// requests cut short by a crash left behind, all before any connection is accepted; false
// with the last-error text set.
static bool start_prepare_root() {
    if (mkdir_p(s_storage_root) != 0) {
        set_error("cannot create storage root %s", s_storage_root);
        return false;
    }
    paths_root_changed();
    mpu_gc_sweep();
    tmp_sweep(time(nullptr));
    return true;
}

// The listening socket (kept in s_listen_sock), bound and listening; -1 with the last-error
// text set and nothing left open.
static int start_listen(int port, const char* bind_addr, in_addr addr) {
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (ls < 0) {
        set_error("socket() failed");
        return -1;
    }
    {
        std::lock_guard<std::mutex> g(s_lifecycle_mutex);
        s_listen_sock = ls;
    }
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Accepted sockets inherit these time-outs, so no connection sets them itself.
    timeval tv{socket_timeout_seconds, 0};
    setsockopt(ls, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(ls, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr = addr;
    if (bind(ls, (sockaddr*)&sa, sizeof sa) != 0) {
        set_error("bind failed on %s:%d (in use?)", bind_addr, port);
        close_listen_socket();
        return -1;
    }
    if (listen(ls, listen_backlog) != 0) {
        set_error("listen failed");
        close_listen_socket();
        return -1;
    }
    return ls;
}

// Starts the listening thread on ls and marks the server running; false with the
// last-error text set and the socket closed.
static bool start_listener(int ls) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, thread_stack_size);
    int rc = pthread_create(&s_thread, &attr, worker_fn, (void*)(intptr_t)ls);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        set_error("pthread_create failed");
        close_listen_socket();
        return false;
    }
    s_have_thread = true;
    std::lock_guard<std::mutex> g(s_lifecycle_mutex);
    s_running = 1;
    return true;
}

extern "C" S3_API int s3_server_start_ex(int port, const char* bind_addr, const char* storage_root,
                                         const char* access_key, const char* secret_key) {
    std::lock_guard<std::mutex> serial(s_transition_mutex);
    if (!bind_addr || !*bind_addr) bind_addr = "127.0.0.1";
    in_addr addr{};
    if (!start_check(port, bind_addr, storage_root, &addr)) return -1;
    start_configure(port, bind_addr, storage_root, access_key, secret_key);
    if (!start_prepare_root()) return -1;
    int ls = start_listen(port, bind_addr, addr);
    if (ls < 0) return -1;
    return start_listener(ls) ? 0 : -1;
}

extern "C" S3_API int s3_server_start(int port, const char* storage_root, const char* access_key,
                                      const char* secret_key) {
    return s3_server_start_ex(port, "127.0.0.1", storage_root, access_key, secret_key);
}

extern "C" S3_API int s3_server_stop(void) {
    std::lock_guard<std::mutex> serial(s_transition_mutex);
    {
        std::lock_guard<std::mutex> g(s_lifecycle_mutex);
        if (!s_running) return 0;
        s_stop_flag = 1;
        if (s_listen_sock >= 0) shutdown(s_listen_sock, SHUT_RDWR);
    }
    if (s_have_thread) {
        pthread_join(s_thread, nullptr);
        s_have_thread = false;
    }
    close_listen_socket();
    for (int i = 0; i < 50; i++) {
        {
            std::lock_guard<std::mutex> g(s_lifecycle_mutex);
            if (s_active_conns <= 0) break;
        }
        sleep_ms(100);
    }
    std::lock_guard<std::mutex> g(s_lifecycle_mutex);
    s_running = 0;
    return 0;
}

extern "C" S3_API int s3_server_status(void) {
    std::lock_guard<std::mutex> g(s_lifecycle_mutex);
    return s_running ? 1 : 0;
}

extern "C" S3_API const char* s3_last_error(void) {
    static thread_local char copy[error_cap];
    error_copy(copy);
    return copy;
}

extern "C" S3_API const char* s3_version(void) { return "1.2.3"; }
