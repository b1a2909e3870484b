/*
 * Turns directory listing bytes into entries in two independent steps. FtpLineSplitter rebuilds
 * lines from chunks of any size and hands them to a callback; ftpparse reads one line, picks the
 * format from its first character or a semicolon, and fills an entry whose name and id still point
 * into that line. Dates go through month_index and date_seconds, and UNIX lines without a year
 * also through guess_year_time. That guess reads the one piece of shared state, an atomic
 * reference time; otherwise the parser keeps nothing between lines. Feed the chunks in order, then
 * call finish once to get an unterminated last line.
 */
#include "netfile/ftpparse.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>

namespace {

const char* const kMonths[12] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
// 0 means "use the clock", so the epoch second itself cannot be pinned. Atomic because a parse on
// one thread may read it while another sets it.
std::atomic<int64_t> g_reference{0};

// Decimal digits read as a number, saturating instead of overflowing on hostile lines.
int64_t number(const char* p, int32_t n) {
    uint64_t v = 0;
    for (int32_t i = 0; i < n; ++i) {
        v = v * 10 + static_cast<uint64_t>(static_cast<unsigned char>(p[i]) - '0');
        // Clamping after each digit keeps v at or below 2^53, so the next v * 10 + 9 stays far
        // below 2^64.
        if (v > (1ull << 53)) v = 1ull << 53;
    }
    return static_cast<int64_t>(v);
}

// A calendar field (day, year, hour, minute): bounded so the date arithmetic cannot overflow on hostile lines.
int64_t field(const char* p, int32_t n) {
    return std::min<int64_t>(number(p, n), 999999);
}

int64_t referenceTime() {
    const int64_t r = g_reference.load();
    return r ? r : static_cast<int64_t>(std::time(nullptr));
}

int64_t yearOf(int64_t t) {
    time_t tt = static_cast<time_t>(t);
    struct tm tmv;
    gmtime_r(&tt, &tmv);
    return tmv.tm_year + 1900;
}

} // namespace

void ftpparse_set_reference_time(int64_t unixSeconds) {
    g_reference.store(unixSeconds);
}

// Returns 0 to 11, or -1 for anything but three letters of a month name. The UNIX branch relies on
// the -1 to tell a size from a month.
int month_index(const char* text, int32_t length) {
    if (length != 3) return -1;
    for (int i = 0; i < 12; ++i) {
        bool ok = true;
        for (int j = 0; j < 3 && ok; ++j) {
            const char c = text[j], m = kMonths[i][j];
            // Lower-case ASCII letters lie 32 above upper-case ones, so "Mar", "MAR" and "mar" all
            // match.
            ok = c == m || c == m - 32;
        }
        if (ok) return i;
    }
    return -1;
}

// The month is 0-based, the day 1-based. The day is not checked against the month: it is simply
// added, so a day past the month's end rolls into the next month.
int64_t date_seconds(int64_t year, int month, int64_t day) {
    // Days from the civil date (proleptic Gregorian).
    if (month < 0 || month > 11) month = 0;
    int64_t y = year;
    const int64_t m = month + 1;
    // Counting years from March puts the leap day at the end of the year. 1 January 1970 becomes
    // year 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 gives day 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return (era * 146097 + doe - 719468) * 86400;
}

int64_t guess_year_time(int month, int64_t day) {
    const int64_t now = referenceTime();
    const int64_t year = yearOf(now);
    // Starts with last year and takes the first year that fits. On 10 January 2024, "Dec 20" gives
    // 2023 (21 days ago), while "Jan 20" would be 355 days old in 2023 and so gives 2024, ten days
    // ahead. A server clock running slightly fast is thus tolerated.
    for (int64_t y = year - 1; y < year + 100; ++y) {
        const int64_t t = date_seconds(y, month, day);
        if (now - t < 350 * 86400) return t;
    }
    return 0;
}

// The entry is cleared first, so it can be reused from line to line. Use its fields after a return
// of 1: a line rejected halfway may already have set flags, a size or a name. The line's bytes
// must outlive the entry.
int ftpparse(ftpparse_entry* e, const char* buf, int32_t len) {
    *e = ftpparse_entry{};
    // The branches below read buf[0] and buf[1] without further checks.
    if (len < 2) return 0;

    switch (buf[0]) {
    case '+': { // EPLF
        // i marks the start of the current fact. A fact is handled when its comma arrives, and the
        // first tab ends the facts, so the name may itself hold commas or tabs. "+s120,r,\ta.txt"
        // gives size 120, a fetchable file and the name "a.txt".
        int32_t i = 1;
        for (int32_t j = 1; j < len; ++j) {
            if (buf[j] == '\t') {
                e->name = buf + j + 1;
                e->namelen = len - j - 1;
                return 1;
            }
            if (buf[j] == ',') {
                switch (buf[i]) {
                case '/':
                    e->flagtrycwd = 1;
                    break;
                case 'r':
                    e->flagtryretr = 1;
                    break;
                case 's':
                    e->sizetype = 1;
                    e->size = number(buf + i + 1, j - i - 1);
                    break;
                case 'm':
                    e->mtimetype = 1;
                    e->mtime = number(buf + i + 1, j - i - 1);
                    break;
                case 'i':
                    e->idtype = 1;
                    e->id = buf + i + 1;
                    e->idlen = j - i - 1;
                    break;
                default:
                    break;
                }
                i = j + 1;
            }
        }
        return 0;
    }
    case 'b': case 'c': case 'd': case 'l': case 'p': case 's': case '-': { // UNIX
        if (buf[0] == 'd') e->flagtrycwd = 1;
        if (buf[0] == '-') e->flagtryretr = 1;
        if (buf[0] == 'l') e->flagtrycwd = e->flagtryretr = 1;
        // The state is the column being read, and a column is handled at the first space after it.
        // In "-rw-r--r-- 1 ftp ftp 1024 Mar 5 12:30 a.txt" the states pass mode, links, owner,
        // group, size, month, day and time.
        int state = 1;
        int32_t i = 0;
        int64_t size = 0;
        int month = 0;
        int64_t day = 0;
        for (int32_t j = 1; j < len; ++j) {
            if (buf[j] == ' ' && buf[j - 1] != ' ') {
                const char* f = buf + i;
                const int32_t n = j - i;
                switch (state) {
                case 1:
                    state = 2;
                    break;
                case 2:
                    state = (n == 6 && f[0] == 'f') ? 4 : 3; // NetPresenz has no link count
                    break;
                case 3:
                    state = 4;
                    break;
                case 4:
                    // This column is the group, or the size when the server lists no group. It is
                    // stored as a size either way, and state 5 overwrites it if another number
                    // precedes the month.
                    size = number(f, n);
                    state = 5;
                    break;
                case 5: {
                    // Months are looked for from here on, so an owner called "jan" in an earlier
                    // column is not mistaken for one. Until a month turns up, the latest column
                    // counts as the size.
                    const int m = month_index(f, n);
                    if (m >= 0) {
                        month = m;
                        state = 6;
                    } else {
                        size = number(f, n);
                    }
                    break;
                }
                case 6:
                    day = field(f, n);
                    state = 7;
                    break;
                case 7:
                    // The two clock forms, "12:30" and "9:05", must be tested before the year,
                    // since they also have four or more characters. With a clock time the year is
                    // missing and has to be guessed.
                    if (n == 5 && f[2] == ':') {
                        e->mtimetype = 2;
                        e->mtime = guess_year_time(month, day) + field(f, 2) * 3600 + field(f + 3, 2) * 60;
                    } else if (n == 4 && f[1] == ':') {
                        e->mtimetype = 2;
                        e->mtime = guess_year_time(month, day) + field(f, 1) * 3600 + field(f + 2, 2) * 60;
                    } else if (n >= 4) {
                        e->mtimetype = 3;
                        e->mtime = date_seconds(field(f, n), month, day);
                    } else {
                        return 0;
                    }
                    // The name starts right after the single space that ended the date, so leading
                    // and inner spaces belong to it.
                    e->name = buf + j + 1;
                    e->namelen = len - j - 1;
                    state = 8;
                    break;
                default:
                    break;
                }
                // The break inside the switch leaves just the switch; this one ends the scan, so
                // spaces in the name are not taken for columns.
                if (state == 8) break;
            }
            if (buf[j] != ' ' && buf[j - 1] == ' ') i = j;
        }
        if (state != 8) return 0;
        e->size = size;
        e->sizetype = 1;
        // A link is listed as "name -> target"; the name is cut at the first arrow and the target
        // dropped.
        if (buf[0] == 'l') {
            for (int32_t k = 0; k + 4 <= e->namelen; ++k) {
                if (e->name[k] == ' ' && e->name[k + 1] == '-' && e->name[k + 2] == '>' && e->name[k + 3] == ' ') {
                    e->namelen = k;
                    break;
                }
            }
        }
        // Listings with a space or "[" after the type letter pad the name with three extra spaces.
        // The length test keeps a name made of nothing but that padding from becoming empty.
        if ((buf[1] == ' ' || buf[1] == '[') && e->namelen > 3 && e->name[0] == ' ' && e->name[1] == ' ' &&
            e->name[2] == ' ') {
            e->name += 3;
            e->namelen -= 3;
        }
        return 1;
    }
    default:
        break;
    }

    // MultiNet and VMS
    int32_t semi = -1;
    // Tested before the leading digit of MS-DOS lines, because a name with a version such as
    // "00README.TXT;1" may also start with a digit.
    for (int32_t k = 0; k < len; ++k)
        if (buf[k] == ';') {
            semi = k;
            break;
        }
    if (semi >= 0) {
        e->name = buf;
        e->namelen = semi;
        // A folder shows as "NAME.DIR;1" and is reported as "NAME". Requiring semi > 4 leaves at
        // least one character of name.
        if (semi > 4 && buf[semi - 4] == '.' && buf[semi - 3] == 'D' && buf[semi - 2] == 'I' &&
            buf[semi - 1] == 'R') {
            e->namelen -= 4;
            e->flagtrycwd = 1;
        } else {
            e->flagtryretr = 1;
        }
        int32_t i = 0;
        auto skipField = [&] {
            while (i < len && buf[i] != ' ')
                ++i;
            while (i < len && buf[i] == ' ')
                ++i;
        };
        // Skips the name with its version, then the size column. That size is not stored, so
        // sizetype stays 0.
        skipField();
        skipField();
        // Leaves i on the delimiter and the field's start in *start; false means the line ended
        // first. Each caller steps over the delimiter itself.
        auto until = [&](char c, int32_t* start) {
            *start = i;
            while (i < len && buf[i] != c)
                ++i;
            return i < len;
        };
        int32_t s0;
        if (!until('-', &s0)) return 0;
        const int64_t day = field(buf + s0, i - s0);
        ++i;
        if (!until('-', &s0)) return 0;
        const int month = month_index(buf + s0, i - s0);
        if (month < 0) return 0;
        ++i;
        if (!until(' ', &s0)) return 0;
        const int64_t year = field(buf + s0, i - s0);
        while (i < len && buf[i] == ' ')
            ++i;
        if (!until(':', &s0)) return 0;
        const int64_t hour = field(buf + s0, i - s0);
        ++i;
        s0 = i;
        while (i < len && buf[i] != ':' && buf[i] != ' ')
            ++i;
        // The minute may run to the end of the line, so an empty field is the failure here.
        // Seconds after a second colon are ignored.
        if (i == s0) return 0;
        const int64_t minute = field(buf + s0, i - s0);
        e->mtimetype = 2;
        e->mtime = date_seconds(year, month, day) + hour * 3600 + minute * 60;
        return 1;
    }

    // MS-DOS
    if (buf[0] >= '0' && buf[0] <= '9') {
        int32_t i = 0, s0 = 0;
        auto until = [&](auto pred) {
            s0 = i;
            while (i < len && !pred(buf[i]))
                ++i;
            return i < len;
        };
        if (!until([](char c) { return c == '-'; })) return 0;
        const int month = static_cast<int>(field(buf + s0, i - s0)) - 1;
        ++i;
        if (!until([](char c) { return c == '-'; })) return 0;
        const int64_t day = field(buf + s0, i - s0);
        ++i;
        if (!until([](char c) { return c == ' '; })) return 0;
        int64_t year = i - s0 ? field(buf + s0, i - s0) : 2000;
        if (i == s0) year = 2000;
        // Two-digit years pivot at 50: 21 becomes 2021 and 99 becomes 1999. Four-digit years pass
        // both tests unchanged.
        if (year < 50) year += 2000;
        if (year < 1000) year += 1900;
        while (i < len && buf[i] == ' ')
            ++i;
        if (!until([](char c) { return c == ':'; })) return 0;
        int64_t hour = field(buf + s0, i - s0);
        ++i;
        if (!until([](char c) { return c == 'A' || c == 'P'; })) return 0;
        const int64_t minute = field(buf + s0, i - s0);
        // Twelve counts as zero before the afternoon is added, so 12:05AM gives hour 0, 12:05PM
        // gives 12 and 02:15PM gives 14.
        if (hour == 12) hour = 0;
        if (buf[i] == 'P') hour += 12;
        ++i;
        if (i < len && buf[i] == 'M') ++i;
        while (i < len && buf[i] == ' ')
            ++i;
        if (i >= len) return 0;
        s0 = i;
        while (i < len && buf[i] != ' ')
            ++i;
        // This column holds either a marker such as "<DIR>" or the byte count.
        if (buf[s0] == '<') {
            e->flagtrycwd = 1;
        } else {
            e->sizetype = 1;
            e->size = number(buf + s0, i - s0);
            e->flagtryretr = 1;
        }
        while (i < len && buf[i] == ' ')
            ++i;
        if (i >= len) return 0;
        e->name = buf + i;
        e->namelen = len - i;
        e->mtimetype = 2;
        e->mtime = date_seconds(year, month < 0 || month > 11 ? 0 : month, day) + hour * 3600 + minute * 60;
        return 1;
    }
    return 0;
}

// The pointer given to onLine refers to the caller's chunk or to m_partial, which is cleared
// afterwards, so the callback must copy what it keeps. Empty lines are passed on with length 0.
void FtpLineSplitter::feed(const char* data, size_t n, const LineFn& onLine) {
    size_t at = 0;
    while (at < n) {
        const char* nl = static_cast<const char*>(std::memchr(data + at, '\n', n - at));
        const size_t end = nl ? static_cast<size_t>(nl - data) : n;
        if (!m_skipping) {
            if (m_partial.empty() && nl) {
                // The common case: a whole line inside this chunk, passed on without a copy.
                size_t len = end - at;
                if (len > 0 && data[at + len - 1] == '\r') --len;
                if (len <= kMaxLine) onLine(data + at, len);
            } else {
                m_partial.append(data + at, end - at);
                // The extra byte leaves room for a CR not yet stripped. Giving up here bounds the
                // memory held for a line that never ends.
                if (m_partial.size() > kMaxLine + 1) {
                    m_partial.clear();
                    m_skipping = true;
                } else if (nl) {
                    size_t len = m_partial.size();
                    // The CR is removed once the line is complete, so a CR LF split between chunks
                    // works: "ab\r" followed by "\n" yields "ab".
                    if (len > 0 && m_partial[len - 1] == '\r') --len;
                    onLine(m_partial.data(), len);
                    m_partial.clear();
                }
            }
        }
        if (!nl) break;
        // A line end also ends an overlong line, so the next line is read normally.
        m_skipping = false;
        at = end + 1;
    }
}

void FtpLineSplitter::finish(const LineFn& onLine) {
    if (!m_skipping && !m_partial.empty()) {
        size_t len = m_partial.size();
        if (m_partial[len - 1] == '\r') --len;
        onLine(m_partial.data(), len);
    }
    // Resets the splitter, so it can start on another listing.
    m_partial.clear();
    m_skipping = false;
}
