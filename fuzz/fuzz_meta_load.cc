// Reading a sidecar: the input is written as the sidecar of bkt/obj and loaded.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "store/meta.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string sidecar = std::string(fuzz_storage_root()) + "/.s3meta/bkt/dir/obj";
    std::string_view in(reinterpret_cast<const char*>(data), size);
    if (!fuzz_write_file(sidecar, in)) fuzz_fail("cannot write the sidecar");

    for (size_t etag_limit : {copy_etag_cap, etag_cap}) {
        meta_record m{};
        strcpy(m.content_type, "unchanged");
        strcpy(m.etag, "unchanged");
        if (meta_load("bkt", "dir/obj", &m, etag_limit) != 1) fuzz_fail("sidecar not found");
        const char *ctype = m.content_type, *etag = m.etag;
        size_t cl = strnlen(ctype, sizeof m.content_type), el = strnlen(etag, etag_limit);
        if (cl == sizeof m.content_type || el == etag_limit) fuzz_fail("output not terminated", in);
        if (cl == 0 || el == 0) fuzz_fail("empty output", in);
        if (m.headers.size() > meta_headers_max) fuzz_fail("header block too long", in);
        // Every value answered as a header holds no control character but tab.
        auto clean = [&](std::string_view v) {
            for (unsigned char c : v)
                if ((c < 0x20 && c != '\t') || c == 0x7f) fuzz_fail("control character in a header value", in);
        };
        for (const std::string& v : m.stored) clean(v);
        clean(m.checksum_alg);
        clean(m.checksum);
        uint64_t offset, len, count;
        for (uint64_t n : {(uint64_t)1, (uint64_t)2, (uint64_t)10000})
            if (meta_part_extent(m.parts, n, &offset, &len, &count) == 1 && (count == 0 || n > count))
                fuzz_fail("a part beyond the count", in);
        // The block is whole "name:value" lines, each ended by CR LF.
        std::string_view block(m.headers);
        for (size_t pos = 0; pos < block.size();) {
            size_t crlf = block.find("\r\n", pos);
            if (crlf == std::string_view::npos) fuzz_fail("header line without CR LF", in);
            std::string_view line = block.substr(pos, crlf - pos);
            if (line.find(':') == std::string_view::npos || line.find('\n') != std::string_view::npos)
                fuzz_fail("malformed header line", in);
            for (unsigned char c : line)
                if ((c < 0x20 && c != '\t') || c == 0x7f) fuzz_fail("control character in a header line", in);
            pos = crlf + 2;
        }
    }
    // The user lines a copy takes over whole: kept again as meta_prepare keeps them, they carry no
    // control character but tab (nor DEL), and keeping them once more changes nothing.
    meta_record m{};
    std::string lines, kept, again;
    if (meta_load("bkt", "dir/obj", &m, etag_cap, &lines) != 1) fuzz_fail("sidecar not found");
    meta_header_lines(lines.data(), lines.size(), meta_lines_form::sidecar, &kept);
    meta_header_lines(kept.data(), kept.size(), meta_lines_form::sidecar, &again);
    if (again != kept) fuzz_fail("kept lines change when kept again", in);
    for (unsigned char c : kept)
        if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) fuzz_fail("control character kept", in);
    meta_record none{};
    if (meta_load("bkt", "dir/missing", &none) != 0) fuzz_fail("missing sidecar found");
    return 0;
}
