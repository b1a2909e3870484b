// libFuzzer target for the body of the daily version check's answer, which comes from a server. The first byte picks
// the version last answered (the value the request sent); the rest is the body. A version is taken only when the body
// is short enough and its leading decimal number, read here on its own, is newer and fits 32 bits.
#include "shell/RecommendReview.h"

#include <QByteArray>
#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdint>

namespace {

// The leading decimal number of a zero-terminated text as strtol reads it in the C locale, saturated to a long.
long long leadingNumber(const QByteArray& body) {
    const char* p = body.constData();
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    unsigned long long value = 0;
    bool beyond = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const unsigned digit = static_cast<unsigned>(*p - '0');
        if (value > (static_cast<unsigned long long>(LONG_MAX) - digit) / 10) beyond = true;
        if (!beyond) value = value * 10 + digit;
    }
    if (beyond) return negative ? LONG_MIN : LONG_MAX;
    return negative ? -static_cast<long long>(value) : static_cast<long long>(value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const int32_t kSent[] = {0, 315, -1, INT32_MAX - 1, INT32_MIN};
    const int32_t sent = kSent[data[0] % (sizeof kSent / sizeof kSent[0])];
    const QByteArray body(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    const auto version = shell::RecommendReview::newerVersionInAnswer(body, sent);
    const bool takeable = !body.isEmpty() && body.size() < 1024;
    const long long expected = takeable ? leadingNumber(body) : 0;
    const bool newer = takeable && expected > sent && expected <= INT32_MAX;
    if (version.has_value() != newer) __builtin_trap();
    if (version && *version != expected) __builtin_trap();
    return 0;
}
