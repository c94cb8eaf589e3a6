// The conditions of reads (If-Match, If-None-Match, If-Modified-Since, If-Unmodified-Since on
// GET and HEAD) and of copies (x-amz-copy-source-if-* on CopyObject and UploadPartCopy).
#include <utime.h>

#include <string>
#include <vector>

#include "http/response.h"
#include "support/digests.h"
#include "support/test_client.h"

namespace {

// The object's time: "Sun, 06 Nov 1994 08:49:37 GMT".
constexpr time_t k_mtime = 784111777;
// Must name the same second as k_mtime: it is sent as a condition and also compared, character for
// character, with the Last-Modified header of a 304.
const char* const k_at = "Sun, 06 Nov 1994 08:49:37 GMT";
const char* const k_before = "Sun, 06 Nov 1994 08:49:36 GMT";
// One second after k_mtime, in the asctime form whose one-digit day is padded with a space; the
// two dates above use the form that ends in GMT.
const char* const k_after = "Sun Nov  6 08:49:38 1994";

class preconditions : public server_test {
protected:
    // The object is stored through the server and its file's time is moved back afterwards,
    // because the write itself stamps the file with the current time. A failed ASSERT leaves the
    // tests without a usable object.
    void SetUp() override {
        server_test::SetUp();
        ASSERT_EQ(req("PUT", "/bkt/src", bytes).status, 200);
        utimbuf t{k_mtime, k_mtime};
        ASSERT_EQ(utime((root + "/bkt/src").c_str(), &t), 0);
        // The double quotes are part of an entity tag and of this string; the table strips them
        // with substr(1, size - 2) to build near misses.
        tag = "\"" + md5_hex(bytes) + "\"";
    }
    const std::string bytes = "the bytes of the object";
    std::string tag;
};

struct condition_case {
    const char* name;
    header_list conditions;
    // 304 makes sense only for a read, so the copy tests treat any value but 200 as a refusal with
    // 412.
    int read_status;  // of GET and HEAD; a copy answers 412 for 304 and 412 alike
};

// The conditions as a read names them; copy_names gives them the copy-source names.
std::vector<condition_case> condition_cases(const std::string& tag) {
    // If-Match compares strongly, so a W/ tag fails with 412, while If-None-Match compares weakly
    // and the same tag gives 304. For a tag "abc" the near misses are "xabcx" and abcjunk, which a
    // substring or prefix search would wrongly accept. A date that does not parse is ignored. In
    // the last three rows the two conditions disagree and the one on the tag decides.
    return {
        {"If-Match listed", {{"If-Match", tag}}, 200},
        {"If-Match in a list", {{"If-Match", "\"other\", " + tag}}, 200},
        {"If-Match *", {{"If-Match", "*"}}, 200},
        {"If-Match weak", {{"If-Match", "W/" + tag}}, 412},
        {"If-Match wrapped", {{"If-Match", "\"x" + tag.substr(1, tag.size() - 2) + "x\""}}, 412},
        {"If-Match with junk after", {{"If-Match", tag.substr(1, tag.size() - 2) + "junk"}}, 412},
        {"If-None-Match listed", {{"If-None-Match", tag}}, 304},
        {"If-None-Match weak", {{"If-None-Match", "W/" + tag}}, 304},
        {"If-None-Match another", {{"If-None-Match", "\"other\""}}, 200},
        {"If-Modified-Since its time", {{"If-Modified-Since", k_at}}, 304},
        {"If-Modified-Since before", {{"If-Modified-Since", k_before}}, 200},
        {"If-Modified-Since unparsable", {{"If-Modified-Since", "yesterday"}}, 200},
        {"If-Unmodified-Since before", {{"If-Unmodified-Since", k_before}}, 412},
        {"If-Unmodified-Since after", {{"If-Unmodified-Since", k_after}}, 200},
        {"If-Match true, If-Unmodified-Since false", {{"If-Match", tag}, {"If-Unmodified-Since", k_before}}, 200},
        {"If-None-Match false, If-Modified-Since true", {{"If-None-Match", tag}, {"If-Modified-Since", k_before}}, 304},
        {"If-None-Match true, If-Modified-Since false", {{"If-None-Match", "\"other\""}, {"If-Modified-Since", k_at}},
         200},
    };
}

// If-None-Match, for example, becomes x-amz-copy-source-if-none-match; values pass through
// unchanged, so one table drives reads and copies.
header_list copy_names(const header_list& h) {
    header_list out;
    for (auto& [n, v] : h) {
        std::string lower;
        // tolower is undefined for negative values other than EOF, which a plain char can hold,
        // hence the cast to unsigned char.
        for (char c : n) lower += (char)tolower((unsigned char)c);
        out.emplace_back("x-amz-copy-source-" + lower, v);
    }
    return out;
}

TEST_F(preconditions, get_and_head) {
    for (const auto& c : condition_cases(tag)) {
        for (const char* method : {"GET", "HEAD"}) {
            SCOPED_TRACE(std::string(method) + " " + c.name);
            http_response r = req(method, "/bkt/src", {}, c.conditions);
            EXPECT_EQ(r.status, c.read_status) << r.raw;
            EXPECT_EQ(r.reason, http_reason(c.read_status));
            // A 304 has no body but still carries the validators, so that a client can refresh the
            // copy it holds.
            if (c.read_status == 304) {
                EXPECT_EQ(r.header("ETag"), tag);
                EXPECT_EQ(r.header("Last-Modified"), k_at);
                EXPECT_EQ(r.body, "");
            }
            if (c.read_status == 200 && std::string(method) == "GET") {
                EXPECT_EQ(r.body, bytes);
            }
            // An answer to HEAD has no body, so the error document can be checked on GET alone.
            if (c.read_status == 412 && std::string(method) == "GET") {
                expect_error(r, 412, "PreconditionFailed", "The precondition failed", "/bkt/src");
            }
        }
    }
}

TEST_F(preconditions, copy_object) {
    int n = 0;
    for (const auto& c : condition_cases(tag)) {
        SCOPED_TRACE(c.name);
        // Each case gets a target of its own; with a shared one, the file of an earlier successful
        // copy would still exist when a refused case checks that nothing was written.
        std::string target = "/bkt/copy" + std::to_string(n++);
        header_list h = copy_names(c.conditions);
        h.emplace_back("x-amz-copy-source", "/bkt/src");
        http_response r = req("PUT", target, {}, h);
        if (c.read_status == 200) {
            EXPECT_EQ(r.status, 200) << r.raw;
            EXPECT_EQ(read_file(root + target), bytes);
        } else {
            expect_error(r, 412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold",
                         target);
            EXPECT_FALSE(path_exists(root + target));
            // The sidecar lies under .s3meta at the object's own path, as in .s3meta/bkt/copy3; a
            // refused copy must leave neither file.
            EXPECT_FALSE(path_exists(root + "/.s3meta" + target));
        }
        EXPECT_TRUE(temp_files(root).empty());
    }
}

// All cases copy into one upload that is never completed, so the part listing tells after each
// request whether that part was stored.
TEST_F(preconditions, upload_part_copy) {
    std::string id = xml_tag(req("POST", "/bkt/dst?uploads").body, "UploadId");
    ASSERT_EQ(id.size(), 32u);
    int n = 0;
    for (const auto& c : condition_cases(tag)) {
        SCOPED_TRACE(c.name);
        // Counting starts at 1, the lowest part number S3 allows, and no number is used twice, so
        // a listed part can only come from the current case.
        std::string part = std::to_string(++n);
        header_list h = copy_names(c.conditions);
        h.emplace_back("x-amz-copy-source", "/bkt/src");
        http_response r = req("PUT", "/bkt/dst?partNumber=" + part + "&uploadId=" + id, {}, h);
        std::string listed = req("GET", "/bkt/dst?uploadId=" + id).body;
        // Matching the closing tag as well keeps part 1 from being found in the entry of part 12.
        bool stored = listed.find("<PartNumber>" + part + "</PartNumber>") != std::string::npos;
        if (c.read_status == 200) {
            EXPECT_EQ(r.status, 200) << r.raw;
            EXPECT_TRUE(stored) << listed;
        } else {
            // The resource in the error is the path without partNumber and uploadId.
            expect_error(r, 412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold",
                         "/bkt/dst");
            EXPECT_FALSE(stored) << listed;
        }
        EXPECT_TRUE(temp_files(root).empty());
    }
}

}  // namespace
