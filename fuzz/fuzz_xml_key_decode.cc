// The text of one <Key> element: predefined entities and character references.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "http/xml.h"
#include "base/limits.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    char out[object_key_cap];
    memset(out, 0x55, sizeof out);
    if (xml_key_decode(in.data(), in.size(), out) != 0) return 0;
    size_t n = strnlen(out, sizeof out);
    if (n == sizeof out) fuzz_fail("output not terminated", in);
    if (n > key_max_len) fuzz_fail("output longer than a key", in);
    // Every reference stands for at least one byte, and one byte is at most one
    // input character unless it came from a reference of several characters.
    if (n > in.size()) fuzz_fail("output longer than input", in);
    if (in.find('&') == std::string_view::npos && in != std::string_view(out, n))
        fuzz_fail("text without references changed", in);
    // Decoding the escaped output gives the output back.
    std::string esc;
    for (size_t i = 0; i < n; i++) {
        switch (out[i]) {
            case '&': esc += "&amp;"; break;
            case '<': esc += "&lt;"; break;
            case '>': esc += "&gt;"; break;
            case '"': esc += "&quot;"; break;
            case '\'': esc += "&apos;"; break;
            default: esc += out[i];
        }
    }
    char again[object_key_cap];
    if (esc.size() <= 6 * key_max_len &&
        (xml_key_decode(esc.data(), esc.size(), again) != 0 || std::string_view(again) != std::string_view(out, n)))
        fuzz_fail("escaped output does not decode back", in);
    return 0;
}
