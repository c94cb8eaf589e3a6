// Pure parsers of the object operations: Range values and copy sources.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ops/object_read.h"
#include "ops/object_write.h"
#include "support/test_client.h"

// Both first and last are inclusive offsets, so a one-byte range has them equal.
struct range_case {
    const char* value;
    uint64_t size;
    int ok;
    uint64_t first, last;
};

static const range_case k_ranges[] = {
    {"bytes=0-0", 10, 1, 0, 0},
    {"bytes=-5", 3, 1, 0, 2},        // suffix longer than the object: all of it
    {"bytes=-1", 10, 1, 9, 9},
    {"bytes=2-100", 10, 1, 2, 9},    // end lowered to the last byte
    {"bytes=3-", 10, 1, 3, 9},
    {"bytes=9-9", 10, 1, 9, 9},
    {"bytes=0-1,5-6", 10, 1, 0, 1},  // only the first range of a list
    {"bytes=0-1,abc", 10, 1, 0, 1},
    {"BYTES=1-2", 10, 1, 1, 2},
    {" \tbytes=4-5", 10, 1, 4, 5},
    {"bytes= 4 - 5 ", 10, 1, 4, 5},
    {"bytes=10-", 10, 0, 0, 0},      // start at the size
    {"bytes=0-0", 0, 0, 0, 0},       // empty object
    {"bytes=-3", 0, 0, 0, 0},
    {"bytes=-0", 10, 0, 0, 0},
    {"bytes=99999999999999999999999-", 10, 0, 0, 0},
    // No byte range at all: ignored.
    {"bytes=-", 10, -1, 0, 0},
    {"bytes=5-3", 10, -1, 0, 0},     // last before first
    {"bytes=5", 10, -1, 0, 0},       // no "-"
    {"items=0-1", 10, -1, 0, 0},
    {"foo=0-1", 10, -1, 0, 0},
    {"bytes 0-1", 10, -1, 0, 0},
    {"bytes=,", 10, -1, 0, 0},
    {"bytes=abc", 10, -1, 0, 0},
    {"bytes=a-z", 10, -1, 0, 0},
    {"bytes=1-z", 10, -1, 0, 0},
    {"bytes=-x", 10, -1, 0, 0},
    {"bytes=+1-2", 10, -1, 0, 0},
    {"", 10, -1, 0, 0},
};

TEST(parse_range, table) {
    for (const auto& c : k_ranges) {
        uint64_t first = 777, last = 777;
        int ok = parse_range(c.value, c.size, &first, &last);
        EXPECT_EQ(ok, c.ok) << c.value << " size " << c.size;
        if (ok == 1 && c.ok == 1) {
            EXPECT_EQ(first, c.first) << c.value;
            EXPECT_EQ(last, c.last) << c.value;
        }
    }
}

// In the rows with ok 0, bucket and key just fill the struct and are not compared.
struct copy_case {
    std::string value;
    int ok;
    const char* bucket;
    std::string key;
};

// The longest key: 4095 bytes in segments a file name can hold.
const std::string k_longest_key = key_of_length(4095);

TEST(parse_copy_source, table) {
    const copy_case cases[] = {
        {"/src/dir/file.txt", 1, "src", "dir/file.txt"},
        {"src/dir/file.txt", 1, "src", "dir/file.txt"},
        {"src%2Fdir%2Ffile.txt", 1, "src", "dir/file.txt"},
        {"///src/dir/file.txt", 1, "src", "dir/file.txt"},
        {"src/a?versionId=3", 1, "src", "a?versionId=3"},  // the query stays part of the key
        {"src/a%20b", 1, "src", "a b"},
        {"src/a../b", 1, "src", "a../b"},
        {"src/" + k_longest_key, 1, "src", k_longest_key},
        {"src/.env", 1, "src", ".env"},
        {"srcfile.txt", 0, "", ""},
        {"src/", 0, "", ""},
        {"", 0, "", ""},
        {"///", 0, "", ""},
        {"ab/file", 0, "", ""},
        {"Src/file", 0, "", ""},
        {std::string(64, 'b') + "/file", 0, "", ""},
        {"src/../x", 0, "", ""},
        {"src/a/../b", 0, "", ""},
        {"src/a/.", 0, "", ""},
        {"src/%2e%2e/x", 0, "", ""},
        {"src/a%2F..%2Fb", 0, "", ""},
        {"%2Fsrc/a", 0, "", ""},  // decoding happens after the leading '/' are skipped
        {"src/" + k_longest_key + "k", 0, "", ""},
        {"src/" + std::string(256, 'k'), 0, "", ""},  // no file name is that long
        // A key the layout would fold into another one names no source.
        {"src/report%00.bak", 0, "", ""},
        {"src/a//b", 0, "", ""},
        {"src//a", 0, "", ""},
        {"src/a%2F%2Fb", 0, "", ""},
        // Nor does one of the server's own names.
        {"src/d/.mpu-1-2.tmp", 0, "", ""},
        {"src/a/.s3folder", 0, "", ""},
    };
    for (const auto& c : cases) {
        copy_source out{};
        int ok = parse_copy_source(c.value.data(), c.value.size(), &out);
        EXPECT_EQ(ok, c.ok) << c.value.substr(0, 40);
        if (ok == 1 && c.ok == 1) {
            EXPECT_STREQ(out.bucket, c.bucket);
            EXPECT_EQ(std::string(out.key), c.key);
        }
    }
}
