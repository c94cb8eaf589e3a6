// The Range value against object sizes. Input: eight bytes of size, the value.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "ops/object_read.h"
#include "support.h"

// Tries one Range value against five object sizes, among them 0, 1 and the largest 64-bit number,
// and checks that a result of 1 gives a span inside the object.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    uint64_t sz;
    memcpy(&sz, data, 8);
    std::string_view v(reinterpret_cast<const char*>(data) + 8, size - 8);
    for (uint64_t s : {sz, sz % 1000, (uint64_t)0, (uint64_t)1, UINT64_MAX}) {
        // Starts with first above last, so a result of 1 that leaves both unset fails the check
        // below.
        uint64_t first = 7, last = 3;
        int r = parse_range(v, s, &first, &last);
        if (r != 0 && r != 1 && r != -1) fuzz_fail("result");
        if (r == 1 && (s == 0 || first > last || last >= s)) fuzz_fail("satisfiable range outside the object", v);
        size_t i = v.find_first_not_of(" \t");
        std::string_view t = i == std::string_view::npos ? std::string_view() : v.substr(i);
        bool unit = t.size() >= 6 && strncasecmp(t.data(), "bytes=", 6) == 0;
        if (r >= 0 && (!unit || t.find('-') == std::string_view::npos)) fuzz_fail("read without bytes= and '-'", v);
    }
    return 0;
}
