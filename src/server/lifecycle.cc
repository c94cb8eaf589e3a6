#include "server/lifecycle.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <csignal>
#include <ctime>

#include "base/clock.h"
#include "base/config.h"
#include "base/last_error.h"
#include "base/text.h"
#include "http/response.h"
#include "quorvane_s3.h"
#include "reception/request.h"
#include "server/state.h"
#include "store/paths.h"
#include "store/token_store.h"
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


// After the response, the sending side is closed and what the client still sends (an unread
// body, for instance) is drained for a moment (see linger_ms), so that the close does not
// reset the connection before the client has read the answer.
static void lingering_close_input(int sock) {
    shutdown(sock, SHUT_WR);
    timeval tv{0, linger_silence_ms * 1000};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[16384];
    size_t drained = 0;
    long long start = monotonic_ms();
    while (drained < linger_drain_max) {
        ssize_t n = recv(sock, buf, sizeof buf, 0);
        if (n <= 0) break;
        drained += (size_t)n;
        if (monotonic_ms() - start >= linger_ms) break;
    }
}

// Threads lingering after their answers (at most max_lingering).
static std::atomic<int> s_lingering{0};

void* conn_fn(void* arg) {
    int sock = (int)(intptr_t)arg;
    // SIGPIPE is blocked already: the mask comes from the listening thread.
    http_sigpipe_blocked_for_good();
    answer_leftovers left;
    bool quiet = handle_connection(sock, &left);
    // The count drops as soon as the answer is complete, before the connection ends and
    // before the files the request handed over are closed (each close a round trip on a
    // network file system): a client that has its answer and connects again at once is
    // admitted. What remains touches only this socket and those descriptors.
    s_active_conns--;
    for (int i = 0; i < left.count; i++) close(left.fds[i]);
    if (!quiet) {
        if (s_lingering.fetch_add(1) < max_lingering) lingering_close_input(sock);
        s_lingering--;
    }
    close(sock);
    return nullptr;
}

// Connection threads run on stacks the server owns. A stack from the thread
// library comes out of its cache, and at each thread's exit the library gives
// the used part back to the kernel, which flushes the TLB of every CPU running
// the process and makes the next thread fault in and zero the same pages
// again. An owned stack keeps its pages from one thread to the next.
//
// A stack goes to a new thread only once the thread that ran on it has been
// joined: the kernel clears the thread id when the thread has left its stack
// for good, and only then does the join succeed. A flag the thread set itself
// would come too early, since the thread still runs its exit path on that stack.
struct conn_stack {
    void* map = nullptr;  // guard page and stack; null until first needed
    pthread_t thread{};
    bool busy = false;  // a thread was started on it and has not been joined
};
// Used by the listening thread while it runs, and by start and stop while none
// runs: creating and joining the listening thread hands the table over.
static conn_stack s_stacks[conn_stack_slots];
static std::atomic<int> s_stacks_mapped;

static size_t page_size() {
    static const size_t size = (size_t)sysconf(_SC_PAGESIZE);
    return size;
}

// Joins the stack's thread if it has ended; true when the stack is free.
static bool stack_reap(conn_stack* s) {
    if (s->busy && pthread_tryjoin_np(s->thread, nullptr) == 0) s->busy = false;
    return !s->busy;
}

// A free stack, mapped with its guard page on first use; null when every one is held.
static conn_stack* stack_take() {
    conn_stack* unmapped = nullptr;
    for (conn_stack& s : s_stacks) {
        if (!stack_reap(&s)) continue;
        if (s.map) return &s;
        if (!unmapped) unmapped = &s;
    }
    if (!unmapped) return nullptr;
    size_t len = page_size() + thread_stack_size;
    void* m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    if (mprotect(m, page_size(), PROT_NONE) != 0) {
        munmap(m, len);
        return nullptr;
    }
    unmapped->map = m;
    s_stacks_mapped++;
    return unmapped;
}

// Joins the threads of the stacks until all have ended or the deadline
// (monotonic_ms) has passed.
static void stacks_join_until(long long deadline) {
    for (conn_stack& s : s_stacks)
        while (!stack_reap(&s) && monotonic_ms() < deadline) sleep_ms(1);
}

// Unmaps every stack whose thread has been joined or can be joined now. A
// thread that outlived the stop keeps its stack until a later listening
// thread or stop has joined it.
static void stacks_release() {
    for (conn_stack& s : s_stacks) {
        if (!stack_reap(&s) || !s.map) continue;
        munmap(s.map, page_size() + thread_stack_size);
        s.map = nullptr;
        s_stacks_mapped--;
    }
}

int conn_stacks_mapped() { return s_stacks_mapped; }

// Starts the thread of connection c on a free stack of the server's, joinable;
// when every one is held, on a 4 MiB stack from the thread library, detached.
static int conn_start(int c, pthread_attr_t* own, const pthread_attr_t* spare) {
    void* arg = (void*)(intptr_t)c;
    if (conn_stack* s = stack_take()) {
        pthread_attr_setstack(own, (char*)s->map + page_size(), thread_stack_size);
        if (pthread_create(&s->thread, own, conn_fn, arg) != 0) return -1;
        s->busy = true;
        return 0;
    }
    pthread_t t;
    return pthread_create(&t, spare, conn_fn, arg);
}

// Takes an admission slot for a connection just accepted; false when every slot stays taken
// (or the server stops). The count drops as soon as an answer is complete, yet a client that
// has its whole answer and connects again at once can still be faster than the thread that
// answered it: a connection that finds every slot taken waits a moment for one.
static bool admit_within_grace() {
    for (int waited_us = 0;; waited_us += admission_poll_us) {
        if (s_active_conns.fetch_add(1) < max_connections && !s_stop_flag) return true;
        s_active_conns--;
        if (s_stop_flag || waited_us >= admission_grace_us) return false;
        timespec ts{0, admission_poll_us * 1000L};
        nanosleep(&ts, nullptr);
    }
}

void* worker_fn(void* arg) {
    int ls = (int)(intptr_t)arg;
    // Connection threads inherit this mask: a write to a socket the client has
    // closed fails with EPIPE instead of raising SIGPIPE (sendfile has no flag for that).
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    pthread_attr_t own, spare;
    pthread_attr_init(&own);
    pthread_attr_init(&spare);
    pthread_attr_setstacksize(&spare, thread_stack_size);
    pthread_attr_setdetachstate(&spare, PTHREAD_CREATE_DETACHED);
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
        if (!admit_within_grace()) {
            close(c);
            continue;
        }
        if (conn_start(c, &own, &spare) != 0) {
            s_active_conns--;
            close(c);
        }
    }
    pthread_attr_destroy(&own);
    pthread_attr_destroy(&spare);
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

// Creates the storage root, notes what it is made of, sweeps stale uploads, then what
// requests cut short by a crash left behind, then listing tokens no client has been handed
// for a day, all before any connection is accepted; false with the last-error text set.
// Other servers may be serving the same root meanwhile: every sweep takes only what is old.
static bool start_prepare_root() {
    if (mkdir_p(s_storage_root) != 0) {
        set_error("cannot create storage root %s", s_storage_root);
        return false;
    }
    paths_root_changed();
    time_t now = time(nullptr);
    mpu_gc_sweep(now);
    tmp_sweep(now);
    token_store_sweep(now);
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
    // At most 50 waits of 100 ms in all: first until every admitted connection
    // has been answered; then, in what is left of that time, until the threads
    // that answered have closed their connections and ended, so that their
    // stacks can be unmapped.
    long long deadline = monotonic_ms() + 50 * 100;
    bool answered = false;
    for (int i = 0; i < 50 && !answered; i++) {
        {
            std::lock_guard<std::mutex> g(s_lifecycle_mutex);
            answered = s_active_conns <= 0;
        }
        if (!answered) sleep_ms(100);
    }
    if (answered) stacks_join_until(deadline);
    stacks_release();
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
