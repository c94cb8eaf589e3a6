/*
 * Gives tests a raw loopback HTTP client, helpers for files, XML and JSON, and fixtures that run
 * the store or the server on a temporary directory. A request goes from build_request through
 * http_raw, which connects, sends, reads until close or timeout, and hands the bytes to
 * parse_response. The server fixture picks a port by start_on_free_port and keeps its first
 * directory in home_root, so that teardown removes the whole tree even when root has moved deeper.
 * Sidecar helpers tie the metadata text to the object file's current inode, size and time.
 */
#include "support/test_client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yyjson.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/config.h"
#include "base/stats.h"
#include "base/text.h"
#include "http/response.h"
#include "quorvane_s3.h"
#include "store/paths.h"

static bool ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (tolower((unsigned char)a[i]) != tolower((unsigned char)b[i])) return false;
    return true;
}

// Gives the first match. An absent header and an empty one both give "", and has_header tells them
// apart.
std::string http_response::header(std::string_view name) const {
    for (auto& h : headers)
        if (ieq(h.first, name)) return h.second;
    return "";
}
bool http_response::has_header(std::string_view name) const {
    for (auto& h : headers)
        if (ieq(h.first, name)) return true;
    return false;
}
std::vector<std::string> http_response::header_names() const {
    std::vector<std::string> v;
    for (auto& h : headers) v.push_back(h.first);
    return v;
}

http_response parse_response(const std::string& raw) {
    http_response r;
    r.raw = raw;
    if (raw.empty()) return r;
    // Set as soon as there are bytes at all, so an answer cut off within its head counts as
    // answered though its status is not parsed.
    r.answered = true;
    size_t start = 0;
    for (;;) {
        size_t end = raw.find("\r\n\r\n", start);
        if (end == std::string::npos) {
            r.head = raw.substr(start);
            return r;
        }
        std::string head = raw.substr(start, end - start);
        start = end + 4;
        // An interim 100 is passed over when more bytes follow it. When it is the last thing
        // received, it is returned as the response itself.
        if (head.rfind("HTTP/1.1 100", 0) == 0 && start < raw.size()) continue;
        r.head = head;
        r.body = raw.substr(start);
        break;
    }
    std::istringstream in(r.head);
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // "HTTP/1.1 200 OK" has its code at offset 9 and its reason at 13. Twelve characters are the
    // shortest line that holds a full code, and such a line leaves the reason empty.
    if (line.size() >= 12) {
        r.status = atoi(line.c_str() + 9);
        r.reason = line.size() > 13 ? line.substr(13) : "";
    }
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t c = line.find(':');
        if (c == std::string::npos) continue;
        std::string v = line.substr(c + 1);
        while (!v.empty() && v.front() == ' ') v.erase(v.begin());
        r.headers.emplace_back(line.substr(0, c), v);
    }
    return r;
}

int connect_loopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr*)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string read_all(int fd, int timeout_ms) {
    std::string out;
    char buf[65536];
    // One deadline covers the whole read: the time left is worked out again before every poll, so
    // a peer that trickles bytes cannot extend it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                       .count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        int n = poll(&p, 1, left);
        if (n <= 0) break;
        ssize_t k = recv(fd, buf, sizeof buf, 0);
        // Zero means the peer has closed, the normal end. If the peer keeps the connection open,
        // the function returns at the deadline with what it has, so such a request takes the full
        // timeout.
        if (k <= 0) break;
        out.append(buf, (size_t)k);
    }
    return out;
}

static void send_all(int fd, std::string_view data) {
    size_t off = 0;
    while (off < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // end the test process.
        ssize_t k = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        // Gives up without reporting, so that the caller still reads an answer the server sent
        // before it stopped taking the request.
        if (k <= 0) return;
        off += (size_t)k;
    }
}

http_response http_raw(int port, std::string_view request, int timeout_ms) {
    int fd = connect_loopback(port);
    if (fd < 0) return {};
    send_all(fd, request);
    std::string raw = read_all(fd, timeout_ms);
    close(fd);
    return parse_response(raw);
}

continue_exchange http_expect_continue(int port, std::string_view head, std::string_view body, int wait_ms) {
    continue_exchange x;
    int fd = connect_loopback(port);
    if (fd < 0) return x;
    send_all(fd, head);
    // Whatever comes first, up to the end of one response head.
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (got.find("\r\n\r\n") == std::string::npos) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                       .count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) break;
        // Reads one byte at a time so as to stop exactly at the end of the head; bytes after it
        // stay in the socket for read_all.
        char c;
        if (recv(fd, &c, 1, 0) != 1) break;
        got += c;
    }
    static const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    // The interim answer must match byte for byte. Otherwise the body is not sent, and what was
    // read is taken as the start of the final response.
    x.interim = got == interim;
    if (x.interim) {
        // Time budget less time left is the time spent waiting: with wait_ms 1000 and 940 left,
        // 60.
        x.waited_ms = wait_ms - (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now()).count();
        send_all(fd, body);
    }
    // An interim head is left out of the parsed text, while another head is put back in front of
    // the bytes still to come.
    x.response = parse_response((x.interim ? std::string() : got) + read_all(fd));
    close(fd);
    return x;
}

http_response send_and_half_close(int port, const std::string& bytes) {
    int fd = connect_loopback(port);
    if (fd < 0) return {};
    send_all(fd, bytes);
    // Ends the sending side alone: the server sees end of input after these bytes, and its answer
    // can still be read.
    shutdown(fd, SHUT_WR);
    std::string raw = read_all(fd);
    close(fd);
    return parse_response(raw);
}

std::string build_request(std::string_view method, std::string_view target, const header_list& headers,
                          std::string_view body, bool with_length) {
    std::string r;
    r.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
    bool has_host = false, has_len = false;
    for (auto& h : headers) {
        if (ieq(h.first, "host")) has_host = true;
        // Either framing header in the caller's list suppresses the computed length, so a test can
        // send a wrong length or a chunked body as it stands.
        if (ieq(h.first, "content-length") || ieq(h.first, "transfer-encoding")) has_len = true;
    }
    if (!has_host) r.append("Host: 127.0.0.1\r\n");
    for (auto& h : headers) r.append(h.first).append(": ").append(h.second).append("\r\n");
    // An empty body gets "Content-Length: 0" just when with_length asks for it; a body with bytes
    // gets its length regardless.
    if (!has_len && (!body.empty() || with_length)) r.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    r.append("\r\n");
    r.append(body);
    return r;
}

http_response http_do(int port, std::string_view method, std::string_view target, std::string_view body,
                      const header_list& headers) {
    return http_raw(port, build_request(method, target, headers, body));
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}
void write_file(const std::string& path, std::string_view data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), (std::streamsize)data.size());
}
void expect_error(const http_response& r, int status, const std::string& code, const std::string& message,
                  const std::string& resource, const std::string& region) {
    EXPECT_EQ(r.status, status) << r.raw;
    EXPECT_EQ(r.reason, http_reason(status)) << r.raw;
    EXPECT_EQ(r.header("Content-Type"), "application/xml") << r.raw;
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size())) << r.raw;
    // The document's RequestId is the answer's x-amz-request-id: 16 upper-case hex digits.
    std::string id = r.header("x-amz-request-id");
    EXPECT_EQ(id.size(), 16u) << r.raw;
    for (char c : id) EXPECT_TRUE(isdigit((unsigned char)c) || (c >= 'A' && c <= 'F')) << r.raw;
    // The whole document is compared, layout included, with the id taken from the answer because
    // it cannot be known beforehand. The Region line is expected only when a region is given.
    std::string want = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error>\n  <Code>" + code + "</Code>\n  <Message>" +
                       message + "</Message>\n" + (region.empty() ? "" : "  <Region>" + region + "</Region>\n") +
                       "  <Resource>" + resource + "</Resource>\n  <RequestId>" + id +
                       "</RequestId>\n  <HostId>quorvanes3localhost</HostId>\n</Error>\n";
    EXPECT_EQ(r.body, want) << r.raw;
}

counters read_counters() {
    counters c;
    stats_read(&c.requests, &c.served, &c.uploaded);
    return c;
}

// The object file of bucket/key below the root (a folder key's marker), as its sidecar's path ends.
static std::string object_file_of(const std::string& bucket_key) {
    // "b/dir/" maps to "b/dir/.s3folder", while "b/dir/x" maps to itself.
    return bucket_key + (!bucket_key.empty() && bucket_key.back() == '/' ? ".s3folder" : "");
}

// The version line a sidecar holds for the file whose status is st.
static std::string version_line(const struct stat& st) {
    char line[128];
    // Inode, size and time to the nanosecond together tell one version from another: replacing the
    // file changes the inode, and rewriting it in place changes the time.
    snprintf(line, sizeof line, "#object %llu %llu %lld %ld\n", (unsigned long long)st.st_ino,
             (unsigned long long)st.st_size, (long long)st.st_mtim.tv_sec, (long)st.st_mtim.tv_nsec);
    return line;
}

// Calls fn with each line of text, its LF kept.
template <class F>
static void each_text_line(const std::string& text, F fn) {
    // A last line without LF is passed as it is, and empty text makes no call, so joining the
    // lines gives back the same text.
    for (size_t at = 0; at < text.size();) {
        size_t lf = text.find('\n', at);
        fn(text.substr(at, lf == std::string::npos ? std::string::npos : lf + 1 - at));
        at = lf == std::string::npos ? text.size() : lf + 1;
    }
}

// Checks the "#object " lines against the file and leaves them out, since inode and times differ
// between runs; the rest can be compared with fixed text. A missing sidecar reads as "".
std::string read_sidecar(const std::string& root, const std::string& bucket_key) {
    std::string file = object_file_of(bucket_key);
    std::string text = read_file(root + "/.s3meta/" + file), out;
    struct stat st;
    bool exists = stat((root + "/" + file).c_str(), &st) == 0;
    each_text_line(text, [&](const std::string& line) {
        if (line.rfind("#object ", 0) != 0) {
            out += line;
            return;
        }
        EXPECT_TRUE(exists) << "a sidecar names a version of " << file << ", which is missing";
        if (exists) EXPECT_EQ(line, version_line(st)) << "the sidecar of " << file << " names another version";
    });
    return out;
}

// For a test that has changed the object file itself: rewrites the version lines to the file's
// present state and keeps the other lines byte for byte. The change must come first, as the status
// is taken here.
void sidecar_names_file_anew(const std::string& root, const std::string& bucket_key) {
    std::string file = object_file_of(bucket_key);
    std::string text = read_file(root + "/.s3meta/" + file), out;
    struct stat st;
    ASSERT_EQ(stat((root + "/" + file).c_str(), &st), 0);
    each_text_line(text, [&](const std::string& l) { out += l.rfind("#object ", 0) == 0 ? version_line(st) : l; });
    write_file(root + "/.s3meta/" + file, out);
}

std::string url_decode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        // An escape needs two hex digits within the text; otherwise the '%' is copied, so "100%"
        // stays. Decoding is one pass, "%2541" giving "%41", and '+' is not turned into a space.
        if (s[i] == '%' && i + 2 < s.size() && isxdigit((unsigned char)s[i + 1]) && isxdigit((unsigned char)s[i + 2])) {
            out.push_back((char)std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::string xml_unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        // An '&' with no ';' after it is plain text. A reference that is not known below, a
        // decimal one included, is put back whole, and "&#x41;" gives 'A'.
        size_t semi = s[i] == '&' ? s.find(';', i) : std::string::npos;
        if (semi == std::string::npos) {
            out.push_back(s[i]);
            continue;
        }
        std::string ref = s.substr(i + 1, semi - i - 1);
        if (ref == "amp") out.push_back('&');
        else if (ref == "lt") out.push_back('<');
        else if (ref == "gt") out.push_back('>');
        else if (ref == "quot") out.push_back('"');
        else if (ref == "apos") out.push_back('\'');
        else if (ref.size() > 2 && ref[0] == '#' && ref[1] == 'x') out.push_back((char)std::stoi(ref.substr(2), nullptr, 16));
        else out += "&" + ref + ";";
        i = semi;
    }
    return out;
}

void put_file(const std::string& root, const std::string& rel, std::string_view data) {
    std::string path = root + "/" + rel;
    // Parent directories are made first. The slash put between root and rel means rfind finds one.
    // A failed ASSERT leaves this function but not the calling test.
    ASSERT_EQ(mkdir_p(path.substr(0, path.rfind('/')).c_str()), 0) << path;
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
    close(fd);
}

std::string url_encode(std::string_view s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that c >> 4 is a valid index from 0 to 15 for bytes above 127 too. '/' is
    // encoded as "%2F", so a path must be encoded segment by segment.
    for (unsigned char c : s) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back((char)c);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : " ") + x;
    return s;
}

bool path_exists(const std::string& path) {
    struct stat st;
    // lstat looks at the name itself, so a symbolic link with a missing target still counts as
    // existing.
    return lstat(path.c_str(), &st) == 0;
}

static void walk(const std::string& root, const std::string& rel, std::vector<std::string>& out) {
    DIR* d = opendir((root + "/" + rel).c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        std::string r = rel.empty() ? n : rel + "/" + n;
        struct stat st;
        // lstat does not follow links, so a link to a directory is listed as a plain entry and
        // cannot lead the walk in a circle or out of the tree.
        if (lstat((root + "/" + r).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            out.push_back(r + "/");
            walk(root, r, out);
        } else {
            out.push_back(r);
        }
    }
    closedir(d);
}

std::vector<std::string> list_tree(const std::string& root) {
    std::vector<std::string> out;
    walk(root, "", out);
    // readdir has no fixed order; sorting makes lists comparable between runs.
    std::sort(out.begin(), out.end());
    return out;
}

std::string owner_lines(const std::string& element, int indent) {
    std::string in(indent, ' ');
    return in + "<" + element + ">\n" + in + "  <ID>quorvanelocal</ID>\n" + in + "  <DisplayName>local</DisplayName>\n" +
           in + "</" + element + ">\n";
}

std::string header_value(const header_list& h, std::string_view name) {
    std::string value;
    for (const auto& [n, v] : h)
        if (n == name) value = v;
    return value;
}

std::string key_of_length(size_t n) {
    std::string k;
    while (k.size() < n) {
        size_t left = n - k.size();
        // A length of 600 gives 255 letters and a slash twice, then 88 letters. The last part is
        // added without a slash, so the key does not end as a folder key would.
        k += left > 256 ? std::string(255, 'k') + "/" : std::string(left, 'k');
    }
    return k;
}

long long json_uint(const char* text, const char* name) {
    yyjson_doc* d = yyjson_read(text, strlen(text), 0);
    if (!d) return -1;
    yyjson_val* v = yyjson_obj_get(yyjson_doc_get_root(d), name);
    // -1 stands for unreadable text, a missing name and a value that is not an unsigned integer.
    // The number is copied out before the document is freed, because v points into it.
    long long r = yyjson_is_uint(v) ? (long long)yyjson_get_uint(v) : -1;
    yyjson_doc_free(d);
    return r;
}

std::map<std::string, std::string> tree_contents(const std::string& root) {
    std::map<std::string, std::string> out;
    // Directories appear with empty contents, so comparing two maps also shows directories added
    // or lost. An empty file differs from one by its key, which has no closing slash.
    for (const std::string& p : list_tree(root)) out[p] = p.back() == '/' ? "" : read_file(root + "/" + p);
    return out;
}
std::vector<std::string> temp_files(const std::string& root) {
    std::vector<std::string> out;
    for (auto& p : list_tree(root)) {
        if (!p.empty() && p.back() == '/') continue;
        std::string last = p.substr(p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1);
        // Judged by the last path part alone: a prefix ".upload-" or ".mpu-", or a hidden name
        // ending in ".tmp". ".x.tmp" counts; ".tmp" by itself does not, being just four characters
        // long.
        if (last.rfind(".upload-", 0) == 0 || last.rfind(".mpu-", 0) == 0 ||
            (last[0] == '.' && last.size() > 4 && last.substr(last.size() - 4) == ".tmp"))
            out.push_back(p);
    }
    return out;
}
std::string make_temp_dir() {
    const char* base = getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/qs3test-XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> b(t.begin(), t.end());
    b.push_back('\0');
    if (!mkdtemp(b.data())) return "";
    return b.data();
}
void remove_tree(const std::string& path) {
    // Teardown runs even when setup failed to make a directory, and root is then empty.
    if (path.empty()) return;
    std::string cmd = "rm -rf '" + path + "'";
    if (system(cmd.c_str()) != 0) {
    }
}
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname then reads back.
    a.sin_port = 0;
    if (bind(fd, (sockaddr*)&a, sizeof a) != 0) {
        close(fd);
        return 0;
    }
    socklen_t l = sizeof a;
    getsockname(fd, (sockaddr*)&a, &l);
    // The port is released before it is returned, so another process may take it first;
    // start_on_free_port covers this by trying again with a new one.
    close(fd);
    return ntohs(a.sin_port);
}

void store_root_test::SetUp() {
    root = make_temp_dir();
    ASSERT_FALSE(root.empty());
    ASSERT_TRUE(text_copy(s_storage_root, root));
}

void store_root_test::TearDown() {
    remove_tree(root);
    // Cleared so that a later test in this process does not find the root of a removed directory.
    s_storage_root[0] = '\0';
}

void server_test::SetUp() {
    root = make_temp_dir();
    // Kept apart from root, which start_under_long_root may change.
    home_root = root;
    ASSERT_FALSE(root.empty());
    start();
}
void server_test::TearDown() {
    // The server stops before its files go. Going back to home_root then removes the top
    // directory, not just a deeper root.
    s3_server_stop();
    root = home_root;
    remove_tree(root);
}
int start_on_free_port(const std::string& root, const std::string& access_key, const std::string& secret_key) {
    for (int attempt = 0; attempt < 20; attempt++) {
        int port = free_port();
        // A failed start is retried on a new port, up to 20 times. A failure with another cause
        // runs through the tries as well and ends in 0.
        if (s3_server_start(port, root.c_str(), access_key.c_str(), secret_key.c_str()) == 0) return port;
    }
    return 0;
}

void server_test::start(const std::string& access_key, const std::string& secret_key) {
    // Stopping first lets a test call this again, with other keys say, on the same root and the
    // data already in it.
    s3_server_stop();
    port = start_on_free_port(root, access_key, secret_key);
    if (port == 0) FAIL() << "server did not start: " << s3_last_error();
}
void server_test::stop() { s3_server_stop(); }
void server_test::start_under_long_root(size_t min_len) {
    stop();
    // Starting from home_root keeps repeated calls from adding up. Each step adds 201 characters:
    // from 25, a min_len of 400 is passed at 427.
    root = home_root;
    while (root.size() < min_len) root += "/" + std::string(200, 'r');
    start();
}

int thread_count() {
    int n = 0;
    // Linux lists one numeric entry here for each thread of the process, the caller's included.
    // Skipping names with a leading dot leaves out "." and "..".
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') n++;
        closedir(d);
    }
    return n;
}

std::string xml_tag(const std::string& doc, const std::string& tag, size_t from, size_t* end) {
    std::string open = "<" + tag + ">", close = "</" + tag + ">";
    size_t a = doc.find(open, from);
    if (a == std::string::npos) return "";
    a += open.size();
    size_t b = doc.find(close, a);
    if (b == std::string::npos) return "";
    // Set on a match alone, which lets a caller tell an empty element from a missing one, both of
    // which return "". The opening tag must be bare, without attributes, and the first closing tag
    // after it ends the text.
    if (end) *end = b + close.size();
    return doc.substr(a, b - a);
}

std::vector<std::string> xml_tags(const std::string& doc, const std::string& tag) {
    std::vector<std::string> out;
    size_t at = 0, end = 0;
    for (;;) {
        std::string text = xml_tag(doc, tag, at, &end);
        // When nothing more is found, end keeps its old value, equal to at, and the loop stops. An
        // empty element moves end forward and is therefore still listed.
        if (end <= at) break;
        out.push_back(std::move(text));
        at = end;
    }
    return out;
}
