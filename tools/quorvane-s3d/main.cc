// quorvane-s3d: runs the embedded S3 server as a program of its own.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console_server.h"
#include "quorvane_s3.h"

// The caller picks the stream: stdout with exit status 0 when help was asked for, stderr with
// status 2 after an unknown option.
static void usage(FILE* out) {
    fprintf(out,
            "usage: quorvane-s3d [--port N] [--bind ADDR] [--root DIR] [--access-key KEY]\n"
            "                    [--secret-key-file FILE] [--console [ADDR:]PORT]\n"
            "  --port N               TCP port (default 9000)\n"
            "  --bind ADDR            IPv4 address to listen on (default 127.0.0.1)\n"
            "  --root DIR             storage root (default ./data)\n"
            "  --access-key KEY       access key ID; authentication needs a secret key too\n"
            "  --secret-key-file FILE read the secret key from FILE (first line)\n"
            "  --console [ADDR:]PORT  serve a read-only web console there (ADDR default 127.0.0.1,\n"
            "                         PORT 0: any free one); with keys it asks for the token it prints\n"
            "  --help, --version\n"
            "The secret key may also come from the environment variable QUORVANE_S3_SECRET_KEY;\n"
            "it is never taken from the command line.\n");
}

// When fopen fails, out stays untouched and errno is left for main's message. An empty file, or
// one that starts with a line break, gives an empty key and still returns true.
static bool read_secret_file(const char* path, std::string* out) {
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    char buf[512];
    // Reads at most 511 bytes, which keeps one byte of buf for the terminator.
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    std::string s(buf, n);
    // Cuts at whichever of CR or LF comes first, so "abc\r\n" gives "abc"; text with no line break
    // is kept whole.
    size_t nl = s.find_first_of("\r\n");
    if (nl != std::string::npos) s.resize(nl);
    *out = s;
    return true;
}

// Parses and checks all options before anything starts, then runs until SIGINT or SIGTERM. Exit
// status is 2 for bad usage, 1 when a server fails to start, and 0 after a signal, --help or
// --version.
int main(int argc, char** argv) {
    int port = 9000;
    std::string bind = "127.0.0.1", root = "./data", access_key, secret_key;
    bool have_secret_file = false;
    bool want_console = false;
    console_server::options console_opt;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Captures i by reference, so taking a value also steps the loop past it: for "--port
        // 9001" the next pass starts after 9001. The next argument is taken whatever it looks
        // like, even if it starts with dashes.
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                fprintf(stderr, "quorvane-s3d: %s needs a value\n", name);
                exit(2);
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else if (a == "--version") {
            printf("quorvane-s3d %s\n", s3_version());
            return 0;
        } else if (a == "--port") {
            const char* v = value("--port");
            char* end = nullptr;
            long p = strtol(v, &end, 10);
            // Rejects an empty value, trailing text such as "80x", and anything outside 1 to
            // 65535. A number too big for long is clamped by strtol and so fails the range test.
            if (!*v || *end || p < 1 || p > 65535) {
                fprintf(stderr, "quorvane-s3d: invalid port %s\n", v);
                return 2;
            }
            port = (int)p;
        } else if (a == "--bind") {
            bind = value("--bind");
        } else if (a == "--root") {
            root = value("--root");
        } else if (a == "--access-key") {
            access_key = value("--access-key");
        } else if (a == "--secret-key-file") {
            const char* f = value("--secret-key-file");
            if (!read_secret_file(f, &secret_key)) {
                fprintf(stderr, "quorvane-s3d: cannot read secret key file %s: %s\n", f, strerror(errno));
                return 2;
            }
            have_secret_file = true;
        } else if (a == "--console") {
            const char* v = value("--console");
            if (console_parse_address(v, &console_opt.address) != 0) {
                fprintf(stderr, "quorvane-s3d: invalid console address %s (want [ADDR:]PORT)\n", v);
                return 2;
            }
            want_console = true;
        } else if (a == "--secret-key") {
            fprintf(stderr, "quorvane-s3d: the secret key is not taken from the command line; "
                            "use QUORVANE_S3_SECRET_KEY or --secret-key-file\n");
            return 2;
        } else {
            fprintf(stderr, "quorvane-s3d: unknown option %s\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    // The file wins over the environment, even when the key read from it is empty.
    if (!have_secret_file) {
        const char* env = getenv("QUORVANE_S3_SECRET_KEY");
        if (env) secret_key = env;
    }
    // Both empty means no authentication. An access key alone compares false with true and stops
    // here.
    if (access_key.empty() != secret_key.empty()) {
        fprintf(stderr, "quorvane-s3d: an access key and a secret key go together: give both or neither\n");
        return 2;
    }

    // Blocked before any server starts, so a signal that arrives during startup stays pending
    // until sigwait takes it, instead of ending the process without the stop calls.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // server threads inherit the mask

    if (s3_server_start_ex(port, bind.c_str(), root.c_str(), access_key.c_str(), secret_key.c_str()) != 0) {
        fprintf(stderr, "quorvane-s3d: %s\n", s3_last_error());
        return 1;
    }
    // Testing one key is enough, as the check above lets through only both or neither.
    bool auth = !access_key.empty();
    console_server console;
    if (want_console) {
        console_opt.auth = auth;
        std::string err;
        if (console.start(console_opt, &err) != 0) {
            fprintf(stderr, "quorvane-s3d: %s\n", err.c_str());
            // The S3 server is already running at this point, so it is stopped before leaving.
            s3_server_stop();
            return 1;
        }
    }
    printf("quorvane-s3d %s listening on http://%s:%d, root %s, authentication %s\n", s3_version(), bind.c_str(), port,
           root.c_str(), auth ? "on" : "off");
    if (want_console) printf("console: %s\n", console.url().c_str());
    if (auth)
        printf("try: AWS_ACCESS_KEY_ID=%s AWS_SECRET_ACCESS_KEY=... aws --endpoint-url http://%s:%d s3 ls\n",
               access_key.c_str(), bind.c_str(), port);
    else
        printf("try: AWS_ACCESS_KEY_ID=x AWS_SECRET_ACCESS_KEY=x aws --endpoint-url http://%s:%d s3 ls\n", bind.c_str(),
               port);
    // A stdout that is a pipe or file is normally fully buffered, so without this the lines above
    // could stay unseen while sigwait blocks.
    fflush(stdout);

    int sig = 0;
    sigwait(&set, &sig);
    // Stops in reverse order of starting; this also runs when no console was started.
    console.stop();
    s3_server_stop();
    return 0;
}
