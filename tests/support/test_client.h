// A raw HTTP/1.1 client over loopback and a fixture that runs the server on a temporary root.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using header_list = std::vector<std::pair<std::string, std::string>>;

struct http_response {
    bool answered = false;        // false: the server closed without sending a byte
    std::string raw;              // every byte received
    std::string head;             // status line and header lines, up to the empty line
    std::string body;
    int status = 0;
    std::string reason;
    header_list headers;          // in order
    // First header with that name (case-insensitive), "" when absent.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
    // Header names in order, for order checks.
    std::vector<std::string> header_names() const;
};

// Splits raw response bytes (any number of interim 100 responses first) into a response.
http_response parse_response(const std::string& raw);
// Connects to 127.0.0.1:port; the socket, or -1.
int connect_loopback(int port);
// Sends raw bytes, then reads until the server closes (or timeout_ms passes).
http_response http_raw(int port, std::string_view request, int timeout_ms = 15000);
// Builds a request with Host and, when body is not empty or with_length, Content-Length.
std::string build_request(std::string_view method, std::string_view target, const header_list& headers = {},
                          std::string_view body = {}, bool with_length = false);
// build_request + http_raw.
http_response http_do(int port, std::string_view method, std::string_view target, std::string_view body = {},
                      const header_list& headers = {});
// One exchange of a client that sends "Expect: 100-continue" and waits for the interim answer.
struct continue_exchange {
    bool interim = false;   // the first bytes were exactly "HTTP/1.1 100 Continue" and its empty line
    int waited_ms = 0;      // how long the interim answer took
    http_response response;  // what followed the interim answer, or the whole answer without one
};
// Sends head (ending in its empty line), waits up to wait_ms for the first answer head: after
// an interim 100 sends body and reads the rest; a final answer is read without sending body.
continue_exchange http_expect_continue(int port, std::string_view head, std::string_view body, int wait_ms = 5000);
// Sends bytes, closes the sending side and reads the answer.
http_response send_and_half_close(int port, const std::string& bytes);
// Reads everything until the peer closes or timeout_ms passes.
std::string read_all(int fd, int timeout_ms = 15000);

// Files under a root, for checking what a request left on disk.
std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view data);
bool path_exists(const std::string& path);
// The sidecar of the object root/bucket_key ("bkt/dir/k"; a folder key's ends in '/') without
// the line that names the object's version, which it checks names that file as it is now.
std::string read_sidecar(const std::string& root, const std::string& bucket_key);
// Rewrites the version line of that sidecar to name the object file as it is now: for a test
// that changes an object's file (its time, say) the way the server would have written it.
void sidecar_names_file_anew(const std::string& root, const std::string& bucket_key);
// Creates root/rel with its directories, holding data.
void put_file(const std::string& root, const std::string& rel, std::string_view data = {});
// s with every byte but A-Z a-z 0-9 - _ . ~ percent-encoded, as clients send query values.
std::string url_encode(std::string_view s);
// Percent-decoding of a query value or document text, as clients do it (bad escapes kept).
std::string url_decode(const std::string& s);
// The text of an XML element as a parser gives it: the five entities and character references
// below 0x80 (all the server writes) replaced.
std::string xml_unescape(const std::string& s);
// The texts of v separated by single blanks.
std::string joined(const std::vector<std::string>& v);
// Every path below root (relative, sorted), directories with a trailing '/'.
std::vector<std::string> list_tree(const std::string& root);
// Every path below root with a file's content (a directory's, with its trailing '/', is empty):
// what a refused request must leave as it was.
std::map<std::string, std::string> tree_contents(const std::string& root);
// The value of the last header named name (exact spelling) in h, "" when none.
std::string header_value(const header_list& h, std::string_view name);
// A key of n bytes of 'k' in segments of at most 255 (the longest a file name holds), ending in
// a file name.
std::string key_of_length(size_t n);
// One unsigned member of a JSON object text (a report); -1 when the text is no valid JSON or
// lacks the member.
long long json_uint(const char* text, const char* name);
// Paths below root whose last segment looks like a temporary file (.upload-*, .mpu-*, .*.tmp).
std::vector<std::string> temp_files(const std::string& root);
// A fresh directory under the system temp dir.
std::string make_temp_dir();
// The text between the first <tag> at or after from and the </tag> after it; empty when
// either is missing. end (when given) is set just past the closing tag.
std::string xml_tag(const std::string& doc, const std::string& tag, size_t from = 0, size_t* end = nullptr);
// The texts of every <tag> element of doc, in order (xml_tag from the end of the one before).
std::vector<std::string> xml_tags(const std::string& doc, const std::string& tag);
// The exact bytes of an S3 error answer: the status line, the Content-Type and Content-Length
// lines, and the whole document for code, message, the Region element when region is given,
// and resource (the target without its query, XML-escaped), its RequestId the answer's
// x-amz-request-id.
void expect_error(const http_response& r, int status, const std::string& code, const std::string& message,
                  const std::string& resource, const std::string& region = "");

// The lines of the element <element> naming the server's one owner (ID quorvanelocal, DisplayName
// local), as every document writes it, indented by indent blanks.
std::string owner_lines(const std::string& element, int indent);

// The statistics counters, read together.
struct counters {
    uint64_t requests = 0, served = 0, uploaded = 0;
};
counters read_counters();

// Threads of this process now (entries of /proc/self/task).
int thread_count();
void remove_tree(const std::string& path);
// A port that was free a moment ago on 127.0.0.1.
int free_port();
// Starts the library on a free loopback port (trying again when another process took
// the port first); the port, or 0 when no start succeeded.
int start_on_free_port(const std::string& root, const std::string& access_key = "",
                       const std::string& secret_key = "");

// A fresh storage root set as the store's root (no server started); removed after.
class store_root_test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string root;  // no trailing slash
};

// Starts the library on a free loopback port with a fresh root; stops and cleans up after.
class server_test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // (Re)starts with keys; empty keys mean no authentication.
    void start(const std::string& access_key = "", const std::string& secret_key = "");
    void stop();
    // Restarts under a root of at least min_len characters, made of 200-character levels
    // below the test's own root; TearDown gives the test its root back, so the whole tree is
    // removed however the test ends.
    void start_under_long_root(size_t min_len);
    http_response req(std::string_view method, std::string_view target, std::string_view body = {},
                      const header_list& headers = {}) {
        return http_do(port, method, target, body, headers);
    }
    http_response raw(std::string_view bytes) { return http_raw(port, bytes); }
    std::string root;       // storage root (no trailing slash)
    std::string home_root;  // the root SetUp made
    int port = 0;
};
