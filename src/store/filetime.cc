/*
 * Turns times into the two text forms clients read, and picks a content type from the ending of a
 * key. Both formatters take their fields from utc_of, whose range checks are what let them index
 * the name tables directly. The file variants stat the path, following symbolic links, and pass
 * the modification time on. Content types are returned as pointers to constant strings, which the
 * caller must not free.
 */
#include "store/filetime.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/text.h"

// Names are spelled here rather than taken from strftime so that the process
// locale can never change what clients read.
static const char* const day_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
static const char* const month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A time that has no calendar form (beyond the range of struct tm) reads as the epoch.
static void utc_of(time_t t, struct tm* tm) {
    // The year limit keeps the text at four digits: a tm_year of 8099 is the year 9999 and passes,
    // 8100 falls back to the epoch.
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
    // tm_mon counts from 0, so January needs the 1 added to print as 01; the milliseconds are
    // fixed because time_t holds whole seconds.
    snprintf(out, time_text_cap, "%04d-%02d-%02dT%02d:%02d:%02d.000Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
}

int file_mtime_rfc1123(const char* path, char out[time_text_cap]) {
    struct stat st;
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
    // Held with its dot, because strrchr hands back the key's text from the dot on.
    std::string_view ext;
    const char* type;
};

static const content_type_entry content_types[] = {
    {".txt", "text/plain"},        {".html", "text/html"},        {".htm", "text/html"},
    {".css", "text/css"},          {".js", "application/javascript"}, {".json", "application/json"},
    {".xml", "application/xml"},   {".png", "image/png"},         {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},       {".gif", "image/gif"},         {".webp", "image/webp"},
    {".svg", "image/svg+xml"},     {".pdf", "application/pdf"},   {".zip", "application/zip"},
    {".gz", "application/gzip"},   {".mp4", "video/mp4"},         {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},
};

const char* guess_content_type(const char* key) {
    // The last dot counts even outside the final segment: "a.tar.gz" gives ".gz", while
    // "v1.2/readme" gives ".2/readme", which matches no entry.
    const char* dot = key ? strrchr(key, '.') : nullptr;
    if (dot)
        for (const auto& e : content_types)
            if (text_ieq(dot, e.ext)) return e.type;
    return "binary/octet-stream";
}
