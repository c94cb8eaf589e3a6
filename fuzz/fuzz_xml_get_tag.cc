// Element text extraction. Input: an element name, a zero byte, the document.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "http/xml.h"
#include "support.h"

namespace {

// Works out the expected result with plain string searches, then requires xml_get_tag to agree on
// both whether the element is found and its text.
void check(std::string_view doc, const std::string& name) {
    char* got = xml_get_tag(doc.data(), doc.size(), name.c_str());
    std::string open = "<" + name + ">", close = "</" + name + ">";
    // Both tags must stay under 128 characters: a 124-character name gives a 127-character closing
    // tag and is searched for, while 125 gives 128 and must yield nothing.
    size_t at = open.size() < 128 && close.size() < 128 ? doc.find(open) : std::string_view::npos;
    bool want = false;
    std::string_view text;
    if (at != std::string_view::npos) {
        size_t start = at + open.size();
        size_t lt = doc.find('<', start);
        // Only the first opening tag counts, and the next '<' must start its closing tag, so
        // "<Key>a<b></Key>" is expected to give null.
        if (lt != std::string_view::npos && doc.substr(lt, close.size()) == close) {
            want = true;
            text = doc.substr(start, lt - start);
        }
    }
    if ((got != nullptr) != want) fuzz_fail("xml_get_tag found differently", doc);
    if (got && (strlen(got) > text.size() || memcmp(got, text.data(), strlen(got)) != 0))
        fuzz_fail("xml_get_tag text differs", doc);
    free(got);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    size_t zero = in.find('\0');
    if (zero != std::string_view::npos && zero <= 200) check(in.substr(zero + 1), std::string(in.substr(0, zero)));
    for (const char* n : {"PartNumber", "ETag", "Key", "Part"}) check(in, n);
    return 0;
}
