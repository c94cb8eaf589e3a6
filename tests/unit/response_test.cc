// Growable answer text, request ids and reason phrases.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "http/response.h"

namespace {

// One formatted print adds at most 4599 bytes and still returns 1 when it cuts. An append is not
// held to that limit: 4599 + 10000 gives 14599, with a zero byte kept behind the text.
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
    // A null source adds nothing and does not mark the buffer as failed.
    EXPECT_EQ(dynbuf_append(&g.b, nullptr, 3), 0u);
    EXPECT_EQ(g.b.failed, 0);
}

// The two halves of an id are equal, and neighbours differ although 200 calls yield at most 16
// values.
TEST(RequestId, SixteenDistinctIds) {
    std::set<std::string> seen;
    char prev[33] = "";
    for (int i = 0; i < 200; i++) {
        char id[33];
        s3_request_id(id);
        EXPECT_EQ(strlen(id), 32u);
        EXPECT_EQ(std::string(id, 16), std::string(id + 16, 16));
        EXPECT_STRNE(id, prev);
        memcpy(prev, id, 33);
        seen.insert(id);
    }
    EXPECT_LE(seen.size(), 16u);
}

// The codes 206, 304 and 412 are expected to read "OK" as well.
TEST(Reason, Table) {
    EXPECT_STREQ(http_reason(200), "OK");
    EXPECT_STREQ(http_reason(204), "No Content");
    EXPECT_STREQ(http_reason(405), "Method Not Allowed");
    EXPECT_STREQ(http_reason(206), "OK");
    EXPECT_STREQ(http_reason(304), "OK");
    EXPECT_STREQ(http_reason(412), "OK");
    EXPECT_STREQ(http_reason(501), "Not Implemented");
}

}  // namespace
