// A host program for crash tests: runs the server on a free loopback port over
// the storage root given as its argument, prints the port, and waits to be killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "quorvane_s3.h"

static int pick_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, (sockaddr*)&a, sizeof a) == 0 && getsockname(fd, (sockaddr*)&a, &len) == 0) port = ntohs(a.sin_port);
    close(fd);
    return port;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: crash_host ROOT\n");
        return 2;
    }
    for (int attempt = 0; attempt < 20; attempt++) {
        int port = pick_port();
        if (port != 0 && s3_server_start(port, argv[1], "", "") == 0) {
            printf("%d\n", port);
            fflush(stdout);
            for (;;) pause();
        }
    }
    fprintf(stderr, "crash_host: %s\n", s3_last_error());
    return 1;
}
