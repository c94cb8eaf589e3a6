// Conditional writes: If-None-Match: * and If-Match on PutObject, CopyObject and
// CompleteMultipartUpload, decided at the moment the object would be put in place.
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/digests.h"
#include "support/test_client.h"

namespace {

// Runs the same preconditions through PutObject, CopyObject and CompleteMultipartUpload and checks
// the answer, the stored object, its sidecar and the request counter. The fixture's write hides
// how the three differ, so that one table of cases serves them all. Further tests cover a
// directory standing at the key and sixteen threads racing for one key, where the condition must
// be decided together with the placing of the object for just one to win. Each test ends by asking
// that no temporary file is left.
enum class write_op { put, copy, complete };

// The switch has no default, so a compiler that checks enum switches can report an operation added
// to write_op but not here; the return after it is for values outside the enum.
const char* name_of(write_op op) {
    switch (op) {
        case write_op::put: return "PutObject";
        case write_op::copy: return "CopyObject";
        case write_op::complete: return "CompleteMultipartUpload";
    }
    return "";
}

class conditional : public server_test {
protected:
    void SetUp() override {
        server_test::SetUp();
        // The PUT also brings the bucket into being, as no request creates it first. A failure
        // here is fatal, so the test body does not run without its copy source.
        ASSERT_EQ(req("PUT", "/bkt/src", source_bytes).status, 200);
    }
    // Writes bucket bkt's key by op with the given condition headers; the bytes written are
    // new_bytes (PutObject, the one part of a completion) or source_bytes (a copy).
    http_response write(write_op op, const std::string& key, const header_list& conditions,
                        std::string* upload_dir = nullptr) {
        // A copy, because CopyObject adds its source header to the caller's conditions.
        header_list h = conditions;
        switch (op) {
            case write_op::put: return req("PUT", "/bkt/" + key, new_bytes, h);
            case write_op::copy:
                h.emplace_back("x-amz-copy-source", "/bkt/src");
                return req("PUT", "/bkt/" + key, {}, h);
            case write_op::complete: {
                std::string id = xml_tag(req("POST", "/bkt/" + key + "?uploads").body, "UploadId");
                // The part goes up without the conditions; they are sent only with the POST that
                // completes the upload, the step that puts the object in place.
                EXPECT_EQ(req("PUT", "/bkt/" + key + "?partNumber=1&uploadId=" + id, new_bytes).status, 200);
                // Set before the completion is sent, so the caller can look into the upload
                // directory after a refusal.
                if (upload_dir) *upload_dir = root + "/.mpu/bkt/" + id;
                return req("POST", "/bkt/" + key + "?uploadId=" + id,
                           "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber></Part></CompleteMultipartUpload>",
                           h);
            }
        }
        return {};
    }
    // The bytes to expect at the key after write succeeded with this operation.
    std::string written_bytes(write_op op) const { return op == write_op::copy ? source_bytes : new_bytes; }
    const std::string source_bytes = "bytes of the copy source";
    const std::string new_bytes = "bytes of the new object";
};

// The table of answers, for each of the three writes: the existing object is "old" with its
// sidecar; a refused write leaves it, its sidecar and an upload as they were.
TEST_F(conditional, answers_on_every_write) {
    const std::string old_etag = md5_hex("old bytes");
    const std::string precondition = "At least one of the pre-conditions you specified did not hold";
    const std::string not_implemented = "A header you provided implies functionality that is not implemented";
    // If-Match takes a quoted tag, a bare one, a list or *, but needs the whole tag: the old ETag
    // followed by -2 must not pass as a match, nor a weak W/ tag. With no object, If-Match gives
    // 404 instead of 412. When both headers are sent, one that holds does not outweigh one that
    // fails. If-None-Match with anything but * gives 501 whether or not the object exists.
    const struct {
        const char* name;
        bool exists;
        header_list conditions;
        int status;
    } cases[] = {
        {"none-match * over nothing", false, {{"If-None-Match", "*"}}, 200},
        {"none-match * over an object", true, {{"If-None-Match", "*"}}, 412},
        {"match its ETag", true, {{"If-Match", "\"" + old_etag + "\""}}, 200},
        {"match its bare ETag", true, {{"If-Match", old_etag}}, 200},
        {"match one of a list", true, {{"If-Match", "\"0123\", \"" + old_etag + "\""}}, 200},
        {"match *", true, {{"If-Match", "*"}}, 200},
        {"match another ETag", true, {{"If-Match", "\"" + md5_hex("other") + "\""}}, 412},
        {"match a longer ETag holding it", true, {{"If-Match", "\"" + old_etag + "-2\""}}, 412},
        {"match a weak tag", true, {{"If-Match", "W/\"" + old_etag + "\""}}, 412},
        {"match over nothing", false, {{"If-Match", "\"" + old_etag + "\""}}, 404},
        {"match * over nothing", false, {{"If-Match", "*"}}, 404},
        {"both over an object", true, {{"If-Match", "*"}, {"If-None-Match", "*"}}, 412},
        {"none-match with an ETag", true, {{"If-None-Match", "\"" + old_etag + "\""}}, 501},
        {"none-match with an ETag over nothing", false, {{"If-None-Match", "\"" + old_etag + "\""}}, 501},
    };
    // Runs on across the operations, so each of the 3 * 14 = 42 combinations gets its own key, k0
    // to k41, and no case sees what another one stored.
    int n = 0;
    for (write_op op : {write_op::put, write_op::copy, write_op::complete}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(name_of(op)) + ": " + c.name);
            const std::string key = "k" + std::to_string(n++);
            const std::string object = root + "/bkt/" + key, sidecar = root + "/.s3meta/bkt/" + key;
            if (c.exists) {
                ASSERT_EQ(req("PUT", "/bkt/" + key, "old bytes", {{"Content-Type", "old/type"}}).status, 200);
            }
            const std::string old_sidecar = c.exists ? read_file(sidecar) : "";
            std::string upload;
            // Taken after the old object was stored, so that only the requests made by write are
            // counted.
            counters before = read_counters();
            http_response r = write(op, key, c.conditions, &upload);
            if (c.status == 200) {
                EXPECT_EQ(r.status, 200) << r.raw;
                EXPECT_EQ(read_file(object), written_bytes(op));
                // For a new key old_sidecar is empty, so this asks for a sidecar with content; for
                // an overwritten one it asks that the old one was replaced.
                EXPECT_NE(read_file(sidecar), old_sidecar);
            } else {
                if (c.status == 412) expect_error(r, 412, "PreconditionFailed", precondition, "/bkt/" + key);
                if (c.status == 404) expect_error(r, 404, "NoSuchKey", "The specified key does not exist", "/bkt/" + key);
                if (c.status == 501) expect_error(r, 501, "NotImplemented", not_implemented, "/bkt/" + key);
                EXPECT_EQ(path_exists(object), c.exists);
                if (c.exists) {
                    EXPECT_EQ(read_file(object), "old bytes");
                    EXPECT_EQ(read_file(sidecar), old_sidecar);
                }
                // A refused completion keeps its upload, to be completed again.
                if (op == write_op::complete) {
                    // The meta file stands for the upload itself, whose ID would be of no use
                    // without it.
                    EXPECT_TRUE(path_exists(upload + "/meta"));
                }
                // A refused copy is not counted, as no failed copy is.
                uint64_t counted = op == write_op::copy ? 0 : op == write_op::complete ? 3 : 1;
                // A refused PutObject adds 1. A completion adds 3, since the initiation, the part
                // and the refused POST each count.
                EXPECT_EQ(read_counters().requests - before.requests, counted);
            }
            EXPECT_TRUE(temp_files(root).empty());
        }
    }
}

// A directory standing where the object would go is no object: the write fails as an
// unconditional one does.
TEST_F(conditional, directory_in_the_way_fails_as_without_a_condition) {
    ASSERT_EQ(req("PUT", "/bkt/d/inner", "x").status, 200);
    // A 412 here would mean that the directory had been taken for an existing object. The
    // condition has to pass, and the write then fails at the move.
    expect_error(write(write_op::put, "d", {{"If-None-Match", "*"}}), 500, "InternalError",
                 "Failed to move object into place", "/bkt/d");
    EXPECT_EQ(read_file(root + "/bkt/d/inner"), "x");
    EXPECT_TRUE(temp_files(root).empty());
}

// Racing writers of one key that all ask for the same condition: exactly one wins, and what
// is stored is the winner's, bytes and sidecar.
TEST_F(conditional, concurrent_writers_have_one_winner) {
    ASSERT_EQ(req("PUT", "/bkt/taken", "first version").status, 200);
    const std::string taken_etag = md5_hex("first version");
    const struct {
        const char* name;
        const char* key;
        header_list conditions;
    } races[] = {
        {"If-None-Match: *", "fresh", {{"If-None-Match", "*"}}},
        {"If-Match", "taken", {{"If-Match", "\"" + taken_etag + "\""}}},
    };
    constexpr int writers = 16;
    for (const auto& race : races) {
        SCOPED_TRACE(race.name);
        std::vector<std::string> bodies;
        // Each body has its own length and letter, from 200000 times a to 215000 times p, so a
        // mixture of two writers could not pass for either.
        for (int i = 0; i < writers; i++) bodies.push_back(std::string(200000 + i * 1000, (char)('a' + i)));
        std::vector<http_response> answers(writers);
        std::atomic<int> ready{0};
        std::vector<std::thread> ts;
        for (int i = 0; i < writers; i++) {
            ts.emplace_back([&, i] {
                ready++;
                while (ready.load() < writers) std::this_thread::yield();
                // Each thread writes only its own element, and the answers are read after the
                // joins, so no lock is needed.
                answers[i] = req("PUT", std::string("/bkt/") + race.key, bodies[i], race.conditions);
            });
        }
        for (auto& t : ts) t.join();
        int winner = -1, refused = 0;
        for (int i = 0; i < writers; i++) {
            if (answers[i].status == 200) {
                EXPECT_EQ(winner, -1) << "a second winner: " << i;
                winner = i;
            } else {
                // In the If-Match race the first success replaces the ETag the others named, so
                // they fail just as the losers over the fresh key do.
                EXPECT_EQ(answers[i].status, 412) << answers[i].raw;
                refused++;
            }
        }
        // Fatal, because winner is used as an index below.
        ASSERT_NE(winner, -1);
        EXPECT_EQ(refused, writers - 1);
        EXPECT_EQ(read_file(root + "/bkt/" + race.key), bodies[winner]);
        // These PUTs sent no Content-Type: the first line of the sidecar is empty and the second
        // is the MD5 of the winner's bytes.
        EXPECT_EQ(read_sidecar(root, std::string("bkt/") + race.key), "\n" + md5_hex(bodies[winner]) + "\n");
        EXPECT_TRUE(temp_files(root).empty());
    }
}

}  // namespace
