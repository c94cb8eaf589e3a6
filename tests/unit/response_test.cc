// Growable answer text, request ids and reason phrases.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/response.h"

namespace {

// One printf adds at most 4599 bytes and still returns 1, so a cut does not show in the result.
// Append has no such limit: 4599 + 10000 gives 14599, with a zero byte kept after the text. A null
// source adds nothing and does not mark the buffer as failed.
TEST(Dynbuf, PrintfCutsAndAppendGrows) {
    dynbuf_guard g;
    std::string big(5000, 'x');
    EXPECT_EQ(dynbuf_printf(&g.b, "%s", big.c_str()), 1);
    EXPECT_EQ(g.b.len, 4599u);
    EXPECT_EQ(dynbuf_printf(&g.b, "%s", ""), 1);
    EXPECT_EQ(g.b.len, 4599u);
    std::string chunk(10000, 'y');
    EXPECT_EQ(dynbuf_append(&g.b, chunk.data(), chunk.size()), chunk.size());
    EXPECT_EQ(g.b.len, 14599u);
    EXPECT_EQ(g.b.data[g.b.len], '\0');
    EXPECT_EQ(dynbuf_append(&g.b, nullptr, 3), 0u);
    EXPECT_EQ(g.b.failed, 0);
}

// Ids are 16 upper-case hex digits, never the same twice, from any thread.
TEST(RequestId, unique_from_concurrent_threads) {
    std::set<std::string> seen;
    std::mutex m;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            // Each thread collects its ids privately and takes the mutex only to merge them, so
            // the lock does not serialize the calls under test.
            std::vector<std::string> mine;
            for (int i = 0; i < 5000; i++) {
                char id[request_id_cap];
                s3_request_id(id);
                mine.emplace_back(id);
            }
            std::lock_guard<std::mutex> g(m);
            seen.insert(mine.begin(), mine.end());
        });
    for (auto& t : threads) t.join();
    // Four threads make 5000 ids each; a duplicate would vanish in the set and leave fewer than
    // 20000.
    EXPECT_EQ(seen.size(), 20000u);
    const std::regex hex16("[0-9A-F]{16}");
    for (const std::string& id : seen) ASSERT_TRUE(std::regex_match(id, hex16)) << id;
}

// A status without a phrase, such as 299 or 0, gives an empty string and not a null pointer.
TEST(Reason, Rfc9110Phrases) {
    const struct {
        int status;
        const char* reason;
    } cases[] = {
        {100, "Continue"}, {200, "OK"}, {204, "No Content"}, {206, "Partial Content"}, {304, "Not Modified"},
        {400, "Bad Request"}, {403, "Forbidden"}, {405, "Method Not Allowed"}, {411, "Length Required"},
        {412, "Precondition Failed"}, {413, "Content Too Large"}, {416, "Range Not Satisfiable"},
        {501, "Not Implemented"}, {503, "Service Unavailable"}, {299, ""}, {0, ""},
    };
    for (const auto& c : cases) EXPECT_STREQ(http_reason(c.status), c.reason) << c.status;
}

}  // namespace
