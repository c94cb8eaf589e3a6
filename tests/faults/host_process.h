// A server in a process of its own over a given storage root (crash_host), for the tests
// that kill a server or run several on one root.
#pragma once
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

extern char** environ;

// The server in its own process; killed when this goes.
struct host_process {
    pid_t pid = -1;
    int port = 0;

    bool spawn(const std::string& root) {
        int out[2];
        if (pipe(out) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        posix_spawn_file_actions_addclose(&fa, out[1]);
        std::string path = QS3_CRASH_HOST;
        char* argv[] = {path.data(), const_cast<char*>(root.c_str()), nullptr};
        int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        if (rc != 0) {
            close(out[0]);
            pid = -1;
            return false;
        }
        std::string line;
        pollfd p{out[0], POLLIN, 0};
        while (line.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
            char buf[64];
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, (size_t)n);
        }
        close(out[0]);
        port = atoi(line.c_str());
        return port > 0;
    }
    void kill_now() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        int status;
        waitpid(pid, &status, 0);
        pid = -1;
    }
    ~host_process() { kill_now(); }
};

