// Load and soak driver: runs the server in this process and drives it over
// loopback with many concurrent clients and a mixed workload, checking every
// answer, every body read back, and what the run leaves behind.
//
//   soak_driver [--phase CLIENTS:SECONDS]... [--max-requests N] [--auth] [--keys N]
//   soak_driver --endpoint PORT --root DIR --bucket NAME [--phase ...] [--keys N]
//               [--gateway-errors N] [--killed FILE]
//
// Each phase starts the server on a fresh root, runs CLIENTS clients for
// SECONDS, stops the server and checks: descriptors and threads back to what
// they were, no temporary file under the root, no open upload left, every key
// readable as a whole written version, every acknowledged object of its own
// key still there whole and listed by paging, and the request counter grown
// by exactly the answers received (a failed copy is not counted; a connection
// refused by admission gets no answer and is not counted either).
//
// With --endpoint the server is one already running at 127.0.0.1:PORT (a load
// balancer in front of several, say), whose storage root DIR this process can
// read; the phases share it, each in a bucket of its own (NAME-1, NAME-2, ...),
// and every request is signed with QS3_ACCESS_KEY and QS3_SECRET_KEY when they
// are set. The checks are those that do not need the server in this process.
// --gateway-errors N accepts up to N answers 502, 503 or 504 that are not S3
// error documents (a load balancer's, while a backend is down) and takes them
// as lost answers; --killed FILE names a file where the moments a backend was
// killed are written (nanoseconds since the epoch, one a line), and temporary
// files last written before one of them, plus a second, are taken for that
// backend's and accepted.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quorvane_s3.h"
#include "store/tmpname.h"
#include "support/digests.h"
#include "support/signer.h"
#include "support/test_client.h"

namespace {

const sigv4_keys k_keys{"AKIDSOAK", "soak/secret+KEY"};
constexpr int k_default_keys = 48;
constexpr int k_refusal_retries = 400;
// Objects of their own keys (never overwritten or deleted) live under this prefix.
const char* const k_acked_prefix = "acked/";
// A temporary file last written this long after a backend was killed is no longer its.
constexpr int64_t k_killed_write_ns = 1000000000;

using clock_type = std::chrono::steady_clock;

// A piece of content: size bytes of a stream that the seed determines.
struct segment {
    uint64_t seed;
    size_t size;
};
// One written version of a key: its segments joined (one for a PUT, the parts
// for a completed upload).
struct version {
    std::vector<segment> parts;
    size_t size = 0;
    std::string md5;
};

void append_segment(std::string& out, const segment& s) {
    uint64_t x = s.seed | 1;
    size_t start = out.size();
    out.resize(start + s.size);
    for (size_t i = 0; i < s.size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        size_t n = std::min<size_t>(8, s.size - i);
        memcpy(&out[start + i], &x, n);
    }
}
std::string content_of(const version& v) {
    std::string s;
    s.reserve(v.size);
    for (auto& p : v.parts) append_segment(s, p);
    return s;
}
version make_version(std::vector<segment> parts) {
    version v;
    v.parts = std::move(parts);
    for (auto& p : v.parts) v.size += p.size;
    v.md5 = md5_hex(content_of(v));
    return v;
}

// What may be stored under one key: every version ever sent for it. A version
// is recorded before its request goes out, since it may land even when the
// answer is lost. A copy makes the destination able to hold whatever its
// source can hold, also versions written to the source while the copy runs,
// so a copy records a link rather than a snapshot.
struct key_state {
    std::vector<version> versions;
    std::set<std::string> md5s;
    std::set<size_t> sources;
};

class version_registry {
public:
    explicit version_registry(size_t keys) : states_(keys) {}
    void add(size_t k, const version& v) {
        std::lock_guard<std::mutex> g(m_);
        if (states_[k].md5s.insert(v.md5).second) states_[k].versions.push_back(v);
    }
    void link(size_t dst, size_t src) {
        std::lock_guard<std::mutex> g(m_);
        if (dst != src) states_[dst].sources.insert(src);
    }
    bool has_md5(size_t k, const std::string& md5) {
        std::lock_guard<std::mutex> g(m_);
        for (size_t i : reachable(k))
            if (states_[i].md5s.count(md5)) return true;
        return false;
    }
    // Versions of that total size among what k can hold.
    std::vector<version> of_size(size_t k, uint64_t size) {
        std::lock_guard<std::mutex> g(m_);
        std::vector<version> out;
        for (size_t i : reachable(k))
            for (auto& v : states_[i].versions)
                if (v.size == size) out.push_back(v);
        return out;
    }
    // Whether bytes [first, first + got.size()) of some version of that total size equal got.
    bool has_slice(size_t k, uint64_t total, uint64_t first, const std::string& got) {
        for (auto& v : of_size(k, total)) {
            std::string c = content_of(v);
            if (first + got.size() <= c.size() && c.compare(first, got.size(), got) == 0) return true;
        }
        return false;
    }

private:
    std::vector<size_t> reachable(size_t k) {
        std::vector<size_t> out{k};
        std::vector<bool> seen(states_.size());
        seen[k] = true;
        for (size_t at = 0; at < out.size(); at++)
            for (size_t s : states_[out[at]].sources)
                if (!seen[s]) {
                    seen[s] = true;
                    out.push_back(s);
                }
        return out;
    }
    std::mutex m_;
    std::vector<key_state> states_;
};

struct phase_result {
    std::mutex m;
    std::map<std::string, uint64_t> answers;  // "op status code"
    std::vector<std::string> errors;
    uint64_t error_count = 0;
    std::vector<uint32_t> latencies_us;
    uint64_t requests = 0, answered = 0, refused = 0, uncounted = 0, get_checked = 0, bytes_checked = 0;
    uint64_t gateway_errors = 0, cut_answers = 0, acked = 0, pages = 0;
};

std::string unquote(std::string s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
    const std::string q = "&quot;";
    if (s.size() >= 12 && s.compare(0, 6, q) == 0 && s.compare(s.size() - 6, 6, q) == 0)
        return s.substr(6, s.size() - 12);
    return s;
}

struct config {
    bool auth = false;
    sigv4_keys keys = k_keys;
    uint64_t max_requests = 5000000;
    int keys_count = k_default_keys;
    int endpoint_port = 0;  // an external server at 127.0.0.1:PORT; 0: the one in this process
    std::string root;       // with endpoint_port: that server's storage root
    std::string bucket = "soak";
    uint64_t gateway_errors_max = 0;
    std::string killed_file;
};

class soak_run {
public:
    soak_run(int port, const std::string& root, const std::string& bucket, const config& cfg, int clients,
             int seconds)
        : port_(port), root_(root), bucket_(bucket), cfg_(cfg), clients_(clients), seconds_(seconds),
          reg_((size_t)cfg.keys_count) {
        for (int i = 0; i < cfg.keys_count / 2; i++) keys_.push_back("k" + std::to_string(i));
        for (int i = cfg.keys_count / 2; i < cfg.keys_count; i++)
            keys_.push_back("d" + std::to_string(i % 4) + "/sub/k" + std::to_string(i));
    }

    void run() {
        auto deadline = clock_type::now() + std::chrono::seconds(seconds_);
        std::vector<std::thread> ts;
        for (int i = 0; i < clients_; i++)
            ts.emplace_back([this, i, deadline] { client(i, deadline); });
        for (auto& t : ts) t.join();
    }

    // Every key read once more, alone: a whole written version or no object;
    // every acknowledged object of its own key there whole, and listed.
    void final_sweep() {
        for (size_t i = 0; i < keys_.size(); i++) {
            http_response r = exchange("final-get", "GET", target_of(i), {}, {});
            if (!r.answered || r.status == 404) continue;
            if (r.status != 200 || !reg_.has_md5(i, md5_hex(r.body)))
                bad("final-get", r, "key " + keys_[i] + " does not hold a written version");
        }
        std::map<std::string, std::string> acked;
        {
            std::lock_guard<std::mutex> g(acked_m_);
            acked = acked_;
        }
        for (auto& [key, md5] : acked) {
            http_response r = exchange("final-get-acked", "GET", "/" + bucket_ + "/" + key, {}, {});
            if (!r.answered) continue;
            if (r.status != 200 || md5_hex(r.body) != md5) bad("final-get-acked", r, "acknowledged " + key + " lost");
        }
        page_through(100, true, acked);
    }

    // A new, empty bucket: what a run checks must be what it wrote.
    bool create_bucket() {
        if (exchange("create-bucket", "PUT", "/" + bucket_, {}, {}).status != 200) return false;
        http_response r = exchange("create-bucket", "GET", "/" + bucket_ + "?max-keys=1", {}, {});
        return r.status == 200 && xml_tag(r.body, "Contents").empty() && xml_tag(r.body, "Key").empty();
    }

    phase_result& result() { return res_; }
    // Upload IDs this run was given; read once the clients are done.
    const std::set<std::string>& uploads() const { return uploads_; }

private:
    struct rng {
        std::mt19937_64 g;
        uint64_t next() { return g(); }
        int below(int n) { return (int)(g() % (uint64_t)n); }
    };

    void client(int id, clock_type::time_point deadline) {
        rng r{std::mt19937_64((uint64_t)id * 0x9e3779b97f4a7c15ULL + 12345)};
        int own = 0;
        while (clock_type::now() < deadline && issued_.load() < cfg_.max_requests) {
            int op = r.below(100);
            if (op < 20) op_put(r);
            else if (op < 24) op_put_acked(r, id, own++);
            else if (op < 42) op_get(r);
            else if (op < 52) op_get_range(r);
            else if (op < 60) op_head(r);
            else if (op < 64) op_list(r);
            else if (op < 66) op_list_acked(r);
            else if (op < 74) op_copy(r);
            else if (op < 81) op_delete(r);
            else if (op < 86) op_multi_delete(r);
            else op_multipart(r);
        }
    }

    std::string target_of(size_t k) const { return "/" + bucket_ + "/" + keys_[k]; }

    segment random_segment(rng& r) {
        int pick = r.below(100);
        size_t size;
        if (pick < 5) size = 0;
        else if (pick < 70) size = 1 + (size_t)r.below(8192);
        else if (pick < 95) size = 8192 + (size_t)r.below(120000);
        else size = 262144 + (size_t)r.below(400000);
        return {r.next(), size};
    }

    // One request over its own connection; a connection refused by admission
    // (closed without a byte) is tried again after a short pause.
    http_response exchange(const std::string& op, const std::string& method, const std::string& target,
                           const header_list& headers, const std::string& body, bool chunked = false,
                           const std::string& raw_body = {}) {
        header_list h = headers;
        std::string wire_body = chunked ? raw_body : body;
        if (cfg_.auth) {
            std::string payload = chunked ? "UNSIGNED-PAYLOAD" : payload_sha256(body);
            if (!chunked && !body.empty()) h.emplace_back("Content-Length", std::to_string(body.size()));
            h = sigv4_sign(method, target, h, payload, cfg_.keys);
        }
        // Hop-by-hop headers stay unsigned, as clients leave them: a proxy
        // replaces them (a chunked body may go on with a Content-Length).
        if (chunked) h.emplace_back("Transfer-Encoding", "chunked");
        // One request per connection, also where a proxy would keep it open.
        h.emplace_back("Connection", "close");
        std::string wire = build_request(method, target, h, wire_body);
        for (int attempt = 0;; attempt++) {
            issued_++;
            auto t0 = clock_type::now();
            http_response resp = http_raw(port_, wire, 30000);
            auto us = std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - t0).count();
            {
                std::lock_guard<std::mutex> g(res_.m);
                res_.requests++;
                if (resp.answered && is_gateway_error(resp)) {
                    // The request may or may not have been carried out: as good as no answer.
                    res_.gateway_errors++;
                    res_.answers[op + " " + std::to_string(resp.status) + " gateway"]++;
                    resp.answered = false;
                    return resp;
                }
                // Behind a load balancer, a backend killed while it sent a body leaves the body
                // shorter than its Content-Length: as good as no answer, where backends are killed.
                if (resp.answered && !cfg_.killed_file.empty() && method != "HEAD" && body_cut(resp)) {
                    res_.cut_answers++;
                    res_.answers[op + " " + std::to_string(resp.status) + " cut"]++;
                    resp.answered = false;
                    return resp;
                }
                if (resp.answered) {
                    res_.answered++;
                    res_.latencies_us.push_back((uint32_t)std::min<long long>(us, UINT32_MAX));
                    std::string code = xml_tag(resp.body, "Code");
                    res_.answers[op + " " + std::to_string(resp.status) + (code.empty() ? "" : " " + code)]++;
                    return resp;
                }
                res_.refused++;
                if (attempt >= k_refusal_retries) {
                    record_error("%s %s: no answer after %d attempts", method.c_str(), target.c_str(), attempt + 1);
                    return resp;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2 + attempt % 8));
        }
    }

    template <typename... A>
    void record_error(const char* fmt, A... a) {
        res_.error_count++;
        if (res_.errors.size() >= 40) return;
        char buf[1024];
        snprintf(buf, sizeof buf, fmt, a...);
        res_.errors.push_back(buf);
    }
    void bad(const std::string& op, const http_response& r, const std::string& why) {
        std::lock_guard<std::mutex> g(res_.m);
        auto printable = [](std::string t) {
            t = t.substr(0, 300);
            for (char& c : t)
                if ((unsigned char)c < 32 || (unsigned char)c > 126) c = c == '\n' ? '|' : '.';
            return t;
        };
        std::string head = printable(r.head), body = printable(r.body);
        record_error("%s: %s | %s | %s", op.c_str(), why.c_str(), head.c_str(), body.c_str());
    }
    // A body shorter than the Content-Length its answer declared.
    static bool body_cut(const http_response& r) {
        std::string length = r.header("Content-Length");
        return !length.empty() && r.body.size() < std::stoull(length);
    }
    static bool is_gateway_error(const http_response& r) {
        return (r.status == 502 || r.status == 503 || r.status == 504) && xml_tag(r.body, "Code").empty();
    }
    bool is_error(const http_response& r, int status, const char* code, const char* message) {
        return r.status == status && xml_tag(r.body, "Code") == code && xml_tag(r.body, "Message") == message;
    }
    bool no_such_key(const http_response& r) {
        return is_error(r, 404, "NoSuchKey", "The specified key does not exist");
    }

    void op_put(rng& r) {
        size_t k = (size_t)r.below((int)keys_.size());
        version v = make_version({random_segment(r)});
        reg_.add(k, v);
        std::string data = content_of(v);
        bool chunked = r.below(4) == 0;
        std::string framed;
        if (chunked) {
            size_t at = 0;
            while (at < data.size()) {
                size_t n = std::min<size_t>(data.size() - at, 1 + (size_t)r.below(70000));
                char line[32];
                snprintf(line, sizeof line, "%zx\r\n", n);
                framed.append(line).append(data, at, n).append("\r\n");
                at += n;
            }
            framed.append("0\r\n\r\n");
        }
        http_response resp = exchange("put", "PUT", target_of(k), {{"Content-Type", "application/x-soak"}}, data,
                                      chunked, framed);
        if (!resp.answered) return;
        if (resp.status != 200 || resp.header("ETag") != "\"" + v.md5 + "\"")
            bad("put", resp, "expected 200 with ETag " + v.md5);
    }

    // A PUT of a key no other request touches; once answered, it must stay.
    void op_put_acked(rng& r, int client, int n) {
        std::string key = std::string(k_acked_prefix) + "c" + std::to_string(client) + "-" + std::to_string(n);
        std::string data;
        append_segment(data, {r.next(), 1 + (size_t)r.below(20000)});
        std::string md5 = md5_hex(data);
        http_response resp = exchange("put-acked", "PUT", "/" + bucket_ + "/" + key, {}, data);
        if (!resp.answered) return;
        if (resp.status != 200 || resp.header("ETag") != "\"" + md5 + "\"")
            return bad("put-acked", resp, "expected 200 with ETag " + md5);
        {
            std::lock_guard<std::mutex> g(acked_m_);
            acked_[key] = md5;
        }
        std::lock_guard<std::mutex> g(res_.m);
        res_.acked++;
    }

    // Pages through the acknowledged keys; every one acknowledged before the first
    // page must be listed, once and in order (each page may come from another
    // server behind a load balancer: no continuation token may be lost).
    void op_list_acked(rng& r) {
        std::map<std::string, std::string> before;
        {
            std::lock_guard<std::mutex> g(acked_m_);
            before = acked_;
        }
        page_through(10 + r.below(91), r.below(2) == 0, before);
    }

    void page_through(int max_keys, bool v2, const std::map<std::string, std::string>& expected) {
        std::string token, last;
        std::set<std::string> listed;
        for (int page = 0; page < 100000; page++) {
            std::string target = "/" + bucket_ + "?" + (v2 ? "list-type=2&" : "") + "prefix=" + k_acked_prefix +
                                 "&max-keys=" + std::to_string(max_keys);
            if (!token.empty()) target += (v2 ? "&continuation-token=" : "&marker=") + url_encode(token);
            http_response resp = exchange("list-acked", "GET", target, {}, {});
            if (!resp.answered) return;
            if (resp.status != 200) return bad("list-acked", resp, "expected a ListBucketResult");
            {
                std::lock_guard<std::mutex> g(res_.m);
                res_.pages++;
            }
            for (const std::string& entry : xml_tags(resp.body, "Contents")) {
                std::string key = xml_tag(entry, "Key");
                if (key <= last) return bad("list-acked", resp, "key " + key + " not after " + last);
                last = key;
                listed.insert(key);
            }
            if (xml_tag(resp.body, "IsTruncated") != "true") break;
            token = xml_tag(resp.body, v2 ? "NextContinuationToken" : "NextMarker");
            // Version 1 without a delimiter hands out no NextMarker: a client pages with the last key.
            if (!v2 && token.empty()) token = xml_unescape(last);
            if (token.empty()) return bad("list-acked", resp, "truncated without a token");
        }
        for (auto& [key, md5] : expected)
            if (!listed.count(key)) {
                std::lock_guard<std::mutex> g(res_.m);
                return record_error("list-acked: paging with %d keys a page (%s) lost %s, acknowledged before it began",
                                    max_keys, v2 ? "v2" : "v1", key.c_str());
            }
    }

    void op_get(rng& r) {
        size_t k = (size_t)r.below((int)keys_.size());
        http_response resp = exchange("get", "GET", target_of(k), {}, {});
        if (!resp.answered || no_such_key(resp)) return;
        if (resp.status != 200) return bad("get", resp, "unexpected answer");
        if (!reg_.has_md5(k, md5_hex(resp.body)))
            return bad("get", resp, "body of " + std::to_string(resp.body.size()) + " bytes is no written version");
        std::lock_guard<std::mutex> g(res_.m);
        res_.get_checked++;
        res_.bytes_checked += resp.body.size();
    }

    void op_get_range(rng& r) {
        size_t k = (size_t)r.below((int)keys_.size());
        uint64_t a = (uint64_t)r.below(20000), b = a + (uint64_t)r.below(70000);
        std::string range = r.below(5) == 0 ? "bytes=-" + std::to_string(1 + r.below(5000))
                                            : "bytes=" + std::to_string(a) + "-" + std::to_string(b);
        http_response resp = exchange("get-range", "GET", target_of(k), {{"Range", range}}, {});
        if (!resp.answered || no_such_key(resp)) return;
        if (is_error(resp, 416, "InvalidRange", "The requested range is not satisfiable")) return;
        if (resp.status != 206) return bad("get-range", resp, "unexpected answer to " + range);
        unsigned long long first = 0, last = 0, total = 0;
        if (sscanf(resp.header("Content-Range").c_str(), "bytes %llu-%llu/%llu", &first, &last, &total) != 3 ||
            last - first + 1 != resp.body.size())
            return bad("get-range", resp,
                       "Content-Range " + resp.header("Content-Range") + " does not describe the body of " +
                           std::to_string(resp.body.size()) + " bytes");
        if (!reg_.has_slice(k, total, first, resp.body))
            return bad("get-range", resp, "range " + range + " is no slice of a written version");
        std::lock_guard<std::mutex> g(res_.m);
        res_.get_checked++;
        res_.bytes_checked += resp.body.size();
    }

    void op_head(rng& r) {
        size_t k = (size_t)r.below((int)keys_.size());
        http_response resp = exchange("head", "HEAD", target_of(k), {}, {});
        if (!resp.answered || resp.status == 404) return;
        if (resp.status != 200 || reg_.of_size(k, strtoull(resp.header("Content-Length").c_str(), nullptr, 10)).empty())
            bad("head", resp, "expected 200 with the size of a written version");
    }

    void op_list(rng& r) {
        static const char* const prefixes[] = {"", "k1", "d1/", "d2/sub/", "zz"};
        std::string prefix = prefixes[r.below(5)];
        bool v2 = r.below(2) == 0;
        std::string target = "/" + bucket_ + "?" + (v2 ? "list-type=2&" : "") + "prefix=" + prefix;
        if (r.below(3) == 0) target += "&delimiter=/";
        http_response resp = exchange("list", "GET", target, {}, {});
        if (!resp.answered) return;
        if (resp.status != 200 || resp.body.find("<ListBucketResult") == std::string::npos)
            return bad("list", resp, "expected a ListBucketResult");
        for (const std::string& entry : xml_tags(resp.body, "Contents")) {
            std::string key = xml_tag(entry, "Key");
            std::string etag = unquote(xml_tag(entry, "ETag"));
            if (key.rfind(k_acked_prefix, 0) == 0) continue;
            auto it = std::find(keys_.begin(), keys_.end(), key);
            if (it == keys_.end()) return bad("list", resp, "listed an unknown key " + key);
            if (key.compare(0, prefix.size(), prefix) != 0) return bad("list", resp, "key outside the prefix");
            // The listing's ETag is the digest of the file as the listing read it;
            // one removed between its stat and its reading is listed with zeros.
            if (etag != std::string(32, '0') && !reg_.has_md5((size_t)(it - keys_.begin()), etag))
                return bad("list", resp, "listed " + key + " with " + etag + ", the digest of no written version");
        }
    }

    void op_copy(rng& r) {
        size_t src = (size_t)r.below((int)keys_.size()), dst = (size_t)r.below((int)keys_.size());
        reg_.link(dst, src);
        std::string source = (r.below(2) ? "" : "/") + bucket_ + "/" + keys_[src];
        http_response resp = exchange("copy", "PUT", target_of(dst), {{"x-amz-copy-source", source}}, {});
        if (!resp.answered) return;
        if (resp.status != 200) {
            std::lock_guard<std::mutex> g(res_.m);
            res_.uncounted++;
        }
        if (is_error(resp, 404, "NoSuchKey", "The source key does not exist")) return;
        // The source can vanish between its stat and its opening.
        if (is_error(resp, 500, "InternalError", "Copy failed")) return;
        if (resp.status != 200 || resp.body.find("<CopyObjectResult>") == std::string::npos)
            return bad("copy", resp, "unexpected answer");
        if (!reg_.has_md5(dst, unquote(xml_tag(resp.body, "ETag"))))
            bad("copy", resp, "copy result names the digest of no written version");
    }

    void op_delete(rng& r) {
        size_t k = (size_t)r.below((int)keys_.size());
        http_response resp = exchange("delete", "DELETE", target_of(k), {}, {});
        if (resp.answered && resp.status != 204) bad("delete", resp, "expected 204");
    }

    void op_multi_delete(rng& r) {
        int n = 1 + r.below(3);
        std::vector<std::string> ks;
        std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Delete>";
        for (int i = 0; i < n; i++) {
            ks.push_back(keys_[(size_t)r.below((int)keys_.size())]);
            body += "<Object><Key>" + ks.back() + "</Key></Object>";
        }
        body += "</Delete>";
        http_response resp = exchange("multi-delete", "POST", "/" + bucket_ + "?delete", {}, body);
        if (!resp.answered) return;
        if (resp.status != 200) return bad("multi-delete", resp, "expected 200");
        size_t at = 0, end = 0;
        for (auto& k : ks) {
            std::string entry = xml_tag(resp.body, "Deleted", at, &end);
            if (xml_tag(entry, "Key") != k) return bad("multi-delete", resp, "expected Deleted for " + k);
            at = end;
        }
    }

    void op_multipart(rng& r) {
        size_t k = (size_t)r.below((int)keys_.size());
        std::string target = target_of(k);
        http_response resp = exchange("mpu-initiate", "POST", target + "?uploads", {}, {});
        if (!resp.answered) return;
        std::string id = xml_tag(resp.body, "UploadId");
        if (resp.status != 200 || id.size() != 32) return bad("mpu-initiate", resp, "expected an UploadId");
        {
            std::lock_guard<std::mutex> g(res_.m);
            uploads_.insert(id);
        }
        int parts = 1 + r.below(4);
        std::vector<segment> segs;
        std::string doc = "<CompleteMultipartUpload>";
        for (int p = 1; p <= parts; p++) {
            segment s{r.next(), 1 + (size_t)r.below(60000)};
            segs.push_back(s);
            std::string data;
            append_segment(data, s);
            std::string md5 = md5_hex(data);
            resp = exchange("mpu-part", "PUT", target + "?partNumber=" + std::to_string(p) + "&uploadId=" + id, {}, data);
            if (!resp.answered) return abandon(target, id);
            if (resp.status != 200 || resp.header("ETag") != "\"" + md5 + "\"")
                return bad("mpu-part", resp, "expected 200 with the part's ETag");
            doc += "<Part><PartNumber>" + std::to_string(p) + "</PartNumber><ETag>\"" + md5 + "\"</ETag></Part>";
        }
        doc += "</CompleteMultipartUpload>";
        if (r.below(6) == 0) {
            resp = exchange("mpu-abort", "DELETE", target + "?uploadId=" + id, {}, {});
            // Behind a load balancer a backend killed after aborting but before answering has the
            // abort sent again to another one, which finds the upload gone.
            bool retried = !cfg_.killed_file.empty() && no_such_upload(resp);
            if (resp.answered && resp.status != 204 && !retried) bad("mpu-abort", resp, "expected 204");
            return;
        }
        version v = make_version(segs);
        reg_.add(k, v);
        resp = exchange("mpu-complete", "POST", target + "?uploadId=" + id, {}, doc);
        if (!resp.answered) return abandon(target, id);
        std::string etag = unquote(xml_tag(resp.body, "ETag"));
        std::string suffix = "-" + std::to_string(parts);
        if (resp.status != 200 || etag.size() != 32 + suffix.size() || etag.compare(32, std::string::npos, suffix) != 0)
            bad("mpu-complete", resp, "expected 200 with a multipart ETag");
    }

    // An upload whose last answer was lost is aborted, so that none stays open.
    void abandon(const std::string& target, const std::string& id) {
        for (int attempt = 0; attempt < 20; attempt++) {
            http_response resp = exchange("mpu-abandon", "DELETE", target + "?uploadId=" + id, {}, {});
            if (resp.answered && (resp.status == 204 || no_such_upload(resp))) return;
            if (resp.answered) return bad("mpu-abandon", resp, "expected 204 or NoSuchUpload");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    bool no_such_upload(const http_response& r) {
        return is_error(r, 404, "NoSuchUpload", "The specified multipart upload does not exist");
    }

    int port_;
    std::string root_;
    std::string bucket_;
    config cfg_;
    int clients_, seconds_;
    std::vector<std::string> keys_;
    version_registry reg_;
    std::mutex acked_m_;
    std::map<std::string, std::string> acked_;  // acknowledged keys of their own, and their MD5
    std::atomic<uint64_t> issued_{0};
    phase_result res_;
    std::set<std::string> uploads_;  // under res_.m
};

int count_dir(const char* path) {
    DIR* d = opendir(path);
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) n++;
    closedir(d);
    return n - (strcmp(path, "/proc/self/fd") == 0 ? 1 : 0);  // the descriptor of this listing
}

uint64_t stats_requests() {
    const char* s = s3_get_stats_json();
    const char* at = strstr(s, "\"requests_count\":");
    return at ? strtoull(at + 17, nullptr, 10) : 0;
}

// Files a finished request must not leave: temporary names of uploads,
// completions and sidecar writes (paths relative to root).
std::vector<std::string> leftovers(const std::string& root) {
    std::vector<std::string> out;
    for (auto& p : list_tree(root)) {
        if (p.back() == '/') continue;
        size_t slash = p.rfind('/');
        std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
        bool tmp = last.size() >= 4 && last.compare(last.size() - 4, 4, ".tmp") == 0;
        if (last.rfind(".upload-", 0) == 0 || last.rfind(".mpu-", 0) == 0 || last.rfind(".meta-", 0) == 0 || tmp)
            out.push_back(p);
    }
    return out;
}

int64_t mtime_ns(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    return (int64_t)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
}

// One kill of a backend: when (nanoseconds since the epoch), and the process killed.
struct backend_kill {
    int64_t at_ns;
    uint64_t pid;
};

// Whether a file last written at mtime can be the work of a backend killed at one of kills
// (with pid given: of that very process).
bool written_before_a_kill(int64_t mtime, const std::vector<backend_kill>& kills, uint64_t pid = 0) {
    for (const backend_kill& k : kills)
        if (mtime >= 0 && mtime <= k.at_ns + k_killed_write_ns && (pid == 0 || pid == k.pid)) return true;
    return false;
}

// The kills file: one line "NANOSECONDS PID" a kill.
std::vector<backend_kill> read_kills(const std::string& file) {
    std::vector<backend_kill> out;
    if (file.empty()) return out;
    FILE* f = fopen(file.c_str(), "r");
    if (!f) return out;
    long long at;
    unsigned long long pid;
    while (fscanf(f, "%lld %llu", &at, &pid) == 2) out.push_back(backend_kill{at, pid});
    fclose(f);
    return out;
}

// What a phase left on disk in its bucket: temporary files and upload
// directories. Those a killed backend can have left (last written before it
// died) are accepted and counted in *accepted: temporary files whose names carry
// the killed process's id, and upload directories of an initiation whose answer
// was lost or of a completion cut short (no "meta" left, so no abort reaches
// them). With external false every upload directory is a problem.
void check_disk(const std::string& root, const std::string& bucket, bool external, const std::set<std::string>& uploads,
                const std::vector<backend_kill>& kills, std::vector<std::string>* problems, int* accepted) {
    std::vector<std::string> dirs{root};
    if (external) dirs = {root + "/" + bucket, root + "/.s3meta/" + bucket, root + "/.mpu/" + bucket};
    for (auto& d : dirs)
        for (auto& p : leftovers(d)) {
            // A temporary, or a file inside a completion's snapshot directory: the name that
            // carries the process id is the temporary's own.
            size_t end = p.find(".tmp/");
            std::string tmp = end == std::string::npos ? p : p.substr(0, end + 4);
            uint64_t pid = 0;
            tmp_name_kind(tmp.substr(tmp.rfind('/') == std::string::npos ? 0 : tmp.rfind('/') + 1), &pid);
            if (pid != 0 && written_before_a_kill(mtime_ns(d + "/" + p), kills, pid)) (*accepted)++;
            else problems->push_back("temporary file left: " + d + "/" + p);
        }
    std::string area = root + "/.mpu/" + bucket;
    DIR* dir = opendir(area.c_str());
    if (!dir) return;
    int open_uploads = 0;
    while (dirent* e = readdir(dir)) {
        std::string id = e->d_name;
        if (id == "." || id == "..") continue;
        bool ended = mtime_ns(area + "/" + id + "/meta") < 0;
        if (external && (ended || !uploads.count(id)) && written_before_a_kill(mtime_ns(area + "/" + id), kills)) {
            (*accepted)++;
            continue;
        }
        open_uploads++;
        if (external) problems->push_back("multipart upload left open: " + id);
    }
    closedir(dir);
    if (!external && open_uploads > 0)
        problems->push_back(std::to_string(open_uploads) + " multipart uploads left open");
}

// Waits up to 5 s for a count to come back down (connection threads drain a
// closed request's input for up to 2 s after answering).
bool settles(const char* path, int baseline, int* now) {
    for (int i = 0; i < 50; i++) {
        *now = count_dir(path);
        if (*now <= baseline) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

void print_phase(const config& cfg, int clients, double elapsed, phase_result& res, const std::string& extra,
                 const std::vector<std::string>& problems) {
    std::vector<uint32_t>& lat = res.latencies_us;
    std::sort(lat.begin(), lat.end());
    auto pct = [&](double q) { return lat.empty() ? 0.0 : lat[(size_t)(q * (double)(lat.size() - 1))] / 1000.0; };
    printf("phase: %d clients, %.1f s, auth %s%s\n", clients, elapsed, cfg.auth ? "on" : "off",
           cfg.endpoint_port ? (", server at 127.0.0.1:" + std::to_string(cfg.endpoint_port)).c_str() : "");
    printf("  connections %llu, answered %llu (%.0f/s), refused by admission %llu, failed copies %llu\n",
           (unsigned long long)res.requests, (unsigned long long)res.answered, res.answered / elapsed,
           (unsigned long long)res.refused, (unsigned long long)res.uncounted);
    printf("  latency ms: p50 %.2f, p90 %.2f, p99 %.2f, max %.2f\n", pct(0.5), pct(0.9), pct(0.99), pct(1.0));
    printf("  bodies checked %llu (%llu bytes); acknowledged objects of their own %llu; listing pages %llu\n",
           (unsigned long long)res.get_checked, (unsigned long long)res.bytes_checked, (unsigned long long)res.acked,
           (unsigned long long)res.pages);
    printf("  answers:\n");
    for (auto& [k, n] : res.answers) printf("    %-40s %llu\n", k.c_str(), (unsigned long long)n);
    printf("%s", extra.c_str());
    printf("  errors: %zu\n", problems.size());
    for (auto& p : problems) printf("    %s\n", p.c_str());
    fflush(stdout);
}

void add_answer_errors(const phase_result& res, std::vector<std::string>* problems) {
    for (auto& e : res.errors) problems->push_back(e);
    if (res.error_count > res.errors.size())
        problems->push_back("... and " + std::to_string(res.error_count - res.errors.size()) + " more answer errors");
}

int run_phase(const config& cfg, int clients, int seconds) {
    std::string root = make_temp_dir();
    if (root.empty()) {
        fprintf(stderr, "soak: cannot create a temporary root\n");
        return 1;
    }
    int fds0 = count_dir("/proc/self/fd"), threads0 = count_dir("/proc/self/task");
    int port = 0;
    bool started = false;
    for (int attempt = 0; attempt < 20 && !started; attempt++) {
        port = free_port();
        started = s3_server_start(port, root.c_str(), cfg.auth ? k_keys.access_key.c_str() : "",
                                  cfg.auth ? k_keys.secret_key.c_str() : "") == 0;
    }
    if (!started) {
        fprintf(stderr, "soak: server did not start: %s\n", s3_last_error());
        return 1;
    }
    soak_run run(port, root, cfg.bucket, cfg, clients, seconds);
    if (!run.create_bucket()) {
        fprintf(stderr, "soak: cannot create the bucket\n");
        s3_server_stop();
        return 1;
    }
    uint64_t before = stats_requests(), answered_before = run.result().answered;
    auto t0 = clock_type::now();
    run.run();
    double elapsed = std::chrono::duration<double>(clock_type::now() - t0).count();
    uint64_t after = stats_requests();
    phase_result& res = run.result();
    std::vector<std::string> problems;

    uint64_t expect = res.answered - answered_before - res.uncounted;
    if (after - before != expect)
        problems.push_back("requests_count grew by " + std::to_string(after - before) + ", answers counted " +
                           std::to_string(expect));
    if (clients <= 32 && res.refused != 0)
        problems.push_back(std::to_string(res.refused) + " connections refused with only " + std::to_string(clients) +
                           " clients");
    run.final_sweep();
    s3_server_stop();

    int fds = 0, threads = 0;
    if (!settles("/proc/self/fd", fds0, &fds))
        problems.push_back("descriptors: " + std::to_string(fds0) + " before, " + std::to_string(fds) + " after");
    if (!settles("/proc/self/task", threads0, &threads))
        problems.push_back("threads: " + std::to_string(threads0) + " before, " + std::to_string(threads) + " after");
    int accepted = 0;
    check_disk(root, cfg.bucket, false, run.uploads(), {}, &problems, &accepted);
    add_answer_errors(res, &problems);
    char extra[256];
    snprintf(extra, sizeof extra, "  requests_count delta %llu; descriptors %d -> %d, threads %d -> %d\n",
             (unsigned long long)(after - before), fds0, fds, threads0, threads);
    print_phase(cfg, clients, elapsed, res, extra, problems);
    remove_tree(root);
    return problems.empty() ? 0 : 1;
}

// A phase against a server this process did not start: only what the answers
// and the storage root show can be checked.
int run_external_phase(const config& cfg, const std::string& bucket, int clients, int seconds) {
    soak_run run(cfg.endpoint_port, cfg.root, bucket, cfg, clients, seconds);
    if (!run.create_bucket()) {
        fprintf(stderr, "soak: cannot create the bucket %s, or it is not empty\n", bucket.c_str());
        return 1;
    }
    auto t0 = clock_type::now();
    run.run();
    double elapsed = std::chrono::duration<double>(clock_type::now() - t0).count();
    run.final_sweep();
    phase_result& res = run.result();
    std::vector<std::string> problems;
    if (res.gateway_errors > cfg.gateway_errors_max)
        problems.push_back(std::to_string(res.gateway_errors) + " answers from a gateway, not a server (at most " +
                           std::to_string(cfg.gateway_errors_max) + " accepted)");
    int accepted = 0;
    std::vector<backend_kill> kills = read_kills(cfg.killed_file);
    check_disk(cfg.root, bucket, true, run.uploads(), kills, &problems, &accepted);
    add_answer_errors(res, &problems);
    char extra[256];
    snprintf(extra, sizeof extra, "  gateway errors %llu, answers cut %llu; backends killed %zu, files they left %d\n",
             (unsigned long long)res.gateway_errors, (unsigned long long)res.cut_answers, kills.size(), accepted);
    print_phase(cfg, clients, elapsed, res, extra, problems);
    return problems.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    config cfg;
    std::vector<std::pair<int, int>> phases;
    auto number = [&](int i, long lo, long hi, long* out) {
        char* end = nullptr;
        long v = strtol(argv[i], &end, 10);
        if (!*argv[i] || *end || v < lo || v > hi) return false;
        *out = v;
        return true;
    };
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        long v = 0;
        bool has_value = i + 1 < argc;
        if (a == "--phase" && has_value) {
            int c = 0, s = 0;
            if (sscanf(argv[++i], "%d:%d", &c, &s) != 2 || c < 1 || c > 256 || s < 1 || s > 3600) {
                fprintf(stderr, "soak: --phase CLIENTS:SECONDS\n");
                return 2;
            }
            phases.emplace_back(c, s);
        } else if (a == "--max-requests" && has_value) {
            cfg.max_requests = strtoull(argv[++i], nullptr, 10);
        } else if (a == "--auth") {
            cfg.auth = true;
        } else if (a == "--keys" && has_value && number(++i, 2, 100000, &v)) {
            cfg.keys_count = (int)v;
        } else if (a == "--endpoint" && has_value && number(++i, 1, 65535, &v)) {
            cfg.endpoint_port = (int)v;
        } else if (a == "--root" && has_value) {
            cfg.root = argv[++i];
        } else if (a == "--bucket" && has_value) {
            cfg.bucket = argv[++i];
        } else if (a == "--gateway-errors" && has_value && number(++i, 0, 1000000, &v)) {
            cfg.gateway_errors_max = (uint64_t)v;
        } else if (a == "--killed" && has_value) {
            cfg.killed_file = argv[++i];
        } else {
            fprintf(stderr,
                    "usage: soak_driver [--phase CLIENTS:SECONDS]... [--max-requests N] [--auth] [--keys N]\n"
                    "       soak_driver --endpoint PORT --root DIR --bucket NAME [--phase ...] [--keys N]\n"
                    "                   [--gateway-errors N] [--killed FILE]\n");
            return 2;
        }
    }
    if (cfg.endpoint_port && cfg.root.empty()) {
        fprintf(stderr, "soak: --endpoint needs --root, the storage root of the server there\n");
        return 2;
    }
    if (cfg.endpoint_port) {
        const char* ak = getenv("QS3_ACCESS_KEY");
        const char* sk = getenv("QS3_SECRET_KEY");
        cfg.auth = ak && *ak && sk && *sk;
        if (cfg.auth) cfg.keys = sigv4_keys{ak, sk};
    }
    if (phases.empty()) phases = {{32, 7}, {40, 3}};
    int failed = 0;
    for (size_t i = 0; i < phases.size(); i++) {
        auto [c, s] = phases[i];
        failed |= cfg.endpoint_port ? run_external_phase(cfg, cfg.bucket + "-" + std::to_string(i + 1), c, s)
                                    : run_phase(cfg, c, s);
    }
    printf("soak: %s\n", failed ? "FAILED" : "passed");
    return failed;
}
