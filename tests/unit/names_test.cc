// The naming rules of the stored layout: key decoding, bucket names, key segments.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "store/names.h"

namespace {

struct key_case {
    const char* raw;
    const char* key;  // nullptr: bad path
};
const key_case k_keys[] = {
    {"a%2Fb", "a/b"},
    {"a%2F..%2Fb", nullptr},
    {"%2e%2e/x", nullptr},
    {"a/./b", nullptr},
    {"a%zz", nullptr},
    {"a%4", nullptr},
    {"a+b", "a+b"},
    {"/a/", "/a/"},
    {"", ""},
    {"a//b", "a//b"},
    {"x%00yz/c", "x/c"},
    {"..%2f", nullptr},
    {"...", "..."},
    {".%2Fb", nullptr},     // an encoded slash that leaves a "." segment
    {"a/%2e%00x", nullptr}, // a zero byte that cuts a segment down to "."
    {"a/..%00", nullptr},
    {".a/b.", ".a/b."},
};

TEST(KeyDecode, Table) {
    for (const auto& c : k_keys) {
        char out[object_key_cap];
        int r = key_decode(c.raw, strlen(c.raw), out);
        if (!c.key) EXPECT_EQ(r, -1) << c.raw;
        else {
            EXPECT_EQ(r, 0) << c.raw;
            EXPECT_STREQ(out, c.key) << c.raw;
        }
    }
}

TEST(KeyDecode, SegmentAndKeyLimits) {
    char out[object_key_cap];
    std::string seg255(255, 'a'), seg256(256, 'a');
    EXPECT_EQ(key_decode(seg255.data(), seg255.size(), out), 0);
    EXPECT_EQ(key_decode(seg256.data(), seg256.size(), out), -1);
    std::string esc = "%41" + std::string(254, 'a');  // an escape counts as one decoded byte
    EXPECT_EQ(key_decode(esc.data(), esc.size(), out), 0);
    std::string over = std::string(1024 * 3 + 6, '%');  // more than 1023 decoded bytes in one segment
    over.clear();
    for (int i = 0; i < 1024; i++) over += "%41";
    EXPECT_EQ(key_decode(over.data(), over.size(), out), -1);
    // Sixteen 255-byte segments and their slashes exceed 4095.
    std::string big;
    for (int i = 0; i < 16; i++) big += std::string(255, 'k') + "/";
    EXPECT_EQ(key_decode(big.data(), big.size(), out), -1);
}

TEST(BucketName, Rules) {
    struct {
        std::string name;
        int ok;
    } cases[] = {{"abc", 1},       {"-abc-", 1}, {"ab", 0}, {"My-Bucket", 0}, {"my.bucket", 0},
                 {"a_b", 0},       {std::string(63, 'a'), 1}, {std::string(64, 'a'), 0}};
    for (auto& c : cases) EXPECT_EQ(bucket_name_valid(c.name.data(), c.name.size()), c.ok) << c.name;
}

TEST(object_key_valid, segments) {
    for (const char* k : {"a", "a/", "/a", "a//b", ".a", "a..", "...", "a/.b"}) EXPECT_EQ(object_key_valid(k), 1) << k;
    for (const char* k : {"", ".", "..", "../x", "a/./b", "a/../b", "a/..", "./"}) EXPECT_EQ(object_key_valid(k), 0) << k;
}

// A key ending in '/' (not made of slashes alone) is a folder object, stored as the marker in
// the directory it names; a key whose last segment is the marker's name is no object key.
TEST(FolderKeys, Table) {
    const struct {
        const char* key;
        int folder;
        int reserved;
    } cases[] = {
        {"photos/2024/", 1, 0},
        {"a/", 1, 0},
        {"a//", 1, 0},
        {"/a/", 1, 0},
        {".h/", 1, 0},
        {"photos/2024", 0, 0},
        {"/", 0, 0},
        {"//", 0, 0},
        {"", 0, 0},
        {".s3folder", 0, 1},
        {"a/.s3folder", 0, 1},
        {"a/.s3folder/", 1, 0},
        {"a/.s3folder/b", 0, 0},
        {"a/x.s3folder", 0, 0},
        {"a/.s3folderx", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(key_is_folder(c.key), c.folder);
        EXPECT_EQ(key_path_leaf(c.key), c.folder ? ".s3folder" : "");
        EXPECT_EQ(key_is_reserved(c.key), c.reserved);
    }
    EXPECT_EQ(folder_marker_name(), ".s3folder");
    EXPECT_TRUE(name_is_folder_marker(".s3folder"));
    EXPECT_FALSE(name_is_folder_marker(".s3folder/"));
}

}  // namespace
