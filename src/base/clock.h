// Monotonic time: deadlines and waits that no change of the wall clock moves; and the day count
// of calendar dates, for the parsers of time texts.
#pragma once
#include <ctime>

// Milliseconds of the monotonic clock (from an unspecified start).
inline long long monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Days from 1970-01-01 to the date y-m-d (m 1 to 12) of the proleptic Gregorian calendar.
inline long long days_from_civil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    long long era = (y >= 0 ? y : y - 399) / 400;
    unsigned yoe = (unsigned)(y - era * 400);
    unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + (long long)doe - 719468;
}
// Days in month m (1 to 12) of year y.
inline unsigned days_in_month(long long y, unsigned m) {
    static const unsigned month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return month_days[m - 1] + (m == 2 && leap ? 1 : 0);
}
