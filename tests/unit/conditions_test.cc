// Entity-tag lists and the order in which a request's conditions decide.
#include "http/conditions.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks how a request's conditions are decided, using two tables of cases. The first hands
// entity-tag lists straight to http_etag_listed, under strong and then weak comparison. The second
// builds a whole request head per case and checks both the outcome and whether the head names
// entity tags. Both use this tag, kept without quotes because each case adds the quotes it needs.
const char* const k_etag = "9a0364b9e99bb480dd25e1f0284c8555";

// A tag must match whole: extra characters inside the quotes, junk after a bare tag or a missing
// closing quote all make it unlisted. A W/ prefix counts only under weak comparison, and does not
// turn * into a wildcard.
TEST(EtagListed, StrongAndWeak) {
    const std::string e = k_etag;
    const struct {
        std::string value;
        int strong, weak;
    } cases[] = {
        {"\"" + e + "\"", 1, 1},
        {e, 1, 1},  // bare, as some clients send it
        {"*", 1, 1},
        {"\"other\", \"" + e + "\"", 1, 1},
        {"\"other\",\t" + e + " ", 1, 1},
        {"W/\"" + e + "\"", 0, 1},
        {"\"x" + e + "x\"", 0, 0},
        {e + "junk", 0, 0},
        {"\"" + e, 0, 0},
        {"\"\"", 0, 0},
        {"W/*", 0, 0},
        {",,", 0, 0},
        {"", 0, 0},
    };
    for (const auto& c : cases) {
        // The last argument picks the comparison: false is strong, true is weak.
        EXPECT_EQ(http_etag_listed(c.value, e, false), c.strong) << c.value;
        EXPECT_EQ(http_etag_listed(c.value, e, true), c.weak) << c.value;
    }
}

// An object modified at 784111777 ("Sun, 06 Nov 1994 08:49:37 GMT") with tag k_etag.
TEST(Conditions, OrderAndPairs) {
    const std::string tag = std::string("\"") + k_etag + "\"";
    // The three dates stand one second apart around 784111777, so an off-by-one in either
    // comparison shows. The last is in the RFC 850 form, which covers that format too.
    const std::string at = "Sun, 06 Nov 1994 08:49:37 GMT", before = "Sun, 06 Nov 1994 08:49:36 GMT",
                      after = "Sunday, 06-Nov-94 08:49:38 GMT";
    using c = http_condition;
    const struct {
        const char* name;
        // An empty string means the header is left out of the request.
        std::string if_match, if_none, modified_since, unmodified_since;
        http_condition outcome;
    } cases[] = {
        {"none", "", "", "", "", c::proceed},
        {"If-Match listed", tag, "", "", "", c::proceed},
        {"If-Match another", "\"other\"", "", "", "", c::failed},
        {"If-Match weak", "W/" + tag, "", "", "", c::failed},
        {"If-None-Match listed", "", tag, "", "", c::not_modified},
        {"If-None-Match weak listed", "", "W/" + tag, "", "", c::not_modified},
        {"If-None-Match *", "", "*", "", "", c::not_modified},
        {"If-None-Match another", "", "\"other\"", "", "", c::proceed},
        {"modified since before", "", "", before, "", c::proceed},
        {"modified since its time", "", "", at, "", c::not_modified},
        {"modified since after", "", "", after, "", c::not_modified},
        {"unmodified since its time", "", "", "", at, c::proceed},
        {"unmodified since before", "", "", "", before, c::failed},
        {"unmodified since after, asctime", "", "", "", "Sun Nov  6 08:49:38 1994", c::proceed},
        {"unparsable dates are ignored", "", "", "yesterday", "Sun, 06 Nov 1994 08:49:36 UTC", c::proceed},
        // If-Match true with If-Unmodified-Since false: the request goes on.
        {"If-Match listed beats unmodified since", tag, "", "", before, c::proceed},
        {"If-Match another with unmodified since true", "\"other\"", "", "", after, c::failed},
        // If-None-Match false with If-Modified-Since true: not modified.
        {"If-None-Match listed beats modified since", "", tag, before, "", c::not_modified},
        // If-None-Match true decides alone: If-Modified-Since is not read.
        {"If-None-Match another beats modified since", "", "\"other\"", after, "", c::proceed},
        // A failure is told before not_modified.
        {"both kinds", "\"other\"", tag, "", "", c::failed},
    };
    for (const auto& k : cases) {
        // Each case runs under both sets of header names, which must decide alike.
        for (const http_condition_names* names : {&http_read_conditions, &http_copy_source_conditions}) {
            std::string head = "GET /b/k HTTP/1.1\r\nHost: h\r\n";
            auto add = [&](const char* name, const std::string& v) {
                if (!v.empty()) head += std::string(name) + ": " + v + "\r\n";
            };
            add(names->if_match, k.if_match);
            add(names->if_none_match, k.if_none);
            add(names->if_modified_since, k.modified_since);
            add(names->if_unmodified_since, k.unmodified_since);
            // The blank line ends the head.
            head += "\r\n";
            EXPECT_EQ(http_conditions(head.data(), head.size(), *names, k_etag, 784111777), k.outcome)
                << k.name << " (" << names->if_match << ")";
            // True whenever either tag header is present, whatever it decides; dates alone give
            // false. So "If-Match another" fails its condition yet still counts here.
            EXPECT_EQ(http_conditions_name_etags(head.data(), head.size(), *names),
                      !k.if_match.empty() || !k.if_none.empty())
                << k.name;
        }
    }
    // The names of one kind set no condition of the other.
    std::string head = "GET /b/k HTTP/1.1\r\nIf-Match: \"other\"\r\n\r\n";
    // Under http_read_conditions this same If-Match gives failed, as in the table, so proceed
    // shows that the header was passed over.
    EXPECT_EQ(http_conditions(head.data(), head.size(), http_copy_source_conditions, k_etag, 784111777), c::proceed);
}

}  // namespace
