// The store: paths, directory utilities, sidecars, content types, time texts and temporary names.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/config.h"
#include "base/fd.h"
#include "base/text.h"
#include "store/filetime.h"
#include "store/meta.h"
#include "store/paths.h"
#include "store/tmpname.h"
#include "store/walk.h"
#include "support/test_client.h"

namespace {

// Taken while the test program starts, before any test can draw a name.
tmp_name first_name() {
    tmp_name n;
    tmp_name_next(tmp_kind::upload, &n);
    return n;
}
const tmp_name g_first_name = first_name();

// Every test gets a fresh storage root.
class Store : public store_root_test {
protected:
    // Creates root/rel: a directory when rel ends in "/", else a file holding data.
    void make(const std::string& rel, const std::string& data = "x") {
        std::string p = root + "/" + rel;
        if (p.back() == '/') {
            ASSERT_EQ(mkdir_p(p.c_str()), 0) << p;
            return;
        }
        ASSERT_EQ(mkdir_p(p.substr(0, p.rfind('/')).c_str()), 0) << p;
        write_file(p, data);
        ASSERT_TRUE(path_exists(p)) << p;
    }
    std::string at(const std::string& rel) const { return root + "/" + rel; }
};

std::string sidecar_of(const std::string& root, const std::string& bucket, const std::string& key) {
    return read_file(root + "/.s3meta/" + bucket + "/" + key);
}

// ---- paths ----

TEST_F(Store, ObjectAndSidecarPaths) {
    char out[path_buf_size];
    ASSERT_EQ(object_path("bkt", nullptr, out), 0);
    EXPECT_EQ(std::string(out), root + "/bkt");
    ASSERT_EQ(object_path("bkt", "", out), 0);
    EXPECT_EQ(std::string(out), root + "/bkt");
    ASSERT_EQ(object_path("bkt", "a/b.txt", out), 0);
    EXPECT_EQ(std::string(out), root + "/bkt/a/b.txt");
    ASSERT_EQ(meta_path("bkt", "a/b.txt", out), 0);
    EXPECT_EQ(std::string(out), root + "/.s3meta/bkt/a/b.txt");
    // A folder key: the marker in the directory it names, in both trees.
    ASSERT_EQ(object_path("bkt", "a/b/", out), 0);
    EXPECT_EQ(std::string(out), root + "/bkt/a/b/.s3folder");
    ASSERT_EQ(meta_path("bkt", "a/b/", out), 0);
    EXPECT_EQ(std::string(out), root + "/.s3meta/bkt/a/b/.s3folder");
    ASSERT_EQ(folder_file_path((root + "/bkt/a/b").c_str(), out), 0);
    EXPECT_EQ(std::string(out), root + "/bkt/a/b/.s3folder");
    // The marker's name is never reached through another key.
    EXPECT_EQ(object_path("bkt", "a/b/.s3folder", out), -1);
    EXPECT_EQ(meta_path("bkt", "a/b/.s3folder", out), -1);
    ASSERT_EQ(meta_bucket_path("bkt", out), 0);
    EXPECT_EQ(std::string(out), root + "/.s3meta/bkt");
    ASSERT_EQ(mpu_bucket_path("bkt", out), 0);
    EXPECT_EQ(std::string(out), root + "/.mpu/bkt");
    ASSERT_EQ(mpu_upload_path("bkt", "0123abcd", out), 0);
    EXPECT_EQ(std::string(out), root + "/.mpu/bkt/0123abcd");
}

TEST_F(Store, LongPathsAreRefusedNeverCut) {
    // A 4095-character root: root "/" bkt is 4099 characters, leaving 251 for "/" key.
    std::string long_root = "/" + std::string(4094, 'r');
    ASSERT_TRUE(text_copy(s_storage_root, long_root));
    struct path_case {
        size_t key_len;
        int want;
    };
    const path_case cases[] = {{0, 0}, {251, 0}, {252, -1}, {4095, -1}};
    for (const auto& c : cases) {
        std::string key(c.key_len, 'k');
        char out[path_buf_size];
        EXPECT_EQ(object_path("bkt", key.c_str(), out), c.want) << c.key_len;
        if (c.want == 0) {
            EXPECT_EQ(strlen(out), 4099 + (c.key_len ? c.key_len + 1 : 0));
        }
    }
    // The sidecar path is 8 characters longer (".s3meta/").
    char out[path_buf_size];
    EXPECT_EQ(meta_path("bkt", std::string(243, 'k').c_str(), out), 0);
    EXPECT_EQ(meta_path("bkt", std::string(244, 'k').c_str(), out), -1);
    EXPECT_EQ(path_join(long_root.c_str(), std::string(255, 'n').c_str(), out), 0);
    EXPECT_EQ(path_join(long_root.c_str(), std::string(256, 'n').c_str(), out), -1);
}

TEST_F(Store, TrailingSlashRootDoublesTheSeparator) {
    ASSERT_TRUE(text_copy(s_storage_root, root + "/"));
    char out[path_buf_size];
    ASSERT_EQ(object_path("bkt", "k", out), 0);
    EXPECT_EQ(std::string(out), root + "//bkt/k");
}

TEST_F(Store, PathDirLen) {
    EXPECT_EQ(path_dir_len("/r/b/a/k"), 6u);
    EXPECT_EQ(path_dir_len("k"), 0u);
    EXPECT_EQ(path_dir_len("/k"), 0u);
    char dir[path_buf_size] = "untouched";
    EXPECT_EQ(path_split_dir("k", dir), nullptr);
    EXPECT_EQ(path_split_dir("/k", dir), nullptr);
    EXPECT_STREQ(dir, "untouched");
    EXPECT_STREQ(path_split_dir("/r/b/a/k", dir), "k");
    EXPECT_STREQ(dir, "/r/b/a");
}

TEST_F(Store, MkdirP) {
    make("file");
    struct mkdir_case {
        const char* rel;
        int want;
        const char* must_be_dir;  // checked afterwards when not null
    };
    const mkdir_case cases[] = {
        {"a/b/c", 0, "a/b/c"},
        {"a/b/c", 0, "a/b/c"},  // existing
        {"t/u/", 0, "t/u"},     // trailing slash
        {"file/x", -1, nullptr},
        {"file", -1, nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mkdir_p(at(c.rel).c_str()), c.want) << c.rel;
        if (c.must_be_dir) {
            struct stat st;
            EXPECT_TRUE(stat(at(c.must_be_dir).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << c.rel;
        }
    }
    EXPECT_EQ(mkdir_p(("/" + std::string(path_max_len, 'd')).c_str()), -1);
}

// ---- directory walks ----

// A chain of one-character levels that brings the path close to the system's path limit.
std::string deep_chain(const std::string& base, size_t total_len) {
    std::string p = base;
    while (p.size() + 2 <= total_len) {
        p += "/d";
        if (mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) return "";
    }
    return p;
}

TEST_F(Store, DeleteDirRecursive) {
    EXPECT_EQ(delete_dir_recursive(at("missing").c_str()), 0);
    make("plain");
    EXPECT_EQ(delete_dir_recursive(at("plain").c_str()), -1);  // not a tree, and still there
    EXPECT_TRUE(path_exists(at("plain")));

    make("t/.hidden");
    make("t/empty/");
    make("t/x/y/.z");
    make("t/x/y/file");
    make("outside/target", "keep");
    make("outside/dir/inner", "keep");
    ASSERT_EQ(symlink(at("outside/target").c_str(), at("t/link").c_str()), 0);
    ASSERT_EQ(symlink(at("outside/dir").c_str(), at("t/x/dirlink").c_str()), 0);
    EXPECT_EQ(delete_dir_recursive(at("t").c_str()), 0);
    EXPECT_FALSE(path_exists(at("t")));
    EXPECT_EQ(read_file(at("outside/target")), "keep");
    EXPECT_EQ(read_file(at("outside/dir/inner")), "keep");
}

// Runs fn on a thread whose stack is far smaller than a connection thread's, so
// that a walk whose stack use grows with the depth of the tree overflows it.
template <typename Fn>
void on_small_stack(Fn fn) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 1024 * 1024);
    pthread_t t;
    auto thunk = [](void* p) -> void* {
        (*static_cast<Fn*>(p))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&t, &attr, thunk, &fn), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
}

TEST_F(Store, DeepTreesAreWalkedAndRemoved) {
    make("bkt/");
    std::string bottom = deep_chain(at("bkt"), 4000);
    ASSERT_FALSE(bottom.empty());
    std::string file = bottom + "/f";
    write_file(file, "deep");
    std::string bkt = at("bkt");
    int contains = -1, enumerated = -1, deleted = -1;
    std::vector<object_entry> out(2);
    on_small_stack([&] {
        contains = dir_contains_files(bkt.c_str());
        enumerated = enumerate_objects(bkt.c_str(), bkt.c_str(), out.data(), 2, nullptr);
        deleted = delete_dir_recursive(bkt.c_str());
    });
    EXPECT_EQ(contains, 1);
    ASSERT_EQ(enumerated, 1);
    EXPECT_EQ(std::string(out[0].key), file.substr(bkt.size() + 1));
    EXPECT_EQ(out[0].size, 4u);
    EXPECT_EQ(deleted, 0);
    EXPECT_FALSE(path_exists(bkt));
}

TEST_F(Store, DirContainsFiles) {
    struct contains_case {
        std::vector<const char*> entries;
        int want;
    };
    const contains_case cases[] = {
        {{}, 0},
        {{".upload-1-2-3.tmp", "sub/"}, 0},
        {{"x/.mpu-1-2.tmp"}, 0},
        {{".upload-1-2-3.tmp/z", "e/f/g/"}, 0},  // below a directory named as a temporary nothing counts
        {{"x/.y"}, 1},                           // a dotfile is a key
        {{".h/z"}, 1},
        {{"x/y"}, 1},
        {{"e/", "a/b/c/d"}, 1},
        // A folder marker is its folder's object below the top, and only as a file.
        {{"f/.s3folder"}, 1},
        {{".s3folder", "f/.s3folder/"}, 0},
        {{".upload-1-2-3.tmp/f/.s3folder"}, 0},
        {{".h/f/.s3folder"}, 1},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string b = "b" + std::to_string(n++) + "/";
        make(b);
        for (const char* e : c.entries) make(b + e);
        EXPECT_EQ(dir_contains_files(at(b).c_str()), c.want) << b;
        // The removal that keeps visible files sees the same.
        EXPECT_EQ(delete_dir_unless_visible(at(b).c_str()), c.want) << b;
        EXPECT_EQ(path_exists(at(b)), c.want == 1) << b;
    }
    EXPECT_EQ(dir_contains_files(at("missing").c_str()), 0);
    make("l/");
    ASSERT_EQ(symlink("/nonexistent", at("l/link").c_str()), 0);
    EXPECT_EQ(dir_contains_files(at("l").c_str()), 1);  // a link is a file
}

TEST_F(Store, ListDirNamesSortedWithFlags) {
    make("d/pear");
    make("d/apple/");
    make("d/fig");
    make("d/.hid");
    make("d/B");
    dir_name names[8];
    int flags[8];
    int trunc = -1;
    ASSERT_EQ(list_dir_names(at("d").c_str(), names, 8, flags, &trunc), 5);
    const char* want[] = {".hid", "B", "apple", "fig", "pear"};
    const int want_flags[] = {0, 0, 1, 0, 0};
    for (int i = 0; i < 5; i++) {
        EXPECT_STREQ(names[i].name, want[i]);
        EXPECT_EQ(flags[i], want_flags[i]) << want[i];
    }
    EXPECT_EQ(trunc, 0);

    EXPECT_EQ(list_dir_names(at("d").c_str(), names, 5, nullptr, &trunc), 5);
    EXPECT_EQ(trunc, 0);
    EXPECT_EQ(list_dir_names(at("d").c_str(), names, 2, nullptr, &trunc), 2);
    EXPECT_EQ(trunc, 1);
    EXPECT_LT(strcmp(names[0].name, names[1].name), 0);
    EXPECT_EQ(list_dir_names(at("missing").c_str(), names, 8, flags, &trunc), 0);
    EXPECT_EQ(trunc, 0);

    std::vector<dir_item> all;
    ASSERT_TRUE(list_dir_all(at("d").c_str(), &all));
    ASSERT_EQ(all.size(), 5u);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(all[i].name, want[i]);
        EXPECT_EQ(all[i].is_dir, want_flags[i] == 1);
    }
    EXPECT_FALSE(list_dir_all(at("missing").c_str(), &all));
}

TEST_F(Store, ListDirNamesByteOrder) {
    make("d/a.txt");
    make("d/a/");
    make("d/\xc3\xa9");
    make("d/z");
    std::vector<dir_item> all;
    ASSERT_TRUE(list_dir_all(at("d").c_str(), &all));
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].name, "a");
    EXPECT_EQ(all[1].name, "a.txt");
    EXPECT_EQ(all[2].name, "z");
    EXPECT_EQ(all[3].name, "\xc3\xa9");  // bytes above 0x7f sort last
}

TEST_F(Store, EnumerateObjectsOrderAndFields) {
    make("bkt/a.txt", "hello");
    make("bkt/a/x", "");
    make("bkt/.upload-1-2-3.tmp");
    make("bkt/a/.mpu-1-2.tmp/y");
    make("bkt/b/empty/");
    struct utimbuf t{0, 1700000000};
    ASSERT_EQ(utime(at("bkt/a.txt").c_str(), &t), 0);
    object_entry out[4];
    int trunc = -1;
    ASSERT_EQ(enumerate_objects(at("bkt").c_str(), at("bkt").c_str(), out, 4, &trunc), 2);
    EXPECT_EQ(trunc, 0);
    EXPECT_STREQ(out[0].key, "a/x");
    EXPECT_EQ(out[0].size, 0u);
    EXPECT_STREQ(out[0].etag, "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_STREQ(out[1].key, "a.txt");
    EXPECT_EQ(out[1].size, 5u);
    EXPECT_STREQ(out[1].etag, "5d41402abc4b2a76b9719d911017c592");
    EXPECT_STREQ(out[1].last_modified, "2023-11-14T22:13:20.000Z");

    // A full table stops at the next file and says so.
    ASSERT_EQ(enumerate_objects(at("bkt").c_str(), at("bkt").c_str(), out, 1, &trunc), 1);
    EXPECT_STREQ(out[0].key, "a/x");
    EXPECT_EQ(trunc, 1);
    // Walking a subdirectory keeps keys relative to the bucket.
    ASSERT_EQ(enumerate_objects(at("bkt/a").c_str(), at("bkt").c_str(), out, 4, &trunc), 1);
    EXPECT_STREQ(out[0].key, "a/x");
    EXPECT_EQ(enumerate_objects(at("missing").c_str(), at("missing").c_str(), out, 4, &trunc), 0);
}

// A folder marker gives its folder's key, first in its directory (before "-", which sorts
// before '.'); at the bucket's top, as a directory, or below a temporary's name it is no object.
TEST_F(Store, EnumerateObjectsGivesFolderKeys) {
    make("bkt/.s3folder");
    make("bkt/a/x", "");
    make("bkt/a/-", "");
    make("bkt/a/.s3folder", "ab");
    make("bkt/d/.s3folder/");
    make("bkt/.upload-1-2-3.tmp/f/.s3folder");
    object_entry out[8];
    int trunc = -1;
    ASSERT_EQ(enumerate_objects(at("bkt").c_str(), at("bkt").c_str(), out, 8, &trunc), 3);
    EXPECT_STREQ(out[0].key, "a/");
    EXPECT_EQ(out[0].size, 2u);
    EXPECT_STREQ(out[1].key, "a/-");
    EXPECT_STREQ(out[2].key, "a/x");
    ASSERT_EQ(enumerate_objects(at("bkt/a").c_str(), at("bkt").c_str(), out, 8, &trunc), 3);
    EXPECT_STREQ(out[0].key, "a/");
}

TEST_F(Store, EnumerateObjectsLinksAndSpecialFiles) {
    make("bkt/");
    // Links never lead a walk anywhere: broken or not, to a file or a directory, they are left out.
    ASSERT_EQ(symlink("/nonexistent", at("bkt/broken").c_str()), 0);
    ASSERT_EQ(symlink(at("bkt").c_str(), at("bkt/self").c_str()), 0);
    make("outside-file");
    ASSERT_EQ(symlink(at("outside-file").c_str(), at("bkt/tofile").c_str()), 0);
    ASSERT_EQ(mkfifo(at("bkt/fifo").c_str(), 0644), 0);  // listed, never opened
    object_entry out[4];
    ASSERT_EQ(enumerate_objects(at("bkt").c_str(), at("bkt").c_str(), out, 4, nullptr), 1);
    EXPECT_STREQ(out[0].key, "fifo");
    EXPECT_STREQ(out[0].etag, "00000000000000000000000000000000");
}

TEST_F(Store, EnumerateObjectsSeesEveryEntryOfALargeDirectory) {
    make("bkt/");
    for (int i = 0; i < 300; i++) make("bkt/k" + std::to_string(1000 + i));
    std::vector<object_entry> out(400);
    int trunc = -1;
    ASSERT_EQ(enumerate_objects(at("bkt").c_str(), at("bkt").c_str(), out.data(), 400, &trunc), 300);
    EXPECT_EQ(trunc, 0);
    EXPECT_STREQ(out[0].key, "k1000");
    EXPECT_STREQ(out[299].key, "k1299");
}

// ---- sidecars ----

// The sidecar of bucket/key written and put in place at the path a write builds (nothing when
// it does not fit), naming no object version.
static void save_sidecar(const char* bucket, const char* key, const char* etag, const char* type, const char* head,
                         size_t head_len) {
    char path[path_buf_size];
    meta_pending p;
    if (meta_path(bucket, key, path) == 0 && meta_prepare(path, meta_content{etag, type, head, head_len}, nullptr, &p))
        meta_place(&p);
}

// A record whose texts read "keep" until meta_load fills them.
static meta_record keep_record() {
    meta_record m{};
    strcpy(m.content_type, "keep");
    strcpy(m.etag, "keep");
    return m;
}

TEST_F(Store, SidecarWriteFormat) {
    const std::string head =
        "PUT /bkt/k HTTP/1.1\r\n"
        "Host: x\r\n"
        "X-Amz-Meta-Color:  blue  \r\n"
        "x-amz-meta-size: 3\r\n"
        "x-amz-meta-Tab :\t v\t\r\n"       // blanks before the colon and tabs around the value go
        "x-amz-meta-inner: a\rb\r\n"        // the value ends at a CR
        "x-amz-meta-\r\n"                   // no colon: no entry
        "x-amz-metaX: 1\r\n"                // not the prefix
        "X-AMZ-META-" + std::string(245, 'n') + ":long-name-kept\r\n"
        "x-amz-meta-big: " + std::string(2000, 'v') + "\r\n"  // kept whole
        "x-amz-meta-a\rX-Injected: 1:v\r\n"  // a CR in the name would split the response header
        "x-amz-meta-a b: 1\r\n"
        "x-amz-meta-ctl: a\x01b\r\n"          // a control character in the value would be echoed raw
        "x-amz-meta-del: a\x7f\r\n"
        "x-amz-meta-esc: \x1b[31m\r\n"
        "x-amz-meta-tab: a\tb\r\n"           // a tab inside stays
        "x-amz-meta-utf8: \xc3\xa9\r\n"
        // The system headers an object keeps: the first of each, its '%', ':' and control
        // characters written as %XX, Content-Encoding without the framing coding.
        "Expires: Thu, 01 Dec 1994 16:00:00 GMT\r\n"
        "cache-control:  max-age=60 \r\n"
        "Cache-Control: no-store\r\n"
        "Content-Disposition: attachment; filename=\"100%.txt\"\r\n"
        "Content-Encoding: aws-chunked, gzip\r\n"
        "Content-Language: \r\n"             // empty: nothing to keep
        "Content-Type: text/ignored\r\n"
        "x-amz-meta-last:no-lf";
    save_sidecar("bkt", "dir/k", "0123456789abcdef0123456789abcdef", "text/plain", head.data(), head.size());
    const std::string want = "text/plain\n0123456789abcdef0123456789abcdef\n"
                             "X-Amz-Meta-Color:blue\n"
                             "x-amz-meta-size:3\n"
                             "x-amz-meta-Tab:v\n"
                             "x-amz-meta-inner:a\n"
                             "X-AMZ-META-" + std::string(245, 'n') + ":long-name-kept\n"
                             "x-amz-meta-big:" + std::string(2000, 'v') + "\n"
                             "x-amz-meta-tab:a\tb\n"
                             "x-amz-meta-utf8:\xc3\xa9\n"
                             "x-amz-meta-last:no-lf\n"
                             "#header Cache-Control max-age=60\n"
                             "#header Content-Disposition attachment; filename=\"100%25.txt\"\n"
                             "#header Content-Encoding gzip\n"
                             "#header Expires Thu, 01 Dec 1994 16%3A00%3A00 GMT\n";
    EXPECT_EQ(sidecar_of(root, "bkt", "dir/k"), want);
    EXPECT_TRUE(temp_files(root).empty());
    // Read back, the system headers are whole again; kept from the sidecar's lines (a copy),
    // they are written the same.
    meta_record m{};
    std::string lines, again;
    ASSERT_EQ(meta_load("bkt", "dir/k", &m, etag_cap, &lines), 1);
    EXPECT_EQ(m.stored[0], "max-age=60");
    EXPECT_EQ(m.stored[1], "attachment; filename=\"100%.txt\"");
    EXPECT_EQ(m.stored[2], "gzip");
    EXPECT_EQ(m.stored[3], "");
    EXPECT_EQ(m.stored[4], "Thu, 01 Dec 1994 16:00:00 GMT");
    EXPECT_EQ(m.headers.find("#header"), std::string::npos);
    meta_header_lines(lines.data(), lines.size(), meta_lines_form::sidecar, &again);
    EXPECT_EQ("text/plain\n0123456789abcdef0123456789abcdef\n" + again, want);
    // A request's own lines in the sidecar form are no system headers of it, nor the other way round.
    std::string none;
    meta_header_lines(lines.data(), lines.size(), meta_lines_form::request_head, &none);
    EXPECT_EQ(none.find("#header"), std::string::npos);
    none.clear();
    meta_header_lines(head.data(), head.size(), meta_lines_form::sidecar, &none);
    EXPECT_EQ(none.find("#header"), std::string::npos);

    // Replaced whole, with empty lines for what the writer does not give.
    save_sidecar("bkt", "dir/k", "", nullptr, "", 0);
    EXPECT_EQ(sidecar_of(root, "bkt", "dir/k"), "\n\n");
    EXPECT_TRUE(temp_files(root).empty());
}

// What a write may keep of a request's metadata: 2 KB of names (after the prefix) and values,
// entries no answer could carry back refused, never dropped.
TEST(SidecarMetadata, RequestCheck) {
    struct check_case {
        const char* name;
        std::string head;
        meta_check result;
        const char* bad;
    };
    const std::string k1000(1000, 'k'), v1048(1048, 'v');
    const check_case cases[] = {
        {"none", "PUT / HTTP/1.1\r\nHost: x\r\n", meta_check::ok, ""},
        {"2048 exactly", "x-amz-meta-" + k1000 + ": " + v1048 + "\r\n", meta_check::ok, ""},
        {"2049", "x-amz-meta-" + k1000 + ": " + v1048 + "v\r\n", meta_check::too_large, ""},
        {"2049 in two", "x-amz-meta-" + k1000 + ": " + std::string(1000, 'v') + "\r\nx-amz-meta-a: " +
                            std::string(48, 'v') + "\r\n",
         meta_check::too_large, ""},
        {"prefix not counted, blanks trimmed", "X-Amz-Meta-a:  " + std::string(2047, 'v') + "  \r\n", meta_check::ok, ""},
        {"control character", "x-amz-meta-c: a\x01b\r\n", meta_check::invalid, "x-amz-meta-c"},
        {"CR in the name", "x-amz-meta-a\rX: 1\r\n", meta_check::invalid, "x-amz-meta-a"},
        {"empty name", "x-amz-meta-: 1\r\n", meta_check::invalid, "x-amz-meta-"},
        {"system header", "Cache-Control: a\x02\r\n", meta_check::invalid, "Cache-Control"},
        {"invalid before too large", "x-amz-meta-" + k1000 + ": " + v1048 + "vv\r\nx-amz-meta-d: \x7f\r\n",
         meta_check::invalid, "x-amz-meta-d"},
    };
    for (const auto& c : cases) {
        std::string_view bad;
        EXPECT_EQ(meta_request_check(c.head.data(), c.head.size(), &bad), c.result) << c.name;
        if (c.result == meta_check::invalid) {
            EXPECT_EQ(bad, c.bad) << c.name;
        }
    }
}

// The lines about an object's bytes: the checksum and the sizes of its parts.
TEST(SidecarMetadata, ChecksumAndPartLines) {
    std::string out;
    meta_append_checksum("crc32", "AAAAAA==", false, &out);
    meta_append_checksum("sha256", "abc+/=-3", true, &out);
    meta_append_parts({5, 5, 5, 3}, &out);
    meta_append_parts({7}, &out);
    EXPECT_EQ(out, "#checksum crc32 AAAAAA== FULL_OBJECT\n#checksum sha256 abc+/=-3 COMPOSITE\n#parts 5*3 3\n#parts 7\n");
    std::string kept;
    meta_object_lines("x-amz-meta-a:1\n#header Expires x\n" + out + "#object 1 2 3 4\n", &kept);
    EXPECT_EQ(kept, "#checksum crc32 AAAAAA== FULL_OBJECT\n");

    struct extent_case {
        const char* parts;
        uint64_t n;
        int found;
        uint64_t offset, len, count;
    };
    const extent_case cases[] = {
        {"5*3 3", 1, 1, 0, 5, 4},   {"5*3 3", 3, 1, 10, 5, 4}, {"5*3 3", 4, 1, 15, 3, 4},
        {"5*3 3", 5, 0, 0, 0, 4},   {"7", 1, 1, 0, 7, 1},      {"0", 1, 1, 0, 0, 1},
        {"", 1, -1, 0, 0, 0},       {"5*0", 1, -1, 0, 0, 0},   {"5*x", 1, -1, 0, 0, 0},
        {"-5", 1, -1, 0, 0, 0},     {"5*10001", 1, -1, 0, 0, 0},
        {"1*9999 2*2", 1, -1, 0, 0, 0},  // more parts than an upload can have
    };
    for (const auto& c : cases) {
        uint64_t offset = 77, len = 77, count = 77;
        EXPECT_EQ(meta_part_extent(c.parts, c.n, &offset, &len, &count), c.found) << c.parts << " " << c.n;
        if (c.found == 1) {
            EXPECT_EQ(offset, c.offset) << c.parts << " " << c.n;
            EXPECT_EQ(len, c.len) << c.parts << " " << c.n;
        }
        if (c.found >= 0) {
            EXPECT_EQ(count, c.count) << c.parts << " " << c.n;
        }
    }
}

TEST_F(Store, SidecarRoundTrip) {
    const std::string head = "X-Amz-Meta-Color:  blue  \r\nx-amz-meta-size: 3\r\n";
    save_sidecar("bkt", "k", "0123456789abcdef0123456789abcdef-2", "image/png", head.data(), head.size());
    meta_record m{};
    char* type = m.content_type;
    char* etag = m.etag;
    strcpy(type, "unset");
    strcpy(etag, "unset");
    ASSERT_EQ(meta_load("bkt", "k", &m, copy_etag_cap), 1);
    EXPECT_STREQ(type, "image/png");
    EXPECT_STREQ(etag, "0123456789abcdef0123456789abcdef-2");
    EXPECT_EQ(m.headers, "X-Amz-Meta-Color:blue\r\nx-amz-meta-size:3\r\n");

    meta_remove("bkt", "k");
    strcpy(type, "unset");
    EXPECT_EQ(meta_load("bkt", "k", &m, copy_etag_cap), 0);
    EXPECT_STREQ(type, "unset");
}

// A sidecar names the version of the object file it was written for; a reader tells it from a
// sidecar of another version, and a sidecar of an earlier build (which names none) by its age.
TEST_F(Store, SidecarNamesTheObjectVersion) {
    make("bkt/k", "bytes");
    struct stat st;
    ASSERT_EQ(stat(at("bkt/k").c_str(), &st), 0);
    object_identity id = identity_of(st);
    char path[path_buf_size];
    ASSERT_EQ(meta_path("bkt", "k", path), 0);
    meta_pending p;
    ASSERT_TRUE(meta_prepare(path, meta_content{"e", "t/t", "x-amz-meta-a: 1\r\n", 17}, &id, &p));
    meta_place(&p);
    EXPECT_TRUE(p.placed);
    char line[128];
    snprintf(line, sizeof line, "#object %llu 5 %lld %ld\n", (unsigned long long)st.st_ino, (long long)st.st_mtim.tv_sec,
             (long)st.st_mtim.tv_nsec);
    EXPECT_EQ(sidecar_of(root, "bkt", "k"), std::string("t/t\ne\n") + line + "x-amz-meta-a:1\n");
    meta_record m{};
    ASSERT_EQ(meta_load("bkt", "k", &m), 1);
    EXPECT_TRUE(m.has_identity);
    EXPECT_EQ(m.headers, "x-amz-meta-a:1\r\n");  // the version line is no header
    EXPECT_EQ(meta_fit_of(m, st), meta_fit::same);
    // Another version differs in size or modification time; the same file copied elsewhere (a
    // tree restored with its times) differs in the inode alone.
    for (int field = 0; field < 3; field++) {
        struct stat other = st;
        if (field == 0) other.st_size++;
        if (field == 1) other.st_mtim.tv_sec++;
        if (field == 2) other.st_mtim.tv_nsec = (other.st_mtim.tv_nsec + 1) % 1000000000;
        EXPECT_EQ(meta_fit_of(m, other), meta_fit::other) << field;
    }
    struct stat copied = st;
    copied.st_ino++;
    EXPECT_EQ(meta_fit_of(m, copied), meta_fit::moved);
    // Named anew, it is the copy's, and nothing else of it changed.
    meta_renew_identity("bkt", "k", identity_of(copied));
    meta_record renewed{};
    ASSERT_EQ(meta_load("bkt", "k", &renewed), 1);
    EXPECT_EQ(meta_fit_of(renewed, copied), meta_fit::same);
    EXPECT_EQ(meta_fit_of(renewed, st), meta_fit::moved);
    snprintf(line, sizeof line, "#object %llu 5 %lld %ld\n", (unsigned long long)copied.st_ino,
             (long long)st.st_mtim.tv_sec, (long)st.st_mtim.tv_nsec);
    EXPECT_EQ(sidecar_of(root, "bkt", "k"), std::string("t/t\ne\n") + line + "x-amz-meta-a:1\n");
    // Written by an earlier build: it belongs to a file no newer than itself.
    make(".s3meta/bkt/old", "t/t\ne\n");
    meta_record legacy{};
    ASSERT_EQ(meta_load("bkt", "old", &legacy), 1);
    EXPECT_FALSE(legacy.has_identity);
    struct stat file = st;
    file.st_mtim = legacy.written;
    EXPECT_EQ(meta_fit_of(legacy, file), meta_fit::same);
    file.st_mtim.tv_sec -= 1;
    EXPECT_EQ(meta_fit_of(legacy, file), meta_fit::same);
    file.st_mtim.tv_sec += 2;
    EXPECT_EQ(meta_fit_of(legacy, file), meta_fit::other);
    // A line that only looks like the version line is passed over.
    make(".s3meta/bkt/odd", "t\ne\n#object 1 2 3\n#object x 1 2 3\n");
    meta_record odd{};
    ASSERT_EQ(meta_load("bkt", "odd", &odd), 1);
    EXPECT_FALSE(odd.has_identity);
    EXPECT_EQ(odd.headers, "");
    // A sidecar placed and then taken back leaves nothing.
    meta_pending q;
    ASSERT_EQ(meta_path("bkt", "new", path), 0);
    ASSERT_TRUE(meta_prepare(path, meta_content{"e", nullptr, nullptr, 0}, nullptr, &q));
    EXPECT_FALSE(meta_present(q));
    meta_place(&q);
    EXPECT_TRUE(meta_present(q));
    meta_unplace(&q);
    EXPECT_FALSE(path_exists(at(".s3meta/bkt/new")));
    EXPECT_TRUE(temp_files(root).empty());
}

// A sidecar is removed through real directories only, and held open while it goes.
TEST_F(Store, SidecarRemovalFollowsNoLinkedLevel) {
    make("outside/k", "keep");
    make(".s3meta/bkt/");
    ASSERT_EQ(symlink(at("outside").c_str(), at(".s3meta/bkt/d").c_str()), 0);
    unique_fd held;
    meta_remove("bkt", "d/k", &held);
    EXPECT_FALSE(held);
    EXPECT_EQ(read_file(at("outside/k")), "keep");

    save_sidecar("bkt", "a/b/k", "e", "t", "", 0);
    ASSERT_TRUE(path_exists(at(".s3meta/bkt/a/b/k")));
    meta_remove("bkt", "a/b/k", &held);
    EXPECT_TRUE(held);
    EXPECT_FALSE(path_exists(at(".s3meta/bkt/a/b/k")));
    meta_remove("bkt", "a/b/k", &held);  // already gone: nothing to hold
    EXPECT_FALSE(held);
}

TEST_F(Store, SidecarReadRules) {
    struct load_case {
        const char* name;
        std::string file;
        const char* type;  // expected content type ("keep" = untouched)
        const char* etag;
        std::string hdrs;
        std::string user;  // the user lines a copy takes over
        std::string expires = "";  // the one system header a case stores (Expires); the others stay empty
    };
    const std::string etag80(80, 'e'), etag79(79, 'e');
    // Type lines of exactly meta_line_max characters and of one more: blanks before the type
    // are trimmed only from a line that is read at all. Header lines of any length are read.
    const std::string type1023 = std::string(1013, ' ') + "text/plain", type1024 = " " + type1023;
    const std::string hdr1024 = "x-amz-meta-a:1" + std::string(1010, '\r');
    const load_case cases[] = {
        {"lf", "text/plain\nabc\nx-amz-meta-a:1\n", "text/plain", "abc", "x-amz-meta-a:1\r\n", "x-amz-meta-a:1\n"},
        {"crlf", "text/plain\r\nabc\r\nx-amz-meta-a:1\r\n", "text/plain", "abc", "x-amz-meta-a:1\r\n",
         "x-amz-meta-a:1\r\n"},
        {"blanks", "  \ttext/plain\n abc\n\tx-amz-meta-a:1\n", "text/plain", "abc", "x-amz-meta-a:1\r\n",
         "\tx-amz-meta-a:1\n"},
        {"long type", std::string(300, 't') + "\nabc\n", "keep", "abc", "", ""},
        {"empty lines", "\n\nno colon\n\nk:v\n", "keep", "keep", "k:v\r\n", "no colon\nk:v\n"},
        {"etag at cap", "t\n" + etag80 + "\n", "t", "keep", "", ""},
        {"etag below cap", "t\n" + etag79 + "\n", "t", etag79.c_str(), "", ""},
        {"type only, no lf", "t", "t", "keep", "", ""},
        // A control character (but tab) would go out raw in a header line.
        {"control characters", "t\ne\nx-amz-meta-a:1\x01\nx-amz-meta-b:2\rX\nx-amz-meta-d:\x7f\nx-amz-meta-c:\t3\n", "t",
         "e", "x-amz-meta-c:\t3\r\n", "x-amz-meta-a:1\x01\nx-amz-meta-b:2\rX\nx-amz-meta-d:\x7f\nx-amz-meta-c:\t3\n"},
        // A long value is kept whole, the colons in it too.
        {"long value", "t\ne\nx-amz-meta-a:" + std::string(2000, 'v') + ":more\nx-amz-meta-b:2\n", "t", "e",
         "x-amz-meta-a:" + std::string(2000, 'v') + ":more\r\nx-amz-meta-b:2\r\n",
         "x-amz-meta-a:" + std::string(2000, 'v') + ":more\nx-amz-meta-b:2\n"},
        // System headers come back decoded, never among the x-amz-meta-* lines; one that is
        // unknown, empty, or would decode to a control character is passed over.
        {"system headers",
         "t\ne\n#header Expires Thu, 01 Dec 1994 16%3A00%3A00 GMT\n#header X-Other v\n#header Cache-Control \n"
         "#header Content-Language a%0Db\n#header Content-Encoding\n",
         "t", "e", "",
         "#header Expires Thu, 01 Dec 1994 16%3A00%3A00 GMT\n#header X-Other v\n#header Cache-Control \n"
         "#header Content-Language a%0Db\n#header Content-Encoding\n",
         "Thu, 01 Dec 1994 16:00:00 GMT"},
        {"type of 1023", type1023 + "\nabc\n", "text/plain", "abc", "", ""},
        {"type of 1023, no lf", type1023, "text/plain", "keep", "", ""},
        {"type of 1024", type1024 + "\nabc\n", "keep", "abc", "", ""},
        {"type of 1024, no lf", type1024, "keep", "keep", "", ""},
        {"header of 1024", "t\ne\n" + hdr1024 + "\nx-amz-meta-b:2\n", "t", "e", "x-amz-meta-a:1\r\nx-amz-meta-b:2\r\n",
         hdr1024 + "\nx-amz-meta-b:2\n"},
        {"header of 1024, no lf", "t\ne\n" + hdr1024, "t", "e", "x-amz-meta-a:1\r\n", hdr1024 + "\n"},
        // A line is read up to its first NUL; a line that begins with one is empty.
        {"nul", std::string("t\0x\ne\0\x01\nx-amz-meta-a:1\0\x01\n\0x-amz-meta-z:9\nx-amz-meta-b:2\n", 56), "t", "e",
         "x-amz-meta-a:1\r\nx-amz-meta-b:2\r\n", "x-amz-meta-a:1\nx-amz-meta-b:2\n"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(mkdir_p((root + "/.s3meta/bkt").c_str()), 0);
        write_file(root + "/.s3meta/bkt/k", c.file);
        meta_record m = keep_record();
        const char* type = m.content_type;
        const char* etag = m.etag;
        std::string user;
        // The ETag limit of a copy's source: a line of 80 characters is not taken.
        ASSERT_EQ(meta_load("bkt", "k", &m, copy_etag_cap, &user), 1) << c.name;
        EXPECT_STREQ(type, c.type) << c.name;
        EXPECT_STREQ(etag, c.etag) << c.name;
        EXPECT_EQ(m.headers, c.hdrs) << c.name;
        EXPECT_EQ(m.stored[4], c.expires) << c.name;
        for (size_t i = 0; i < 4; i++) EXPECT_EQ(m.stored[i], "") << c.name << " " << i;
        EXPECT_EQ(user, c.user) << c.name;
    }
}

TEST_F(Store, SidecarHeaderBlockHoldsOnlyWholeLines) {
    std::string file = "t\ne\n";
    for (int i = 0; i < 12; i++) file += "x-amz-meta-k" + std::to_string(i) + ":" + std::string(5990, 'v') + "\n";
    file += "x-amz-meta-s:1\n";
    mkdir_p((root + "/.s3meta/bkt").c_str());
    write_file(root + "/.s3meta/bkt/k", file);
    meta_record m{};
    ASSERT_EQ(meta_load("bkt", "k", &m), 1);
    const std::string& block = m.headers;
    EXPECT_LE(block.size(), meta_headers_max);
    ASSERT_GE(block.size(), 2u);
    EXPECT_EQ(block.substr(block.size() - 2), "\r\n");
    // Ten 6006-byte lines fit; a line that no longer fits is left out, a short one after it still comes.
    EXPECT_EQ(block.find("x-amz-meta-k10:"), std::string::npos);
    EXPECT_NE(block.find("x-amz-meta-k9:"), std::string::npos);
    EXPECT_NE(block.find("x-amz-meta-s:1\r\n"), std::string::npos);
    size_t lines = (size_t)std::count(block.begin(), block.end(), '\n');
    EXPECT_EQ(lines, (size_t)std::count(block.begin(), block.end(), '\r'));
}

TEST_F(Store, SidecarPathTooLongWritesNothing) {
    ASSERT_TRUE(text_copy(s_storage_root, root + "/" + std::string(4000, 'r')));
    save_sidecar("bkt", std::string(400, 'k').c_str(), "e", "t", "", 0);
    EXPECT_TRUE(list_tree(root).empty());
    meta_record m = keep_record();
    EXPECT_EQ(meta_load("bkt", std::string(400, 'k').c_str(), &m), 0);
}

// ---- content types and time texts ----

TEST(ContentType, Table) {
    struct type_case {
        const char* key;
        const char* type;
    };
    const type_case cases[] = {
        {"PHOTO.JPEG", "image/jpeg"},     {"a/b.jpg", "image/jpeg"},       {"x.txt", "text/plain"},
        {"i.HTM", "text/html"},           {"s.css", "text/css"},           {"a.js", "application/javascript"},
        {"d.json", "application/json"},   {"d.xml", "application/xml"},    {"p.png", "image/png"},
        {"g.gif", "image/gif"},           {"w.webp", "image/webp"},        {"v.svg", "image/svg+xml"},
        {"d.pdf", "application/pdf"},     {"a.zip", "application/zip"},    {"t.tar.gz", "application/gzip"},
        {"m.mp4", "video/mp4"},           {"m.mp3", "audio/mpeg"},         {"w.wav", "audio/wav"},
        {"README", "binary/octet-stream"}, {"site.old/index", "binary/octet-stream"},
        {"x.jsonl", "binary/octet-stream"}, {"x.", "binary/octet-stream"}, {"", "binary/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_STREQ(guess_content_type(c.key), c.type) << c.key;
}

TEST(TimeText, Formats) {
    struct time_case {
        time_t t;
        const char* http;
        const char* iso;
    };
    const time_case cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT", "1970-01-01T00:00:00.000Z"},
        {1700000000, "Tue, 14 Nov 2023 22:13:20 GMT", "2023-11-14T22:13:20.000Z"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT", "2000-02-29T00:00:00.000Z"},
        {1719791999, "Sun, 30 Jun 2024 23:59:59 GMT", "2024-06-30T23:59:59.000Z"},
    };
    for (const auto& c : cases) {
        char out[64];
        format_http_date(c.t, out);
        EXPECT_STREQ(out, c.http);
        format_iso8601(c.t, out);
        EXPECT_STREQ(out, c.iso);
    }
}

// HTTP dates in the three forms of RFC 9110; every formatted date reads back.
TEST(TimeText, HttpDatesParse) {
    const struct {
        const char* text;
        bool ok;
        long long seconds;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", true, 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", true, 784111777},
        {"Sun Nov  6 08:49:37 1994", true, 784111777},
        {"Tue, 29 Feb 2000 00:00:00 GMT", true, 951782400},
        {"Thu, 01 Jan 1970 00:00:00 GMT", true, 0},
        {"Sat, 31 Dec 2016 23:59:60 GMT", true, 1483228800},  // a leap second
        {"Thu Dec 31 23:59:59 2099", true, 4102444799},
        {"Mon Jan 10 00:00:00 2000", true, 947462400},
        // A two-digit year lies at most 50 years ahead: 94 is 1994, 00 is 2000.
        {"Saturday, 01-Jan-00 00:00:00 GMT", true, 946684800},
        {"Sun, 06 Nov 1994 08:49:37 UTC", false, 0},
        {"Sun, 6 Nov 1994 08:49:37 GMT", false, 0},
        {"Sun, 06 Nov 94 08:49:37 GMT", false, 0},
        {"Sun, 06 nov 1994 08:49:37 GMT", false, 0},
        {"Sun, 06 Nov 1994 08:49:37 GMT ", false, 0},
        {"Sun, 06 Nov 1994 8:49:37 GMT", false, 0},
        {"Sun, 31 Nov 1994 08:49:37 GMT", false, 0},
        {"Tue, 29 Feb 2100 00:00:00 GMT", false, 0},
        {"Sun, 06 Nov 1994 24:00:00 GMT", false, 0},
        {"Sun, 06 Nov 1994 08:60:00 GMT", false, 0},
        {"Sunday, 06-Nov-1994 08:49:37 GMT", false, 0},
        {"Sun Nov 6 08:49:37 1994", false, 0},
        {"Xyz, 06 Nov 1994 08:49:37 GMT", false, 0},
        {"1994-11-06T08:49:37Z", false, 0},
        {"784111777", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        long long t = -1;
        EXPECT_EQ(parse_http_date(c.text, &t), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(t, c.seconds) << c.text;
        }
    }
    for (time_t t : {(time_t)0, (time_t)951782400, (time_t)1700000000, (time_t)253402300799}) {
        char out[64];
        format_http_date(t, out);
        long long back = -1;
        EXPECT_TRUE(parse_http_date(out, &back)) << out;
        EXPECT_EQ(back, (long long)t) << out;
    }
}

TEST_F(Store, FileModificationTimes) {
    make("f");
    struct utimbuf t{0, 1700000000};
    ASSERT_EQ(utime(at("f").c_str(), &t), 0);
    char out[64] = "untouched";
    ASSERT_EQ(file_mtime_rfc1123(at("f").c_str(), out), 0);
    EXPECT_STREQ(out, "Tue, 14 Nov 2023 22:13:20 GMT");
    ASSERT_EQ(file_mtime_iso8601(at("f").c_str(), out), 0);
    EXPECT_STREQ(out, "2023-11-14T22:13:20.000Z");
    strcpy(out, "untouched");
    EXPECT_EQ(file_mtime_rfc1123(at("missing").c_str(), out), -1);
    EXPECT_EQ(file_mtime_iso8601(at("missing").c_str(), out), -1);
    EXPECT_STREQ(out, "untouched");
}

// ---- temporary names ----

TEST(TmpName, FirstNameOfTheProcessCarriesOne) {
    std::string name = g_first_name.text;
    ASSERT_GE(name.size(), 6u);
    EXPECT_EQ(name.substr(name.size() - 6), "-1.tmp") << name;
}

// Every kind carries the process id and the process's 64 random bits, and the counter.
TEST(TmpName, Formats) {
    const std::string pid = std::to_string((unsigned long)getpid());
    time_t before = time(nullptr);
    tmp_name n;
    tmp_name_next(tmp_kind::upload, &n);
    std::cmatch m;
    ASSERT_TRUE(std::regex_match(n.text, m, std::regex(R"(\.upload-(\d+)-(\d+)-([0-9a-f]{16})-(\d+)\.tmp)"))) << n.text;
    long long secs = std::stoll(m[1].str());
    EXPECT_TRUE(secs >= before && secs <= time(nullptr) + 1);
    EXPECT_EQ(m[2].str(), pid);
    const std::string random = m[3].str();
    unsigned long long seq = std::stoull(m[4].str());
    const struct {
        tmp_kind kind;
        const char* lead;
    } kinds[] = {{tmp_kind::completion, ".mpu-"}, {tmp_kind::sidecar, ".meta-"}, {tmp_kind::token, ".token-"}};
    for (const auto& k : kinds) {
        tmp_name_next(k.kind, &n);
        EXPECT_EQ(std::string(n.text), k.lead + pid + "-" + random + "-" + std::to_string(++seq) + ".tmp");
    }
}

// The parser knows the names of this build and of earlier ones (left by an older server on
// the same root), and nothing else; the process id of a current name is read back.
TEST(TmpName, KindsOfNames) {
    const struct {
        const char* name;
        tmp_kind kind;
        uint64_t pid;
    } cases[] = {
        {".upload-1700000000-4242-00ff00ff00ff00ff-7.tmp", tmp_kind::upload, 4242},
        {".upload--5-1-0123456789abcdef-2.tmp", tmp_kind::upload, 1},
        {".mpu-77-0123456789abcdef-9.tmp", tmp_kind::completion, 77},
        {".meta-77-0123456789abcdef-9.tmp", tmp_kind::sidecar, 77},
        {".token-77-0123456789abcdef-9.tmp", tmp_kind::token, 77},
        // earlier builds: time, thread and counter; thread and counter
        {".upload-1700000000-140-7.tmp", tmp_kind::upload, 0},
        {".mpu-140-9.tmp", tmp_kind::completion, 0},
        {".meta-140-11.tmp", tmp_kind::sidecar, 0},
        // not this server's
        {".token-140-11.tmp", tmp_kind::none, 0},
        {".mpu-77-0123456789ABCDEF-9.tmp", tmp_kind::none, 0},
        {".mpu-77-0123456789abcde-9.tmp", tmp_kind::none, 0},
        {".upload-140-18.tmp", tmp_kind::none, 0},
        {".mpu-1-2-3.tmp", tmp_kind::none, 0},
        {".upload-1-2-3.tmpx", tmp_kind::none, 0},
        {"upload-1-2-3.tmp", tmp_kind::none, 0},
        {".tmp", tmp_kind::none, 0},
    };
    for (const auto& c : cases) {
        uint64_t pid = 99;
        EXPECT_EQ(tmp_name_kind(c.name, &pid), c.kind) << c.name;
        EXPECT_EQ(pid, c.pid) << c.name;
    }
    tmp_name n;
    tmp_name_next(tmp_kind::sidecar, &n);
    uint64_t pid = 0;
    EXPECT_EQ(tmp_name_kind(n.text, &pid), tmp_kind::sidecar);
    EXPECT_EQ(pid, (uint64_t)getpid());
}

// The name a counter value gives, with the counter replaced.
std::string with_seq(const std::string& name, unsigned long long seq) {
    size_t dash = name.rfind('-');
    return name.substr(0, dash + 1) + std::to_string(seq) + ".tmp";
}

// A taken name (a file or a link some other writer left, or planted) is never opened: the next
// name is made instead, exclusively, and what stood there is untouched.
TEST_F(Store, TemporariesAreCreatedExclusively) {
    make("d/");
    unique_fd dir(open(at("d").c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(dir);
    write_file(at("outside"), "outside");
    tmp_name probe;
    tmp_name_next(tmp_kind::sidecar, &probe);
    unsigned long long seq = std::stoull(std::string(probe.text).substr(std::string(probe.text).rfind('-') + 1));
    write_file(at("d/" + with_seq(probe.text, seq + 1)), "planted");
    ASSERT_EQ(symlink(at("outside").c_str(), at("d/" + with_seq(probe.text, seq + 2)).c_str()), 0);
    tmp_name n;
    unique_fd f(tmp_create(dir.get(), tmp_kind::sidecar, &n));
    ASSERT_TRUE(f);
    EXPECT_EQ(std::string(n.text), with_seq(probe.text, seq + 3));
    ASSERT_EQ(write(f.get(), "mine", 4), 4);
    EXPECT_EQ(read_file(at("d/" + with_seq(probe.text, seq + 1))), "planted");
    EXPECT_EQ(read_file(at("outside")), "outside");
    EXPECT_EQ(read_file(at("d/" + std::string(n.text))), "mine");

    // A directory likewise; and when every try is taken, nothing is made and no name is kept.
    tmp_name d;
    ASSERT_EQ(tmp_mkdir(dir.get(), tmp_kind::upload, &d), 0);
    struct stat st;
    ASSERT_EQ(stat(at("d/" + std::string(d.text)).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    tmp_name_next(tmp_kind::upload, &probe);
    seq = std::stoull(std::string(probe.text).substr(std::string(probe.text).rfind('-') + 1));
    for (int i = 1; i <= tmp_create_attempts; i++) write_file(at("d/" + with_seq(probe.text, seq + i)), "taken");
    tmp_name none;
    errno = 0;
    EXPECT_EQ(tmp_create(dir.get(), tmp_kind::upload, &none), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_STREQ(none.text, "");
    tmp_remove(dir.get(), &none);
    for (int i = 1; i <= tmp_create_attempts; i++) EXPECT_EQ(read_file(at("d/" + with_seq(probe.text, seq + i))), "taken");
}

TEST(TmpName, ConcurrentNamesAreUnique) {
    const int threads = 8, per_thread = 2000;
    std::vector<std::vector<std::string>> got(threads);
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&got, t] {
            for (int i = 0; i < per_thread; i++) {
                tmp_name n;
                tmp_name_next(tmp_kind::completion, &n);
                got[t].push_back(n.text);
            }
        });
    for (auto& t : ts) t.join();
    std::set<std::string> all;
    for (auto& v : got) all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), (size_t)threads * per_thread);
}

}  // namespace
