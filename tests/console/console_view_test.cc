// The console's glue from the library's reports to the documents its page reads.
#include <gtest/gtest.h>
#include <yyjson.h>

#include <memory>
#include <string>

#include "console_view.h"

namespace {

// A parsed document, for reading back what the glue wrote.
struct json {
    // A deleter of function pointer type has no usable default, so each construction has to hand
    // over yyjson_doc_free. The values that at() returns point into this document and are valid
    // only while the json object lives.
    std::unique_ptr<yyjson_doc, decltype(&yyjson_doc_free)> doc{nullptr, &yyjson_doc_free};
    // Text that does not parse leaves doc null, and root() then gives null. The yyjson getters
    // accept null, so the readers below return their fallback instead of crashing.
    explicit json(const std::string& text) : doc(yyjson_read(text.data(), text.size(), 0), &yyjson_doc_free) {}
    yyjson_val* root() const { return doc ? yyjson_doc_get_root(doc.get()) : nullptr; }
    // The value at a JSON pointer ("/objects/0/key").
    yyjson_val* at(const char* pointer) const { return yyjson_ptr_get(root(), pointer); }
    // The fallback text makes a missing or wrongly typed member show up in the failed comparison.
    // The string is built with its length, so a NUL inside a value would not cut it short.
    std::string str(const char* pointer) const {
        yyjson_val* v = at(pointer);
        return yyjson_is_str(v) ? std::string(yyjson_get_str(v), yyjson_get_len(v)) : "<not a string>";
    }
    // A missing member reads as 0 here, so an expectation of 0 does not prove that the member was
    // written.
    uint64_t uint(const char* pointer) const { return yyjson_get_uint(at(pointer)); }
    // Uses yyjson_get_num, which converts integers as well as reals, so a rate compares the same
    // whether it was written as 10 or 10.0.
    double real(const char* pointer) const { return yyjson_get_num(at(pointer)); }
    // False stands both for a written false and for an absent member.
    bool flag(const char* pointer) const { return yyjson_get_bool(at(pointer)); }
};

// An objects report as the library writes it, with count objects listed (at most three here).
std::string objects_report(const char* bucket, int count, uint64_t total, const std::string& objects) {
    // The pieces are spliced in unescaped, so bucket and objects must already be valid JSON text.
    // The count is not checked against the list, which lets a test claim 256 objects while listing
    // one or none.
    return "{\"objects\":[" + objects + "],\"bucket\":\"" + bucket + "\",\"count\":" + std::to_string(count) +
           ",\"total_bytes\":" + std::to_string(total) + "}";
}
// The report for a name that is no bucket: it has an objects list and a count like a normal one,
// but carries an error and no total_bytes.
const char* k_no_bucket = "{\"bucket\":\"\",\"objects\":[],\"count\":0,\"error\":\"no bucket\"}";
// The storage root holds an escaped quote, so the tests that read it back (/srv/d"q) show that it
// is unescaped on parsing and escaped again on writing.
const char* k_stats =
    "{\"running\":1,\"port\":9000,\"bind_addr\":\"0.0.0.0\",\"storage_root\":\"/srv/d\\\"q\",\"total_buckets\":2,"
    "\"total_objects\":300,\"storage_used_bytes\":12345,\"requests_count\":77,\"bytes_served\":1000,"
    "\"bytes_uploaded\":2000}";

// The host and port are compared only when result is 0, which is why the refused rows can carry a
// null host.
struct address_case {
    const char* text;
    int result;
    const char* host;
    int port;
};
// A bare port gets the loopback host, and ports run from 0 to 65535, so 65536 is refused. A host
// must be a dotted IPv4 address followed by a port: a name such as localhost, a bracketed IPv6
// address or a port with stray letters is refused.
const address_case k_addresses[] = {
    {"9001", 0, "127.0.0.1", 9001},
    {"0", 0, "127.0.0.1", 0},
    {"0.0.0.0:9001", 0, "0.0.0.0", 9001},
    {"10.1.2.3:65535", 0, "10.1.2.3", 65535},
    {"65536", -1, nullptr, 0},
    {"", -1, nullptr, 0},
    {":9001", -1, nullptr, 0},
    {"127.0.0.1:", -1, nullptr, 0},
    {"localhost:9001", -1, nullptr, 0},
    {"127.0.0.1:90a1", -1, nullptr, 0},
    {"-1", -1, nullptr, 0},
    {"123456", -1, nullptr, 0},
    {"[::1]:9001", -1, nullptr, 0},
};

TEST(ConsoleAddress, Table) {
    for (const auto& c : k_addresses) {
        console_address a;
        // Both fields start with values that no row expects, so a success that forgot to write one
        // would be noticed, and a refusal can be seen to leave the host alone.
        a.host = "untouched";
        a.port = -7;
        ASSERT_EQ(console_parse_address(c.text, &a), c.result) << c.text;
        if (c.result == 0) {
            EXPECT_EQ(a.host, c.host) << c.text;
            EXPECT_EQ(a.port, c.port) << c.text;
        } else {
            EXPECT_EQ(a.host, "untouched") << c.text;
        }
    }
}

TEST(ConsoleAddress, WildcardBindIsReachedOverLoopback) {
    // A wildcard is an address to listen on, not one to connect to, so the URL names loopback
    // instead. A concrete address is kept, and so is its port, even when it is the http default of
    // 80.
    EXPECT_EQ(console_base_url("0.0.0.0", 9000), "http://127.0.0.1:9000");
    EXPECT_EQ(console_base_url("", 9000), "http://127.0.0.1:9000");
    EXPECT_EQ(console_base_url("10.1.2.3", 80), "http://10.1.2.3:80");
}

TEST(ConsoleClients, LinesPointAtTheEndpointAndNameNoKey) {
    // Without authentication the line still sets dummy keys, because the aws tool will not send a
    // signed request without credentials.
    console_client_lines open = console_clients("http://127.0.0.1:9000", false);
    EXPECT_EQ(open.aws, "AWS_ACCESS_KEY_ID=x AWS_SECRET_ACCESS_KEY=x AWS_DEFAULT_REGION=us-east-1 aws "
                        "--endpoint-url http://127.0.0.1:9000 s3 ls");
    EXPECT_NE(open.boto3.find("endpoint_url=\"http://127.0.0.1:9000\""), std::string::npos);
    EXPECT_NE(open.boto3.find("\"addressing_style\": \"path\""), std::string::npos);
    // With authentication on, both lines must show placeholders for the user to fill in, and the
    // dummy x must be gone.
    console_client_lines signed_ = console_clients("http://127.0.0.1:9000", true);
    for (const std::string& l : {signed_.aws, signed_.boto3}) {
        EXPECT_NE(l.find("YOUR_ACCESS_KEY_ID"), std::string::npos) << l;
        EXPECT_NE(l.find("YOUR_SECRET_KEY"), std::string::npos) << l;
        EXPECT_EQ(l.find("=x "), std::string::npos) << l;
    }
}

TEST(ConsoleStats, ParsesTheReport) {
    console_sample s;
    // The report carries no time of its own, so the caller stamps the sample and parsing must
    // leave that stamp in place.
    s.at_ms = 42;
    ASSERT_EQ(console_parse_stats(k_stats, &s), 0);
    EXPECT_EQ(s.at_ms, 42);
    EXPECT_EQ(s.running, 1);
    EXPECT_EQ(s.port, 9000);
    EXPECT_EQ(s.bind_addr, "0.0.0.0");
    EXPECT_EQ(s.root, "/srv/d\"q");
    EXPECT_EQ(s.buckets, 2u);
    EXPECT_EQ(s.objects, 300u);
    EXPECT_EQ(s.used_bytes, 12345u);
    EXPECT_EQ(s.requests, 77u);
    EXPECT_EQ(s.served, 1000u);
    EXPECT_EQ(s.uploaded, 2000u);
}

TEST(ConsoleStats, RefusesWhatIsNotTheReport) {
    std::string missing = k_stats;
    // The 16 characters replaced are the member name with its quotes. The text stays valid JSON,
    // so this case fails only because a required counter is absent.
    missing.replace(missing.find("\"requests_count\""), 16, "\"requests_total\"");
    // These cover no text, wrong shapes, an error object, a report cut inside the bind_addr value,
    // and the one with the renamed counter.
    for (std::string bad : {std::string(""), std::string("{}"), std::string("[]"), std::string("{\"error\":\"oom\"}"),
                            std::string(k_stats).substr(0, 40), missing}) {
        console_sample s;
        // A refused report must not disturb the sample, so an earlier value of 5 has to survive.
        s.requests = 5;
        EXPECT_EQ(console_parse_stats(bad, &s), -1) << bad;
        EXPECT_EQ(s.requests, 5u) << bad;
    }
}

TEST(ConsoleBuckets, NamesInReportOrder) {
    std::vector<std::string> names;
    ASSERT_EQ(console_parse_bucket_names("{\"buckets\":[\"b-2\",\"a-1\"],\"count\":2}", &names), 0);
    // The order is the report's own: b-2 stays ahead of a-1, so nothing sorts the names.
    EXPECT_EQ(names, (std::vector<std::string>{"b-2", "a-1"}));
    // The vector still holds two names from the call above, so an empty result shows that old
    // content is dropped and not appended to.
    ASSERT_EQ(console_parse_bucket_names("{\"buckets\":[],\"count\":0}", &names), 0);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(console_parse_bucket_names("{\"error\":\"oom\"}", &names), -1);
    // One element that is not a string refuses the whole list.
    EXPECT_EQ(console_parse_bucket_names("{\"buckets\":[1]}", &names), -1);
}

TEST(ConsoleBuckets, RowsFromObjectsReports) {
    // One row per outcome: a count below the cap, a count equal to the cap of 256, an error
    // report, and a report cut off in the middle. The last two still produce rows, marked
    // unreadable.
    std::vector<console_bucket_row> rows = {
        console_bucket_row_of("small", objects_report("small", 3, 300, "")),
        console_bucket_row_of("full", objects_report("full", 256, 25600, "")),
        console_bucket_row_of("Not_A_Bucket", k_no_bucket),
        console_bucket_row_of("cut", "{\"objects\":[{\"key\":\"a\""),
    };
    EXPECT_TRUE(rows[0].readable);
    EXPECT_FALSE(rows[0].capped);
    EXPECT_TRUE(rows[1].capped);
    EXPECT_FALSE(rows[2].readable);
    EXPECT_FALSE(rows[3].readable);
    json d(console_buckets_doc(rows));
    EXPECT_EQ(d.uint("/count"), 4u);
    EXPECT_EQ(d.uint("/cap"), 256u);
    EXPECT_EQ(d.str("/buckets/0/name"), "small");
    EXPECT_EQ(d.uint("/buckets/0/objects"), 3u);
    EXPECT_EQ(d.uint("/buckets/0/bytes"), 300u);
    EXPECT_FALSE(d.flag("/buckets/0/capped"));
    EXPECT_TRUE(d.flag("/buckets/1/capped"));
    // An unreadable bucket is written as JSON null, so that it cannot be mistaken for an empty
    // one. yyjson_is_null is false for a missing member, so this also proves that the member is
    // there.
    EXPECT_TRUE(yyjson_is_null(d.at("/buckets/2/objects")));
    EXPECT_TRUE(yyjson_is_null(d.at("/buckets/3/bytes")));
}

TEST(ConsoleObjects, ListsEachObjectAndKeepsKeysIntact) {
    std::string key = "dir/</script><b>\\\"q\\\" \\u00e9";  // JSON text of: dir/</script><b>"q" é
    std::string report = objects_report(
        "photos", 2, 15,
        "{\"key\":\"" + key + "\",\"size\":5,\"etag\":\"5d41402abc4b2a76b9719d911017c592\","
        "\"last_modified\":\"2024-05-01T10:00:00.000Z\"},"
        "{\"key\":\"b.txt\",\"size\":10,\"etag\":\"e\",\"last_modified\":\"t\",\"content_type\":\"text/plain\"}");
    std::string out;
    ASSERT_EQ(console_objects_doc(report, "http://127.0.0.1:9000", &out), console_objects_result::ok);
    json d(out);
    EXPECT_EQ(d.str("/bucket"), "photos");
    EXPECT_EQ(d.uint("/count"), 2u);
    EXPECT_EQ(d.uint("/bytes"), 15u);
    EXPECT_FALSE(d.flag("/capped"));
    // The command for listing the rest appears only when the report is capped.
    EXPECT_EQ(d.at("/ls_line"), nullptr);
    EXPECT_EQ(d.str("/objects/0/key"), "dir/</script><b>\"q\" \xc3\xa9");
    EXPECT_EQ(d.uint("/objects/0/size"), 5u);
    EXPECT_EQ(d.str("/objects/0/etag"), "5d41402abc4b2a76b9719d911017c592");
    EXPECT_EQ(d.str("/objects/0/last_modified"), "2024-05-01T10:00:00.000Z");
    // An object reported without a content type gets no member at all, neither null nor an empty
    // text.
    EXPECT_EQ(d.at("/objects/0/content_type"), nullptr);
    EXPECT_EQ(d.str("/objects/1/content_type"), "text/plain");
    // One object with a content type is enough to set this flag; the first object here has none.
    EXPECT_TRUE(d.flag("/content_types"));
}

TEST(ConsoleObjects, AFullReportSaysSoAndHowToListTheRest) {
    std::string out;
    // The report claims 256 objects but lists one, so it is the count that decides whether the
    // document is capped, not the length of the list.
    ASSERT_EQ(console_objects_doc(objects_report("many", 256, 1, "{\"key\":\"a\",\"size\":1,\"etag\":\"e\","
                                                               "\"last_modified\":\"t\"}"),
                                  "http://127.0.0.1:9000", &out),
              console_objects_result::ok);
    json d(out);
    EXPECT_TRUE(d.flag("/capped"));
    EXPECT_EQ(d.uint("/cap"), 256u);
    EXPECT_FALSE(d.flag("/content_types"));
    EXPECT_EQ(d.str("/ls_line"), "aws --endpoint-url http://127.0.0.1:9000 s3 ls s3://many --recursive");
    // One below the cap: 255 objects are a complete listing.
    ASSERT_EQ(console_objects_doc(objects_report("many", 255, 1, ""), "http://h:1", &out),
              console_objects_result::ok);
    EXPECT_FALSE(json(out).flag("/capped"));
}

TEST(ConsoleObjects, RefusedNamesAndBrokenReports) {
    struct bad_case {
        std::string report;
        console_objects_result result;
    };
    // Only the error report for a name gives invalid_name. The others are refused for their shape:
    // no objects, no total_bytes, an object without its key, or a list element that is a number.
    const bad_case cases[] = {
        {k_no_bucket, console_objects_result::invalid_name},
        {"{\"error\":\"oom\"}", console_objects_result::not_a_report},
        {"", console_objects_result::not_a_report},
        {"[]", console_objects_result::not_a_report},
        {"{\"objects\":[],\"bucket\":\"b\",\"count\":0}", console_objects_result::not_a_report},
        {objects_report("b", 1, 1, "{\"size\":1}"), console_objects_result::not_a_report},
        {objects_report("b", 1, 1, "7"), console_objects_result::not_a_report},
    };
    for (const auto& c : cases) {
        // The output must be written only on success, so a caller can keep what it had.
        std::string out = "untouched";
        EXPECT_EQ(console_objects_doc(c.report, "http://h:1", &out), c.result) << c.report;
        EXPECT_EQ(out, "untouched") << c.report;
    }
}

// Starts from the fixed report so that the configuration and object totals are filled in, then
// replaces only the time and the counters that rates are computed from.
console_sample reading(int64_t at_ms, uint64_t requests, uint64_t served, uint64_t uploaded) {
    console_sample s;
    // EXPECT is needed here because gtest's fatal ASSERT macros work only in functions returning
    // void.
    EXPECT_EQ(console_parse_stats(k_stats, &s), 0);
    s.at_ms = at_ms;
    s.requests = requests;
    s.served = served;
    s.uploaded = uploaded;
    return s;
}

TEST(ConsoleStatsDoc, RatesBetweenConsecutiveReadings) {
    // Oldest first. Five readings give four intervals: 1 s, 2 s, 1 s with falling counters, and 0
    // s.
    std::deque<console_sample> samples = {reading(10000, 100, 0, 0), reading(11000, 110, 4096, 0),
                                          reading(13000, 130, 4096, 2048), reading(14000, 20, 0, 2048),
                                          reading(14000, 30, 0, 2048)};
    console_stats_context ctx;
    ctx.auth = true;
    ctx.version = "1.2.3";
    ctx.interval_ms = 1000;
    ctx.report_ms = 3;
    json d(console_stats_doc(samples, ctx));
    ASSERT_TRUE(yyjson_is_arr(d.at("/rates")));
    ASSERT_EQ(yyjson_arr_size(d.at("/rates")), 4u);
    // Times are relative to the newest reading, at 14000: the first interval runs from 10000 -
    // 14000 = -4000 to 11000 - 14000 = -3000.
    EXPECT_EQ(yyjson_get_sint(d.at("/rates/0/from")), -4000);
    EXPECT_EQ(yyjson_get_sint(d.at("/rates/0/to")), -3000);
    EXPECT_DOUBLE_EQ(d.real("/rates/0/requests"), 10.0);
    EXPECT_DOUBLE_EQ(d.real("/rates/0/served"), 4096.0);
    EXPECT_EQ(yyjson_get_sint(d.at("/rates/1/from")), -3000);
    EXPECT_EQ(yyjson_get_sint(d.at("/rates/1/to")), -1000);
    // Rates are per second, not per interval: 20 more requests over 2 s give 10, and 2048 uploaded
    // bytes give 1024.
    EXPECT_DOUBLE_EQ(d.real("/rates/1/requests"), 10.0);
    EXPECT_DOUBLE_EQ(d.real("/rates/1/served"), 0.0);
    EXPECT_DOUBLE_EQ(d.real("/rates/1/uploaded"), 1024.0);
    // Counters that went down, and two readings at one instant, give 0, never a wrapped rate.
    EXPECT_DOUBLE_EQ(d.real("/rates/2/requests"), 0.0);
    EXPECT_DOUBLE_EQ(d.real("/rates/2/served"), 0.0);
    // Requests rose from 20 to 30 here, but no time passed, so there is nothing to divide by.
    EXPECT_DOUBLE_EQ(d.real("/rates/3/requests"), 0.0);
    // Totals come from the newest reading, not from a sum over the samples.
    EXPECT_EQ(d.uint("/totals/requests"), 30u);
    EXPECT_EQ(d.uint("/totals/objects"), 300u);
    EXPECT_EQ(d.uint("/totals/storage_used_bytes"), 12345u);
    EXPECT_EQ(d.str("/config/endpoint"), "http://127.0.0.1:9000");
    EXPECT_EQ(d.str("/config/storage_root"), "/srv/d\"q");
    EXPECT_TRUE(d.flag("/config/authentication"));
    EXPECT_TRUE(d.flag("/config/running"));
    EXPECT_EQ(d.str("/config/version"), "1.2.3");
    EXPECT_EQ(d.uint("/interval_ms"), 1000u);
    EXPECT_NE(d.str("/clients/aws").find("--endpoint-url http://127.0.0.1:9000"), std::string::npos);
    EXPECT_NE(d.str("/clients/boto3").find("YOUR_SECRET_KEY"), std::string::npos);
}

TEST(ConsoleStatsDoc, OneReadingHasNoRatesYet) {
    // A rate needs two readings, so the list is present but empty, while the totals are already
    // filled from the single one.
    json d(console_stats_doc({reading(5, 1, 2, 3)}, console_stats_context{}));
    EXPECT_EQ(yyjson_arr_size(d.at("/rates")), 0u);
    EXPECT_EQ(d.uint("/totals/bytes_uploaded"), 3u);
    EXPECT_EQ(console_stats_doc({}, console_stats_context{}), "");
}

TEST(ConsoleToken, Table) {
    // The refused tokens differ in the case of the last letter, in the first character, or in
    // length by one either way, so the whole text has to match exactly.
    const char* t = "0123456789abcdef0123456789abcdef";
    EXPECT_TRUE(console_token_equal(t, t));
    EXPECT_FALSE(console_token_equal(t, "0123456789abcdef0123456789abcdeF"));
    EXPECT_FALSE(console_token_equal(t, "1123456789abcdef0123456789abcdef"));
    EXPECT_FALSE(console_token_equal(t, "0123456789abcdef0123456789abcde"));
    EXPECT_FALSE(console_token_equal(t, "0123456789abcdef0123456789abcdef0"));
    EXPECT_FALSE(console_token_equal(t, ""));
}

TEST(ConsoleRefresh, SampleIntervalFollowsTheReportsCost) {
    // The interval is ten times the cost of a report, held between 1000 and 30000 ms: 600 gives
    // 6000, while 5000 would give 50000 and is cut to 30000.
    EXPECT_EQ(console_sample_interval_ms(0), 1000);
    EXPECT_EQ(console_sample_interval_ms(100), 1000);
    EXPECT_EQ(console_sample_interval_ms(600), 6000);
    EXPECT_EQ(console_sample_interval_ms(5000), 30000);
    // Ten times this cost does not fit in 32 bits, so the limit must hold without the product
    // wrapping.
    EXPECT_EQ(console_sample_interval_ms(1 << 30), 30000);
}

TEST(ConsoleRefresh, Table) {
    console_cached fresh;  // built at 100 s, costing 20 ms, with the request count at 50
    fresh.at_ms = 100000;
    fresh.cost_ms = 20;
    fresh.requests_at = 50;
    console_cached costly = fresh;
    costly.cost_ms = 1200;
    struct refresh_case {
        const console_cached* cached;
        bool force;
        int64_t now_ms;
        uint64_t requests;
        bool due;
    };
    // Left as constructed, it stands for a document that was never built, which is due at once
    // even at time 0 with no requests.
    console_cached never;
    // Most rows come in pairs around a threshold, one millisecond before it and exactly on it, so
    // each wait counts as over when the age equals it. Unchanged documents wait 60 s. Changed ones
    // wait 5 s or ten times their cost, whichever is longer: 100000 + 10 * 1200 = 112000 for the
    // costly one. A forced refresh ignores whether anything changed.
    const refresh_case cases[] = {
        {&never, false, 0, 0, true},
        {&fresh, false, 100500, 50, false},     // nothing changed
        {&fresh, false, 159999, 50, false},
        {&fresh, false, 160000, 50, true},      // a minute old
        {&fresh, false, 104999, 51, false},     // changed, but younger than 5 s
        {&fresh, false, 105000, 51, true},
        {&costly, false, 111999, 51, false},    // changed: ten times its 1.2 s cost must pass
        {&costly, false, 112000, 51, true},
        {&fresh, true, 100999, 50, false},      // asked for: at most once a second
        {&fresh, true, 101000, 50, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(console_refresh_due(*c.cached, c.force, c.now_ms, c.requests), c.due)
            << "now " << c.now_ms << " requests " << c.requests << " force " << c.force;
}

}  // namespace
