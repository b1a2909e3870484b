/*
 * Reads numbers and durations leniently from text: unusable input gives 0 and oversized input a
 * limit, so callers get no error signal. hmsToSeconds goes through intValue and that through
 * int64Value, so digit parsing and overflow handling sit in one place. The functions keep no
 * state.
 */
#include "ResourceExplorer/UPNP/UPnPUtil.h"

#include <chrono>
#include <climits>
#include <strings.h>

namespace upnp {

int64_t int64Value(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Accumulate as a negative number so INT64_MIN is reachable without overflow.
    int64_t v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        int d = text[i] - '0';
        // Saturates before the multiplication can overflow: after 922337203685477580 a digit 8
        // still fits the negative range, a 9 does not.
        if (v < (INT64_MIN + d) / 10) return negative ? INT64_MIN : INT64_MAX;
        v = v * 10 - d;
    }
    if (negative) return v;
    // Unsigned input 9223372036854775808 arrives here as INT64_MIN, whose negation would overflow.
    return v == INT64_MIN ? INT64_MAX : -v;
}

int32_t intValue(const std::string& text) {
    int64_t v = int64Value(text);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

int32_t hmsToSeconds(const std::string& text) {
    size_t a = text.find(':');
    if (a == std::string::npos) return 0;
    size_t b = text.find(':', a + 1);
    if (b == std::string::npos || text.find(':', b + 1) != std::string::npos) return 0;
    // The fields are already clamped to 32 bits, so the 64-bit sum cannot overflow; "1:02:03"
    // gives 3600 + 120 + 3 = 3723.
    int64_t s = int64_t(intValue(text.substr(0, a))) * 3600 + int64_t(intValue(text.substr(a + 1, b - a - 1))) * 60 +
                intValue(text.substr(b + 1));
    if (s > INT32_MAX) return INT32_MAX;
    if (s < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(s);
}

// Works byte by byte, so multi-byte UTF-8 passes through unchanged; escaping twice escapes the
// ampersands again.
std::string xmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

bool equalsIgnoreCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Follows clock adjustments, so the difference of two readings can jump or be negative.
double nowSince1970() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

} // namespace upnp
