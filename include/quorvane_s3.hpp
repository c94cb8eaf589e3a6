// quorvane-s3 for C++: the process's server as an owner object, header-only over the C API
// (quorvane_s3.h). C++17; link with the library (pkg-config quorvane_s3, or the CMake target
// quorvane_s3::quorvane_s3).
//
//     quorvane_s3::server s3;                    // a free loopback port, a fresh temporary root
//     client.endpoint = s3.endpoint();           // "http://127.0.0.1:PORT", region us-east-1, path style
//
// One server runs per process, as the library allows. The constructor starts it and throws
// quorvane_s3::error with the library's own message when that fails; the destructor stops it and
// removes a temporary root. Nothing thrown here ever crosses the C API.
#ifndef QUORVANE_S3_HPP
#define QUORVANE_S3_HPP

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

#include "quorvane_s3.h"

namespace quorvane_s3 {

// The region clients sign for (SigV4, service s3); buckets are addressed in the path.
inline constexpr const char* region = "us-east-1";

// What a server starts with; each field has a default.
struct options {
    std::string root;                // storage root; "" makes a fresh temporary one, removed with the server
    int port = 0;                    // 0 picks a free port (another when some process takes it first)
    std::string bind = "127.0.0.1";  // "" means 127.0.0.1 too
    std::string access_key;          // both keys set: every request must be signed (SigV4)
    std::string secret_key;
};

// A start the library or this wrapper refused, or a store change that failed; what() says why
// (for a start, in the library's own words).
class error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class server;

namespace detail {
inline constexpr const char* default_bind = "127.0.0.1";
}  // namespace detail

// "http://HOST:PORT", where clients reach a server bound to bind on port (one bound to 0.0.0.0,
// or to "", is reached on loopback).
inline std::string endpoint_url(const std::string& bind, int port) {
    const std::string host = bind.empty() || bind == "0.0.0.0" ? std::string(detail::default_bind) : bind;
    return "http://" + host + ":" + std::to_string(port);
}

namespace detail {

// How many free ports an automatic choice tries: each attempt loses only when another process
// binds the probed port between the probe and the library's own bind.
inline constexpr int port_attempts = 16;
// The library cuts longer keys silently; a client signing with the whole key would then be
// refused with no hint why, so longer keys are refused here.
inline constexpr size_t key_max_bytes = 255;
inline constexpr const char* bind_failed_prefix = "bind failed on ";

// Held for a whole start or stop; running is the server this wrapper started and has not stopped.
inline std::mutex lifecycle_mutex;
inline const server* running = nullptr;
// The three reports share one result buffer in the library: each call and the copy of its text
// happen under this lock.
inline std::mutex report_mutex;

// A port that address:port (port 0: any) can be bound to right now, or 0.
inline int probe_port(const char* address, int port) {
    in_addr_t addr = inet_addr(address);
    if (addr == INADDR_NONE && std::strcmp(address, "255.255.255.255") != 0) return 0;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    // The library binds with SO_REUSEADDR; probing the same way keeps a port whose old
    // connections linger in TIME_WAIT counted as free.
    int one = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof sa;
    int found = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        found = ntohs(sa.sin_port);
    close(fd);
    return found;
}

// Starts the library's server with o (an automatic port when o.port is 0); the port it listens
// on, or -1 with the library's message in *message. The caller holds lifecycle_mutex.
inline int start_library(const options& o, const std::string& root, std::string* message) {
    int attempts = o.port != 0 ? 1 : port_attempts;
    for (int attempt = 0; attempt < attempts; attempt++) {
        int port = o.port;
        bool probed = false;
        if (port == 0) {
            port = probe_port(o.bind.c_str(), 0);
            probed = port != 0;
            // The address itself cannot be bound here (not local, or not an IPv4 address at
            // all): any port lets the library say so in its own words.
            if (!probed) port = probe_port(default_bind, 0);
            if (port == 0) port = 1;
        }
        if (s3_server_start_ex(port, o.bind.c_str(), root.c_str(), o.access_key.c_str(),
                               o.secret_key.c_str()) == 0)
            return port;
        *message = s3_last_error();
        // Only a lost race for a probed port is worth another try; every other failure would
        // repeat itself.
        if (!(probed && message->compare(0, std::strlen(bind_failed_prefix), bind_failed_prefix) == 0))
            break;
    }
    if (message->empty()) *message = "start failed without a message";
    return -1;
}

// A fresh directory under $TMPDIR (or /tmp) for a server started without a root.
inline std::string temporary_root() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/quorvane-s3-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        throw error("cannot make a temporary storage root " + tmpl + ": " + std::strerror(errno));
    return tmpl;
}

// Removes path (a whole tree; links are removed, never followed); missing is fine.
inline void remove_tree(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        throw error("cannot remove " + path.string() + ": " + ec.message());
}

// Removes the bucket name under root with its objects, their metadata and its multipart
// uploads (the three places the store keeps a bucket); missing is fine.
inline void remove_bucket(const std::string& root, const std::string& name) {
    std::filesystem::path r(root);
    for (const auto& p : {r / name, r / ".s3meta" / name, r / ".mpu" / name}) remove_tree(p);
}

// Creates the empty bucket name under root directly in the store (a bucket is its directory),
// replacing one of that name that an earlier run left behind.
inline void create_bucket(const std::string& root, const std::string& name) {
    remove_bucket(root, name);
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::path(root) / name;
    if (!std::filesystem::create_directory(dir, ec))
        throw error("cannot create the bucket directory " + dir.string() + ": " +
                    (ec ? ec.message() : std::string("already there")));
}

// The copy of one report's text, taken under report_mutex.
template <typename Call>
std::string report(Call call) {
    std::lock_guard<std::mutex> g(report_mutex);
    const char* text = call();
    return text ? std::string(text) : std::string();
}

}  // namespace detail

// The server of this process, started by the constructor and stopped by the destructor.
class server {
public:
    // Starts a server with o; throws quorvane_s3::error (the library's message) when it cannot.
    explicit server(options o = {}) : opts_(std::move(o)) {
        if (opts_.bind.empty()) opts_.bind = detail::default_bind;
        if (opts_.access_key.empty() != opts_.secret_key.empty())
            throw error("access_key and secret_key must be given together");
        if (opts_.access_key.size() > detail::key_max_bytes || opts_.secret_key.size() > detail::key_max_bytes)
            throw error("access_key and secret_key are limited to 255 bytes");
        std::lock_guard<std::mutex> g(detail::lifecycle_mutex);
        if (detail::running)
            throw error("another quorvane_s3 server is already running in this process (" +
                        detail::running->endpoint() + ", root " + detail::running->root() +
                        "); it stops when its owner is destroyed");
        temporary_ = opts_.root.empty();
        // Absolute, so that a later change of the working directory cannot move the store.
        root_ = temporary_ ? detail::temporary_root() : std::filesystem::absolute(opts_.root).string();
        std::string message;
        port_ = detail::start_library(opts_, root_, &message);
        if (port_ < 0) {
            if (temporary_) {
                std::error_code ec;
                std::filesystem::remove_all(root_, ec);
            }
            throw error(message);
        }
        detail::running = this;
    }

    // Stops the server (waiting at most 5 s for requests in progress) and removes a temporary root.
    ~server() {
        std::lock_guard<std::mutex> g(detail::lifecycle_mutex);
        (void)s3_server_stop();
        detail::running = nullptr;
        if (temporary_) {
            std::error_code ec;
            std::filesystem::remove_all(root_, ec);
        }
    }

    server(const server&) = delete;
    server& operator=(const server&) = delete;

    // "http://127.0.0.1:PORT": where clients send requests (a server bound to 0.0.0.0 is reached on loopback).
    std::string endpoint() const { return endpoint_url(opts_.bind, port_); }
    int port() const { return port_; }
    // The storage root, absolute.
    const std::string& root() const { return root_; }
    // The keys requests must be signed with; both empty when authentication is off.
    const std::string& access_key() const { return opts_.access_key; }
    const std::string& secret_key() const { return opts_.secret_key; }
    bool auth() const { return !opts_.access_key.empty(); }

    // Removes every bucket with its objects, and every multipart upload; the server keeps running
    // on its port. Meant for between tests: a request in progress meanwhile may fail.
    void reset() const {
        std::error_code ec;
        std::filesystem::directory_iterator it(root_, ec), end;
        if (ec) {
            if (ec == std::errc::no_such_file_or_directory) return;
            throw error("cannot read " + root_ + ": " + ec.message());
        }
        for (; it != end; it.increment(ec)) detail::remove_tree(it->path());
        if (ec) throw error("cannot read " + root_ + ": " + ec.message());
    }

    // The reports, as the library's JSON text: the buckets; the objects of one bucket (at most 256);
    // the counters, storage totals and configuration.
    std::string buckets_json() const { return detail::report([] { return s3_list_buckets_json(); }); }
    std::string objects_json(const std::string& bucket) const {
        return detail::report([&] { return s3_list_objects_json(bucket.c_str()); });
    }
    std::string stats_json() const { return detail::report([] { return s3_get_stats_json(); }); }

private:
    options opts_;
    std::string root_;
    bool temporary_ = false;
    int port_ = -1;
};

// The library's version text, e.g. "1.2.3".
inline std::string version() { return s3_version(); }

}  // namespace quorvane_s3

#endif
