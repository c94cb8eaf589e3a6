#include "console_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/random.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>

#include "console_assets.h"
#include "quorvane_s3.h"

namespace {

// The console never holds more connections than this; the S3 side's admission is its own.
constexpr unsigned console_connection_limit = 64;
// Seconds a console connection may stay idle.
constexpr unsigned console_connection_timeout_s = 30;
// How far back the chart reaches.
constexpr int64_t console_history_ms = 5 * 60 * 1000;
// Buckets whose objects documents are kept at once.
constexpr size_t console_objects_cached_max = 16;

// Every answer forbids what a read-only page of its own scripts never needs.
constexpr const char* security_policy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

int64_t mono_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// 128 random bits as 32 lower-case hex digits; "" when the kernel gives none.
std::string random_token() {
    unsigned char b[16];
    size_t got = 0;
    while (got < sizeof b) {
        ssize_t n = getrandom(b + got, sizeof b - got, 0);
        if (n <= 0) return std::string();
        got += (size_t)n;
    }
    static const char hex[] = "0123456789abcdef";
    std::string t;
    for (unsigned char c : b) {
        t.push_back(hex[c >> 4]);
        t.push_back(hex[c & 15]);
    }
    return t;
}

struct response_free {
    void operator()(MHD_Response* r) const { MHD_destroy_response(r); }
};
using unique_response = std::unique_ptr<MHD_Response, response_free>;

MHD_Result send(MHD_Connection* c, unsigned status, unique_response r, const char* type) {
    if (!r) return MHD_NO;
    MHD_add_response_header(r.get(), "Content-Type", type);
    MHD_add_response_header(r.get(), "Cache-Control", "no-store");
    MHD_add_response_header(r.get(), "Content-Security-Policy", security_policy);
    MHD_add_response_header(r.get(), "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(r.get(), "Referrer-Policy", "no-referrer");
    return MHD_queue_response(c, status, r.get());
}

unique_response copied(std::string_view body) {
    return unique_response(
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY));
}

MHD_Result send_json(MHD_Connection* c, const std::string& doc) {
    if (doc.empty()) return send(c, 500, copied("500 Internal Server Error: the report could not be read\n"),
                                 "text/plain; charset=utf-8");
    return send(c, 200, copied(doc), "application/json");
}

MHD_Result send_plain(MHD_Connection* c, unsigned status, std::string_view text) {
    return send(c, status, copied(text), "text/plain; charset=utf-8");
}

const console_asset* asset_at(std::string_view path) {
    for (size_t i = 0; i < console_asset_count; i++)
        if (path == console_assets[i].path) return &console_assets[i];
    return nullptr;
}

MHD_Result send_asset(MHD_Connection* c, std::string_view path) {
    const console_asset* a = asset_at(path);
    if (!a) return send_plain(c, 404, "404 Not Found: the console has no such page\n");
    return send(c, 200,
                unique_response(MHD_create_response_from_buffer(a->size, const_cast<unsigned char*>(a->data),
                                                                MHD_RESPMEM_PERSISTENT)),
                a->content_type);
}

// A path that may go back into a Location header as it is.
bool plain_path(std::string_view p) {
    for (char ch : p)
        if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '/' ||
              ch == '-' || ch == '_' || ch == '.'))
            return false;
    return !p.empty() && p[0] == '/';
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

struct console_server::state {
    options opt;
    std::string token;        // "" when the console is open
    std::string cookie_name;  // one per port, so two consoles on one host keep their own
    MHD_Daemon* daemon = nullptr;
    int port = 0;

    std::mutex mu;  // guards what follows, and serialises every report call
    std::deque<console_sample> samples;
    int interval_ms = 1000;
    int report_ms = 0;
    console_cached buckets;
    std::map<std::string, console_cached> objects;

    MHD_Result handle(MHD_Connection* c, std::string_view url, std::string_view method);
    MHD_Result gate(MHD_Connection* c, std::string_view url, bool* passed);
    MHD_Result bucket_page(MHD_Connection* c, const std::string& name);
    MHD_Result objects_doc(MHD_Connection* c, const std::string& name, bool force);
    std::string stats_doc();
    std::string buckets_doc(bool force);

    // REQUIRES: mu held.
    void sample();
    uint64_t requests_now() const { return samples.empty() ? 0 : samples.back().requests; }
    int bucket_names(std::vector<std::string>* out);
};

// The reports share one result buffer: each is copied out before the next call.
int console_server::state::bucket_names(std::vector<std::string>* out) {
    std::string text = s3_list_buckets_json();
    return console_parse_bucket_names(text, out);
}

void console_server::state::sample() {
    int64_t t0 = mono_ms();
    std::string text = s3_get_stats_json();
    int64_t t1 = mono_ms();
    console_sample s;
    s.at_ms = t0;
    if (console_parse_stats(text, &s) != 0) return;
    report_ms = (int)(t1 - t0);
    interval_ms = console_sample_interval_ms(report_ms);
    samples.push_back(std::move(s));
    while (samples.size() > 1 && samples.back().at_ms - samples.front().at_ms > console_history_ms)
        samples.pop_front();
}

std::string console_server::state::stats_doc() {
    std::lock_guard<std::mutex> g(mu);
    // Readings are taken when a page asks and the last one is old enough, so any number of open
    // pages cost one reading an interval, and none when no page is open. A fifth of the interval
    // is slack for polls that arrive a little early.
    if (samples.empty() || mono_ms() - samples.back().at_ms >= interval_ms - interval_ms / 5) sample();
    if (samples.empty()) return std::string();
    console_stats_context ctx;
    ctx.auth = opt.auth;
    ctx.version = s3_version();
    ctx.interval_ms = interval_ms;
    ctx.report_ms = report_ms;
    return console_stats_doc(samples, ctx);
}

std::string console_server::state::buckets_doc(bool force) {
    std::lock_guard<std::mutex> g(mu);
    int64_t now = mono_ms();
    if (!console_refresh_due(buckets, force, now, requests_now())) return buckets.doc;
    std::vector<std::string> names;
    if (bucket_names(&names) != 0) return std::string();
    std::vector<console_bucket_row> rows;
    for (const std::string& n : names) {
        std::string text = s3_list_objects_json(n.c_str());
        rows.push_back(console_bucket_row_of(n, text));
    }
    buckets.doc = console_buckets_doc(rows);
    buckets.at_ms = now;
    buckets.cost_ms = (int)(mono_ms() - now);
    buckets.requests_at = requests_now();
    return buckets.doc;
}

MHD_Result console_server::state::objects_doc(MHD_Connection* c, const std::string& name, bool force) {
    std::unique_lock<std::mutex> g(mu);
    int64_t now = mono_ms();
    auto it = objects.find(name);
    if (it != objects.end() && !console_refresh_due(it->second, force, now, requests_now())) {
        std::string doc = it->second.doc;
        g.unlock();
        return send_json(c, doc);
    }
    std::string text = s3_list_objects_json(name.c_str());
    // The S3 side's address comes with a statistics reading; a page that asks for a bucket
    // before any reading gets one that its own first poll then shares.
    if (samples.empty()) sample();
    std::string doc;
    std::string endpoint =
        samples.empty() ? std::string() : console_base_url(samples.back().bind_addr, samples.back().port);
    console_objects_result r = console_objects_doc(text, endpoint, &doc);
    if (r == console_objects_result::invalid_name) {
        g.unlock();
        return send_plain(c, 400, "400 Bad Request: not a valid bucket name\n");
    }
    std::vector<std::string> names;
    if (r == console_objects_result::ok && bucket_names(&names) == 0) {
        bool found = false;
        for (const std::string& n : names) found = found || n == name;
        if (!found) {
            objects.erase(name);
            g.unlock();
            return send_plain(c, 404, "404 Not Found: no such bucket\n");
        }
    } else {
        doc.clear();
    }
    if (it == objects.end() && objects.size() >= console_objects_cached_max) {
        auto oldest = objects.begin();
        for (auto o = objects.begin(); o != objects.end(); ++o)
            if (o->second.at_ms < oldest->second.at_ms) oldest = o;
        objects.erase(oldest);
    }
    console_cached& e = objects[name];
    e.doc = doc;
    e.at_ms = now;
    e.cost_ms = (int)(mono_ms() - now);
    e.requests_at = requests_now();
    g.unlock();
    return send_json(c, doc);
}

// The page of one bucket is the console's page; the name is checked first, so that a bad link
// gets its plain answer rather than a page that cannot fill itself.
MHD_Result console_server::state::bucket_page(MHD_Connection* c, const std::string& name) {
    std::unique_lock<std::mutex> g(mu);
    std::vector<std::string> names;
    bool found = false;
    if (bucket_names(&names) == 0)
        for (const std::string& n : names) found = found || n == name;
    if (!found) {
        // Refused names cost the report no walk, and a missing bucket's walk ends at once.
        std::string doc, text = s3_list_objects_json(name.c_str());
        console_objects_result r = console_objects_doc(text, "", &doc);
        g.unlock();
        if (r == console_objects_result::invalid_name)
            return send_plain(c, 400, "400 Bad Request: not a valid bucket name\n");
        return send_plain(c, 404, "404 Not Found: no such bucket\n");
    }
    g.unlock();
    return send_asset(c, "/");
}

// With keys on the S3 side, a request passes with the start's token in its query (answered by
// a redirect that leaves the token in a cookie and out of the address bar) or in that cookie.
MHD_Result console_server::state::gate(MHD_Connection* c, std::string_view url, bool* passed) {
    *passed = false;
    if (token.empty()) {
        *passed = true;
        return MHD_YES;
    }
    const char* given = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "token");
    if (given) {
        if (!console_token_equal(token, given))
            return send_plain(c, 403, "403 Forbidden: wrong token; open the address quorvane-s3d printed when it started\n");
        unique_response r = copied("");
        if (!r) return MHD_NO;
        std::string cookie = cookie_name + "=" + token + "; Path=/; HttpOnly; SameSite=Strict";
        MHD_add_response_header(r.get(), "Set-Cookie", cookie.c_str());
        MHD_add_response_header(r.get(), "Location", plain_path(url) ? std::string(url).c_str() : "/");
        return send(c, 303, std::move(r), "text/plain; charset=utf-8");
    }
    const char* kept = MHD_lookup_connection_value(c, MHD_COOKIE_KIND, cookie_name.c_str());
    if (kept && console_token_equal(token, kept)) {
        *passed = true;
        return MHD_YES;
    }
    return send_plain(c, 403, "403 Forbidden: this console needs the address with the token that quorvane-s3d "
                              "printed when it started\n");
}

MHD_Result console_server::state::handle(MHD_Connection* c, std::string_view url, std::string_view method) {
    if (method != "GET" && method != "HEAD") {
        unique_response r = copied("405 Method Not Allowed: the console only reads\n");
        if (r) MHD_add_response_header(r.get(), "Allow", "GET, HEAD");
        return send(c, 405, std::move(r), "text/plain; charset=utf-8");
    }
    bool passed = false;
    MHD_Result g = gate(c, url, &passed);
    if (!passed) return g;
    const char* refresh = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "refresh");
    bool force = refresh && std::string_view(refresh) == "1";
    if (url == "/api/stats") return send_json(c, stats_doc());
    if (url == "/api/buckets") return send_json(c, buckets_doc(force));
    if (starts_with(url, "/api/bucket/")) return objects_doc(c, std::string(url.substr(12)), force);
    if (starts_with(url, "/bucket/")) return bucket_page(c, std::string(url.substr(8)));
    return send_asset(c, url);
}

console_server::console_server() : s_(new state) {}

console_server::~console_server() { stop(); }

static MHD_Result console_request(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                                  const char*, size_t* upload_size, void**) {
    // A body is never read: what the console answers does not depend on one.
    if (upload_size) *upload_size = 0;
    try {
        return static_cast<console_server::state*>(cls)->handle(c, url, method);
    } catch (...) {
        return MHD_NO;  // the connection is closed without an answer
    }
}

int console_server::start(const options& opt, std::string* err) {
    stop();
    s_->opt = opt;
    if (opt.auth) {
        s_->token = random_token();
        if (s_->token.empty()) {
            *err = "no random bytes for the console's token";
            return -1;
        }
    }
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)opt.address.port);
    if (inet_pton(AF_INET, opt.address.host.c_str(), &sa.sin_addr) != 1) {
        *err = "console address " + opt.address.host + " is not an IPv4 address";
        return -1;
    }
    s_->daemon = MHD_start_daemon(MHD_USE_AUTO_INTERNAL_THREAD, (uint16_t)opt.address.port, nullptr, nullptr,
                                  &console_request, s_.get(), MHD_OPTION_SOCK_ADDR, (const sockaddr*)&sa,
                                  MHD_OPTION_CONNECTION_LIMIT, console_connection_limit,
                                  MHD_OPTION_CONNECTION_TIMEOUT, console_connection_timeout_s, MHD_OPTION_END);
    if (!s_->daemon) {
        *err = "console cannot listen on " + opt.address.host + ":" + std::to_string(opt.address.port) + ": " +
               strerror(errno);
        return -1;
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(s_->daemon, MHD_DAEMON_INFO_BIND_PORT);
    s_->port = info ? info->port : opt.address.port;
    s_->cookie_name = "qs3_console_" + std::to_string(s_->port);
    return 0;
}

std::string console_server::url() const {
    if (!s_->daemon) return std::string();
    std::string u = console_base_url(s_->opt.address.host, s_->port) + "/";
    if (!s_->token.empty()) u += "?token=" + s_->token;
    return u;
}

void console_server::stop() {
    if (s_->daemon) MHD_stop_daemon(s_->daemon);
    s_->daemon = nullptr;
}
