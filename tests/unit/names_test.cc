// The naming rules of the stored layout: key decoding, bucket names, key segments.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "store/names.h"

namespace {

struct key_case {
    const char* raw;
    const char* key;  // the decoded key when accepted
    key_fault fault;
};
const key_case k_keys[] = {
    {"a%2Fb", "a/b", key_fault::none},
    {"a%2F..%2Fb", nullptr, key_fault::bad_path},
    {"%2e%2e/x", nullptr, key_fault::bad_path},
    {"a/./b", nullptr, key_fault::bad_path},
    {"a%zz", nullptr, key_fault::bad_path},
    {"a%4", nullptr, key_fault::bad_path},
    {"a+b", "a+b", key_fault::none},
    {"a/", "a/", key_fault::none},
    {"...", "...", key_fault::none},
    {".a/b.", ".a/b.", key_fault::none},
    {".env", ".env", key_fault::none},
    {".git/config", ".git/config", key_fault::none},
    {"..%2f", nullptr, key_fault::bad_path},
    {".%2Fb", nullptr, key_fault::bad_path},  // an encoded slash that leaves a "." segment
    {"", nullptr, key_fault::bad_path},
    // A NUL byte would end the file name early: "report%00.bak" would be "report".
    {"report%00.bak", nullptr, key_fault::nul_byte},
    {"n%00", nullptr, key_fault::nul_byte},
    {"x%00yz/c", nullptr, key_fault::nul_byte},
    {"a/%2e%00x", nullptr, key_fault::nul_byte},
    // The file system folds empty segments away: "a//b" would be "a/b", "/x" would be "x".
    {"a//b", nullptr, key_fault::empty_segment},
    {"/x", nullptr, key_fault::empty_segment},
    {"/a/", nullptr, key_fault::empty_segment},
    {"q//", nullptr, key_fault::empty_segment},
    {"/", nullptr, key_fault::empty_segment},
    {"a%2F%2Fb", nullptr, key_fault::empty_segment},
};

TEST(KeyDecode, Table) {
    for (const auto& c : k_keys) {
        SCOPED_TRACE(c.raw);
        char out[object_key_cap];
        key_fault r = key_decode(c.raw, strlen(c.raw), out);
        EXPECT_EQ((int)r, (int)c.fault);
        if (c.key) {
            EXPECT_STREQ(out, c.key);
        }
    }
}

TEST(KeyDecode, SegmentAndKeyLimits) {
    char out[object_key_cap];
    std::string seg255(255, 'a'), seg256(256, 'a');
    EXPECT_EQ(key_decode(seg255.data(), seg255.size(), out), key_fault::none);
    EXPECT_EQ(key_decode(seg256.data(), seg256.size(), out), key_fault::too_long);
    std::string esc = "%41" + std::string(254, 'a');  // an escape counts as one decoded byte
    EXPECT_EQ(key_decode(esc.data(), esc.size(), out), key_fault::none);
    // Sixteen 255-byte segments and their slashes exceed 4095; the longest key fits exactly.
    std::string big;
    for (int i = 0; i < 16; i++) big += std::string(255, 'k') + "/";
    EXPECT_EQ(key_decode(big.data(), big.size(), out), key_fault::too_long);
    std::string longest = big.substr(0, key_max_len);
    ASSERT_NE(longest.back(), '/');
    EXPECT_EQ(key_decode(longest.data(), longest.size(), out), key_fault::none);
    EXPECT_EQ(strlen(out), key_max_len);
}

// The decoded form is what key_check judges: bytes a raw target cannot show, a NUL among them.
TEST(KeyCheck, DecodedKeys) {
    using namespace std::string_view_literals;
    EXPECT_EQ(key_check("a\0b"sv), key_fault::nul_byte);
    for (std::string_view k : {"a"sv, "a/"sv, ".a"sv, "a.."sv, "a/.b"sv, ".s3folder"sv})
        EXPECT_EQ(key_check(k), key_fault::none) << k;
    for (std::string_view k : {""sv, "."sv, ".."sv, "../x"sv, "a/./b"sv, "a/../b"sv, "a/.."sv, "./"sv})
        EXPECT_EQ(key_check(k), key_fault::bad_path) << k;
    for (std::string_view k : {"/a"sv, "a//b"sv, "//"sv}) EXPECT_EQ(key_check(k), key_fault::empty_segment) << k;
    EXPECT_STREQ(key_fault_error(key_fault::nul_byte).message, "Object keys with a NUL byte are not supported");
    EXPECT_STREQ(key_fault_error(key_fault::empty_segment).message,
                 "Object keys with an empty path segment are not supported");
    EXPECT_STREQ(key_fault_error(key_fault::too_long).code, "KeyTooLongError");
}

TEST(BucketName, Rules) {
    struct {
        std::string name;
        int ok;
    } cases[] = {{"abc", 1},       {"-abc-", 1}, {"ab", 0}, {"My-Bucket", 0}, {"my.bucket", 0},
                 {"a_b", 0},       {std::string(63, 'a'), 1}, {std::string(64, 'a'), 0}};
    for (auto& c : cases) EXPECT_EQ(bucket_name_valid(c.name.data(), c.name.size()), c.ok) << c.name;
}

// A key ending in '/' (not made of slashes alone) is a folder object, stored as the marker in
// the directory it names; no segment of a key may be the marker's name or a temporary's.
TEST(FolderKeys, Table) {
    const struct {
        const char* key;
        int folder;
        const char* reserved;
    } cases[] = {
        {"photos/2024/", 1, ""},
        {"a/", 1, ""},
        {".h/", 1, ""},
        {"photos/2024", 0, ""},
        {"", 0, ""},
        {".s3folder", 0, ".s3folder"},
        {"a/.s3folder", 0, ".s3folder"},
        {"a/.s3folder/", 1, ".s3folder"},
        {"a/.s3folder/b", 0, ".s3folder"},
        {"a/x.s3folder", 0, ""},
        {"a/.s3folderx", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(key_is_folder(c.key), c.folder);
        EXPECT_EQ(key_path_leaf(c.key), c.folder ? ".s3folder" : "");
        EXPECT_EQ(key_reserved_form(c.key), c.reserved);
    }
    EXPECT_EQ(folder_marker_name(), ".s3folder");
    EXPECT_TRUE(name_is_folder_marker(".s3folder"));
    EXPECT_FALSE(name_is_folder_marker(".s3folder/"));
}

// The server's own names are the temporary forms its sweep knows and the folder marker: a key
// with a segment of such a form would be taken by a sweep or hidden; any other dotfile is a key.
TEST(ReservedNames, TemporaryFormsAndTheMarker) {
    const struct {
        const char* key;
        const char* form;
    } cases[] = {
        {".upload-1-2-3.tmp", ".upload-*.tmp"},
        {".upload-1700000000-42-0123456789abcdef-7.tmp", ".upload-*.tmp"},
        {"d/.mpu-1-2.tmp", ".mpu-*.tmp"},
        {"s/.meta-1-2.tmp", ".meta-*.tmp"},
        {"x/.token-1-0123456789abcdef-2.tmp/y", ".token-*.tmp"},
        {"a/.s3folder/b", ".s3folder"},
        {".env", ""},
        {"cfg/.gitignore", ""},
        {".git/config", ""},
        {".github/workflows/ci.yml", ""},
        {".upload-x.tmp", ""},
        {".mpu-1-2.tmpx", ""},
        {"a.mpu-1-2.tmp", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(key_reserved_form(c.key), c.form);
        std::string_view last(c.key);
        last = last.substr(last.rfind('/') == std::string_view::npos ? 0 : last.rfind('/') + 1);
        if (std::string_view(c.form).empty()) {
            EXPECT_FALSE(name_is_reserved(last));
        }
    }
    EXPECT_TRUE(name_is_reserved(".s3folder"));
    EXPECT_TRUE(name_is_reserved(".mpu-1-2.tmp"));
    EXPECT_FALSE(name_is_reserved(".gitignore"));
}

}  // namespace
