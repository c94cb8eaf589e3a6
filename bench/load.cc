// qs3_load: an HTTP load generator for S3-style servers, one request per
// connection, loopback use. See bench/README.md for the options.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/sha256.h"
#include "base/text.h"
#include "sign.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Generates HTTP load from parallel worker threads and reports rate, latency percentiles and
// errors grouped by kind. main parses the options, builds the upload pattern once, and hands a
// callback to run_workers, which gives each thread its own client and its own run_stats. A client
// opens a new socket for every request, sends the head and body, reads the answer, and returns an
// empty string or a short error word. record stores that outcome, the per-thread results are
// merged after the join, and summarize turns them into the figures printed. Multipart uploads and
// the raw loopback stream have their own drivers. The pattern must exist before any upload, hash
// or stream starts, since they all read it without a lock.
enum class op_kind { get, head, put, list, copy, mpu, connect, stream };
// Chooses the x-amz-content-sha256 value for pattern bodies; build_head treats text bodies
// separately and hashes them itself.
enum class payload_mode { none, unsigned_payload, hex };

// Filled by parse_args, which also replaces some zero values. The worker threads then only read
// it, and each client keeps a reference, so it must outlive them.
struct options {
    std::string host = "127.0.0.1";
    int port = 0;
    op_kind op = op_kind::get;
    std::string op_name = "GET";
    std::string bucket = "bench";
    std::string key;               // one fixed key; empty: key_prefix + index
    std::string key_prefix = "k";  // keys are key_prefix + 8 decimal digits
    uint64_t keys = 1;
    uint64_t size = 4096;
    int concurrency = 1;
    double duration = 0;   // seconds; 0: run until count
    uint64_t count = 0;    // requests (mpu: uploads); 0: run for duration
    double max_time = 600; // hard bound on any run
    double timeout = 60;   // per socket operation
    std::string access_key, secret_key;
    payload_mode payload = payload_mode::none;
    std::string list_prefix;
    int max_keys = 1000;
    std::string copy_source;  // key in the same bucket
    uint64_t parts = 10;
    uint64_t part_size = 8u << 20;
    bool json = false;
};

// Results of one worker, or of a whole run after merging. lat_ms gets one entry for each attempt,
// failed or not, so its size is the request count.
struct run_stats {
    std::vector<double> lat_ms;
    uint64_t ok = 0;
    uint64_t bytes = 0;
    std::map<std::string, uint64_t> errors;
    // -1 means that no list page has been counted, which keeps it apart from a real page with 0
    // keys.
    long list_keys_min = -1;

    void merge(const run_stats& o) {
        lat_ms.insert(lat_ms.end(), o.lat_ms.begin(), o.lat_ms.end());
        ok += o.ok;
        bytes += o.bytes;
        for (const auto& e : o.errors) errors[e.first] += e.second;
        // A worker without a page (-1) must not win the minimum. Merging 1000 into -1 gives 1000,
        // a later 998 gives 998, and a later -1 changes nothing.
        if (o.list_keys_min >= 0 && (list_keys_min < 0 || o.list_keys_min < list_keys_min))
            list_keys_min = o.list_keys_min;
    }
};

// The body of every upload: a random pattern repeated, so that nothing on the
// way can compress it or skip it as zeros.
constexpr size_t k_pattern_size = 1u << 20;
// Written once by make_pattern before any thread starts, and only read from then on, so the
// workers share it without a lock.
std::vector<uint8_t> s_pattern;
// Size of the receive buffers and of one run_stream send. It must not exceed k_pattern_size,
// because run_stream sends this many bytes straight from s_pattern.
constexpr size_t k_io_buf = 256u << 10;

// Fills the pattern with an xorshift sequence from a fixed start, so every run sends the same
// bytes. The start must not be zero, since shifts and XORs would then yield zeros for ever.
void make_pattern() {
    s_pattern.resize(k_pattern_size);
    uint64_t x = 0x9e3779b97f4a7c15ull;
    // The pattern size is a multiple of 8, so the last 8-byte copy ends exactly at the end of the
    // vector.
    for (size_t i = 0; i < k_pattern_size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        memcpy(&s_pattern[i], &x, 8);
    }
}

// Hashes the body that exchange sends for this size, so both must cut the pattern alike: each
// piece starts again at offset 0. For 2.5 MiB that is 1 MiB, 1 MiB and 0.5 MiB. make_pattern must
// have run.
std::string pattern_sha256_hex(uint64_t size) {
    sha256_ctx c;
    sha256_init(&c);
    uint64_t left = size;
    while (left) {
        uint64_t n = std::min<uint64_t>(left, k_pattern_size);
        sha256_update(&c, s_pattern.data(), n);
        left -= n;
    }
    uint8_t d[32];
    sha256_final(&c, d);
    char hex[65];
    hex_encode(d, 32, hex);
    return hex;
}

// Reads a decimal number with at most one suffix letter in powers of 1024: "4K" gives 4096, and
// "4KB" is refused. *out is written only on success.
bool parse_size(const char* s, uint64_t* out) {
    char* end = nullptr;
    // strtoull sets errno on a range error but does not clear it, so an old value would look like
    // a failure here.
    errno = 0;
    unsigned long long v = strtoull(s, &end, 10);
    // end == s means that no digit was read, as with an empty argument or a bare "K".
    if (errno || end == s) return false;
    uint64_t mul = 1;
    if (*end == 'K' || *end == 'k') mul = 1ull << 10;
    else if (*end == 'M' || *end == 'm') mul = 1ull << 20;
    else if (*end == 'G' || *end == 'g') mul = 1ull << 30;
    else if (*end) return false;
    // After a suffix the string must end. Without a suffix the chain above has already refused
    // trailing characters.
    if (mul != 1 && end[1]) return false;
    *out = (uint64_t)v * mul;
    return true;
}

// UTC time in the basic ISO 8601 form that SigV4 uses, such as 20240131T235959Z. gmtime_r fills a
// local struct, which matters because the workers call this at the same time.
std::string amz_now() {
    time_t t = time(nullptr);
    struct tm tm;
    gmtime_r(&t, &tm);
    char b[32];
    strftime(b, sizeof b, "%Y%m%dT%H%M%SZ", &tm);
    return b;
}

// One request to send: the body is either `text` or `size` bytes of the pattern.
struct request {
    const char* method = "GET";
    std::string path;                // encoded
    std::vector<std::string> query;  // encoded "name=value" pieces, in sending order
    std::vector<bench_header> headers;
    std::string text;
    uint64_t size = 0;
    bool pattern_body = false;
    // Borrowed: the string must stay alive until perform returns. It is read only when the payload
    // mode is hex.
    const std::string* payload_hash = nullptr;  // hex of the pattern body, when known
    // Off, the body is only counted in body_bytes and its content is discarded, so large downloads
    // take no memory. Turn it on when the caller has to look into the body.
    bool keep_body = false;
};

// Must be fresh for each request: read_response appends to head, and exchange takes a status of 0
// to mean that no status line was read.
struct response {
    int status = 0;
    std::string head;
    std::string body;
    uint64_t body_bytes = 0;
};

// Error kinds are short words, so that a report groups them.
const char* errno_kind(int e) {
    switch (e) {
        // A send or receive that runs out of its socket timeout fails with EAGAIN.
        case EAGAIN: return "timeout";
        case ECONNRESET: return "reset";
        case EPIPE: return "pipe";
        case ECONNREFUSED: return "refused";
        default: return "io";
    }
}

// Loops because send may take only part of the data. A false return leaves errno for the caller to
// name the error, so nothing may run in between that changes it.
bool send_all(int fd, const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len) {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE. Without it SIGPIPE would
        // end the whole run.
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        len -= (size_t)n;
    }
    return true;
}

// Case-insensitive lookup of a header value in a response head.
std::string head_value(const std::string& head, const char* name) {
    size_t nl = strlen(name);
    // Starting at the first line break skips the status line.
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
        size_t line = pos + 2;
        size_t end = head.find("\r\n", line);
        if (end == std::string::npos) end = head.size();
        // The colon must follow the name directly, so looking up "etag" does not match a longer
        // name that begins with it. The length test comes first and keeps the index inside the
        // line.
        if (end - line > nl && head[line + nl] == ':' && strncasecmp(head.data() + line, name, nl) == 0) {
            size_t v = line + nl + 1;
            while (v < end && (head[v] == ' ' || head[v] == '\t')) v++;
            size_t e = end;
            while (e > v && (head[e - 1] == ' ' || head[e - 1] == '\t')) e--;
            return head.substr(v, e - v);
        }
        // The next line starts after this break. The head ends in one, so the loop stops once
        // nothing follows it.
        pos = end;
    }
    return "";
}

// One connection per call, with the receive buffer reused between calls. The buffer makes a client
// usable by one thread at a time, which is why each worker builds its own.
class client {
   public:
    explicit client(const options& o) : o_(o), buf_(k_io_buf) {
        memset(&addr_, 0, sizeof addr_);
        addr_.sin_family = AF_INET;
        addr_.sin_port = htons((uint16_t)o.port);
        inet_pton(AF_INET, o.host.c_str(), &addr_.sin_addr);
        // The same text is sent as the Host header and signed as "host"; if the two differed, the
        // signature would not match.
        host_hdr_ = o.host + ":" + std::to_string(o.port);
    }

    // Returns a connected socket that the caller must close, or -1 with *err set and nothing left
    // open.
    int open_socket(std::string* err) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            *err = "socket";
            return -1;
        }
        struct timeval tv;
        tv.tv_sec = (time_t)o_.timeout;
        // Splits the fraction into microseconds: 2.5 gives 2 s and 500000 us. The limit holds for
        // each wait on the socket, not for a whole request, and a value of 0 means no limit.
        tv.tv_usec = (suseconds_t)((o_.timeout - (double)tv.tv_sec) * 1e6);
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        int one = 1;
        // Large uploads send head and body in separate calls; without this, Nagle's algorithm
        // could hold back a small last segment and add to the latency.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_) != 0) {
            *err = std::string("connect_") + errno_kind(errno);
            close(fd);
            return -1;
        }
        return fd;
    }

    // A new connection with the smallest request a server must answer and
    // close (any status): the connection rate of this framing.
    std::string connect_only() {
        std::string err;
        int fd = open_socket(&err);
        if (fd < 0) return err;
        // An HTTP/1.0 request without headers, which has the server close after its answer. The
        // loop below depends on that close to end.
        static const char probe[] = "GET /.none HTTP/1.0\r\n\r\n";
        if (!send_all(fd, probe, sizeof probe - 1)) err = std::string("send_") + errno_kind(errno);
        bool got = false;
        // Reads until the server closes and does not look at the bytes. A close before the first
        // byte counts as "closed", and a failed send skips the loop.
        while (err.empty()) {
            ssize_t n = recv(fd, buf_.data(), buf_.size(), 0);
            if (n > 0) {
                got = true;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) err = std::string("recv_") + errno_kind(errno);
            else if (!got) err = "closed";
            break;
        }
        close(fd);
        return err;
    }

    // Empty on a complete 2xx answer, else the error kind.
    std::string perform(const request& rq, response* rs) {
        std::string err;
        int fd = open_socket(&err);
        if (fd < 0) return err;
        err = exchange(fd, rq, rs);
        close(fd);
        return err;
    }

   private:
    // Builds the request line and headers, signed when a secret key is set. The order matters: the
    // hash and date headers have to be in hs before the signature is computed, and the
    // authorization header joins only afterwards.
    std::string build_head(const request& rq, uint64_t body_len) {
        std::string query;
        for (size_t i = 0; i < rq.query.size(); i++) {
            // The first piece gets '?' and later ones '&': {"a=1", "b=2"} becomes "?a=1&b=2".
            query += i ? '&' : '?';
            query += rq.query[i];
        }
        std::string h = std::string(rq.method) + " " + rq.path + query + " HTTP/1.1\r\n";
        std::vector<bench_header> hs = rq.headers;
        std::string payload;
        // The hash of a pattern body was computed before the workers started, so that hashing a
        // large upload does not count in its latency.
        if (rq.pattern_body && o_.payload == payload_mode::hex && rq.payload_hash) payload = *rq.payload_hash;
        else if (rq.pattern_body && o_.payload == payload_mode::unsigned_payload) payload = "UNSIGNED-PAYLOAD";
        else if (!rq.pattern_body && !rq.text.empty() && (o_.payload != payload_mode::none || !o_.secret_key.empty())) {
            char hex[65];
            // Text bodies are small XML documents that differ per request, so they are hashed
            // here.
            sha256_hex(rq.text.data(), rq.text.size(), hex);
            payload = hex;
        } else if (!o_.secret_key.empty()) {
            payload = sha256_empty_hex;
        }
        if (!payload.empty()) hs.push_back({"x-amz-content-sha256", payload});
        if (!o_.secret_key.empty()) {
            // Taken once and used for both the header and the signature. Two calls could fall in
            // different seconds and disagree.
            std::string date = amz_now();
            hs.push_back({"x-amz-date", date});
            // The signature covers a copy, because host is signed but gets its own line below and
            // must not be sent twice. SigV4 wants the signed headers ordered by name, while the
            // sending order in hs stays as it is.
            std::vector<bench_header> signed_hs = hs;
            signed_hs.push_back({"host", host_hdr_});
            std::sort(signed_hs.begin(), signed_hs.end(),
                      [](const bench_header& a, const bench_header& b) { return a.name < b.name; });
            std::string authz = bench_sigv4_authorization(rq.method, rq.path, bench_canonical_query(rq.query),
                                                          signed_hs, payload, date, o_.access_key, o_.secret_key);
            hs.push_back({"authorization", authz});
        }
        h += "Host: " + host_hdr_ + "\r\n";
        for (const auto& x : hs) h += x.name + ": " + x.value + "\r\n";
        // PUT and POST send a length even without a body. Copy requests and the start of a
        // multipart upload therefore carry "Content-Length: 0", which tells the server not to wait
        // for a body.
        bool has_body = rq.pattern_body || !rq.text.empty() || strcmp(rq.method, "PUT") == 0 ||
                        strcmp(rq.method, "POST") == 0;
        if (has_body) h += "Content-Length: " + std::to_string(body_len) + "\r\n";
        h += "Connection: close\r\n\r\n";
        return h;
    }

    // Sends the request and reads the answer on an open socket, which perform closes on every
    // path. Returns an empty string or the error kind.
    std::string exchange(int fd, const request& rq, response* rs) {
        uint64_t body_len = rq.pattern_body ? rq.size : rq.text.size();
        std::string out = build_head(rq, body_len);
        bool sent = true;
        if (!rq.pattern_body) {
            out += rq.text;
            sent = send_all(fd, out.data(), out.size());
        } else if (body_len <= 64 * 1024) {
            // Bodies up to 64 KiB share one buffer with the head, so a small upload goes out in
            // one send call where the socket takes it.
            out.append(reinterpret_cast<const char*>(s_pattern.data()), (size_t)body_len);
            sent = send_all(fd, out.data(), out.size());
        } else {
            sent = send_all(fd, out.data(), out.size());
            uint64_t off = 0;
            while (sent && off < body_len) {
                // Every piece starts at the beginning of the pattern, as in pattern_sha256_hex. A
                // 2.5 MiB body goes out as 1 MiB, 1 MiB and 0.5 MiB.
                size_t n = (size_t)std::min<uint64_t>(body_len - off, k_pattern_size);
                sent = send_all(fd, s_pattern.data(), n);
                off += n;
            }
        }
        // Saved now, because the receive calls in read_response may overwrite errno.
        int send_errno = errno;
        // A server may answer and close before taking the whole body; its
        // answer is the better report, so read it even after a failed send.
        std::string rerr = read_response(fd, strcmp(rq.method, "HEAD") == 0, rq.keep_body, rs);
        // The order decides which failure is reported. With no status read, the failed send is the
        // cause; next come errors in reading the answer, then a status outside 2xx. A 2xx answer
        // to a body that was not fully sent still counts as a send error.
        if (!sent && rs->status == 0) return std::string("send_") + errno_kind(send_errno);
        if (!rerr.empty()) return rerr;
        if (rs->status < 200 || rs->status > 299) return "http_" + std::to_string(rs->status);
        if (!sent) return std::string("send_") + errno_kind(send_errno);
        return "";
    }

    // Fills rs from the socket and returns an empty string or an error kind. The status is stored
    // before the body is read, so exchange can tell a failure in the head from one in the body.
    std::string read_response(int fd, bool head_only, bool keep_body, response* rs) {
        std::string& head = rs->head;
        std::string rest;
        for (;;) {
            // Searched before receiving, since after an interim answer the next head may already
            // be in the buffer.
            size_t head_end = head.find("\r\n\r\n");
            while (head_end == std::string::npos) {
                // Bounds the memory spent on a peer that never ends its head. The test runs before
                // each receive, so the head can pass 64 KiB by one buffer.
                if (head.size() > 65536) return "bad_head";
                ssize_t n = recv(fd, buf_.data(), buf_.size(), 0);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return std::string("recv_") + errno_kind(errno);
                if (n == 0) return head.empty() ? "closed" : "truncated_head";
                head.append(buf_.data(), (size_t)n);
                head_end = head.find("\r\n\r\n");
            }
            // The receive that completed the head may also have brought the first body bytes; they
            // are kept here and counted below.
            rest = head.substr(head_end + 4);
            // Keeps the line break of the last header line and drops the blank line, the form that
            // head_value walks through.
            head.resize(head_end + 2);
            if (head.compare(0, 5, "HTTP/") != 0 || head.size() < 12) return "bad_head";
            // In "HTTP/1.1 200" the status begins at offset 9 and ends at length 12, which is why
            // shorter heads were refused above.
            rs->status = atoi(head.c_str() + 9);
            if (rs->status != 100) break;
            head = rest;  // an interim answer: the real one follows
        }
        // These answers have no body even if they name a length. Waiting for one would end as a
        // short body or a timeout.
        if (head_only || rs->status == 204 || rs->status == 304) return "";
        std::string cl = head_value(head, "content-length");
        bool have_len = !cl.empty();
        uint64_t want = have_len ? strtoull(cl.c_str(), nullptr, 10) : 0;
        rs->body_bytes = rest.size();
        if (keep_body) rs->body = rest;
        // With a length, reads until that many bytes are in; without one, the body ends when the
        // server closes. For a length of 4096 with 1000 bytes already received, it goes on until
        // 3096 more have come.
        while (!have_len || rs->body_bytes < want) {
            ssize_t n = recv(fd, buf_.data(), buf_.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::string("recv_") + errno_kind(errno);
            if (n == 0) break;
            rs->body_bytes += (uint64_t)n;
            if (keep_body) rs->body.append(buf_.data(), (size_t)n);
        }
        // A body that ends early, or one that brings more than announced, fails here. Without a
        // length there is nothing to compare, so any end is accepted.
        if (have_len && rs->body_bytes != want) return "short_body";
        return "";
    }

    // A reference, so the options must outlive the client.
    const options& o_;
    std::vector<char> buf_;
    sockaddr_in addr_;
    std::string host_hdr_;
};

// Maps a request index to an object key. A fixed key wins; otherwise the index wraps round the
// number of keys, so with 5 keys index 7 gives "k00000002". A count of 0 keys is treated as 1,
// because a remainder by zero is undefined.
std::string key_for(const options& o, uint64_t idx) {
    if (!o.key.empty()) return o.key;
    char b[32];
    snprintf(b, sizeof b, "%08" PRIu64, idx % (o.keys ? o.keys : 1));
    return o.key_prefix + b;
}

std::string object_path(const options& o, const std::string& key) {
    return "/" + o.bucket + "/" + bench_uri_encode(key, true);
}

// Counts matches that do not overlap. The search text must not be empty, or the position would
// never advance.
long count_occurrences(const std::string& s, const char* what) {
    long n = 0;
    size_t w = strlen(what);
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + w)) n++;
    return n;
}

// Returns the raw text of the first such element, without decoding entities. The opening tag must
// have no attributes. A missing tag gives an empty string, which run_mpu reports as no_upload_id.
std::string xml_text(const std::string& s, const char* tag) {
    std::string open = std::string("<") + tag + ">", close = std::string("</") + tag + ">";
    size_t a = s.find(open);
    if (a == std::string::npos) return "";
    a += open.size();
    size_t b = s.find(close, a);
    return b == std::string::npos ? "" : s.substr(a, b - a);
}

double ms_since(clock_type::time_point t0) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

// Runs `one(index, stats)` from `concurrency` threads until count or time is used up.
template <typename F>
double run_workers(const options& o, uint64_t count, F one, run_stats* total) {
    // The shared counter hands every index to exactly one worker, so no key or part number is
    // taken twice by accident. Faster workers simply take more of them.
    std::atomic<uint64_t> next{0};
    auto t0 = clock_type::now();
    // The shorter bound applies. A duration of 5 with a maximum of 600 gives 5 s; a count of 100
    // with no duration gives 600 s, and the count normally ends the run first.
    double limit_s = o.duration > 0 && (count == 0 || o.duration < o.max_time) ? o.duration : o.max_time;
    if (count && o.duration <= 0) limit_s = o.max_time;
    auto deadline = t0 + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(limit_s));
    // Sized before the threads start and not resized later, so each worker can write to its own
    // element without a lock.
    std::vector<run_stats> per(o.concurrency);
    std::vector<std::thread> th;
    for (int t = 0; t < o.concurrency; t++) {
        th.emplace_back([&, t] {
            client c(o);
            for (;;) {
                // Checked only between requests. One that has begun is finished and recorded, so a
                // run can last longer than its limit.
                if (clock_type::now() >= deadline) break;
                uint64_t i = next.fetch_add(1);
                // Each worker may draw one index past the end before it stops, so the counter can
                // finish above count.
                if (count && i >= count) break;
                one(c, i, &per[t]);
            }
        });
    }
    for (auto& x : th) x.join();
    // Read after the join, so the time includes the last requests still running at the deadline.
    // Merging comes later and is not timed.
    double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
    for (const auto& p : per) total->merge(p);
    return secs;
}

// Failed requests keep their latency but add no bytes. Throughput therefore covers successful
// requests only, while the percentiles cover all of them.
void record(run_stats* st, const std::string& err, double ms, uint64_t bytes) {
    st->lat_ms.push_back(ms);
    if (err.empty()) {
        st->ok++;
        st->bytes += bytes;
    } else {
        st->errors[err]++;
    }
}

struct summary {
    uint64_t requests = 0, ok = 0, bytes = 0;
    double seconds = 0, req_per_s = 0, mib_per_s = 0, p50 = 0, p90 = 0, p99 = 0, max = 0;
};

// Sorts the latencies in st in place, so their order of arrival is lost. A time of 0 leaves both
// rates at 0, which run_mpu uses for phases that it does not time.
summary summarize(run_stats& st, double seconds) {
    summary s;
    s.requests = st.lat_ms.size();
    s.ok = st.ok;
    s.bytes = st.bytes;
    s.seconds = seconds;
    if (seconds > 0) {
        s.req_per_s = (double)st.ok / seconds;
        s.mib_per_s = (double)st.bytes / (1024.0 * 1024.0) / seconds;
    }
    std::sort(st.lat_ms.begin(), st.lat_ms.end());
    auto pct = [&](double p) {
        if (st.lat_ms.empty()) return 0.0;
        // Nearest rank, rounded up by adding just under 1. With 10 samples p50 is 5.0 + 0.999999,
        // cut to rank 5, and p99 is 9.9 + 0.999999, cut to rank 10. With 3 samples p50 gives rank
        // 2.
        size_t rank = (size_t)(p / 100.0 * (double)st.lat_ms.size() + 0.999999);
        // The clamps keep rank - 1 a valid index if the rounding lands outside 1 to the number of
        // samples.
        if (rank < 1) rank = 1;
        if (rank > st.lat_ms.size()) rank = st.lat_ms.size();
        return st.lat_ms[rank - 1];
    };
    s.p50 = pct(50);
    s.p90 = pct(90);
    s.p99 = pct(99);
    s.max = st.lat_ms.empty() ? 0 : st.lat_ms.back();
    return s;
}

// Returns the members without the enclosing braces, so that callers can put their own fields in
// front or nest the result under a name.
std::string json_stats(run_stats& st, double seconds) {
    summary s = summarize(st, seconds);
    char b[512];
    int n = snprintf(b, sizeof b,
                     "\"requests\":%" PRIu64 ",\"ok\":%" PRIu64 ",\"bytes\":%" PRIu64
                     ",\"seconds\":%.4f,\"req_per_s\":%.2f,\"mib_per_s\":%.2f,"
                     "\"latency_ms\":{\"p50\":%.3f,\"p90\":%.3f,\"p99\":%.3f,\"max\":%.3f},\"errors\":{",
                     s.requests, s.ok, s.bytes, s.seconds, s.req_per_s, s.mib_per_s, s.p50, s.p90, s.p99, s.max);
    std::string out(b, n > 0 && (size_t)n < sizeof b ? (size_t)n : 0);
    bool first = true;
    for (const auto& e : st.errors) {
        out += first ? "" : ",";
        // The kinds are words built in this program, such as "http_503" or "recv_timeout", so they
        // need no JSON escaping.
        out += "\"" + e.first + "\":" + std::to_string(e.second);
        first = false;
    }
    out += "}";
    if (st.list_keys_min >= 0) out += ",\"list_keys_min\":" + std::to_string(st.list_keys_min);
    return out;
}

void print_human(const char* label, run_stats& st, double seconds) {
    summary s = summarize(st, seconds);
    // Each attempt is either ok or filed under one error kind, so the difference equals the sum of
    // the error counts.
    uint64_t errs = s.requests - s.ok;
    printf("%s: %" PRIu64 " requests, %" PRIu64 " ok, %" PRIu64 " errors in %.2f s\n", label, s.requests, s.ok, errs,
           s.seconds);
    printf("  %.1f req/s  %.1f MiB/s\n", s.req_per_s, s.mib_per_s);
    printf("  latency ms  p50 %.3f  p90 %.3f  p99 %.3f  max %.3f\n", s.p50, s.p90, s.p99, s.max);
    if (!st.errors.empty()) {
        printf("  errors:");
        for (const auto& e : st.errors) printf(" %s %" PRIu64, e.first.c_str(), e.second);
        printf("\n");
    }
    if (st.list_keys_min >= 0) printf("  fewest keys on a page: %ld\n", st.list_keys_min);
}

// Loopback single-stream throughput: one TCP connection to ourselves.
int run_stream(const options& o) {
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so the kernel picks a free one at bind. getsockname writes it back
    // into a, which is then used to connect.
    socklen_t alen = sizeof a;
    if (ls < 0 || bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 1) != 0 ||
        getsockname(ls, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
        fprintf(stderr, "qs3_load: cannot listen on loopback: %s\n", strerror(errno));
        return 1;
    }
    // Counts what arrived rather than what was sent; the reported rate is based on this.
    std::atomic<uint64_t> got{0};
    std::thread rx([&] {
        int fd = accept(ls, nullptr, nullptr);
        if (fd < 0) return;
        std::vector<char> b(k_io_buf);
        for (;;) {
            ssize_t n = recv(fd, b.data(), b.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += (uint64_t)n;
        }
        close(fd);
    });
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto t0 = clock_type::now();
    // 3 seconds apply when a count was given without a duration. With neither, parse_args has
    // already set a duration.
    double limit = o.duration > 0 ? o.duration : 3.0;
    // A count makes the total count times size: 10 of 1M is 10 MiB, sent in 40 pieces of 256 KiB.
    // Without a count only the time limit ends the sending.
    uint64_t total = o.count ? o.count * o.size : UINT64_MAX;
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        uint64_t sent = 0;
        while (sent < total && ms_since(t0) < limit * 1000.0) {
            size_t n = (size_t)std::min<uint64_t>(total - sent, k_io_buf);
            if (!send_all(fd, s_pattern.data(), n)) break;
            sent += n;
        }
        // Closing the sending side gives the receiver its end of stream. Without it the receiver
        // would keep waiting and the join below would not return.
        shutdown(fd, SHUT_WR);
    }
    rx.join();
    // Taken after the join, so the time also covers the bytes that were still in the socket
    // buffers when sending stopped.
    double secs = ms_since(t0) / 1000.0;
    if (fd >= 0) close(fd);
    close(ls);
    double mib = (double)got.load() / (1024.0 * 1024.0) / secs;
    if (o.json) printf("{\"op\":\"stream\",\"bytes\":%" PRIu64 ",\"seconds\":%.4f,\"mib_per_s\":%.2f}\n", got.load(), secs, mib);
    else printf("loopback stream: %" PRIu64 " bytes in %.2f s, %.1f MiB/s\n", got.load(), secs, mib);
    return 0;
}

// Runs the uploads one after another, each in three steps: initiate, send the parts in parallel,
// complete. Each step has its own statistics, and a step that fails ends that upload while the
// loop goes on with the next.
int run_mpu(const options& o) {
    run_stats parts, complete, initiate;
    double parts_secs = 0;
    uint64_t uploads = o.count ? o.count : 1;
    // All parts have the same size and content, so one hash computed before the timing serves them
    // all.
    std::string hash = o.payload == payload_mode::hex ? pattern_sha256_hex(o.part_size) : "";
    client c(o);
    auto t_all = clock_type::now();
    for (uint64_t u = 0; u < uploads && ms_since(t_all) < o.max_time * 1000.0; u++) {
        std::string key = key_for(o, u);
        request ini;
        ini.method = "POST";
        ini.path = object_path(o, key);
        ini.query = {"uploads"};
        ini.keep_body = true;
        response r;
        auto t0 = clock_type::now();
        std::string err = c.perform(ini, &r);
        std::string id = xml_text(r.body, "UploadId");
        // A 2xx answer without an upload id is useless for the next steps, so it is recorded as an
        // error.
        if (err.empty() && id.empty()) err = "no_upload_id";
        record(&initiate, err, ms_since(t0), 0);
        if (!err.empty()) continue;

        // One slot per part, filled by index, because parts finish in any order while the final
        // request must list them by number.
        std::vector<std::string> etags(o.parts);
        std::mutex mu;
        options po = o;
        run_stats ps;
        // Adds up only the time spent on parts; initiating and completing are left out of the part
        // throughput.
        parts_secs += run_workers(po, o.parts, [&](client& pc, uint64_t i, run_stats* st) {
            request rq;
            rq.method = "PUT";
            rq.path = object_path(o, key);
            // Part numbers start at 1, so index 0 is part 1. The completing request below uses the
            // same shift.
            rq.query = {"partNumber=" + std::to_string(i + 1), "uploadId=" + bench_uri_encode(id, false)};
            rq.pattern_body = true;
            rq.size = o.part_size;
            rq.payload_hash = &hash;
            response pr;
            auto t = clock_type::now();
            std::string e = pc.perform(rq, &pr);
            std::string etag = head_value(pr.head, "etag");
            // The final request has to quote the ETag of each part, so a part without one counts
            // as failed.
            if (e.empty() && etag.empty()) e = "no_etag";
            record(st, e, ms_since(t), o.part_size);
            std::lock_guard<std::mutex> g(mu);
            etags[i] = etag;
        }, &ps);
        parts.merge(ps);
        // Completing needs all parts. ps holds this upload's results alone, so a failure in an
        // earlier upload does not stop this one.
        if (ps.ok != o.parts) continue;

        request done;
        done.method = "POST";
        done.path = object_path(o, key);
        done.query = {"uploadId=" + bench_uri_encode(id, false)};
        done.keep_body = true;
        done.text = "<CompleteMultipartUpload>";
        for (uint64_t i = 0; i < o.parts; i++)
            done.text += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + etags[i] +
                         "</ETag></Part>";
        done.text += "</CompleteMultipartUpload>";
        response dr;
        t0 = clock_type::now();
        err = c.perform(done, &dr);
        // S3 can answer a completion with status 200 and put the failure in the body, so the
        // status alone does not prove success.
        if (err.empty() && dr.body.find("<Error>") != std::string::npos) err = "complete_error_document";
        // Credits the whole object to the completing request: 10 parts of 8 MiB count as 80 MiB
        // here, apart from the bytes recorded for the parts.
        record(&complete, err, ms_since(t0), o.parts * o.part_size);
    }
    double complete_secs = 0;
    // Completions run one at a time, so the sum of their latencies is the time spent on them.
    for (double ms : complete.lat_ms) complete_secs += ms / 1000.0;
    if (o.json) {
        printf("{\"op\":\"MPU\",\"parts\":%" PRIu64 ",\"part_size\":%" PRIu64 ",\"concurrency\":%d,%s,\"initiate\":{%s},"
               "\"complete\":{%s}}\n",
               o.parts, o.part_size, o.concurrency, json_stats(parts, parts_secs).c_str(),
               json_stats(initiate, 0).c_str(), json_stats(complete, complete_secs).c_str());
    } else {
        print_human("upload parts", parts, parts_secs);
        print_human("initiate", initiate, 0);
        print_human("complete", complete, complete_secs);
    }
    // 3 marks a run that finished with failed requests; bad options end with 2.
    return parts.errors.empty() && complete.errors.empty() && initiate.errors.empty() ? 0 : 3;
}

void usage(FILE* f) {
    fprintf(f,
            "usage: qs3_load --port N [options]\n"
            "  --op get|put|head|list|copy|mpu|connect|stream   operation (default get)\n"
            "  --host ADDR            server address (default 127.0.0.1)\n"
            "  --bucket B             bucket (default bench)\n"
            "  --key K                one fixed key; else --key-prefix P and --keys N: P00000000 ...\n"
            "  --size S               object size, K/M/G suffixes (default 4K)\n"
            "  --concurrency C        parallel clients (default 1)\n"
            "  --duration SECONDS     run this long; --count N: this many requests (mpu: uploads)\n"
            "  --max-time SECONDS     hard bound on the run (default 600); --timeout SECONDS per socket wait\n"
            "  --sign ACCESS:SECRET   SigV4 header signing\n"
            "  --payload none|unsigned|hex   x-amz-content-sha256 of uploads (default none)\n"
            "  --prefix P --max-keys M        list: ListObjectsV2 page (default 1000)\n"
            "  --copy-source KEY      copy: the source key in the bucket\n"
            "  --parts N --part-size S        mpu: parts per upload (default 10 of 8M)\n"
            "  --json                 one JSON line instead of the human report\n");
}

// Reads the options, then fills in defaults and checks limits. Returns false after printing the
// reason. Help, a missing value or a bad size end the process directly.
bool parse_args(int argc, char** argv, options* o) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto val = [&]() -> const char* {
            if (i + 1 >= argc) {
                fprintf(stderr, "qs3_load: %s needs a value\n", a.c_str());
                exit(2);
            }
            // Advances the loop index, so the value is not read again as an option. Each option
            // must call this only once.
            return argv[++i];
        };
        auto size_val = [&](uint64_t* out) {
            const char* v = val();
            if (!parse_size(v, out)) {
                fprintf(stderr, "qs3_load: bad size %s\n", v);
                exit(2);
            }
        };
        if (a == "--help" || a == "-h") {
            usage(stdout);
            exit(0);
        } else if (a == "--op") {
            std::string v = val();
            static const std::pair<const char*, op_kind> ops[] = {
                {"get", op_kind::get},   {"put", op_kind::put},         {"head", op_kind::head},
                {"list", op_kind::list}, {"copy", op_kind::copy},       {"mpu", op_kind::mpu},
                {"connect", op_kind::connect}, {"stream", op_kind::stream}};
            bool found = false;
            for (const auto& p : ops)
                if (strcasecmp(v.c_str(), p.first) == 0) {
                    o->op = p.second;
                    o->op_name = v;
                    // The name is kept in upper case for the reports, whatever case was typed.
                    std::transform(o->op_name.begin(), o->op_name.end(), o->op_name.begin(), ::toupper);
                    found = true;
                }
            if (!found) {
                fprintf(stderr, "qs3_load: unknown operation %s\n", v.c_str());
                return false;
            }
        } else if (a == "--host") o->host = val();
        else if (a == "--port") o->port = atoi(val());
        else if (a == "--bucket") o->bucket = val();
        else if (a == "--key") o->key = val();
        else if (a == "--key-prefix") o->key_prefix = val();
        else if (a == "--keys") size_val(&o->keys);
        else if (a == "--size") size_val(&o->size);
        else if (a == "--concurrency") o->concurrency = atoi(val());
        else if (a == "--duration") o->duration = atof(val());
        else if (a == "--count") size_val(&o->count);
        else if (a == "--max-time") o->max_time = atof(val());
        else if (a == "--timeout") o->timeout = atof(val());
        else if (a == "--prefix") o->list_prefix = val();
        else if (a == "--max-keys") o->max_keys = atoi(val());
        else if (a == "--copy-source") o->copy_source = val();
        else if (a == "--parts") size_val(&o->parts);
        else if (a == "--part-size") size_val(&o->part_size);
        else if (a == "--json") o->json = true;
        else if (a == "--sign") {
            std::string v = val();
            // Splits at the first colon, so the secret may itself contain colons: "a:b:c" gives
            // "a" and "b:c". Neither side may be empty, since an empty secret would switch signing
            // off.
            size_t c = v.find(':');
            if (c == std::string::npos || c == 0 || c + 1 == v.size()) {
                fprintf(stderr, "qs3_load: --sign wants ACCESS:SECRET\n");
                return false;
            }
            o->access_key = v.substr(0, c);
            o->secret_key = v.substr(c + 1);
        } else if (a == "--payload") {
            std::string v = val();
            if (v == "none") o->payload = payload_mode::none;
            else if (v == "unsigned") o->payload = payload_mode::unsigned_payload;
            else if (v == "hex") o->payload = payload_mode::hex;
            else {
                fprintf(stderr, "qs3_load: --payload is none, unsigned or hex\n");
                return false;
            }
        } else {
            fprintf(stderr, "qs3_load: unknown option %s\n", a.c_str());
            usage(stderr);
            return false;
        }
    }
    // The stream test connects to its own listener, so it alone needs no port.
    if (o->op != op_kind::stream && (o->port < 1 || o->port > 65535)) {
        fprintf(stderr, "qs3_load: --port is required\n");
        return false;
    }
    if (o->concurrency < 1 || o->concurrency > 1024) {
        fprintf(stderr, "qs3_load: --concurrency must be 1 to 1024\n");
        return false;
    }
    // The order matters: first a default so that the run has an end, then a valid maximum, then
    // the cap. With a maximum of 2 and nothing else given, the duration becomes 5 and is cut to 2.
    if (o->duration <= 0 && o->count == 0) o->duration = 5;
    if (o->max_time <= 0) o->max_time = 600;
    if (o->duration > o->max_time) o->duration = o->max_time;
    if (o->op == op_kind::copy && o->copy_source.empty()) {
        fprintf(stderr, "qs3_load: copy needs --copy-source\n");
        return false;
    }
    // 10000 is the S3 limit on parts in one upload.
    if (o->op == op_kind::mpu && (o->parts < 1 || o->parts > 10000)) {
        fprintf(stderr, "qs3_load: --parts must be 1 to 10000\n");
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    if (!parse_args(argc, argv, &o)) return 2;
    // Has to come before the drivers and the hash below, which all read the pattern.
    make_pattern();
    if (o.op == op_kind::stream) return run_stream(o);
    if (o.op == op_kind::mpu) return run_mpu(o);

    std::string hash;
    // Computed once, outside the timed run, and shared by all workers through a pointer.
    if (o.op == op_kind::put && o.payload == payload_mode::hex) hash = pattern_sha256_hex(o.size);
    std::string list_prefix_q = bench_uri_encode(o.list_prefix, false);
    std::string copy_src = "/" + o.bucket + "/" + bench_uri_encode(o.copy_source, true);

    run_stats st;
    // Runs on many threads at once. The captured strings are only read, and results go to s, which
    // belongs to the calling worker.
    double secs = run_workers(o, o.count, [&](client& c, uint64_t i, run_stats* s) {
        auto t0 = clock_type::now();
        if (o.op == op_kind::connect) {
            std::string err = c.connect_only();
            record(s, err, ms_since(t0), 0);
            return;
        }
        request rq;
        response rs;
        uint64_t bytes = 0;
        switch (o.op) {
            case op_kind::get:
            case op_kind::head:
                rq.method = o.op == op_kind::get ? "GET" : "HEAD";
                rq.path = object_path(o, key_for(o, i));
                break;
            case op_kind::put:
                rq.method = "PUT";
                rq.path = object_path(o, key_for(o, i));
                rq.pattern_body = true;
                rq.size = o.size;
                rq.payload_hash = &hash;
                bytes = o.size;
                break;
            case op_kind::list:
                // The method stays at its default, GET.
                rq.path = "/" + o.bucket;
                rq.query = {"list-type=2", "max-keys=" + std::to_string(o.max_keys)};
                if (!o.list_prefix.empty()) rq.query.push_back("prefix=" + list_prefix_q);
                // The body is needed to count the keys on the page.
                rq.keep_body = true;
                break;
            case op_kind::copy:
                rq.method = "PUT";
                rq.path = object_path(o, "copy-" + key_for(o, i));
                rq.headers.push_back({"x-amz-copy-source", copy_src});
                rq.keep_body = true;
                // The answer does not carry the object, so the bytes come from --size. It has to
                // match the source object for the throughput to be right.
                bytes = o.size;
                break;
            // The remaining kinds do not get here: stream and mpu have returned from main, and
            // connect has returned above.
            default:
                break;
        }
        std::string err = c.perform(rq, &rs);
        // Read before the body is searched, so that the search does not add to the latency.
        double ms = ms_since(t0);
        // As with a multipart completion, S3 may report a failed copy inside a 200 answer.
        if (err.empty() && o.op == op_kind::copy && rs.body.find("<Error>") != std::string::npos)
            err = "copy_error_document";
        // Downloads count the bytes that really arrived. HEAD keeps 0, and uploads keep the size
        // set above.
        if (o.op == op_kind::get || o.op == op_kind::list) bytes = rs.body_bytes;
        record(s, err, ms, bytes);
        if (o.op == op_kind::list && err.empty()) {
            // Counted on successful pages only, so an error document does not pull the minimum
            // down to 0.
            long k = count_occurrences(rs.body, "<Key>");
            if (s->list_keys_min < 0 || k < s->list_keys_min) s->list_keys_min = k;
        }
    }, &st);

    if (o.json) {
        printf("{\"op\":\"%s\",\"size\":%" PRIu64 ",\"concurrency\":%d,%s}\n", o.op_name.c_str(), o.size,
               o.concurrency, json_stats(st, secs).c_str());
    } else {
        printf("%s size %" PRIu64 " concurrency %d\n", o.op_name.c_str(), o.size, o.concurrency);
        print_human(o.op_name.c_str(), st, secs);
    }
    return st.errors.empty() ? 0 : 3;
}
