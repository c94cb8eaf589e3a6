/*
 * Turns file times into the two date texts clients read, parses HTTP dates back into epoch
 * seconds, and picks a content type from a key's extension. Formatting goes through utc_of, which
 * guarantees fields that index the name tables and fit the layouts. Parsing runs a cursor over the
 * text with small helpers that each consume one element, chained with && so that the first
 * mismatch ends the attempt. All of it works in UTC and keeps no state between calls.
 */
#include "store/filetime.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/clock.h"
#include "base/text.h"

// Names are spelled here rather than taken from strftime so that the process
// locale can never change what clients read.
static const char* const day_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
static const char* const month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A time that has no calendar form (beyond the range of struct tm) reads as the epoch.
static void utc_of(time_t t, struct tm* tm) {
    // The weekday and month checks keep the name table lookups within bounds; the year limits keep
    // %04d at exactly four digits. Year 10000, for example, is written as 1 January 1970.
    if (!gmtime_r(&t, tm) || tm->tm_wday < 0 || tm->tm_wday > 6 || tm->tm_mon < 0 || tm->tm_mon > 11 ||
        tm->tm_year + 1900 > 9999 || tm->tm_year + 1900 < 0) {
        time_t zero = 0;
        gmtime_r(&zero, tm);
    }
}

void format_http_date(time_t t, char out[time_text_cap]) {
    struct tm tm;
    utc_of(t, &tm);
    snprintf(out, time_text_cap, "%s, %02d %s %04d %02d:%02d:%02d GMT", day_names[tm.tm_wday], tm.tm_mday,
             month_names[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void format_iso8601(time_t t, char out[time_text_cap]) {
    struct tm tm;
    utc_of(t, &tm);
    // time_t holds whole seconds, so the milliseconds are a fixed .000; tm_mon counts from 0,
    // hence the + 1.
    snprintf(out, time_text_cap, "%04d-%02d-%02dT%02d:%02d:%02d.000Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Reads exactly n digits at *p (within end) into *out, moving *p past them.
static bool digits(const char** p, const char* end, int n, int* out) {
    int v = 0;
    for (int i = 0; i < n; i++, (*p)++) {
        // The end test comes first because a string_view need not be terminated. On failure *out
        // keeps its old value, though *p may already have moved past some digits.
        if (*p >= end || **p < '0' || **p > '9') return false;
        v = v * 10 + (**p - '0');
    }
    *out = v;
    return true;
}

// Takes the literal lit at *p, moving past it.
static bool literal(const char** p, const char* end, std::string_view lit) {
    // The length is checked before memcmp so that nothing past end is read. A mismatch leaves *p
    // in place, which lets month_at try one name after another from the same position.
    if ((size_t)(end - *p) < lit.size() || memcmp(*p, lit.data(), lit.size()) != 0) return false;
    *p += lit.size();
    return true;
}

// A three-letter month name at *p: its number 1 to 12, or 0.
static int month_at(const char** p, const char* end) {
    for (int m = 0; m < 12; m++)
        if (literal(p, end, month_names[m])) return m + 1;
    return 0;
}

// "HH:MM:SS" at *p.
static bool clock_at(const char** p, const char* end, int* h, int* mi, int* s) {
    return digits(p, end, 2, h) && literal(p, end, ":") && digits(p, end, 2, mi) && literal(p, end, ":") &&
           digits(p, end, 2, s);
}

// Accepts the three date forms of HTTP and demands that the whole text match, with q == end
// refusing anything trailing. Each attempt starts from a fresh copy q of the start, since a failed
// one may have moved it: "Sunday, " matches "Sun" but not the ", " after it, so the long name is
// tried from p again. The weekday only selects the form and is not compared with the date.
// *seconds is written only on success.
bool parse_http_date(std::string_view text, long long* seconds) {
    static const char* const long_days[] = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                            "Thursday", "Friday", "Saturday"};
    const char* p = text.data();
    const char* end = p + text.size();
    int day = 0, month = 0, year = 0, h = 0, mi = 0, s = 0;
    bool ok = false;
    for (int d = 0; d < 7 && !ok; d++) {
        const char* q = p;
        if (literal(&q, end, day_names[d]) && literal(&q, end, ", ")) {
            // IMF-fixdate
            ok = digits(&q, end, 2, &day) && literal(&q, end, " ") && (month = month_at(&q, end)) &&
                 literal(&q, end, " ") && digits(&q, end, 4, &year) && literal(&q, end, " ") &&
                 clock_at(&q, end, &h, &mi, &s) && literal(&q, end, " GMT") && q == end;
        } else if (q = p, literal(&q, end, long_days[d]) && literal(&q, end, ", ")) {
            // RFC 850, with a two-digit year
            ok = digits(&q, end, 2, &day) && literal(&q, end, "-") && (month = month_at(&q, end)) &&
                 literal(&q, end, "-") && digits(&q, end, 2, &year) && literal(&q, end, " ") &&
                 clock_at(&q, end, &h, &mi, &s) && literal(&q, end, " GMT") && q == end;
            if (ok) {
                struct tm now;
                time_t t = time(nullptr);
                gmtime_r(&t, &now);
                // Puts the two digits in the current century, then moves a year more than 50 years
                // ahead back by 100. With 2030 as the current year, 94 becomes 2094, beyond 2080,
                // and so 1994, while 75 stays 2075.
                int century = (now.tm_year + 1900) / 100 * 100;
                year += century;
                if (year > now.tm_year + 1900 + 50) year -= 100;
            }
        } else if (q = p, literal(&q, end, day_names[d]) && literal(&q, end, " ")) {
            // asctime: the day of the month is two digits or a blank and one
            if ((month = month_at(&q, end)) && literal(&q, end, " ")) {
                // The separator is already consumed, so a second blank here is padding: "Nov  6"
                // takes one digit, "Nov 16" two.
                if (q < end && *q == ' ') {
                    q++;
                    ok = digits(&q, end, 1, &day);
                } else {
                    ok = digits(&q, end, 2, &day);
                }
                ok = ok && literal(&q, end, " ") && clock_at(&q, end, &h, &mi, &s) && literal(&q, end, " ") &&
                     digits(&q, end, 4, &year) && q == end;
            }
        }
    }
    // A leap second (60) is a real second of the minute.
    if (!ok || month == 0 || day < 1 || (unsigned)day > days_in_month(year, (unsigned)month) || h > 23 || mi > 59 ||
        s > 60)
        return false;
    *seconds = days_from_civil(year, (unsigned)month, (unsigned)day) * 86400 + h * 3600 + mi * 60 + s;
    return true;
}

int file_mtime_rfc1123(const char* path, char out[time_text_cap]) {
    struct stat st;
    // stat follows symbolic links, so the time is that of the target. On failure out is left
    // unwritten.
    if (stat(path, &st) != 0) return -1;
    format_http_date(st.st_mtime, out);
    return 0;
}

int file_mtime_iso8601(const char* path, char out[time_text_cap]) {
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    format_iso8601(st.st_mtime, out);
    return 0;
}

struct content_type_entry {
    std::string_view ext;
    const char* type;
};

// Extensions include their dot and are compared whole, so ".htm" cannot catch ".html" and the
// order of entries does not matter.
static const content_type_entry content_types[] = {
    {".txt", "text/plain"},        {".html", "text/html"},        {".htm", "text/html"},
    {".css", "text/css"},          {".js", "application/javascript"}, {".json", "application/json"},
    {".xml", "application/xml"},   {".png", "image/png"},         {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},       {".gif", "image/gif"},         {".webp", "image/webp"},
    {".svg", "image/svg+xml"},     {".pdf", "application/pdf"},   {".zip", "application/zip"},
    {".gz", "application/gzip"},   {".mp4", "video/mp4"},         {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},
};

// Only the text from the last dot counts, in any letter case: "a.tar.GZ" gives application/gzip. A
// dot in an earlier path part, as in "v1.txt/readme", leaves ".txt/readme", which matches nothing.
// A null key, a key without a dot and an unknown extension all get the default. The result is a
// string literal, so the caller must not free it.
const char* guess_content_type(const char* key) {
    const char* dot = key ? strrchr(key, '.') : nullptr;
    if (dot)
        for (const auto& e : content_types)
            if (text_ieq(dot, e.ext)) return e.type;
    return "binary/octet-stream";
}
