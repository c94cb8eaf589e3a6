// The multipart store's pure readings.
#include <gtest/gtest.h>

#include <cstdint>

#include "ops/mpu_store.h"

namespace {

// A result of 1 means the range lies inside the object, -1 means it is well formed but runs past
// the end, and 0 means the text is not a plain first-last pair.
TEST(mpu_copy_range, readings) {
    struct range_case {
        const char* value;
        uint64_t size;
        int result;
        uint64_t first, last;
    };
    // With size 10, "bytes=0-9" ends on the last byte and gives 1, while "bytes=0-10" gives -1.
    static const range_case cases[] = {
        {"bytes=0-9", 10, 1, 0, 9},
        {"bytes=3-3", 10, 1, 3, 3},
        {"bytes=0-0", 1, 1, 0, 0},
        {"bytes=0-10", 10, -1, 0, 0},
        {"bytes=10-10", 10, -1, 0, 0},
        {"bytes=0-0", 0, -1, 0, 0},
        {"bytes=5-3", 10, 0, 0, 0},
        {"bytes=3-", 10, 0, 0, 0},
        {"bytes=-3", 10, 0, 0, 0},
        {"bytes=3", 10, 0, 0, 0},
        {"bytes= 1-2", 10, 0, 0, 0},
        {"bytes=+1-2", 10, 0, 0, 0},
        {"bytes=1-2,4-5", 10, 0, 0, 0},
        {"Bytes=1-2", 10, 0, 0, 0},
        {"items=1-2", 10, 0, 0, 0},
        {"bytes=0-99999999999999999999", 10, 0, 0, 0},
        {"", 10, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        uint64_t first = 77, last = 77;
        EXPECT_EQ(mpu_parse_copy_range(c.value, c.size, &first, &last), c.result);
        // Rows that expect 0 or -1 leave first and last unchecked.
        if (c.result == 1) {
            EXPECT_EQ(first, c.first);
            EXPECT_EQ(last, c.last);
        }
    }
}

}  // namespace
