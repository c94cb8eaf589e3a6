// ListObjects and ListObjectsV2: parameters, page selection, tokens, documents, reach.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ops/listing.h"
#include "store/dir_cache.h"
#include "store/filetime.h"
#include "store/paths.h"
#include "support/test_client.h"

namespace {

// The parts of a ListBucketResult a page check needs.
struct parsed_page {
    std::vector<std::string> items;  // "K:key" for objects, "P:prefix" for common prefixes
    std::string truncated;
    // Stays empty on a page that is not truncated, since neither tag is then in the document.
    std::string token;  // NextContinuationToken or NextMarker
    // Needed beside the strings because between() gives an empty string both for an absent tag and
    // for an empty one; a version-1 page carries an empty <Marker></Marker> where a version-2 page
    // has none.
    bool has_marker = false, has_next_marker = false, has_next_token = false;
    std::string marker, key_count, max_keys;
};

// The search begins at from, and the text returned is raw, with XML escapes left in. When open is
// not found the result is empty and *end keeps the value the caller gave it; otherwise *end is the
// position of the closing tag.
std::string between(const std::string& s, size_t from, const std::string& open, const std::string& close,
                    size_t* end = nullptr) {
    size_t a = s.find(open, from);
    if (a == std::string::npos) return {};
    a += open.size();
    size_t b = s.find(close, a);
    if (end) *end = b;
    return s.substr(a, b - a);
}

// Values are not unescaped, so tests must expect "K:a&amp;b" for the key a&b. The header fields
// are taken from their first occurrence in the whole document.
parsed_page parse_page(const std::string& doc) {
    parsed_page p;
    p.truncated = between(doc, 0, "<IsTruncated>", "</IsTruncated>");
    p.key_count = between(doc, 0, "<KeyCount>", "</KeyCount>");
    p.max_keys = between(doc, 0, "<MaxKeys>", "</MaxKeys>");
    p.has_marker = doc.find("<Marker>") != std::string::npos;
    p.marker = between(doc, 0, "<Marker>", "</Marker>");
    p.has_next_marker = doc.find("<NextMarker>") != std::string::npos;
    p.has_next_token = doc.find("<NextContinuationToken>") != std::string::npos;
    // One field serves both versions: NextMarker is used when present, otherwise
    // NextContinuationToken. Tests that care which one was sent check the has_ flags.
    p.token = p.has_next_marker ? between(doc, 0, "<NextMarker>", "</NextMarker>")
                                : between(doc, 0, "<NextContinuationToken>", "</NextContinuationToken>");
    // Item blocks are the lines "  <Contents>" and "  <CommonPrefixes>", in page order.
    for (size_t pos = doc.find("\n  <C"); pos != std::string::npos; pos = doc.find("\n  <C", pos + 1)) {
        // Starting at pos means that a line which matches the search but is neither kind of block
        // is stepped over by the pos + 1 of the loop.
        size_t end = pos;
        // 13 and 19 are the lengths of the two literals, newline and indent included. The exact
        // two-space indent keeps tags nested inside a block, which are indented by four, from
        // being taken for items.
        if (doc.compare(pos, 13, "\n  <Contents>") == 0)
            p.items.push_back("K:" + between(doc, pos, "<Key>", "</Key>", &end));
        else if (doc.compare(pos, 19, "\n  <CommonPrefixes>") == 0)
            p.items.push_back("P:" + between(doc, pos, "<Prefix>", "</Prefix>", &end));
        // Moving to the closing tag of the value just read lets the next search begin behind it,
        // so a block is counted once.
        pos = end;
    }
    return p;
}

class listing : public server_test {
protected:
    // Keys become files under root without going through HTTP, so building a bucket takes no PUT
    // requests. An empty list still creates the bucket directory.
    void make_bucket(const std::vector<std::string>& keys, const std::string& bucket = "bkt") {
        // A failed ASSERT leaves only this helper, not the test that called it, which then goes on
        // with an incomplete bucket.
        ASSERT_EQ(mkdir_p((root + "/" + bucket).c_str()), 0);
        for (const auto& k : keys) put_file(root + "/" + bucket, k);
    }
    // The query is pasted in as given, so callers percent-encode reserved bytes themselves. With
    // an empty query the "?" is dropped too, which makes it a plain version-1 request.
    http_response list(const std::string& query, const std::string& bucket = "bkt") {
        return req("GET", "/" + bucket + (query.empty() ? "" : "?" + query));
    }
};

// ------------------------------------------------------------------ documents

TEST_F(listing, empty_bucket_documents) {
    make_bucket({});
    // Only differences between two readings are compared, so whatever the counters held before the
    // test does not matter.
    auto [r0, s0, u0] = read_counters();
    http_response v1 = list("");
    EXPECT_EQ(v1.status, 200);
    EXPECT_EQ(v1.header("Content-Type"), "application/xml");
    EXPECT_EQ(v1.body,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">\n"
              "  <Name>bkt</Name>\n  <Prefix></Prefix>\n  <Marker></Marker>\n  <KeyCount>0</KeyCount>\n"
              "  <MaxKeys>1000</MaxKeys>\n  <IsTruncated>false</IsTruncated>\n</ListBucketResult>\n");
    EXPECT_EQ(v1.header("Content-Length"), std::to_string(v1.body.size()));
    // One listing raises the first counter by one and the second by the bytes of the body alone,
    // headers not included; the third does not move.
    auto [r1, s1, u1] = read_counters();
    EXPECT_EQ(r1 - r0, 1u);
    EXPECT_EQ(s1 - s0, v1.body.size());
    EXPECT_EQ(u1, u0);

    // A max-keys of 0 is answered as 1, as the MaxKeys line shows. The delimiter sent as %2F
    // appears decoded, and the version-2 document has no Marker line even though nothing matches
    // the prefix.
    http_response v2 = list("list-type=2&delimiter=%2F&prefix=x&max-keys=0");
    EXPECT_EQ(v2.body,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">\n"
              "  <Name>bkt</Name>\n  <Prefix>x</Prefix>\n  <Delimiter>/</Delimiter>\n  <KeyCount>0</KeyCount>\n"
              "  <MaxKeys>1</MaxKeys>\n  <IsTruncated>false</IsTruncated>\n</ListBucketResult>\n");
}

TEST_F(listing, object_and_prefix_blocks) {
    make_bucket({});
    put_file(root + "/bkt", "a/x", "nested");
    put_file(root + "/bkt", "b.txt", "hello");
    char mtime[64];
    ASSERT_EQ(file_mtime_iso8601((root + "/bkt/b.txt").c_str(), mtime), 0);
    http_response r = list("list-type=2&delimiter=/&max-keys=2");
    EXPECT_EQ(r.body,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">\n"
              "  <Name>bkt</Name>\n  <Prefix></Prefix>\n  <Delimiter>/</Delimiter>\n  <KeyCount>1</KeyCount>\n"
              "  <MaxKeys>2</MaxKeys>\n  <IsTruncated>false</IsTruncated>\n"
              "  <CommonPrefixes>\n    <Prefix>a/</Prefix>\n  </CommonPrefixes>\n"
              "  <Contents>\n    <Key>b.txt</Key>\n    <LastModified>" +
                  std::string(mtime) +
                  "</LastModified>\n    <ETag>\"5d41402abc4b2a76b9719d911017c592\"</ETag>\n"
                  "    <Size>5</Size>\n    <StorageClass>STANDARD</StorageClass>\n  </Contents>\n"
                  "</ListBucketResult>\n");
    // Entries name their owner in version 1, and in version 2 when fetch-owner=true asks.
    const std::string owned = "    <StorageClass>STANDARD</StorageClass>\n" + owner_lines("Owner", 4) + "  </Contents>\n";
    for (const char* q : {"list-type=2&fetch-owner=true", "", "fetch-owner=false"})
        EXPECT_NE(list(q).body.find(owned), std::string::npos) << q;
    EXPECT_EQ(list("list-type=2&fetch-owner=false").body.find("<Owner>"), std::string::npos);
}

TEST_F(listing, versions_and_tokens_over_http) {
    make_bucket({"a", "b/1", "c"});
    struct http_case {
        const char* query;
        const char* items;
        const char* truncated;
        const char* token;  // as it appears in the document
        bool marker_line, next_marker, next_token;
        const char* marker;
    };
    static const http_case cases[] = {
        // Version 1 without a delimiter hands out no NextMarker: clients page with the last key.
        {"max-keys=1", "K:a", "true", "", true, false, false, ""},
        // A version-1 marker is a key, whatever it looks like.
        {"max-keys=1&marker=k%3Aa", "", "false", "", true, false, false, "k:a"},
        {"max-keys=1&marker=a", "K:b/1", "true", "", true, false, false, "a"},
        {"max-keys=1&marker=b%2F", "K:b/1", "true", "", true, false, false, "b/"},
        {"list-type=2&max-keys=1&delimiter=%2F", "K:a", "true", "cp:b/", false, false, true, ""},
        {"list-type=2&max-keys=1&delimiter=%2F&continuation-token=cp%3Ab%2F", "P:b/", "true", "cpafter:b/", false, false,
         true, ""},
        // With a delimiter, NextMarker is the page's last key or common prefix; a marker that is
        // a common prefix skips its group.
        {"list-type=02&max-keys=1&delimiter=%2F", "K:a", "true", "a", true, true, false, ""},
        {"max-keys=1&delimiter=%2F&marker=a", "P:b/", "true", "b/", true, true, false, "a"},
        {"max-keys=1&delimiter=%2F&marker=b%2F", "K:c", "false", "", true, false, false, "b/"},
        {"marker=b&continuation-token=", "K:a K:b/1 K:c", "false", "", true, false, false, ""},
        {"list-type=2&marker=b", "K:b/1 K:c", "false", "", false, false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        parsed_page p = parse_page(list(c.query).body);
        EXPECT_EQ(joined(p.items), c.items);
        EXPECT_EQ(p.truncated, c.truncated);
        EXPECT_EQ(p.token, c.token);
        EXPECT_EQ(p.has_marker, c.marker_line);
        EXPECT_EQ(p.has_next_marker, c.next_marker);
        EXPECT_EQ(p.has_next_token, c.next_token);
        if (c.marker_line) { EXPECT_EQ(p.marker, c.marker); }
    }
}

TEST_F(listing, dotfiles_listed_server_names_hidden_and_walk_order) {
    // '.' and '-' sort before '/', '0' after it: a walk that orders directories by
    // their bare name would list a/x before a.txt or a-b. Dotfiles are keys; the server's own
    // temporaries are not.
    make_bucket({".env", "a/.b", "a/x", ".hidden/y", "a.txt", "a-b", "a0", "a/.upload-1-2-3.tmp", "a/.mpu-1-2.tmp",
                 "\xc3\xa9", "Z"});
    parsed_page p = parse_page(list("").body);
    EXPECT_EQ(joined(p.items), "K:.env K:.hidden/y K:Z K:a-b K:a.txt K:a/.b K:a/x K:a0 K:\xc3\xa9");
    EXPECT_EQ(p.key_count, "9");
}

TEST_F(listing, escaping) {
    make_bucket({"x&y/<1", "x&y/z", "q\"'>"});
    // The prefix leaves two keys, and '<' sorts before 'z', so the single key of this page is the
    // one that needs escaping, and it turns up again in the token.
    std::string doc = list("list-type=2&prefix=x%26y%2F&max-keys=1").body;
    EXPECT_NE(doc.find("  <Prefix>x&amp;y/</Prefix>\n"), std::string::npos) << doc;
    EXPECT_NE(doc.find("<Key>x&amp;y/&lt;1</Key>"), std::string::npos) << doc;
    EXPECT_NE(doc.find("<NextContinuationToken>k:x&amp;y/&lt;1</NextContinuationToken>"), std::string::npos) << doc;
    // The marker begins with '<' (0x3C), which sorts before both 'q' and 'x', so it skips nothing.
    // The common prefix runs up to and including the delimiter, giving x&y/< for x&y/<1, while the
    // key without a '<' stays an object.
    doc = list("delimiter=%3C&marker=%3C%26").body;
    EXPECT_NE(doc.find("  <Delimiter>&lt;</Delimiter>\n  <Marker>&lt;&amp;</Marker>\n"), std::string::npos) << doc;
    EXPECT_NE(doc.find("<CommonPrefixes>\n    <Prefix>x&amp;y/&lt;</Prefix>"), std::string::npos) << doc;
    EXPECT_NE(doc.find("<Key>q&quot;&apos;&gt;</Key>"), std::string::npos) << doc;
}

// Control characters and DEL in keys are numeric character references in the document, so
// that one such key cannot make a strict parser refuse every listing of its bucket; with
// encoding-type=url they are percent-encoded.
TEST_F(listing, control_characters_in_keys) {
    // No \x escape here is followed by a hex digit; a C++ hex escape takes in as many hex digits
    // as it finds, so a changed letter after one could alter the byte.
    make_bucket({"c\x01t\tl\nr\rd\x1f\x7f/k"});
    std::string doc = list("list-type=2").body;
    EXPECT_NE(doc.find("<Key>c&#x1;t&#x9;l&#xA;r&#xD;d&#x1F;&#x7F;/k</Key>"), std::string::npos) << doc;
    // Rolling up at "/" moves the same bytes from a <Key> into a <Prefix>, which has to be escaped
    // the same way.
    doc = list("delimiter=%2F").body;
    EXPECT_NE(doc.find("<Prefix>c&#x1;t&#x9;l&#xA;r&#xD;d&#x1F;&#x7F;/</Prefix>"), std::string::npos) << doc;
    // The scan starts at 1 because a file name cannot hold a zero byte.
    for (unsigned char c = 1; c < 0x20; c++) {
        if (c == '\n') continue;  // the document's own line ends
        EXPECT_EQ(doc.find((char)c), std::string::npos) << (int)c;
    }
    EXPECT_EQ(doc.find('\x7f'), std::string::npos);
    doc = list("list-type=2&encoding-type=url").body;
    EXPECT_NE(doc.find("<Key>c%01t%09l%0Ar%0Dd%1F%7F/k</Key>"), std::string::npos) << doc;
}

TEST_F(listing, url_encoded_keys) {
    struct enc_case {
        const char* key;
        const char* encoded;
    };
    // The rows must stay in byte order of the raw key, because row i is compared with item i of
    // the listing: space (0x20), % (0x25), & (0x26), + (0x2B), then n, q and 0xC3. The slash and -
    // . _ ~ pass through unencoded.
    static const enc_case cases[] = {
        {"a b", "a%20b"},
        {"a%b", "a%25b"},
        {"a&b", "a%26b"},
        {"a+b", "a%2Bb"},
        {"n/e-s.t_e~d", "n/e-s.t_e~d"},
        {"q?=#*'", "q%3F%3D%23%2A%27"},
        {"\xc3\xa9/x", "%C3%A9/x"},
    };
    std::vector<std::string> keys;
    for (const auto& c : cases) keys.push_back(c.key);
    make_bucket(keys);
    parsed_page plain = parse_page(list("list-type=2").body);
    parsed_page enc = parse_page(list("list-type=2&encoding-type=url").body);
    // This has to be fatal, since the loop below indexes enc.items by case number.
    ASSERT_EQ(enc.items.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].key);
        EXPECT_EQ(enc.items[i], std::string("K:") + cases[i].encoded);
    }
    // Item 2 is the key a&b: without encoding-type it is XML-escaped, where the encoded listing
    // gives a%26b.
    EXPECT_EQ(plain.items[2], "K:a&amp;b");
    // Another encoding-type value asks for nothing.
    EXPECT_EQ(list("list-type=2&encoding-type=URL").body, list("list-type=2").body);
}

TEST_F(listing, url_encoded_documents) {
    make_bucket({"\xc3\xa9/x", "\xc3\xa9/y z/1", "\xc3\xa9/y z/2"});
    char mtime[64];
    ASSERT_EQ(file_mtime_iso8601((root + "/bkt/\xc3\xa9/x").c_str(), mtime), 0);
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">\n  <Name>bkt</Name>\n";
    const std::string x_block = "  <Contents>\n    <Key>%C3%A9/x</Key>\n    <LastModified>" + std::string(mtime) +
                                "</LastModified>\n    <ETag>\"d41d8cd98f00b204e9800998ecf8427e\"</ETag>\n"
                                "    <Size>0</Size>\n    <StorageClass>STANDARD</StorageClass>\n  </Contents>\n";
    // Version 1 entries name their owner.
    const std::string x_block_v1 = x_block.substr(0, x_block.size() - 14) + owner_lines("Owner", 4) + "  </Contents>\n";
    // Version 1: delimiter, marker and keys are encoded, the prefix is not (clients decode all
    // but the prefix). The next marker is the page's last item as it is: one that reads the
    // same decoded or not, as every text without a '%' does.
    EXPECT_EQ(list("encoding-type=url&prefix=%C3%A9%2F&delimiter=%20&max-keys=1").body,
              head + "  <Prefix>\xc3\xa9/</Prefix>\n  <Delimiter>%20</Delimiter>\n  <EncodingType>url</EncodingType>\n"
                     "  <Marker></Marker>\n  <KeyCount>1</KeyCount>\n  <MaxKeys>1</MaxKeys>\n"
                     "  <IsTruncated>true</IsTruncated>\n" +
                  x_block_v1 + "  <NextMarker>\xc3\xa9/x</NextMarker>\n</ListBucketResult>\n");
    // The marker sent back, encoded in the query, continues after that key with the common prefix.
    EXPECT_EQ(list("encoding-type=url&prefix=%C3%A9%2F&delimiter=%20&marker=%C3%A9%2Fx").body,
              head + "  <Prefix>\xc3\xa9/</Prefix>\n  <Delimiter>%20</Delimiter>\n  <EncodingType>url</EncodingType>\n"
                     "  <Marker>%C3%A9/x</Marker>\n  <KeyCount>0</KeyCount>\n  <MaxKeys>1000</MaxKeys>\n"
                     "  <IsTruncated>false</IsTruncated>\n"
                     "  <CommonPrefixes>\n    <Prefix>%C3%A9/y%20</Prefix>\n  </CommonPrefixes>\n"
                     "</ListBucketResult>\n");
    // Without encoding-type the prefix and the marker stay as they are.
    EXPECT_NE(list("prefix=%C3%A9%2F&delimiter=%20&max-keys=1").body.find("<NextMarker>\xc3\xa9/x</NextMarker>"),
              std::string::npos);
    // Version 2: StartAfter is encoded, the continuation token is not.
    EXPECT_EQ(list("list-type=2&encoding-type=url&start-after=%20&max-keys=1").body,
              head + "  <Prefix></Prefix>\n  <EncodingType>url</EncodingType>\n  <StartAfter>%20</StartAfter>\n"
                     "  <KeyCount>1</KeyCount>\n  <MaxKeys>1</MaxKeys>\n  <IsTruncated>true</IsTruncated>\n" +
                  x_block + "  <NextContinuationToken>k:\xc3\xa9/x</NextContinuationToken>\n</ListBucketResult>\n");
}

// Version-1 paging with encoding-type=url, one key a page, by a client that URL-decodes
// NextMarker (as a form) before sending it back (botocore) and one that sends it back as it came
// (minio-js); both take the last key, decoded, when there is no NextMarker. Both meet every
// key once, in order, and never loop.
TEST_F(listing, v1_url_paging_whether_or_not_markers_are_decoded) {
    const std::vector<std::string> keys = {"a b", "a%b", "a%25b/1", "a&b", "a+b", "d/1", "d/2", "p%/1", "plain", "z\x01", "\xc3\xa9"};
    make_bucket(keys);
    for (const char* delimiter : {"", "/"}) {
        for (bool decodes : {true, false}) {
            SCOPED_TRACE(std::string("delimiter '") + delimiter + (decodes ? "', decoding" : "', as it came"));
            std::vector<std::string> seen;
            std::string marker;
            for (int pages = 0;; pages++) {
                ASSERT_LT(pages, 20) << "paging does not end";
                parsed_page p = parse_page(list("encoding-type=url&max-keys=1&delimiter=" + url_encode(delimiter) +
                                                (marker.empty() ? "" : "&marker=" + url_encode(marker)))
                                               .body);
                for (const std::string& item : p.items) seen.push_back(item.substr(0, 2) + url_decode(item.substr(2)));
                if (p.truncated != "true") break;
                // A NextMarker exactly with a delimiter; it holds no '%' or '+', so it reads the same
                // decoded (as a URL or as a form) or not.
                EXPECT_EQ(p.has_next_marker, *delimiter != '\0');
                EXPECT_EQ(p.token.find_first_of("%+"), std::string::npos) << p.token;
                std::string next = xml_unescape(p.token);
                // botocore decodes as a form: '+' is a blank.
                std::string form = next;
                for (char& c : form)
                    if (c == '+') c = ' ';
                if (p.has_next_marker) marker = decodes ? url_decode(form) : next;
                else marker = url_decode(p.items.back().substr(2));
            }
            std::string want = *delimiter
                                   ? "K:a b P:a%25b/ K:a%b K:a&b K:a+b P:d/ P:p%/ K:plain K:z\x01 K:\xc3\xa9"
                                   : "K:a b K:a%25b/1 K:a%b K:a&b K:a+b K:d/1 K:d/2 K:p%/1 K:plain K:z\x01 K:\xc3\xa9";
            EXPECT_EQ(joined(seen), want);
        }
    }
}

TEST_F(listing, start_after) {
    // k:a and k:b are real keys with the shape of tokens, so reading start-after as a token would
    // change the result: k:a would then continue after a, not after k:a.
    make_bucket({"a", "a&b", "b", "k:a", "k:b"});
    struct sa_case {
        const char* query;
        const char* items;
        const char* start_after_line;  // "" when the document must have none
    };
    static const sa_case cases[] = {
        {"list-type=2&start-after=a", "K:a&amp;b K:b K:k:a K:k:b", "  <StartAfter>a</StartAfter>\n"},
        {"list-type=2&start-after=a%26b", "K:b K:k:a K:k:b", "  <StartAfter>a&amp;b</StartAfter>\n"},
        // A key that looks like a continuation token is a key.
        {"list-type=2&start-after=k%3Aa", "K:k:b", "  <StartAfter>k:a</StartAfter>\n"},
        {"list-type=2&start-after=zz", "", "  <StartAfter>zz</StartAfter>\n"},
        {"list-type=2&start-after=", "K:a K:a&amp;b K:b K:k:a K:k:b", "  <StartAfter></StartAfter>\n"},
        // The continuation token decides where the page starts; StartAfter is still shown.
        {"list-type=2&start-after=k%3Aa&continuation-token=k%3Aa", "K:a&amp;b K:b K:k:a K:k:b",
         "  <StartAfter>k:a</StartAfter>\n"},
        {"start-after=b", "K:a K:a&amp;b K:b K:k:a K:k:b", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        std::string doc = list(c.query).body;
        EXPECT_EQ(joined(parse_page(doc).items), c.items);
        // Also fixes the place of the line, between Prefix and KeyCount. An empty start-after
        // still produces an empty line; only a version-1 request leaves it out.
        if (*c.start_after_line) {
            EXPECT_NE(doc.find(std::string("  <Prefix></Prefix>\n") + c.start_after_line + "  <KeyCount>"),
                      std::string::npos)
                << doc;
        } else {
            EXPECT_EQ(doc.find("StartAfter"), std::string::npos) << doc;
        }
    }
}

TEST_F(listing, url_encoded_upload_listing) {
    make_bucket({});
    std::string plus_id;
    for (const char* key : {"a%20b", "a%2Bb", "%C3%A9/x%26"}) {
        http_response r = req("POST", std::string("/bkt/") + key + "?uploads");
        ASSERT_EQ(r.status, 200) << key;
        if (std::string(key) == "a%2Bb") plus_id = xml_tag(r.body, "UploadId");
    }
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<ListMultipartUploadsResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">\n  <Bucket>bkt</Bucket>\n";
    struct upload_case {
        const char* query;
        std::string head;
        std::vector<std::string> keys;
        std::string next;  // the NextKeyMarker and NextUploadIdMarker lines, "" when none
    };
    const upload_case cases[] = {
        {"&encoding-type=url&max-uploads=2",
         "  <KeyMarker></KeyMarker>\n  <EncodingType>url</EncodingType>\n  <MaxUploads>2</MaxUploads>\n"
         "  <IsTruncated>true</IsTruncated>\n",
         {"a%20b", "a%2Bb"},
         "  <NextKeyMarker>a%2Bb</NextKeyMarker>\n  <NextUploadIdMarker>" + plus_id + "</NextUploadIdMarker>\n"},
        {"&encoding-type=url&key-marker=a%2Bb",
         "  <KeyMarker>a%2Bb</KeyMarker>\n  <EncodingType>url</EncodingType>\n  <MaxUploads>1000</MaxUploads>\n"
         "  <IsTruncated>false</IsTruncated>\n",
         {"%C3%A9/x%26"},
         ""},
        {"&key-marker=a%2Bb",
         "  <KeyMarker>a+b</KeyMarker>\n  <MaxUploads>1000</MaxUploads>\n  <IsTruncated>false</IsTruncated>\n",
         {"\xc3\xa9/x&amp;"},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        std::string doc = req("GET", std::string("/bkt?uploads") + c.query).body;
        EXPECT_EQ(doc.compare(0, head.size() + c.head.size(), head + c.head), 0) << doc;
        std::vector<std::string> keys;
        for (size_t at = doc.find("<Key>"); at != std::string::npos; at = doc.find("<Key>", at + 1))
            keys.push_back(between(doc, at, "<Key>", "</Key>"));
        EXPECT_EQ(keys, c.keys);
        std::string tail = c.next + "</ListMultipartUploadsResult>\n";
        EXPECT_EQ(doc.compare(doc.size() - tail.size(), tail.size(), tail), 0) << doc;
    }
}

TEST_F(listing, long_escaped_key_is_whole) {
    // 4000 bytes whose escaped form is longer than any fixed 4352-byte field.
    std::string seg(200, '&');
    std::string key;
    // Nineteen segments of 201 bytes and "end" make 3822 bytes. Each segment stays under the usual
    // limit of 255 bytes for a file name. The 3800 ampersands grow to five bytes each, so the
    // escaped key has 19022 bytes.
    for (int i = 0; i < 19; i++) key += seg + "/";
    key += "end";
    make_bucket({key});
    std::string want;
    for (char ch : key) want += ch == '&' ? "&amp;" : std::string(1, ch);
    parsed_page p = parse_page(list("").body);
    ASSERT_EQ(p.items.size(), 1u);
    EXPECT_EQ(p.items[0], "K:" + want);
}

// Tokens naming long keys cannot come back whole in a query: paging must still move
// on, one key per page, in both versions.
TEST_F(listing, long_keys_page_one_by_one) {
    // Each pair shares its first 1608 bytes and differs only in the last one, so a token cut short
    // cannot tell x from y by the text it keeps.
    std::vector<std::string> keys;
    for (char c : std::string("abc")) {
        std::string k;
        for (int i = 0; i < 8; i++) k += std::string(200, c) + "/";  // 1608 bytes, "/" encodes to %2F
        keys.push_back(k + "x");
        keys.push_back(k + "y");
    }
    keys.push_back("short");
    make_bucket(keys);
    std::sort(keys.begin(), keys.end());
    for (int version = 1; version <= 2; version++) {
        std::vector<std::string> got;
        std::string token;
        // Seven keys need seven pages. If paging stuck, the loop would end at twenty and the
        // comparison with keys would fail.
        for (int pages = 0; pages < 20; pages++) {
            std::string q = std::string(version == 2 ? "list-type=2&" : "") + "max-keys=1";
            if (!token.empty())
                q += std::string(version == 2 ? "&continuation-token=" : "&marker=") + url_encode(token);
            parsed_page p = parse_page(list(q).body);
            for (const auto& it : p.items) got.push_back(it.substr(2));
            if (p.truncated != "true") break;
            // An encoded key alone takes 8 * 203 + 1 = 1625 bytes, so this bound can only hold
            // when the token does not carry the whole key.
            EXPECT_LE(url_encode(p.token).size(), 1023u) << version;
            token = p.token;
        }
        EXPECT_EQ(got, keys) << "version " << version;
    }
}

TEST_F(listing, more_than_65536_objects_are_all_reachable) {
    // A flat level past 16384 names, and many directories of 1000.
    std::string b = root + "/big";
    ASSERT_EQ(mkdir_p(b.c_str()), 0);
    // A set of strings iterates in byte order, which is the order a listing must have, so it
    // serves as the expected sequence without sorting.
    std::set<std::string> want;
    char name[64];
    auto touch = [&](const std::string& rel) {
        int fd = open((b + "/" + rel).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
        want.insert(rel);
    };
    for (int i = 0; i < 20000; i++) {
        snprintf(name, sizeof name, "k%05d", i);
        touch(name);
    }
    for (int d = 0; d < 50; d++) {
        snprintf(name, sizeof name, "d%02d", d);
        ASSERT_EQ(mkdir((b + "/" + name).c_str(), 0755), 0);
        // Adding 1000 gives every name four digits, f1000 to f1999, so that the names run evenly.
        // With the flat files this makes 20000 + 50 * 1000 = 70000 keys.
        for (int i = 0; i < 1000; i++) touch(std::string(name) + "/f" + std::to_string(1000 + i));
    }
    std::vector<std::string> got;
    std::string token;
    // At the default of 1000 keys a page, 70 pages are needed; the limit of 100 only stops a
    // listing that never ends.
    for (int pages = 0; pages < 100; pages++) {
        std::string q = "list-type=2" + (token.empty() ? "" : "&continuation-token=" + url_encode(token));
        parsed_page p = parse_page(list(q, "big").body);
        for (const auto& it : p.items) got.push_back(it.substr(2));
        token = p.token;
        if (p.truncated != "true") break;
    }
    EXPECT_EQ(got.size(), want.size());
    // The sizes are compared first and the order as a plain truth value, so a failure does not
    // print tens of thousands of names.
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end()));

    // Rolled up: the 20000 flat keys and the 50 directories as common prefixes.
    size_t items = 0, prefixes = 0;
    // The second walk must start at the first page, even if the first loop ran into its limit with
    // a token still set.
    token.clear();
    for (int pages = 0; pages < 100; pages++) {
        std::string q = "delimiter=%2F" + (token.empty() ? "" : "&marker=" + url_encode(token));
        parsed_page p = parse_page(list(q, "big").body);
        items += p.items.size();
        // Adds one for each item whose lead is P, a common prefix.
        for (const auto& it : p.items) prefixes += it[0] == 'P';
        token = p.token;
        if (p.truncated != "true") break;
    }
    EXPECT_EQ(items, 20050u);
    EXPECT_EQ(prefixes, 50u);
}

// A large flat bucket is listed from the kept names of its directory; objects
// written or deleted just before a listing are on it (or gone) all the same.
TEST_F(listing, large_flat_bucket_shows_changes_at_once) {
    dir_cache_reset(dir_cache_default_bytes, dir_cache_default_min_names, 20);
    // dir_cache_reset takes no object, so the setting outlives this test. The destructor puts the
    // defaults back on every way out, including the early return of a failed ASSERT.
    struct reset_cache {
        ~reset_cache() { dir_cache_reset(dir_cache_default_bytes, dir_cache_default_min_names, -1); }
    } reset;
    std::string b = root + "/flat";
    ASSERT_EQ(mkdir_p(b.c_str()), 0);
    char name[32];
    // The count follows the cache's threshold, yet the table below needs the last name to be
    // o004195, that is 4196 files and a threshold of 4096. If that default changes, the rows that
    // start after o004194 must change with it.
    for (int i = 0; i < (int)dir_cache_default_min_names + 100; i++) {
        snprintf(name, sizeof name, "/o%06d", i);
        int fd = open((b + name).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    usleep(60 * 1000);
    auto first_items = [&](const std::string& query) {
        parsed_page p = parse_page(list("list-type=2&max-keys=3" + query, "flat").body);
        return joined(p.items);
    };
    EXPECT_EQ(first_items(""), "K:o000000 K:o000001 K:o000002");
    // Shows that the listing just made left one directory in the cache; without this the rows
    // below could pass without the cache being used.
    ASSERT_EQ(dir_cache_entries(), 1u);
    EXPECT_EQ(first_items("&start-after=o004000"), "K:o004001 K:o004002 K:o004003");

    struct change_case {
        const char* method;
        const char* target;
        const char* query;
        const char* items;
    };
    // The rows build on one another and must run in this order: the fourth starts after the
    // o004001x that the second wrote, and the last still sees the sub/ made by the fifth. The last
    // two give fewer than three items because the bucket ends there.
    static const change_case cases[] = {
        {"PUT", "/flat/a-first", "", "K:a-first K:o000000 K:o000001"},
        {"PUT", "/flat/o004001x", "&start-after=o004001", "K:o004001x K:o004002 K:o004003"},
        {"DELETE", "/flat/a-first", "", "K:o000000 K:o000001 K:o000002"},
        {"DELETE", "/flat/o004002", "&start-after=o004001x", "K:o004003 K:o004004 K:o004005"},
        {"PUT", "/flat/sub/x", "&delimiter=/&start-after=o004194", "K:o004195 P:sub/"},
        {"PUT", "/flat/o004199", "&delimiter=/&start-after=o004194", "K:o004195 K:o004199 P:sub/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        // The first letter of the method picks the body and the expected status: 200 for PUT, 204
        // for DELETE.
        ASSERT_EQ(req(c.method, c.target, c.method[0] == 'P' ? "data" : "").status, c.method[0] == 'P' ? 200 : 204);
        // The listing follows the change with no wait between them, so names kept from before the
        // change must not be served.
        EXPECT_EQ(first_items(c.query), c.items);
    }
}

}  // namespace
