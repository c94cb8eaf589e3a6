/* qs3_limit_server: the fastest server the connection design allows, for the
 * benchmark to hold ours against. One listening thread accepts; every
 * connection gets a new detached thread with a 4 MiB stack, which reads the
 * request head, answers 4 KiB from memory (the head alone for HEAD), closes
 * and exits. No files, no parsing beyond the method, no admission limit.
 *
 *   qs3_limit_server --port N [--own-stacks]
 *
 * --own-stacks gives each thread one of 64 stacks allocated at start,
 * created joinable and reaped with pthread_tryjoin_np before its stack is
 * handed on: the same design without the stack's release at each exit.
 * SIGTERM or SIGINT ends the process. */
#define _GNU_SOURCE
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#define STACK_SIZE (4u << 20)
#define BODY_SIZE 4096
#define OWN_STACKS 64

static char s_answer[256 + BODY_SIZE];
static size_t s_head_len;

struct slot {
    void* stack;
    pthread_t thread;
    int busy;
};
static struct slot s_slots[OWN_STACKS];

static void* serve(void* arg) {
    int fd = (int)(intptr_t)arg;
    char buf[8192];
    size_t got = 0;
    for (;;) {
        ssize_t n = recv(fd, buf + got, sizeof buf - 1 - got, 0);
        if (n <= 0) goto done;
        got += (size_t)n;
        buf[got] = '\0';
        if (strstr(buf, "\r\n\r\n")) break;
        if (got == sizeof buf - 1) goto done;
    }
    size_t len = strncmp(buf, "HEAD ", 5) == 0 ? s_head_len : s_head_len + BODY_SIZE;
    size_t off = 0;
    while (off < len) {
        ssize_t n = send(fd, s_answer + off, len - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += (size_t)n;
    }
done:
    close(fd);
    return NULL;
}

/* A slot whose thread has been joined, or -1 when all 64 still run. */
static int free_slot(void) {
    for (int i = 0; i < OWN_STACKS; i++) {
        if (!s_slots[i].busy) return i;
        if (pthread_tryjoin_np(s_slots[i].thread, NULL) == 0) {
            s_slots[i].busy = 0;
            return i;
        }
    }
    return -1;
}

static int start_own(int c, pthread_attr_t* attr) {
    int i = free_slot();
    if (i < 0) return -1;
    pthread_attr_setstack(attr, (char*)s_slots[i].stack + 4096, STACK_SIZE - 4096);
    if (pthread_create(&s_slots[i].thread, attr, serve, (void*)(intptr_t)c) != 0) return -1;
    s_slots[i].busy = 1;
    return 0;
}

int main(int argc, char** argv) {
    int port = 0, own = 0;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--port") == 0 && i + 1 < argc) port = atoi(argv[++i]);
        else if (strcmp(argv[i], "--own-stacks") == 0) own = 1;
        else {
            fprintf(stderr, "usage: qs3_limit_server --port N [--own-stacks]\n");
            return 2;
        }
    }
    if (port < 1 || port > 65535) {
        fprintf(stderr, "qs3_limit_server: --port is required\n");
        return 2;
    }
    s_head_len = (size_t)snprintf(s_answer, 256,
                                  "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                  "Content-Length: %d\r\nConnection: close\r\n\r\n",
                                  BODY_SIZE);
    memset(s_answer + s_head_len, 'x', BODY_SIZE);

    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct timeval tv = {60, 0};
    setsockopt(ls, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(ls, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (ls < 0 || bind(ls, (struct sockaddr*)&sa, sizeof sa) != 0 || listen(ls, 64) != 0) {
        fprintf(stderr, "qs3_limit_server: cannot listen on port %d: %s\n", port, strerror(errno));
        return 1;
    }
    if (own) {
        for (int i = 0; i < OWN_STACKS; i++) {
            s_slots[i].stack = mmap(NULL, STACK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                                    -1, 0);
            if (s_slots[i].stack == MAP_FAILED || mprotect(s_slots[i].stack, 4096, PROT_NONE) != 0) {
                fprintf(stderr, "qs3_limit_server: no stacks\n");
                return 1;
            }
        }
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, STACK_SIZE);
    pthread_attr_setdetachstate(&attr, own ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED);
    for (;;) {
        int c = accept4(ls, NULL, NULL, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EBADF || errno == EINVAL || errno == ENOTSOCK) {
                fprintf(stderr, "qs3_limit_server: accept: %s\n", strerror(errno));
                return 1;
            }
            continue;
        }
        pthread_t t;
        int rc = own ? start_own(c, &attr) : pthread_create(&t, &attr, serve, (void*)(intptr_t)c);
        if (rc != 0) close(c);
    }
}
