#pragma once
// One line of a server's directory listing: EPLF, UNIX long listings (with the NetPresenz and NetWare variants),
// MultiNet/VMS and MS-DOS. Pure over the bytes given.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct ftpparse_entry {
    const char* name = nullptr; // points into the line, not NUL-terminated
    int32_t namelen = 0;
    int32_t flagtrycwd = 0;  // changing into it may work (a folder or a link)
    int32_t flagtryretr = 0; // fetching it may work (a file or a link)
    int32_t sizetype = 0;    // 0 unknown, 1 bytes
    int64_t size = 0;
    int32_t mtimetype = 0; // 0 unknown, 1 local (EPLF), 2 server time to the minute, 3 to the day
    int64_t mtime = 0;     // seconds since 1970 from the calendar fields read as UTC
    int32_t idtype = 0;
    const char* id = nullptr;
    int32_t idlen = 0;
};

// 1 when the line (without its line end) names an entry, else 0.
int ftpparse(ftpparse_entry* e, const char* line, int32_t length);
int month_index(const char* text, int32_t length);
int64_t date_seconds(int64_t year, int month, int64_t day);
// Seconds of that day in the year that puts it less than 350 days before the reference time.
int64_t guess_year_time(int month, int64_t day);
// The reference time of the year guess: the clock by default; tests pin it (0 returns to the clock).
void ftpparse_set_reference_time(int64_t unixSeconds);

// A folder listing is cut after this many entries: a hostile server cannot make one listing cost more memory than that.
constexpr int32_t FTP_MAX_LISTING_ENTRIES = 200000;

// Splits listing bytes into lines (LF or CR LF, the line end not passed on) as they arrive, so that the whole text is
// never held. A line longer than kMaxLine is dropped whole.
class FtpLineSplitter {
public:
    static constexpr size_t kMaxLine = 64 * 1024;
    using LineFn = std::function<void(const char* line, size_t length)>;
    void feed(const char* data, size_t n, const LineFn& onLine);
    // Passes on the text after the last line end as a last line, if any.
    void finish(const LineFn& onLine);

private:
    std::string m_partial;
    bool m_skipping = false; // inside a line that grew too long
};
