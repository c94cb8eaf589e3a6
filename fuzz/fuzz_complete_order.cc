// The Part list of a CompleteMultipartUpload body: accepted only as strictly ascending part
// numbers, each of which the body names in a Part element; refused as out of order exactly
// when the numbers kept do not ascend. A reference reading of the same body decides.
// Input: the body.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/limits.h"
#include "ops/mpu_complete.h"
#include "support.h"

namespace {

// The part numbers the body names, read independently: the text of each <PartNumber> in the
// span of each <Part>...</Part>, when it is followed by its closing tag before any other '<'.
// Too many: a further Part element once 10000 numbers are kept.
std::vector<unsigned long> reference_numbers(std::string_view body, bool* too_many) {
    std::vector<unsigned long> out;
    size_t pos = 0;
    *too_many = false;
    for (;;) {
        size_t open = body.find("<Part>", pos);
        if (open == std::string_view::npos) break;
        size_t close = body.find("</Part>", open + 6);
        if (close == std::string_view::npos) break;
        if (out.size() >= (size_t)mpu_max_parts) {
            *too_many = true;
            break;
        }
        std::string_view part = body.substr(open + 6, close - open - 6);
        pos = close + 7;
        size_t tag = part.find("<PartNumber>");
        if (tag == std::string_view::npos) continue;
        size_t start = tag + 12, lt = part.find('<', start);
        if (lt == std::string_view::npos || part.substr(lt, 13) != "</PartNumber>") continue;
        std::string text(part.substr(start, lt - start));
        unsigned long n = strtoul(text.c_str(), nullptr, 10);
        if (n >= 1 && n <= (unsigned long)mpu_max_parts) out.push_back(n);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string body(reinterpret_cast<const char*>(data), size);
    // The completion reads its body up to the first zero byte.
    body.resize(strlen(body.c_str()));
    std::vector<complete_part> parts;
    complete_parse r = mpu_parse_complete(body, &parts);
    bool too_many = false;
    std::vector<unsigned long> want = reference_numbers(body, &too_many);
    if (too_many) {
        if (r != complete_parse::too_many) fuzz_fail("more than 10000 entries taken", body);
        return 0;
    }
    if (r == complete_parse::too_many) fuzz_fail("refused as too many", body);
    if (want.empty() != (r == complete_parse::no_parts)) fuzz_fail("no_parts disagrees", body);
    if (want.empty()) return 0;
    bool ascending = true;
    for (size_t i = 1; i < want.size(); i++) ascending = ascending && want[i] > want[i - 1];
    if (ascending != (r == complete_parse::ok))
        fuzz_fail(ascending ? "ascending list refused" : "unordered list taken", body);
    if (r != complete_parse::ok) return 0;
    if (parts.size() != want.size()) fuzz_fail("entry count", body);
    for (size_t i = 0; i < parts.size(); i++) {
        if (parts[i].part != want[i]) fuzz_fail("part number", body);
        if (strlen(parts[i].etag) >= sizeof parts[i].etag) fuzz_fail("ETag not terminated", body);
    }
    return 0;
}
