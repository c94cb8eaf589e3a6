/*
 * Checks the AWS Signature Version 4 verifier from its parts up to whole requests: splitting the
 * Authorization value, the canonical query and URI, dates, unsigned headers and the final verdict.
 * The test signer is first held against stored reference signatures, and then signs the requests
 * that the verifier has to accept or refuse. The verifier reads the configured keys from shared
 * state, which a fixture sets and clears around each test that needs them. Most verdict cases sign
 * a request and then change one thing, so whatever is changed after signing counts as tampering.
 */
#include "auth/sigv4.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "auth/sha256.h"
#include "base/config.h"
#include "base/text.h"
#include "support/signer.h"

namespace {

// Slash and plus in the secret make sure that it is used as plain bytes. The signer takes these
// keys as an argument, while the verifier sees only the configured ones.
const sigv4_keys k_keys{"AKIDTEST", "secret/TEST+key", "us-east-1"};

// Sets the configured keys for one test and clears them afterwards.
class keyed : public ::testing::Test {
protected:
    void SetUp() override { use_keys(k_keys.access_key, k_keys.secret_key); }
    void TearDown() override { use_keys("", ""); }
    // The verifier takes no key argument, so its keys can be changed only through this shared
    // state. With an empty secret it accepts any authorization, as keys_shape_the_check shows; a
    // test that expects a refusal therefore needs a secret set first.
    static void use_keys(const std::string& access, const std::string& secret) {
        text_copy(s_access_key, access);
        text_copy(s_secret_key, secret);
    }
};

// A request to verify: the signed headers live in the head block and the
// four copied fields, as the request parser delivers them.
struct request {
    std::string method = "GET", path = "/bucket/key", query;
    std::string host = "127.0.0.1:9000", date = "20240315T101530Z", sha = sha256_empty_hex;
    header_list extra;  // further headers in the head block
    header_list appended;  // lines added to the head after signing
    std::string authorization;

    // Both the signer and the head built in verify() use this list, so the two agree unless a
    // field changes in between. It is not sorted: an extra x-amz-copy-source stands after
    // x-amz-date, though its name sorts before it.
    header_list signed_list() const {
        header_list h = {{"host", host}, {"x-amz-content-sha256", sha}, {"x-amz-date", date}};
        h.insert(h.end(), extra.begin(), extra.end());
        return h;
    }
    // Stores only the authorization computed from the fields as they are now. A field set before
    // this call is covered by the signature; one set after it is an alteration.
    request& sign(const sigv4_keys& k = k_keys) {
        authorization = sigv4_authorization(method, path, query, signed_list(), sha, k, date);
        return *this;
    }
    // Builds the head anew from the current fields, with the appended lines after the signed ones.
    // Date and payload hash go in twice, as header lines and as separate arguments, so changing
    // the field changes both. The host travels only in the head.
    int verify() const {
        std::string head = method + " " + path + " HTTP/1.1\r\n";
        for (auto& [n, v] : signed_list()) head += n + ": " + v + "\r\n";
        for (auto& [n, v] : appended) head += n + ": " + v + "\r\n";
        head += "\r\n";
        return verify_sigv4(method.c_str(), path.c_str(), query.c_str(), authorization.c_str(), date.c_str(),
                            sha.c_str(), head.c_str(), head.size());
    }
};

// Replaces the first occurrence only. When the text is not found the string comes back unchanged,
// and a case that expects a refusal then fails because the untouched request verifies.
std::string replace(std::string s, const std::string& from, const std::string& to) {
    size_t at = s.find(from);
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

TEST(sigv4_fixtures, signer_reproduces_reference_signatures) {
    auto cases = load_sigv4_fixtures("header_auth.txt");
    // Without a minimum count, a fixture list that came back empty would let the loop pass with
    // nothing compared.
    ASSERT_GE(cases.size(), 20u);
    for (const auto& f : cases) {
        // The signer forms only SigV4's canonical request, so references signed over the request
        // as received cannot be reproduced by it.
        if (f.form != "sigv4") continue;
        sigv4_keys k{f.access_key, f.secret_key, "us-east-1"};
        EXPECT_EQ(sigv4_authorization(f.method, f.path, f.query, f.headers, f.header("x-amz-content-sha256"), k,
                                      f.amz_date),
                  f.authorization)
            << f.name;
    }
}

// The canonical URI and query of every reference request are the ones its independent signer
// formed: SigV4's for the requests signed as SigV4 defines them, the received ones for the others.
TEST(sigv4_fixtures, canonical_uri_and_query_as_the_reference_signer_forms_them) {
    for (const auto& f : load_sigv4_fixtures("header_auth.txt")) {
        SCOPED_TRACE(f.name);
        char query[sigv4_query_cap], uri[sigv4_uri_cap];
        if (f.form == "sigv4") {
            ASSERT_EQ(sigv4_canonical_query(f.query.c_str(), query), 0);
            EXPECT_EQ(sigv4_canonical_uri(f.path, uri, sizeof uri), f.canonical_uri.size());
            EXPECT_EQ(std::string(uri), f.canonical_uri);
        } else {
            // For the form as received only the query needs work, since its pieces are sorted; the
            // path is signed exactly as it came.
            ASSERT_EQ(sigv4_raw_query(f.query.c_str(), query), 0);
            EXPECT_EQ(f.path, f.canonical_uri);
        }
        EXPECT_EQ(std::string(query), f.canonical_query);
    }
}

TEST_F(keyed, verifier_accepts_reference_signatures_and_rejects_alterations) {
    for (const auto& f : load_sigv4_fixtures("header_auth.txt")) {
        // The references carry their own keys, so the configured pair is replaced for each of
        // them. The fixture's TearDown clears the last one.
        use_keys(f.access_key, f.secret_key);
        std::string head = f.head();
        auto run = [&](const std::string& path, const std::string& authz, const std::string& h) {
            return verify_sigv4(f.method.c_str(), path.c_str(), f.query.c_str(), authz.c_str(), f.amz_date.c_str(),
                                f.header("x-amz-content-sha256").c_str(), h.c_str(), h.size());
        };
        // The unaltered request has to pass first. Each later call changes just one of path,
        // authorization and head, so a 0 can be put down to that change.
        EXPECT_EQ(run(f.path, f.authorization, head), 1) << f.name;
        EXPECT_EQ(run(f.path + "x", f.authorization, head), 0) << f.name;
        std::string sig = sigv4_signature(f.authorization);
        std::string upper = sig;
        // Signatures are compared as text, so the same hex digits in upper case do not match.
        for (char& c : upper) c = (char)toupper((unsigned char)c);
        EXPECT_EQ(run(f.path, replace(f.authorization, sig, upper), head), 0) << f.name;
        if (!f.header("x-amz-meta-color").empty()) {
            EXPECT_EQ(run(f.path, f.authorization, replace(head, "blue", "red")), 0) << f.name;
        }
        // A long value is signed whole: another last byte, far past the first 1023, fails.
        std::string source = f.header("x-amz-copy-source");
        if (!source.empty()) {
            // Makes sure that the reference is long enough for the next check: a changed last byte
            // proves something only if it lies beyond byte 1023.
            ASSERT_GT(source.size(), 1100u);
            EXPECT_EQ(run(f.path, f.authorization, replace(head, source, source.substr(0, source.size() - 1) + "X")),
                      0)
                << f.name;
        }
    }
}

// A result of 0 means that all four fields were found and fit, -1 that the value is refused. The
// items may come in any order, but the date must be closed by a slash: "AK/20240315/x" is accepted
// and "AK/20240315" is not.
TEST(parse_sigv4_authz, fields_and_limits) {
    const std::string sig64(64, 'a');
    struct parse_case {
        std::string authz;
        int result;
        // Left null in accepted cases that test only a length limit; the loop then checks the
        // result and skips the fields.
        const char* access = nullptr;
        const char* date = nullptr;
        const char* signed_headers = nullptr;
        std::string signature = {};
    };
    const parse_case cases[] = {
        {"AWS4-HMAC-SHA256 Credential=AK/20240315/us-east-1/s3/aws4_request, SignedHeaders=host;x-amz-date, "
         "Signature=" + sig64,
         0, "AK", "20240315", "host;x-amz-date", sig64},
        // Lower-case algorithm, keys in another order, no blanks after commas.
        {"aws4-hmac-sha256 Signature=" + sig64 + ",SignedHeaders=host,Credential=AK/20240315/x", 0, "AK", "20240315",
         "host", sig64},
        // Empty access key and date are accepted.
        {"AWS4-HMAC-SHA256 Credential=//, SignedHeaders=, Signature=12345678", 0, "", "", "", "12345678"},
        // SignedHeaders as the last item has no comma after it.
        {"AWS4-HMAC-SHA256 Credential=AK/20240315/r, Signature=" + sig64 + ", SignedHeaders=host", -1},
        {"AWS4-HMAC-SHA256 Credential=AK, SignedHeaders=host, Signature=" + sig64, -1},
        {"AWS4-HMAC-SHA256 Credential=AK/20240315, SignedHeaders=host, Signature=" + sig64, -1},
        {"AWS4-HMAC-SHA256 SignedHeaders=host, Signature=" + sig64, -1},
        {"AWS4-HMAC-SHA256 Credential=AK/d/, SignedHeaders=host,", -1},
        {"AWS4-HMAC-SHA256Credential=AK/d/, SignedHeaders=host, Signature=" + sig64, -1},
        {"AWS4-HMAC-SHA1 Credential=AK/d/, SignedHeaders=host, Signature=" + sig64, -1},
        // Limits: access key 127, date 63, signed headers 511, signature 8..128.
        {"AWS4-HMAC-SHA256 Credential=" + std::string(127, 'k') + "/d/, SignedHeaders=h, Signature=" + sig64, 0,
         nullptr},
        {"AWS4-HMAC-SHA256 Credential=" + std::string(128, 'k') + "/d/, SignedHeaders=h, Signature=" + sig64, -1},
        {"AWS4-HMAC-SHA256 Credential=k/" + std::string(63, 'd') + "/, SignedHeaders=h, Signature=" + sig64, 0,
         nullptr},
        {"AWS4-HMAC-SHA256 Credential=k/" + std::string(64, 'd') + "/, SignedHeaders=h, Signature=" + sig64, -1},
        {"AWS4-HMAC-SHA256 Credential=k/d/, SignedHeaders=" + std::string(511, 'h') + ", Signature=" + sig64, 0,
         nullptr},
        {"AWS4-HMAC-SHA256 Credential=k/d/, SignedHeaders=" + std::string(512, 'h') + ", Signature=" + sig64, -1},
        {"AWS4-HMAC-SHA256 Credential=k/d/, SignedHeaders=h, Signature=1234567", -1},
        {"AWS4-HMAC-SHA256 Credential=k/d/, SignedHeaders=h, Signature=" + std::string(128, 'f'), 0, nullptr},
        {"AWS4-HMAC-SHA256 Credential=k/d/, SignedHeaders=h, Signature=" + std::string(129, 'f'), -1},
    };
    for (const auto& c : cases) {
        // Each buffer is one byte larger than the limit of its field, for the terminating zero:
        // 127, 63, 511 and 128 characters.
        char access[128], date[64], sh[512], sig[129];
        ASSERT_EQ(parse_sigv4_authz(c.authz.c_str(), access, date, sh, sig), c.result) << c.authz;
        if (c.result != 0 || !c.access) continue;
        EXPECT_STREQ(access, c.access);
        EXPECT_STREQ(date, c.date);
        EXPECT_STREQ(sh, c.signed_headers);
        EXPECT_EQ(sig, c.signature);
    }
}

// Both canonical forms of a query at their edges: as received (whole pieces, undecoded,
// sorted as byte strings) and SigV4's (decoded, encoded again, sorted by name, then value). The
// SigV4 forms of real requests are checked against the reference signer's above.
TEST(sigv4_query_forms, received_and_sigv4_within_limits) {
    // 64 pieces are signed; a 65th would act unsigned, so such a query has no canonical form.
    std::string pieces65;
    // Writes p164 down to p100, so the input is in reverse order. All numbers have three digits,
    // which makes byte order and numeric order the same.
    for (int i = 64; i >= 0; i--) pieces65 += (pieces65.empty() ? "" : "&") + std::string("p") + std::to_string(100 + i);
    // Cutting at the last "&" drops p100 and leaves the 64 pieces p164 to p101.
    std::string pieces64 = pieces65.substr(0, pieces65.rfind('&'));
    std::string sorted64;
    // A piece without a value gets an "=" in both canonical forms, hence "p101=" and so on.
    for (int i = 101; i <= 164; i++) sorted64 += (sorted64.empty() ? "" : "&") + std::string("p") + std::to_string(i) + "=";
    // The longest query, every byte one that must be encoded: three bytes each.
    std::string slashes = "a=" + std::string(2045, '/'), slashes_encoded = "a=";
    // With the two bytes of "a=" the query is 2047 bytes long, the most that is accepted, and
    // grows to 2 + 3 * 2045 = 6137 bytes when encoded.
    for (int i = 0; i < 2045; i++) slashes_encoded += "%2F";
    // The two forms can order the same query differently. For "a-b=2&a=1" the received form
    // compares whole pieces, and "-" sorts before "=", so a-b comes first; SigV4 compares names,
    // and "a" comes before "a-b". For "x=\xff&x=a" SigV4 compares the encoded values, so "%FF"
    // goes before "a", while the raw byte goes after it.
    const struct {
        std::string query;
        int result;
        std::string received, sigv4;
    } cases[] = {
        {"", 0, "", ""},
        {"b=2&a=1", 0, "a=1&b=2", "a=1&b=2"},
        {"uploads", 0, "uploads=", "uploads="},
        {"a=1&&b=2", 0, "a=1&b=2", "a=1&b=2"},
        {"&&a=1&", 0, "a=1", "a=1"},
        {"a-b=2&a=1", 0, "a-b=2&a=1", "a=1&a-b=2"},
        {"prefix=a%2Fb&delimiter=%2F", 0, "delimiter=%2F&prefix=a%2Fb", "delimiter=%2F&prefix=a%2Fb"},
        {"prefix=a/b&delimiter=/", 0, "delimiter=/&prefix=a/b", "delimiter=%2F&prefix=a%2Fb"},
        {"x=\xff&x=a", 0, "x=a&x=\xff", "x=%FF&x=a"},
        // A zero byte and an equals sign decoded from the value are encoded again.
        {"k=%00%3D", 0, "k=%00%3D", "k=%00%3D"},
        // What is not an escape stays as it is, and its "%" is encoded.
        {"a=%zz&b=%4&c=100%", 0, "a=%zz&b=%4&c=100%", "a=%25zz&b=%254&c=100%25"},
        // The first "=" ends the name.
        {"a==b", 0, "a==b", "a=%3Db"},
        {pieces64, 0, sorted64, sorted64},
        {pieces64 + "&&&", 0, sorted64, sorted64},
        {pieces65, -1, "", ""},
        {std::string(2047, 'q'), 0, std::string(2047, 'q') + "=", std::string(2047, 'q') + "="},
        {slashes, 0, slashes, slashes_encoded},
        {std::string(2048, 'q'), -1, "", ""},
    };
    // Both forms share the same limits and so the same result. The output is compared after a
    // refusal too: it must then be an empty string, not a partly written query.
    for (const auto& c : cases) {
        char out[sigv4_query_cap];
        ASSERT_EQ(sigv4_raw_query(c.query.c_str(), out), c.result) << c.query;
        EXPECT_EQ(out, c.received) << c.query;
        ASSERT_EQ(sigv4_canonical_query(c.query.c_str(), out), c.result) << c.query;
        EXPECT_EQ(out, c.sigv4) << c.query;
    }
}

// Empty segments are kept, so "//b//" stays as it is, and a "%" that starts no escape becomes
// "%25". The longest case turns 4348 colons into three bytes each, 3 + 13044 = 13047 bytes in all.
TEST(sigv4_canonical_uri, segments_decoded_and_encoded_again) {
    const struct {
        std::string path;
        std::string canonical;
    } cases[] = {
        {"/", "/"},
        {"/b/k", "/b/k"},
        {"//b//", "//b//"},
        {"/b/%zz%", "/b/%25zz%25"},
        {"/b/" + std::string(4348, ':'), "/b/" + [] {
             std::string s;
             for (int i = 0; i < 4348; i++) s += "%3A";
             return s;
         }()},
    };
    for (const auto& c : cases) {
        char out[sigv4_uri_cap];
        EXPECT_EQ(sigv4_canonical_uri(c.path, out, sizeof out), c.canonical.size()) << c.path;
        EXPECT_EQ(out, c.canonical) << c.path;
    }
    // The canonical form "/b/a%3Ab" has 8 characters and needs a ninth byte for the terminating
    // zero. A buffer that is too small gives length 0 and an empty string, never a cut path.
    char small[8];
    EXPECT_EQ(sigv4_canonical_uri("/b/a:b", small, sizeof small), 0u);
    EXPECT_STREQ(small, "");
}

// The verdicts are 1 for a matching signature, 0 for a well-formed request whose signature does
// not match, -1 for a malformed value or a broken limit, and sigv4_too_large for header lines
// beyond what the server holds.
TEST_F(keyed, verify_outcomes) {
    struct outcome_case {
        const char* name;
        // A plain function pointer, so the lambdas in the table cannot capture anything; they
        // reach the keys through the namespace constant.
        void (*make)(request&);
        int result;
    };
    static const outcome_case cases[] = {
        {"signed as sent", [](request& r) { r.sign(); }, 1},
        {"query signed", [](request& r) { r.query = "uploads&max-keys=5"; r.sign(); }, 1},
        {"encoded path kept", [](request& r) { r.path = "/bucket/my%20key"; r.sign(); }, 1},
        {"service root", [](request& r) { r.path = "/"; r.sign(); }, 1},
        {"unsigned payload", [](request& r) { r.sha = "UNSIGNED-PAYLOAD"; r.sign(); }, 1},
        {"extra signed header", [](request& r) { r.extra = {{"x-amz-meta-a", "1  2"}}; r.sign(); }, 1},
        {"missing payload hash means empty hash",
         [](request& r) {
             // The head still has an x-amz-content-sha256 line, now with an empty value, and the
             // signature does not list it. The verifier has to put the hash of an empty payload in
             // place of the missing one to get the same canonical request.
             r.sha = "";
             r.authorization = sigv4_authorization(r.method, r.path, r.query, {{"host", r.host}, {"x-amz-date", r.date}},
                                                   sha256_empty_hex, k_keys, r.date);
         },
         1},
        {"repeated signed header, values joined in order",
         [](request& r) { r.extra = {{"x-amz-meta-a", "2"}, {"X-Amz-Meta-A", " 1 "}}; r.sign(); }, 1},
        {"line appended to a signed header",
         [](request& r) { r.extra = {{"x-amz-meta-a", "1"}}; r.sign(); r.appended = {{"x-amz-meta-a", "2"}}; }, 0},
        {"line appended to the signed host",
         [](request& r) { r.sign(); r.appended = {{"Host", "evil.example"}}; }, 0},
        {"unsigned line beside the signed ones is not the verifier's concern",
         [](request& r) { r.sign(); r.appended = {{"x-amz-meta-b", "1"}}; }, 1},
        {"wrong access key", [](request& r) { r.sign({"OTHER", k_keys.secret_key}); }, 0},
        {"wrong secret", [](request& r) { r.sign({k_keys.access_key, "nope"}); }, 0},
        {"other region", [](request& r) { r.sign({k_keys.access_key, k_keys.secret_key, "eu-west-1"}); }, 0},
        {"credential tail is not read",
         [](request& r) {
             r.sign();
             // The signature was made for us-east-1 and s3 and still matches, so the verifier does
             // not take region and service from this header.
             r.authorization = replace(r.authorization, "/us-east-1/s3/", "/eu-west-1/ec2/");
         },
         1},
        {"trailing semicolon ends the list but is signed as sent",
         [](request& r) {
             r.sign();
             // The list of names is itself part of the signed text, so the added semicolon changes
             // the canonical request although it names no further header.
             r.authorization = replace(r.authorization, "x-amz-date, ", "x-amz-date;, ");
         },
         0},
        {"upper-case signature",
         [](request& r) {
             r.sign();
             std::string s = sigv4_signature(r.authorization), u = s;
             for (char& c : u) c = (char)toupper((unsigned char)c);
             r.authorization = replace(r.authorization, s, u);
         },
         0},
        {"short signature",
         [](request& r) {
             r.sign();
             std::string s = sigv4_signature(r.authorization);
             // The parser accepts signatures of 8 to 128 characters, so 63 get through it and fail
             // only in the comparison: 0, not -1.
             r.authorization = replace(r.authorization, s, s.substr(0, 63));
         },
         0},
        {"query changed after signing", [](request& r) { r.sign(); r.query = "a=1"; }, 0},
        {"absent signed header",
         [](request& r) {
             r.sign();
             // A listed header that the head does not contain makes the signature fail; it does
             // not make the request malformed.
             r.authorization = replace(r.authorization, "SignedHeaders=", "SignedHeaders=content-md5;");
         },
         0},
        {"empty header name",
         [](request& r) {
             r.sign();
             // An empty name in front of others is malformed, unlike the trailing semicolon above,
             // which merely ends the list.
             r.authorization = replace(r.authorization, "SignedHeaders=", "SignedHeaders=;");
         },
         -1},
        {"header name of 128",
         [](request& r) {
             r.sign();
             // The whole list has 128 + 1 + 36 = 165 characters, well within its limit of 511, so
             // it is the single name that is refused.
             r.authorization = replace(r.authorization, "SignedHeaders=", "SignedHeaders=" + std::string(128, 'h') + ";");
         },
         -1},
        {"query too long", [](request& r) { r.query = std::string(2048, 'q'); r.sign(); }, -1},
        // Values are signed whole; lines longer than the server holds are refused, never cut.
        {"a value of 1107 bytes",
         [](request& r) { r.extra = {{"x-amz-copy-source", "/b/" + std::string(1104, 'k')}}; r.sign(); }, 1},
        {"a value changed past its first 1023 bytes",
         [](request& r) {
             r.extra = {{"x-amz-copy-source", "/b/" + std::string(1104, 'k')}};
             r.sign();
             // The new value is again 3 + 1103 + 1 = 1107 bytes long and differs only in its last
             // byte, so neither the length nor the beginning gives the change away.
             r.extra = {{"x-amz-copy-source", "/b/" + std::string(1103, 'k') + "x"}};
         },
         0},
        {"canonical headers too long",
         [](request& r) {
             // Each line takes 12 + 1 + 1000 + 1 = 1014 bytes in canonical form, 9126 for the
             // nine, so the sum is too large although no single value is.
             for (int i = 0; i < 9; i++) r.extra.push_back({"x-amz-meta-" + std::to_string(i), std::string(1000, 'v')});
             r.sign();
         },
         sigv4_too_large},
        {"one value too long",
         [](request& r) { r.extra = {{"x-amz-copy-source", std::string(8200, 'k')}}; r.sign(); }, sigv4_too_large},
        // SigV4's form: values decoded and encoded again, sorted by name, blanks made one.
        {"bare query values", [](request& r) { r.query = "delimiter=/&prefix=a:b~c"; r.sign(); }, 1},
        {"names that are prefixes of each other", [](request& r) { r.query = "list-type=2&list=1"; r.sign(); }, 1},
        {"bare path characters", [](request& r) { r.path = "/bucket/a:b+c"; r.sign(); }, 1},
        // The form as received: path, query and blanks signed exactly as they came.
        {"signed as received",
         [](request& r) {
             r.path = "/bucket/a:b";
             r.query = "prefix=a/b&list=1&list-type=2";
             r.extra = {{"x-amz-meta-a", "1  2"}};
             // Signs a canonical request written out by hand, since sign() would encode the path
             // and query. Here the colon and slash stay bare, both blanks in "1  2" are kept, and
             // list-type stands before list because whole pieces are compared.
             r.authorization = sigv4_authorization_of_canonical(
                 "GET\n/bucket/a:b\nlist-type=2&list=1&prefix=a/b\nhost:" + r.host + "\nx-amz-content-sha256:" +
                     r.sha + "\nx-amz-date:" + r.date + "\nx-amz-meta-a:1  2\n\nhost;x-amz-content-sha256;x-amz-date;"
                     "x-amz-meta-a\n" + r.sha,
                 k_keys, r.date);
         },
         1},
        // Only the two whole forms count: SigV4's query with the path as received is neither.
        {"forms mixed",
         [](request& r) {
             r.path = "/bucket/a:b";
             r.query = "prefix=a/b";
             // SigV4's form would pair "/bucket/a%3Ab" with "prefix=a%2Fb", and the received form
             // "/bucket/a:b" with "prefix=a/b". Trying path and query independently of each other
             // would wrongly accept this mix.
             r.authorization = sigv4_authorization_of_canonical(
                 "GET\n/bucket/a:b\nprefix=a%2Fb\nhost:" + r.host + "\nx-amz-content-sha256:" + r.sha +
                     "\nx-amz-date:" + r.date + "\n\nhost;x-amz-content-sha256;x-amz-date\n" + r.sha,
                 k_keys, r.date);
         },
         0},
        {"canonical request too long",
         [](request& r) {
             // The path has 4308 bytes and the four header lines add 4056, so it is the canonical
             // request as a whole that grows too long, not its header part.
             r.path = "/bucket/" + std::string(4300, 'p');
             for (int i = 0; i < 4; i++) r.extra.push_back({"x-amz-meta-" + std::to_string(i), std::string(1000, 'v')});
             r.sign();
         },
         -1},
        {"malformed", [](request& r) { r.authorization = "AWS4-HMAC-SHA256 garbage"; }, -1},
    };
    for (const auto& c : cases) {
        request r;
        c.make(r);
        EXPECT_EQ(r.verify(), c.result) << c.name;
    }
}

// Seconds count from 1970 in UTC and are negative before it. For 20240229T235959Z that is 19782
// full days and 86399 seconds, 1709251199. Years run from 0001 to 9999, and a century year is a
// leap year only when 400 divides it.
TEST(sigv4_amz_date, only_the_basic_form_of_a_real_time) {
    const struct {
        const char* date;
        bool ok;
        long long seconds;
    } cases[] = {
        {"19700101T000000Z", true, 0},
        {"20240229T235959Z", true, 1709251199},  // a leap day
        {"20000229T120000Z", true, 951825600},   // 2000 is a leap year
        {"99991231T235959Z", true, 253402300799},
        {"00010101T000000Z", true, -62135596800},
        {"20230229T000000Z", false, 0},          // not a leap year
        {"21000229T000000Z", false, 0},          // nor is 2100
        {"20240431T000000Z", false, 0},
        {"20241301T000000Z", false, 0},
        {"20240001T000000Z", false, 0},
        {"20240100T000000Z", false, 0},
        {"20240101T240000Z", false, 0},
        {"20240101T006000Z", false, 0},
        {"20240101T000060Z", false, 0},          // no leap seconds
        {"00000101T000000Z", false, 0},
        {"20240101t000000z", false, 0},
        {"20240101T000000", false, 0},
        {"20240101T000000ZZ", false, 0},
        {"2024-01-01T00:00:00Z", false, 0},
        {"20200101", false, 0},
        {"2024010aT000000Z", false, 0},
        {"+0240101T000000Z", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        // Starts at a value that no case expects, so a call that returned true without storing a
        // result would not pass for the epoch, which is 0.
        long long t = 42;
        EXPECT_EQ(sigv4_amz_date_seconds(c.date, &t), c.ok) << c.date;
        if (c.ok) {
            EXPECT_EQ(t, c.seconds) << c.date;
        }
    }
}

// Complements the verifier, which ignores unsigned lines. Names match in any letter case, and the
// one reported keeps its spelling from the head, such as "X-AMZ-META-a". The request line is not
// taken for a header even with a colon in it, and a head without a Host line has nothing to
// report.
TEST(sigv4_unsigned_header, host_and_every_x_amz_header_must_be_signed) {
    const struct {
        const char* signed_headers;
        const char* head;
        const char* unsigned_name;  // null: all signed
    } cases[] = {
        {"host;x-amz-date", "PUT /b/k HTTP/1.1\r\nHost: h\r\nX-Amz-Date: d\r\n\r\n", nullptr},
        // Other headers may stay unsigned: Content-Type, Content-MD5, Expect, User-Agent.
        {"host", "PUT /b/k HTTP/1.1\r\nhost: h\r\nContent-Type: a/b\r\nContent-MD5: x\r\nExpect: 100-continue\r\n\r\n",
         nullptr},
        {"x-amz-date", "GET / HTTP/1.1\r\nHost: h\r\nx-amz-date: d\r\n\r\n", "Host"},
        {"host;x-amz-date", "PUT /b/k HTTP/1.1\r\nHost: h\r\nx-amz-date: d\r\nx-amz-copy-source: /b/o\r\n\r\n",
         "x-amz-copy-source"},
        {"host;x-amz-date", "PUT /b/k HTTP/1.1\r\nHost: h\r\nx-amz-date: d\r\nX-AMZ-META-a: 1\r\n\r\n", "X-AMZ-META-a"},
        // A name is only what stands before the colon without blanks, as the lookups read it.
        {"host", "PUT /b/k HTTP/1.1\r\nHost: h\r\nx-amz-meta-a : 1\r\n\r\n", nullptr},
        {"host", "PUT /x-amz-a:b HTTP/1.1\r\nHost: h\r\n\r\n", nullptr},
        {"", "GET / HTTP/1.1\r\n\r\n", nullptr},
    };
    for (const auto& c : cases) {
        std::string_view name;
        bool found = sigv4_unsigned_header(c.signed_headers, c.head, strlen(c.head), &name);
        EXPECT_EQ(found, c.unsigned_name != nullptr) << c.head;
        if (found && c.unsigned_name) {
            EXPECT_EQ(name, c.unsigned_name) << c.head;
        }
    }
}

TEST_F(keyed, keys_shape_the_check) {
    request r;
    r.sign({"ANYONE", k_keys.secret_key});
    // The request was signed under another access key but with the right secret. Signing does not
    // read the configured keys, so they may change afterwards.
    use_keys("", k_keys.secret_key);
    EXPECT_EQ(r.verify(), 1);  // no access key to compare: only the secret counts
    // An empty secret turns the check off: even an authorization that could not be parsed gives 1.
    use_keys(k_keys.access_key, "");
    r.authorization = "forged";
    EXPECT_EQ(r.verify(), 1);
}

// Only the first n bytes count, so "abcdef" and "abcxyz" are equal for 3. A difference in the
// first or the last byte is found alike, and zero bytes are always equal.
TEST(ct_equal, compares_exactly_n_bytes) {
    EXPECT_TRUE(ct_equal("abcdef", "abcdef", 6));
    EXPECT_TRUE(ct_equal("abcdef", "abcxyz", 3));
    EXPECT_FALSE(ct_equal("abcdef", "abcdeF", 6));
    EXPECT_FALSE(ct_equal("xbcdef", "abcdef", 6));
    EXPECT_TRUE(ct_equal("", "", 0));
}

}  // namespace
