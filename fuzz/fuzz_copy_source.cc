// The x-amz-copy-source value.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/config.h"
#include "base/text.h"
#include "ops/object_read.h"
#include "ops/object_write.h"
#include "store/names.h"
#include "store/paths.h"
#include "support.h"

// Feeds the raw input to parse_copy_source and, when it returns 1, checks the bucket and key it
// filled in. Both must be terminated and pass the naming rules, and joined by '/' they must equal
// a separate decoding of the input made here. Last, the path built from them must lie under the
// storage root.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_storage_root();
    std::string_view in(reinterpret_cast<const char*>(data), size);
    copy_source cs;
    int r = parse_copy_source(in.data(), in.size(), &cs);
    if (r == -1) fuzz_fail("out of memory");
    if (r != 1) return 0;
    size_t blen = strnlen(cs.bucket, sizeof cs.bucket), klen = strnlen(cs.key, sizeof cs.key);
    if (blen == sizeof cs.bucket || klen == sizeof cs.key) fuzz_fail("field not terminated", in);
    if (!bucket_name_valid(cs.bucket, blen)) fuzz_fail("invalid source bucket accepted", in);
    if (klen == 0 || klen > key_max_len || key_check(std::string_view(cs.key, klen)) != key_fault::none ||
        !key_reserved_form(cs.key).empty())
        fuzz_fail("invalid source key accepted", in);
    // The value after its leading slashes, percent-decoded leniently (bad escapes kept), is the
    // bucket, '/' and exactly the key: nothing cut at a NUL byte.
    std::string decoded;
    size_t skip = in.find_first_not_of('/');
    for (size_t i = skip == std::string_view::npos ? in.size() : skip; i < in.size(); i++) {
        // "%41" becomes 'A', while in "%4z" or a trailing "%4" the '%' is kept and the characters
        // after it are copied as they stand.
        int hi = in[i] == '%' && i + 2 < in.size() ? hex_digit_value((unsigned char)in[i + 1]) : -1;
        int lo = hi >= 0 ? hex_digit_value((unsigned char)in[i + 2]) : -1;
        if (lo >= 0) {
            decoded.push_back((char)(hi * 16 + lo));
            i += 2;
        } else {
            decoded.push_back(in[i]);
        }
    }
    if (decoded != std::string(cs.bucket) + "/" + std::string(cs.key)) fuzz_fail("the source key is not the value's", in);
    char path[path_buf_size];
    if (object_path(cs.bucket, cs.key, path) == 0) {
        // The prefix alone is not enough: with root /tmp/r, the path /tmp/r2/x also begins with
        // it, so the next character must be '/'.
        size_t root = strlen(s_storage_root);
        if (strncmp(path, s_storage_root, root) != 0 || path[root] != '/') fuzz_fail("path left the root", in);
    }
    return 0;
}
