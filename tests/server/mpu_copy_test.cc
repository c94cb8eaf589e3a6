// UploadPartCopy over raw HTTP: whole and ranged copies, the result document, refusals.
#include <cstdint>
#include <string>
#include <vector>

#include "support/digests.h"
#include "support/test_client.h"

namespace {


// Matches s against the pattern one character at a time: a 'd' in shape accepts a digit, and
// everything else must match exactly, so the milliseconds have to be .000. Only the form is
// tested; a month of 99 would pass.
bool iso8601_like(const std::string& s) {
    static const char shape[] = "dddd-dd-ddTdd:dd:dd.000Z";
    // sizeof counts the terminating NUL, hence the minus one: 24 characters. Equal lengths also
    // keep shape[i] in bounds in the loop.
    if (s.size() != sizeof shape - 1) return false;
    for (size_t i = 0; i < s.size(); i++)
        if (shape[i] == 'd' ? !isdigit((unsigned char)s[i]) : s[i] != shape[i]) return false;
    return true;
}

// Each test starts with the source objects stored in /src and one open multipart upload for
// /dst/big, whose id is kept in id.
class mpu_copy : public server_test {
protected:
    void SetUp() override {
        server_test::SetUp();
        // The letters repeat only every 169 positions, so a copy that starts a few bytes off
        // yields different text and a different digest.
        for (int i = 0; i < 300000; i++) source += (char)('a' + (i * 7 + i / 13) % 26);
        // Above the size from which a copy's digest is computed beside the copying thread.
        for (int i = 0; i < 10; i++) large += source;
        ASSERT_EQ(req("PUT", "/src/large", large).status, 200);
        ASSERT_EQ(req("PUT", "/src/data", source).status, 200);
        // The key decodes to "odd key+", so a copy source naming it has to be percent-decoded to
        // be found.
        ASSERT_EQ(req("PUT", "/src/odd%20key%2B", "odd").status, 200);
        ASSERT_EQ(req("PUT", "/src/empty", "", {{"Content-Length", "0"}}).status, 200);
        // Makes /src/dir a prefix with something below it but no object of its own, which the
        // refusal cases rely on.
        ASSERT_EQ(req("PUT", "/src/dir/inner", "x").status, 200);
        http_response r = req("POST", "/dst/big?uploads");
        ASSERT_EQ(r.status, 200);
        id = xml_tag(r.body, "UploadId");
        ASSERT_EQ(id.size(), 32u);
    }
    // An empty upload stands for the fixture's own id. The part number is passed as text, so
    // out-of-range values can be sent too.
    http_response copy_part(const std::string& n, const header_list& headers, const std::string& upload = "") {
        return req("PUT", "/dst/big?partNumber=" + n + "&uploadId=" + (upload.empty() ? id : upload), {},
                   headers);
    }
    // Depends on id, so it is meaningful only once SetUp has started the upload.
    std::string udir() { return root + "/.mpu/dst/" + id; }
    std::string source, large;
    std::string id;
};

TEST_F(mpu_copy, whole_and_ranged_parts_complete_into_the_copied_bytes) {
    struct part_case {
        const char* part;
        const char* copy_source;
        const char* range;  // nullptr: no range header
        std::string want;
    };
    // Ranges include both ends: bytes=70000-200000 is 200000 - 70000 + 1 = 130001 bytes. The rows
    // stay in ascending part order because joined is built in that order and compared with the
    // completed object.
    const part_case cases[] = {
        {"1", "/src/data", nullptr, source},
        {"2", "src/data", "bytes=0-0", source.substr(0, 1)},
        {"3", "/src/data", "bytes=70000-200000", source.substr(70000, 130001)},
        {"4", "/src/data", "bytes=299999-299999", source.substr(299999)},
        {"5", "src%2Fodd%20key%2B", nullptr, "odd"},
        {"6", "/src/empty", nullptr, ""},
        {"7", "/src/data", "", source},
        {"8", "/src/large", "bytes=100001-2900000", large.substr(100001, 2800000)},
        {"9", "/src/large", nullptr, large},
    };
    std::string joined, complete = "<CompleteMultipartUpload>";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.part);
        header_list h = {{"x-amz-copy-source", c.copy_source}};
        // Tests the pointer, not the text: part 7 sends the header with an empty value and still
        // expects the whole object.
        if (c.range) h.push_back({"x-amz-copy-source-range", c.range});
        // Read right before and after the copy, so the differences belong to this single request.
        auto [r0, s0, u0] = read_counters();
        http_response r = copy_part(c.part, h);
        auto [r1, s1, u1] = read_counters();
        ASSERT_EQ(r.status, 200) << r.raw;
        EXPECT_EQ(r.header("Content-Type"), "application/xml");
        std::string md5 = md5_hex(c.want);
        // The time can't be predicted, so it is taken from the reply and put into the expected
        // body. The shape check is what stops a missing or malformed time from passing.
        std::string when = xml_tag(r.body, "LastModified");
        EXPECT_TRUE(iso8601_like(when)) << when;
        EXPECT_EQ(r.body, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CopyPartResult>\n  <ETag>\"" + md5 +
                              "\"</ETag>\n  <LastModified>" + when + "</LastModified>\n</CopyPartResult>\n");
        EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
        EXPECT_EQ(read_file(udir() + "/" + c.part + ".part"), c.want);
        // The stored digest is bare with a newline, while the XML wraps it in quotes.
        EXPECT_EQ(read_file(udir() + "/" + c.part + ".etag"), md5 + "\n");
        EXPECT_EQ(r1 - r0, 1u);
        // Counts the bytes copied on the server although the request carries no body; the empty
        // source adds 0.
        EXPECT_EQ(u1 - u0, c.want.size());
        joined += c.want;
        complete += std::string("<Part><PartNumber>") + c.part + "</PartNumber><ETag>\"" + md5 + "\"</ETag></Part>";
    }
    EXPECT_TRUE(temp_files(root).empty());

    // ListParts shows the copied parts with ISO 8601 times, as every S3 listing does.
    http_response parts = req("GET", "/dst/big?uploadId=" + id);
    EXPECT_EQ(parts.status, 200);
    EXPECT_TRUE(iso8601_like(xml_tag(parts.body, "LastModified"))) << parts.body;
    // Part 1 is a full copy of source, so 300000 is expected.
    EXPECT_EQ(xml_tag(parts.body, "Size"), std::to_string(source.size()));

    complete += "</CompleteMultipartUpload>";
    http_response done = req("POST", "/dst/big?uploadId=" + id, complete,
                             {{"Content-Length", std::to_string(complete.size())}});
    ASSERT_EQ(done.status, 200) << done.raw;
    http_response got = req("GET", "/dst/big");
    EXPECT_EQ(got.body.size(), joined.size());
    // Compared as a bool so that a mismatch does not print both strings, 6530006 bytes each.
    EXPECT_TRUE(got.body == joined);
}

// The uploaded body is longer than "odd", so leftover bytes from the first version would show.
// Data and digest must both change.
TEST_F(mpu_copy, copy_replaces_an_uploaded_part) {
    http_response up = req("PUT", "/dst/big?partNumber=2&uploadId=" + id, "uploaded body");
    ASSERT_EQ(up.status, 200);
    http_response r = copy_part("2", {{"x-amz-copy-source", "/src/odd%20key%2B"}});
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(read_file(udir() + "/2.part"), "odd");
    EXPECT_EQ(read_file(udir() + "/2.etag"), md5_hex("odd") + "\n");
}

TEST_F(mpu_copy, refusals_store_nothing) {
    const std::string range_form =
        "The x-amz-copy-source-range value must be of the form bytes=first-last where first and last are the "
        "zero-based offsets of the first and last bytes to copy";
    struct refusal_case {
        const char* part;
        const char* copy_source;
        const char* range;
        bool foreign_upload;
        int status;
        const char* code;
        std::string message;
    };
    // Part numbers 0 and 10001 lie just outside the accepted range. "/src/dir/../data" is refused
    // rather than resolved to the existing /src/data, and an absent bucket is reported as
    // NoSuchKey. A reversed or incomplete range gets the form message; a well-formed one past the
    // end gets the other: the last offset of source is 299999, and an empty object has no valid
    // offset at all.
    const refusal_case cases[] = {
        {"0", "/src/data", nullptr, false, 400, "InvalidArgument", "Invalid part number"},
        {"10001", "/src/data", nullptr, false, 400, "InvalidArgument", "Invalid part number"},
        {"1", "/src/data", nullptr, true, 404, "NoSuchUpload", "The specified multipart upload does not exist"},
        {"1", "nobucketslash", nullptr, false, 400, "InvalidArgument", "Invalid copy source"},
        {"1", "/ab/data", nullptr, false, 400, "InvalidArgument", "Invalid copy source"},
        {"1", "/src/", nullptr, false, 400, "InvalidArgument", "Invalid copy source"},
        {"1", "/src/dir/../data", nullptr, false, 400, "InvalidArgument", "Invalid copy source"},
        {"1", "/src/missing", nullptr, false, 404, "NoSuchKey", "The source key does not exist"},
        {"1", "/src/dir", nullptr, false, 404, "NoSuchKey", "The source key does not exist"},
        {"1", "/nobucket/data", nullptr, false, 404, "NoSuchKey", "The source key does not exist"},
        {"1", "/src/data", "bytes=5-3", false, 400, "InvalidArgument", range_form},
        {"1", "/src/data", "bytes=7", false, 400, "InvalidArgument", range_form},
        {"1", "/src/data", "bytes=0-300000", false, 400, "InvalidArgument",
         "Range specified is not valid for source object"},
        {"1", "/src/empty", "bytes=0-0", false, 400, "InvalidArgument",
         "Range specified is not valid for source object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.copy_source) + " " + (c.range ? c.range : "") + " part " + c.part);
        header_list h = {{"x-amz-copy-source", c.copy_source}};
        if (c.range) h.push_back({"x-amz-copy-source-range", c.range});
        auto [r0, s0, u0] = read_counters();
        // The made-up id has the usual 32 characters, so it fails by being unknown and not by its
        // length.
        http_response r = copy_part(c.part, h, c.foreign_upload ? std::string(32, 'f') : "");
        auto [r1, s1, u1] = read_counters();
        EXPECT_EQ(r.status, c.status) << r.raw;
        EXPECT_EQ(xml_tag(r.body, "Code"), c.code);
        EXPECT_EQ(xml_tag(r.body, "Message"), c.message);
        EXPECT_EQ(r1 - r0, 1u);
        // A refusal still counts as a request, but no bytes may be added.
        EXPECT_EQ(u1, u0);
    }
    // Checked once after the loop, since all rows share this upload: a part or digest file left by
    // any of them would appear beside meta.
    std::vector<std::string> left = list_tree(udir());
    EXPECT_EQ(left, std::vector<std::string>{"meta"});
    EXPECT_FALSE(path_exists(root + "/.mpu/dst/" + std::string(32, 'f')));
}

}  // namespace
