// Listing parameters, page selection and paging over a tree, without a server.
#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ops/listing.h"
#include "support/test_client.h"

namespace {

// ---------------------------------------------------------------- parameters

TEST(listing_params, readings) {
    struct param_case {
        const char* query;
        int version;
        long max_keys;
        const char* prefix;
        const char* delimiter;
        const char* start;
        bool group_skip;
    };
    static const param_case cases[] = {
        {"", 1, 1000, "", "", "", false},
        {"max-keys=5000", 1, 1000, "", "", "", false},
        {"max-keys=0", 1, 1, "", "", "", false},
        {"max-keys=-5", 1, 1, "", "", "", false},
        {"max-keys=abc", 1, 1, "", "", "", false},
        {"max-keys=7x", 1, 7, "", "", "", false},
        {"max-keys=", 1, 1, "", "", "", false},
        {"max-keys=99999999999999999999999", 1, 1000, "", "", "", false},
        {"max-keys=3&max-keys=9", 1, 3, "", "", "", false},
        {"list-type=2", 2, 1000, "", "", "", false},
        {"list-type=1", 1, 1000, "", "", "", false},
        {"list-type=02", 1, 1000, "", "", "", false},
        {"list-type=2x", 1, 1000, "", "", "", false},
        {"list-type", 1, 1000, "", "", "", false},
        {"prefix=a%2Fb%26&delimiter=%2F", 1, 1000, "a/b&", "/", "", false},
        {"prefix=a+b%zz", 1, 1000, "a+b%zz", "", "", false},
        {"delimiter=ab", 1, 1000, "", "ab", "", false},
        // A version-1 marker is a key, whatever it looks like; the listing starts after it,
        // and after its group when it is a common prefix.
        {"marker=x", 1, 1000, "", "", "x", true},
        {"marker=k%3Ax", 1, 1000, "", "", "k:x", true},
        {"marker=cp%3Aa%2F", 1, 1000, "", "", "cp:a/", true},
        {"marker=cpafter%3Aa%2F", 1, 1000, "", "", "cpafter:a/", true},
        {"marker=x%3A6162", 1, 1000, "", "", "x:6162", true},
        {"marker=", 1, 1000, "", "", "", false},
        {"continuation-token=k:b", 1, 1000, "", "", "b", false},
        // A continuation token replaces the marker, also when empty, in either order.
        {"marker=x&continuation-token=", 1, 1000, "", "", "", false},
        {"continuation-token=k%3Ay&marker=x", 1, 1000, "", "", "y", false},
        {"continuation-token=cpafter%3Az%2F&list-type=2", 2, 1000, "", "", "z/", true},
        // A decoded zero byte ends the text.
        {"prefix=ab%00cd", 1, 1000, "ab", "", "", false},
        {"prefixes=q&xprefix=r", 1, 1000, "", "", "", false},
        // start-after is a plain key in version 2, whatever it looks like, and
        // gives way to a continuation token.
        {"list-type=2&start-after=k%3Ax", 2, 1000, "", "", "k:x", false},
        {"list-type=2&start-after=cpafter%3Aa%2F", 2, 1000, "", "", "cpafter:a/", false},
        {"list-type=2&marker=a&start-after=b", 2, 1000, "", "", "b", false},
        {"list-type=2&start-after=b&continuation-token=k%3Ac", 2, 1000, "", "", "c", false},
        {"start-after=b", 1, 1000, "", "", "", false},
    };
    for (const auto& c : cases) {
        list_params p;
        list_read_params(c.query, &p);
        SCOPED_TRACE(c.query);
        EXPECT_EQ(p.version, c.version);
        EXPECT_EQ(p.max_keys, c.max_keys);
        EXPECT_STREQ(p.prefix, c.prefix);
        EXPECT_STREQ(p.delimiter, c.delimiter);
        EXPECT_STREQ(p.start(), c.start);
        EXPECT_EQ(p.group_skip, c.group_skip);
    }
}

TEST(listing_params, long_values_are_cut) {
    // A prefix or a marker holds any key whole; longer texts are cut at 4095 bytes.
    std::string q = "prefix=" + std::string(5000, 'p') + "&delimiter=" + std::string(600, 'd') +
                    "&marker=" + std::string(4095, 'm');
    list_params p;
    list_read_params(q.c_str(), &p);
    EXPECT_EQ(strlen(p.prefix), 4095u);
    EXPECT_EQ(strlen(p.delimiter), 255u);
    EXPECT_EQ(strlen(p.start()), 4095u);
}

// ------------------------------------------------------------- page selection

TEST(listing_pager, cut_tokens_over_sorted_keys) {
    struct pager_case {
        std::vector<std::string> keys;
        const char* query;
        const char* items;
        bool truncated;
        const char* token;
    };
    static const pager_case cases[] = {
        {{"a/b/1", "a/d", "b"}, "delimiter=/", "P:a/ K:b", false, ""},
        {{"a/b/1", "a/d", "b"}, "delimiter=/&prefix=a/", "P:a/b/ K:a/d", false, ""},
        {{"a", "a/x"}, "delimiter=/&prefix=a", "K:a P:a/", false, ""},
        {{"a", "b"}, "max-keys=1", "K:a", true, "k:a"},
        {{"a", "b"}, "max-keys=1&list-type=2&continuation-token=k:a", "K:b", false, ""},
        {{"a/1", "a/2", "b"}, "max-keys=1&delimiter=/", "P:a/", true, "cpafter:a/"},
        {{"a/1", "a/2", "b"}, "max-keys=1&delimiter=/&list-type=2&continuation-token=cpafter:a/", "K:b", false, ""},
        {{"a", "b/1"}, "max-keys=1&delimiter=/", "K:a", true, "cp:b/"},
        {{"a", "b/1"}, "max-keys=1&delimiter=/&list-type=2&continuation-token=cp:b/", "P:b/", false, ""},
        {{"a/1", "b"}, "max-keys=1&delimiter=/", "P:a/", true, "cpafter:a/"},
        {{"a/1", "b"}, "max-keys=1&delimiter=/&list-type=2&continuation-token=cpafter:a/", "K:b", false, ""},
        {{"a/1", "a/2"}, "max-keys=1&delimiter=/", "P:a/", true, "cpafter:a/"},
        {{"a/1", "a/2"}, "max-keys=1&delimiter=/&list-type=2&continuation-token=cpafter:a/", "", false, ""},
        // Cut at an object after a listed group names the group, so the next page skips it.
        {{"a/1", "a/2", "b", "c"}, "max-keys=2&delimiter=/", "P:a/ K:b", true, "k:b"},
        {{"a/1", "b/1", "c"}, "max-keys=1&delimiter=/&list-type=2&continuation-token=cpafter:a/", "P:b/", true, "cpafter:b/"},
        // A plain marker inside a group: the rest of that group is listed as the prefix.
        {{"a/1", "a/2", "b/1"}, "delimiter=/&list-type=2&start-after=a/1", "P:a/ P:b/", false, ""},
        {{"a/1", "a/2", "b/1"}, "delimiter=/&list-type=2&start-after=a/1&max-keys=1", "P:a/", true, "cp:b/"},
        // Cut inside a group that lies at or before the start key.
        {{"a/1", "a/2", "a/3"}, "delimiter=/&list-type=2&start-after=a/&max-keys=1", "P:a/", true, "cpafter:a/"},
        // A "cpafter:" start that is no group under these parameters only sets the start.
        {{"a", "a/1", "ab"}, "list-type=2&continuation-token=cpafter:a", "K:a/1 K:ab", false, ""},
        // Delimiters longer than one byte, and repeated within the remainder.
        {{"x--1--2", "x--3", "y"}, "delimiter=--", "P:x-- K:y", false, ""},
        {{"x--1--2", "x--3", "y"}, "delimiter=--&prefix=x--", "P:x--1-- K:x--3", false, ""},
        // A key may end in the delimiter and so equal its own common prefix: a page
        // that starts at that prefix still lists it.
        {{"q", "x/a"}, "delimiter=/a&max-keys=1", "K:q", true, "cp:x/a"},
        {{"q", "x/a"}, "delimiter=/a&max-keys=1&list-type=2&continuation-token=cp:x/a", "P:x/a", false, ""},
        {{"q", "x/a"}, "delimiter=/a&max-keys=1&list-type=2&start-after=x/a", "", false, ""},
        {{"p/a", "p/b", "q"}, "prefix=p/&max-keys=1", "K:p/a", true, "k:p/a"},
        {{"p/a", "p/b", "q"}, "prefix=zz", "", false, ""},
        // A version-1 marker is a key: the listing starts after it, and a marker that is a
        // common prefix under the delimiter skips every key of that group.
        {{"a", "b", "k:a", "k:b"}, "marker=k%3Aa", "K:k:b", false, ""},
        {{"a/1", "a/2", "b"}, "delimiter=/&marker=a/", "K:b", false, ""},
        {{"a/", "a/1", "b"}, "delimiter=/&marker=a/", "K:b", false, ""},
        {{"a/", "a/1", "b"}, "marker=a/", "K:a/1 K:b", false, ""},
        {{"a/1", "a/2", "b/1"}, "delimiter=/&marker=a/1", "P:a/ P:b/", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        list_params p;
        list_read_params(c.query, &p);
        list_page page;
        list_pager pager(p, &page);
        for (const auto& k : c.keys) {
            list_pager::verdict v = pager.key(k);
            if (v == list_pager::stop) break;
            if (v == list_pager::skip) continue;
            if (pager.offer(k) == list_pager::stop) break;
        }
        std::vector<std::string> got;
        for (const auto& it : page.items) got.push_back((it.is_prefix ? "P:" : "K:") + it.key);
        EXPECT_EQ(joined(got), c.items);
        EXPECT_EQ(page.truncated, c.truncated);
        EXPECT_EQ(page.next_token, c.token);
    }
}

// ----------------------------------------------------------- paging as a whole

// Every item of the listing in order: objects and common prefixes rolled up from
// the visible keys.
std::vector<std::string> rolled_up(const std::set<std::string>& keys, const std::string& prefix,
                                   const std::string& delim) {
    std::vector<std::string> out;
    // std::set orders strings by unsigned bytes, so \xc3 comes after ~; the listing has to use the
    // same order.
    for (const auto& k : keys) {
        if (k.compare(0, prefix.size(), prefix) != 0) continue;
        std::string rem = k.substr(prefix.size());
        // An empty delimiter means no groups. Without this test, find would match it at 0 and turn
        // the keys into prefixes.
        size_t pos = delim.empty() || rem.empty() ? std::string::npos : rem.find(delim);
        // With prefix a/, delimiter / and key a/b/1 the remainder is b/1 and pos is 1, so the item
        // is P: and the first 2 + 1 + 1 bytes, a/b/.
        std::string item = pos == std::string::npos ? "K:" + k : "P:" + k.substr(0, prefix.size() + pos + delim.size());
        // Keys of one group are neighbours in a sorted set, so comparing with the last item is
        // enough to list the group once.
        if (out.empty() || out.back() != item) out.push_back(item);
    }
    return out;
}

TEST(listing_paging, random_keys_prefixes_delimiters) {
    std::string dir = make_temp_dir();
    std::mt19937 rng(12345);
    const char alphabet[] = {'a', 'b', '-', '.', '0', ' ', '~', '\xc3'};
    auto pick = [&](int n) { return (int)(rng() % (unsigned)n); };
    std::set<std::string> files, dirs;
    while (files.size() < 2500) {
        std::string key;
        int depth = 1 + pick(3);
        for (int d = 0; d < depth; d++) {
            if (d) key += '/';
            int len = 1 + pick(3);
            for (int i = 0; i < len; i++) key += alphabet[pick(sizeof alphabet)];
        }
        if (("/" + key + "/").find("/./") != std::string::npos || key.find("..") != std::string::npos) continue;
        // A file and a directory cannot share a path.
        bool clash = dirs.count(key) > 0;
        for (size_t s = key.find('/'); s != std::string::npos && !clash; s = key.find('/', s + 1))
            clash = files.count(key.substr(0, s)) > 0;
        if (clash || files.count(key)) continue;
        for (size_t s = key.find('/'); s != std::string::npos; s = key.find('/', s + 1)) dirs.insert(key.substr(0, s));
        files.insert(key);  // dotfiles are keys like any other
        put_file(dir, key);
    }
    // The server's own names beside them are never listed.
    put_file(dir, ".upload-1-2-3.tmp");
    for (const std::string& d : dirs) {
        if (pick(4) == 0) put_file(dir, d + "/.mpu-1-2.tmp");
    }
    const std::vector<std::string> delimiters = {"", "/", "-", "a", "/a", "0/", " "};
    for (int run = 0; run < 24; run++) {
        std::string delim = delimiters[run % delimiters.size()];
        std::string prefix;
        int kind = pick(4);
        if (kind == 1) {
            auto it = files.begin();
            std::advance(it, pick((int)files.size()));
            prefix = it->substr(0, 1 + pick((int)it->size()));
        } else if (kind == 2) {
            prefix = std::string(1, alphabet[pick(sizeof alphabet)]) + "/";
        }
        int max_keys = 1 + pick(13);
        bool v2 = pick(2) == 0;
        SCOPED_TRACE("prefix '" + prefix + "' delimiter '" + delim + "' max-keys " + std::to_string(max_keys));
        std::vector<std::string> got;
        std::string token;
        bool more = true;
        for (int pages = 0; more && pages < 5000; pages++) {
            std::string q = "prefix=" + url_encode(prefix) + "&delimiter=" + url_encode(delim) +
                            "&max-keys=" + std::to_string(max_keys);
            if (v2) q += "&list-type=2";
            if (!token.empty()) q += (v2 ? "&continuation-token=" : "&marker=") + url_encode(token);
            list_params p;
            list_read_params(q.c_str(), &p);
            list_page page;
            list_select(dir.c_str(), p, &page);
            ASSERT_LE(page.items.size(), (size_t)max_keys);
            for (const auto& it : page.items) got.push_back((it.is_prefix ? "P:" : "K:") + it.key);
            more = page.truncated;
            if (more) { ASSERT_FALSE(page.next_token.empty()); }
            // A version-1 client pages with the NextMarker or the last key, both the page's last item.
            token = v2 || !more ? page.next_token : page.items.back().key;
        }
        ASSERT_FALSE(more);
        EXPECT_EQ(got, rolled_up(files, prefix, delim));
    }
    remove_tree(dir);
}

}  // namespace
