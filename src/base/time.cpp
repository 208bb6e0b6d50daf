/*
 * Writes time points as ISO 8601 or HTTP date text and reads ISO 8601 text back. The ISO writers
 * share one path: split separates whole seconds from microseconds, gmtime_r or localtime_r gives
 * the calendar fields, and format prints them before any offset is added. parse_iso walks the text
 * with Reader, then either subtracts the offset it found or lets mktime read the fields as local
 * time. The local functions therefore depend on the time zone of the process.
 */
#include "base/time.hpp"

#include <cstdio>
#include <ctime>

namespace orbelo {

namespace {

using namespace std::chrono;

// micros is kept within 0 to 999999, also for times before 1970, where seconds is rounded down.
struct Split {
    std::time_t seconds;
    long micros;
};

Split split(SystemTime t) {
    const auto us = floor<microseconds>(t.time_since_epoch()).count();
    long long s = us / 1'000'000;
    long long rem = us % 1'000'000;
    // Division truncates towards zero, so a time before the epoch leaves a negative remainder.
    // Half a second before it, -500000 gives s = 0 and rem = -500000, corrected to s = -1 and rem
    // = 500000.
    if (rem < 0) {
        rem += 1'000'000;
        --s;
    }
    return {static_cast<std::time_t>(s), static_cast<long>(rem)};
}

// "YYYY-MM-DDTHH:MM:SS" plus ".ffffff" when the microseconds are not zero, as Python writes it.
std::string format(const std::tm& tm, long micros) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out = buf;
    if (micros != 0) {
        // Padded to six digits, since the zeros in front carry value: 1500 microseconds is
        // ".001500".
        std::snprintf(buf, sizeof buf, ".%06ld", micros);
        out += buf;
    }
    return out;
}

std::string offset_text(long offset_seconds) {
    const char sign = offset_seconds < 0 ? '-' : '+';
    // The sign is taken off first so that both parts divide as positive numbers: -12600 gives 3
    // and 30, "-03:30". Odd seconds of an offset are dropped.
    const long a = offset_seconds < 0 ? -offset_seconds : offset_seconds;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, a / 3600, (a % 3600) / 60);
    return buf;
}

// A cursor over a view, which must outlive it. peek and take leave the position alone on a
// mismatch, but digits may have consumed some characters when it fails, so the caller has to give
// up then.
class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}
    bool done() const { return i_ == s_.size(); }
    bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
    bool take(char c) {
        if (!peek(c)) return false;
        ++i_;
        return true;
    }
    bool digits(int n, int& out) {
        out = 0;
        for (int k = 0; k < n; ++k) {
            if (i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '9') return false;
            out = out * 10 + (s_[i_++] - '0');
        }
        return true;
    }
    // One or more digits; the first six are the microseconds, the rest is dropped.
    bool fraction(long& micros) {
        micros = 0;
        int n = 0;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
            if (n < 6) micros = micros * 10 + (s_[i_] - '0');
            ++n;
            ++i_;
        }
        // Short fractions are scaled up: ".5" reads 5, then becomes 500000. With six digits or
        // more nothing is added, so ".1234567" stays 123456.
        for (int k = n; k < 6; ++k) micros *= 10;
        return n > 0;
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace

std::string iso_utc(SystemTime t) {
    const Split p = split(t);
    std::tm tm{};
    gmtime_r(&p.seconds, &tm);
    return format(tm, p.micros) + "+00:00";
}

std::string http_date(SystemTime t) {
    static const char* const DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    // Fixed English names, as HTTP requires; strftime would follow the locale. tm_wday counts from
    // Sunday and tm_mon from January, both from 0.
    static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char out[40];
    std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[tm.tm_wday % 7], tm.tm_mday,
                  MONTHS[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return out;
}

std::string iso_local(SystemTime t) {
    const Split p = split(t);
    std::tm tm{};
    localtime_r(&p.seconds, &tm);
    // Without an offset, the hour repeated when summer time ends gives the same text twice.
    return format(tm, p.micros);
}

std::string iso_local_offset(SystemTime t) {
    const Split p = split(t);
    std::tm tm{};
    localtime_r(&p.seconds, &tm);
    // localtime_r fills tm_gmtoff with the offset in force at that time, summer time included:
    // 7200 gives "+02:00".
    return format(tm, p.micros) + offset_text(tm.tm_gmtoff);
}

std::string now_iso_utc() { return iso_utc(system_clock::now()); }

std::string now_iso_local() { return iso_local(system_clock::now()); }

std::optional<SystemTime> parse_iso(std::string_view text) {
    Reader r(text);
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    long micros = 0;
    if (!r.digits(4, y) || !r.take('-') || !r.digits(2, mo) || !r.take('-') || !r.digits(2, d)) return std::nullopt;
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // Refuses days the calendar lacks, such as 2023-02-29, which mktime would roll over into
    // March.
    if (!ymd.ok()) return std::nullopt;

    bool has_offset = false;
    long offset = 0;
    if (!r.done()) {
        if (!r.take('T') && !r.take(' ')) return std::nullopt;
        if (!r.digits(2, h) || !r.take(':') || !r.digits(2, mi)) return std::nullopt;
        // Seconds are optional, and a fraction is accepted only after them.
        if (r.take(':')) {
            if (!r.digits(2, s)) return std::nullopt;
            if (r.take('.') && !r.fraction(micros)) return std::nullopt;
        }
        if (h > 23 || mi > 59 || s > 59) return std::nullopt;
        if (r.take('Z')) {
            has_offset = true;
        } else if (r.peek('+') || r.peek('-')) {
            // Either branch consumes the sign character; the comma expression takes the "+" and
            // yields 1.
            const long sign = r.take('-') ? -1 : (r.take('+'), 1);
            int oh = 0, om = 0;
            if (!r.digits(2, oh)) return std::nullopt;
            // The colon is optional, so "+0200" reads like "+02:00".
            r.take(':');
            if (!r.digits(2, om)) return std::nullopt;
            if (oh > 23 || om > 59) return std::nullopt;
            has_offset = true;
            offset = sign * (oh * 3600L + om * 60L);
        }
        // Anything left over makes the whole text invalid.
        if (!r.done()) return std::nullopt;
    }

    if (has_offset) {
        // The offset is how far local time is ahead of UTC, so it is subtracted: 12:00+02:00 is
        // 10:00 UTC.
        const auto utc = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s) - seconds(offset);
        return time_point_cast<system_clock::duration>(utc + microseconds(micros));
    }
    // No offset: a local wall-clock time (a date alone is local midnight).
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // A negative value makes mktime work out whether summer time applies on that date.
    tm.tm_isdst = -1;
    const std::time_t secs = std::mktime(&tm);
    if (secs == static_cast<std::time_t>(-1) && tm.tm_year != 69) return std::nullopt;
    return time_point_cast<system_clock::duration>(system_clock::from_time_t(secs) + microseconds(micros));
}

// The starting point of this clock is arbitrary, so only differences between two calls mean
// something; changes to the system time do not affect them.
double monotonic_ms() { return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count(); }

}  // namespace orbelo
