/*
 * Checks MD5, SHA-1, SHA-256, HMAC-SHA-256 and three CRCs against fixed reference values, against
 * the same input fed in pieces, and against portable versions of the CRC and SHA-256 code. Tests
 * on the both_paths fixture run twice, switched by hash_force_portable, a setting that outlives
 * the call and so has to be put back after each run. The pattern helper supplies repeatable input,
 * and digests are mostly compared as hex text so that a failure prints something readable. The
 * file tests write into a fresh temporary directory and take the in-memory digests as their
 * reference, so when both kinds fail, look at the in-memory ones first.
 */
#include "auth/crc.h"
#include "auth/hash_cpu.h"
#include "auth/md5.h"
#include "auth/sha1.h"
#include "auth/sha256.h"
#include "base/text.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include "support/digests.h"

namespace {

std::string hmac_hex(std::string_view key, std::string_view msg) {
    uint8_t d[32];
    hmac_sha256(key.data(), key.size(), msg.data(), msg.size(), d);
    // Two digits for each of the 32 bytes plus a terminator. The return builds the string from out
    // as C text, so it depends on hex_encode writing that terminator.
    char out[65];
    hex_encode(d, 32, out);
    return out;
}

// Deterministic bytes with no short period, so misplaced blocks change the digest.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    // The fixed seed makes a shorter pattern a prefix of a longer one: pattern(65) is pattern(64)
    // plus one byte. The unsigned type matters, since the multiplication below is meant to wrap
    // modulo 2^32.
    uint32_t x = 0x12345678;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        // Takes the top byte because the low bits of such a generator repeat quickly: bit 0 merely
        // alternates, while bit 24 repeats only after 2^25 steps.
        s[i] = (char)(x >> 24);
    }
    return s;
}

struct digest_case {
    std::string_view in;
    // Compared with a std::string on the other side, so EXPECT_EQ compares the text and not the
    // pointers.
    const char* hex;
};

// Runs a test once through the CPU's fast paths and once through the portable
// code; both must give the published values.
class both_paths : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { hash_force_portable(GetParam()); }
    // Runs after a failed ASSERT too, so a portable run can't leave the setting on for later
    // tests. native_matches_portable is outside this fixture and would otherwise compare the
    // portable code with itself.
    void TearDown() override { hash_force_portable(0); }
};
// The lambda supplies the last part of the test name, as in
// hash/both_paths.sha256_nist_vectors/portable, which shows at once which run failed.
INSTANTIATE_TEST_SUITE_P(hash, both_paths, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& i) { return i.param ? "portable" : "native"; });

// Feeds the text in two pieces, split at cut. The cut must not exceed s.size(), or the unsigned
// length of the second piece wraps around. The default of 0 makes the first piece empty and the
// second the whole text.
std::string sha1_hex(std::string_view s, size_t cut = 0) {
    sha1_ctx c;
    sha1_init(&c);
    sha1_update(&c, s.data(), cut);
    sha1_update(&c, s.data() + cut, s.size() - cut);
    uint8_t d[20];
    sha1_final(&c, d);
    char out[41];
    hex_encode(d, 20, out);
    return out;
}

TEST(md5, rfc1321_suite) {
    static const digest_case k[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : k) EXPECT_EQ(md5_hex(c.in), c.hex) << c.in;
}

TEST_P(both_paths, sha256_nist_vectors) {
    static const digest_case k[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    };
    for (const auto& c : k) EXPECT_EQ(sha256_hex_of(c.in), c.hex) << c.in;
    // Ties the constant for the empty input to what the code computes.
    EXPECT_STREQ(sha256_hex_of("").c_str(), sha256_empty_hex);

    // 1000000 is 15625 blocks of 64 bytes exactly, so the padding gets a block of its own. The
    // length of 8000000 bits also needs three bytes of the length field, which the short vectors
    // never reach.
    std::string million(1000000, 'a');
    EXPECT_EQ(sha256_hex_of(million), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    EXPECT_EQ(md5_hex(million), "7707d6ae4e027c70eea2a935c2296f21");
}

// Lengths around the padding boundary (55 fits the length in the last block,
// 56 and 63 need another block), split at every point: the incremental
// digests must equal one-shot digests of the same bytes.
TEST_P(both_paths, split_updates_match_one_shot) {
    // 119 and 120 repeat the 55 and 56 boundary one block later: 119 + 1 marker byte + 8 length
    // bytes = 128 fills two blocks, and 120 needs a third.
    for (size_t len : {0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 200}) {
        std::string s = pattern(len);
        std::string md5_one = md5_hex(s), sha_one = sha256_hex_of(s);
        // Both ends are included, so the first piece is empty at cut 0 and the last piece is empty
        // at cut len.
        for (size_t cut = 0; cut <= len; cut++) {
            md5_ctx m;
            md5_init(&m);
            md5_update(&m, s.data(), cut);
            // An empty update in the middle must leave the bytes buffered so far as they are.
            md5_update(&m, s.data(), 0);
            md5_update(&m, s.data() + cut, len - cut);
            uint8_t md[16];
            md5_final(&m, md);
            char mh[33];
            hex_encode(md, 16, mh);
            ASSERT_EQ(mh, md5_one) << len << "/" << cut;

            sha256_ctx h;
            sha256_init(&h);
            sha256_update(&h, s.data(), cut);
            sha256_update(&h, s.data(), 0);
            sha256_update(&h, s.data() + cut, len - cut);
            uint8_t sd[32];
            sha256_final(&h, sd);
            char sh[65];
            hex_encode(sd, 32, sh);
            ASSERT_EQ(sh, sha_one) << len << "/" << cut;
        }
    }
    // Pinned digests of lengths 55, 56, 63, 64 of 'a' (external reference values).
    static const struct {
        size_t n;
        const char* md5;
        const char* sha;
    } k[] = {
        {55, "ef1772b6dff9a122358552954ad0df65", "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {56, "3b0c8ac703f828b04c6c197006d17218", "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {63, "b06521f39153d618550606be297466d5", "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {64, "014842d480b571495a4a0363793f7367", "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    };
    // The loop above compares the code with itself, so a padding mistake common to both ways would
    // pass there. These fixed values catch it.
    for (const auto& c : k) {
        EXPECT_EQ(md5_hex(std::string(c.n, 'a')), c.md5) << c.n;
        EXPECT_EQ(sha256_hex_of(std::string(c.n, 'a')), c.sha) << c.n;
    }
}

TEST_P(both_paths, hmac_sha256_rfc4231_vectors) {
    static const struct {
        // Owning strings, because several cases are built from temporaries such as std::string(20,
        // '\x0b'), which a view would outlive.
        std::string key, msg;
        const char* mac;
    } k[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        // Key longer than the block: hashed first.
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {std::string(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : k) EXPECT_EQ(hmac_hex(c.key, c.msg), c.mac);
}

// A 64-byte key is used as is, a 65-byte key is replaced by its digest.
TEST(hmac_sha256, block_size_key_boundary) {
    std::string k64 = pattern(64), k65 = pattern(65);
    uint8_t h64[32], h65[32];
    sha256_raw(k64.data(), k64.size(), h64);
    sha256_raw(k65.data(), k65.size(), h65);
    // The digest is passed with an explicit length, since raw bytes may include a zero that would
    // end a C string early.
    EXPECT_EQ(hmac_hex(k65, "msg"), hmac_hex(std::string((const char*)h65, 32), "msg"));
    // The counterpart at exactly 64 bytes: if such a key were hashed as well, these two would be
    // equal.
    EXPECT_NE(hmac_hex(k64, "msg"), hmac_hex(std::string((const char*)h64, 32), "msg"));
    // Keys shorter than the block are zero-padded.
    std::string k32 = pattern(32);
    // 32 key bytes and 32 zeros make exactly one block, which is used as is, so both calls work
    // with the same padded key.
    EXPECT_EQ(hmac_hex(k32, "msg"), hmac_hex(k32 + std::string(32, '\0'), "msg"));
}

TEST_P(both_paths, crc32_check_values_and_chaining) {
    EXPECT_EQ(crc32_update(0, "123456789", 9), 0xCBF43926u);
    // Both the argument and the result are finished CRCs, with the inversions done inside the
    // call. That is why 0 stands for no bytes yet and a result can be passed straight back in to
    // continue.
    EXPECT_EQ(crc32_update(0, "", 0), 0u);
    EXPECT_EQ(crc32_update(0, "The quick brown fox jumps over the lazy dog", 43), 0x414FA339u);
    // Folded, sliced and byte-wise paths agree at every alignment and length.
    std::string s = pattern(300);
    uint32_t whole = crc32_update(0, s.data(), s.size());
    // A step of 7 shares no factor with 16, so the start of the second piece passes through every
    // alignment in a 16-byte lane.
    for (size_t cut = 0; cut <= s.size(); cut += 7) {
        uint32_t c = crc32_update(0, s.data(), cut);
        ASSERT_EQ(crc32_update(c, s.data() + cut, s.size() - cut), whole) << cut;
    }
    uint32_t bytewise = 0;
    // One byte per call keeps any bulk path out of play, which gives a result to hold the
    // whole-buffer call against.
    for (char ch : s) bytewise = crc32_update(bytewise, &ch, 1);
    EXPECT_EQ(bytewise, whole);
}

// RFC 3720 (iSCSI) check values for the Castagnoli CRC.
TEST_P(both_paths, crc32c_published_values) {
    std::string zeros(32, '\0'), ones(32, '\xff'), up(32, '\0'), down(32, '\0');
    for (int i = 0; i < 32; i++) up[i] = (char)i, down[i] = (char)(31 - i);
    static const struct {
        // A copy and not a view: the array is static and is filled on the first run only, while
        // zeros, ones, up and down are locals that are gone by the second run.
        std::string in;
        uint32_t crc;
    } k[] = {
        {"123456789", 0xE3069283u}, {"", 0u}, {zeros, 0x8A9136AAu}, {ones, 0x62A8AB43u}, {up, 0x46DD794Eu},
        {down, 0x113FDB5Cu},
    };
    for (const auto& c : k) EXPECT_EQ(crc32c_update(0, c.in.data(), c.in.size()), c.crc) << c.in.size();
    std::string s = pattern(300);
    uint32_t whole = crc32c_update(0, s.data(), s.size());
    // 300 is a multiple of 5, so the last cut leaves an empty second piece, which must return the
    // CRC unchanged.
    for (size_t cut = 0; cut <= s.size(); cut += 5) {
        uint32_t c = crc32c_update(0, s.data(), cut);
        ASSERT_EQ(crc32c_update(c, s.data() + cut, s.size() - cut), whole) << cut;
    }
}

// CRC-64/NVME: the catalogue check value, and values of a bit-at-a-time
// reference over the inputs that fill whole folding lanes.
TEST_P(both_paths, crc64nvme_check_values_and_chaining) {
    std::string zeros(32, '\0'), ones(32, '\xff'), up(32, '\0');
    for (int i = 0; i < 32; i++) up[i] = (char)i;
    static const struct {
        std::string in;
        uint64_t crc;
    } k[] = {
        {"123456789", 0xAE8B14860A799888ULL},
        {"", 0},
        {"The quick brown fox jumps over the lazy dog", 0xD76C54054954C143ULL},
        {zeros, 0xCF3473434D4ECF3BULL},
        {ones, 0xA0A06974C34D63C4ULL},
        {up, 0xB9D9D4A8492CBD7FULL},
    };
    for (const auto& c : k) EXPECT_EQ(crc64nvme_update(0, c.in.data(), c.in.size()), c.crc) << c.in.size();
    std::string s = pattern(300);
    uint64_t whole = crc64nvme_update(0, s.data(), s.size());
    // Steps of 3 also end exactly at 300, and the odd step varies the alignment of the second
    // piece.
    for (size_t cut = 0; cut <= s.size(); cut += 3) {
        uint64_t c = crc64nvme_update(0, s.data(), cut);
        ASSERT_EQ(crc64nvme_update(c, s.data() + cut, s.size() - cut), whole) << cut;
    }
}

// The accelerated code against the portable code on the same bytes: every
// length from 0 to 600 at every start alignment in a 16-byte lane (the folded
// CRC takes whole lanes from 64 bytes on and the tables take the rest), and
// SHA-256 compressions from varied states.
TEST(hash_paths, native_matches_portable) {
    // The largest offset and length, 15 + 600 = 615, still fit in these 616 bytes, so no offset
    // loses its longest lengths.
    std::string s = pattern(600 + 16);
    for (size_t off = 0; off < 16; off++)
        for (size_t len = 0; len + off <= s.size() && len <= 600; len++) {
            const char* p = s.data() + off;
            // Nonzero starting values, here and for the other two CRCs, check that both versions
            // mix an earlier CRC into the data in the same way.
            ASSERT_EQ(crc32_update(0x12345678u, p, len), crc32_update_portable(0x12345678u, p, len)) << off << "/" << len;
            ASSERT_EQ(crc32c_update(0x9abcdef0u, p, len), crc32c_update_portable(0x9abcdef0u, p, len))
                << off << "/" << len;
            ASSERT_EQ(crc64nvme_update(0x0123456789abcdefULL, p, len),
                      crc64nvme_update_portable(0x0123456789abcdefULL, p, len))
                << off << "/" << len;
        }
    // One MiB keeps the bulk loops going far beyond the 600 bytes tried above.
    std::string big = pattern(1 << 20);
    EXPECT_EQ(crc32_update(0, big.data(), big.size()), crc32_update_portable(0, big.data(), big.size()));
    EXPECT_EQ(crc32c_update(0, big.data(), big.size()), crc32c_update_portable(0, big.data(), big.size()));
    EXPECT_EQ(crc64nvme_update(0, big.data(), big.size()), crc64nvme_update_portable(0, big.data(), big.size()));

    // The standard SHA-256 starting state. Both copies begin with it and are then carried from
    // block to block, so each of the 40 compressions starts from a different state.
    uint32_t fast[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    uint32_t slow[8];
    memcpy(slow, fast, sizeof fast);
    for (size_t i = 0; i + 64 <= 64 * 40; i += 64) {
        sha256_transform(fast, (const uint8_t*)big.data() + i);
        sha256_transform_portable(slow, (const uint8_t*)big.data() + i);
        // Stops at the first difference, because every later state builds on this one. The number
        // printed is the block index.
        ASSERT_EQ(memcmp(fast, slow, sizeof fast), 0) << i / 64;
    }
}

TEST(sha1, fips_vectors_and_splits) {
    static const digest_case k[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"The quick brown fox jumps over the lazy dog", "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
    };
    for (const auto& c : k) EXPECT_EQ(sha1_hex(c.in), c.hex) << c.in;
    EXPECT_EQ(sha1_hex(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    // 130 is two whole blocks and 2 bytes, so the cuts fall before, on and after two block
    // boundaries.
    for (size_t len : {55, 56, 63, 64, 65, 130}) {
        std::string s = pattern(len);
        std::string one = sha1_hex(s);
        for (size_t cut = 0; cut <= len; cut++) ASSERT_EQ(sha1_hex(s, cut), one) << len << "/" << cut;
    }
}

void write_file(const std::string& path, std::string_view data) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Empty data passes as well, as writing 0 bytes returns 0. A failed ASSERT leaves only this
    // helper: the test is marked as failed, but its caller goes on.
    ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
    fclose(f);
}

class file_digest_test : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to be a writable array, since mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/qs3-hash-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        // rmdir removes only an empty directory, so each name a test writes has to be unlinked
        // here first. Unlinking one that was never created just fails, and the result is ignored.
        unlink((dir + "/f").c_str());
        unlink((dir + "/check").c_str());
        rmdir(dir.c_str());
    }
    std::string dir;
};

TEST_F(file_digest_test, files_match_in_memory_digests) {
    // 0, the check string, and sizes that span several read pieces with a partial last one.
    for (std::string data : {std::string(), std::string("123456789"), pattern(65536 * 3 + 17), pattern(262144 + 1)}) {
        std::string path = dir + "/f";
        // Each round reuses the same path, and opening with "wb" truncates it, so nothing remains
        // of the previous content.
        write_file(path, data);
        char m[33] = {}, s[65] = {};
        // Starts at 1 because the empty file must give 0: a call that left the value alone, or
        // continued from it, would show up.
        uint32_t crc = 1;
        ASSERT_EQ(md5_file(path.c_str(), m), 0);
        ASSERT_EQ(sha256_file(path.c_str(), s), 0);
        ASSERT_EQ(crc32_file(path.c_str(), &crc), 0);
        EXPECT_EQ(m, md5_hex(data)) << data.size();
        EXPECT_EQ(s, sha256_hex_of(data)) << data.size();
        EXPECT_EQ(crc, crc32_update(0, data.data(), data.size())) << data.size();
    }
    // A fixed value for a file's CRC, which doesn't depend on crc32_update being right as the loop
    // above does.
    write_file(dir + "/check", "123456789");
    uint32_t crc = 0;
    ASSERT_EQ(crc32_file((dir + "/check").c_str(), &crc), 0);
    EXPECT_EQ(crc, 0xCBF43926u);
}

TEST_F(file_digest_test, missing_file_is_refused_and_output_untouched) {
    std::string path = dir + "/absent";
    char m[33] = "untouched";
    char s[65] = "untouched";
    // The expected CRC of an empty file is 0, so a nonzero marker tells untouched apart from
    // treated as empty.
    uint32_t crc = 7;
    EXPECT_EQ(md5_file(path.c_str(), m), -1);
    EXPECT_EQ(sha256_file(path.c_str(), s), -1);
    EXPECT_EQ(crc32_file(path.c_str(), &crc), -1);
    EXPECT_STREQ(m, "untouched");
    EXPECT_STREQ(s, "untouched");
    EXPECT_EQ(crc, 7u);
}

}  // namespace
