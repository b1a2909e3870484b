#include "player/ASSParser.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

constexpr size_t kSearchLimit = 1024;

// The next `c` at or after `from`, looking at most `limit` bytes; -1 when none.
long findWithin(const char* s, size_t length, size_t from, char c, size_t limit = kSearchLimit) {
    size_t end = std::min(length, from + limit);
    for (size_t i = from; i < end; ++i)
        if (s[i] == c) return static_cast<long>(i);
    return -1;
}

// A decimal integer as scanf's "%d" reads it (leading blanks, a sign); false when there are no digits.
bool readInt(const char* s, size_t length, size_t& pos, long long& value) {
    size_t i = pos;
    while (i < length && std::isspace(static_cast<unsigned char>(s[i])))
        ++i;
    bool negative = false;
    if (i < length && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    size_t digits = i;
    long long v = 0;
    while (i < length && s[i] >= '0' && s[i] <= '9') {
        if (v < 100000000000LL) // large enough for any time; keeps the arithmetic defined
            v = v * 10 + (s[i] - '0');
        ++i;
    }
    if (i == digits) return false;
    value = negative ? -v : v;
    pos = i;
    return true;
}

// "H:MM:SS.cc" read as integer, any character, integer, any character, integer, any character, integer.
double readAssTime(const char* s, size_t length, size_t pos) {
    long long f[4] = {0, 0, 0, 0};
    for (int k = 0; k < 4; ++k) {
        if (!readInt(s, length, pos, f[k])) break;
        if (k < 3) {
            if (pos >= length) break;
            ++pos; // the separator
        }
    }
    return static_cast<double>(f[0]) * 3600 + static_cast<double>(f[1]) * 60 + static_cast<double>(f[2]) +
           static_cast<double>(f[3]) / 100.0;
}

long findText(const char* s, size_t length, size_t from, const char* what) {
    const size_t n = std::strlen(what);
    if (length < n) return -1;
    for (size_t i = from; i + n <= length; ++i)
        if (std::memcmp(s + i, what, n) == 0) return static_cast<long>(i);
    return -1;
}

// Reads layer, start and end. Returns the offset where the end-time field begins, or -1 (with what was read
// kept) when a ":" or one of the two commas is missing.
long readHead(const char* line, size_t length, ASSDialogue* d) {
    long colon = findWithin(line, length, 0, ':');
    if (colon < 0) return -1;
    long long layer = 0;
    size_t pos = static_cast<size_t>(colon) + 1;
    if (readInt(line, length, pos, layer))
        d->layer = static_cast<int32_t>(std::clamp<long long>(layer, INT32_MIN, INT32_MAX));
    long c1 = findWithin(line, length, static_cast<size_t>(colon) + 1, ',');
    if (c1 < 0) return -1;
    d->start = static_cast<float>(readAssTime(line, length, static_cast<size_t>(c1) + 1));
    long c2 = findWithin(line, length, static_cast<size_t>(c1) + 1, ',');
    if (c2 < 0) return -1;
    d->end = static_cast<float>(readAssTime(line, length, static_cast<size_t>(c2) + 1));
    return c2 + 1;
}

// Copies the text: an override block "{…}" (nested blocks counted) becomes one space, "\N" or "\n" a line
// break; at most 1022 bytes, never ending inside a character.
void copyText(const char* s, size_t length, size_t from, ASSDialogue* d) {
    size_t out = 0;
    const size_t room = sizeof d->text - 1;
    for (size_t i = from; i < length && out < room;) {
        char c = s[i];
        if (c == '{') {
            int depth = 0;
            while (i < length) {
                if (s[i] == '{')
                    ++depth;
                else if (s[i] == '}' && --depth == 0)
                    break;
                ++i;
            }
            ++i; // past the closing brace (or the end)
            d->text[out++] = ' ';
        } else if (c == '\\' && i + 1 < length && (s[i + 1] == 'N' || s[i + 1] == 'n')) {
            d->text[out++] = '\n';
            i += 2;
        } else {
            d->text[out++] = c;
            ++i;
        }
    }
    // Drop a character cut by the size limit.
    if (out == room) {
        size_t k = out;
        while (k > 0 && (static_cast<unsigned char>(d->text[k - 1]) & 0xC0) == 0x80)
            --k;
        if (k > 0 && (static_cast<unsigned char>(d->text[k - 1]) & 0x80)) {
            unsigned char lead = static_cast<unsigned char>(d->text[k - 1]);
            size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            if (out - (k - 1) < need) out = k - 1;
        }
    }
    d->text[out] = '\0';
}

} // namespace

int ASSParserExt(const char* line, size_t length, ASSDialogue* dialogue) {
    if (!line || !dialogue) return -1;
    long pos = readHead(line, length, dialogue);
    if (pos < 0) return -1;
    long comma = pos - 1; // the second comma
    for (int k = 3; k <= 9; ++k) {
        comma = findWithin(line, length, static_cast<size_t>(comma) + 1, ',');
        if (comma < 0) return -1;
    }
    return static_cast<int>(comma + 1);
}

int ASSParser(const char* line, ASSDialogue* dialogue) {
    return ASSParser(line, line ? std::strlen(line) : 0, dialogue);
}

int ASSParser(const char* line, size_t length, ASSDialogue* dialogue) {
    if (!dialogue) return 0;
    dialogue->text[0] = '\0';
    if (!line) return 0;
    long partStart = readHead(line, length, dialogue);
    if (partStart < 0) return 0;
    const size_t part = static_cast<size_t>(partStart);

    long start = -1;
    // 1. The last ",," of the part, unless its first comma opens the part.
    for (long i = static_cast<long>(length) - 2; i > static_cast<long>(part); --i) {
        if (line[i] == ',' && line[i + 1] == ',') {
            start = i + 2;
            break;
        }
    }
    // 2. After the style name.
    if (start < 0) {
        for (const char* style : {"Default", "default", "DEFAULT"}) {
            long at = findText(line, length, 0, style);
            if (at >= 0) {
                start = std::min<long>(at + 8, static_cast<long>(length));
                break;
            }
        }
    }
    // 3. The second ",," of the line, or the only one.
    if (start < 0) {
        long first = findText(line, length, 0, ",,");
        if (first >= 0) {
            long second = findText(line, length, static_cast<size_t>(first) + 1, ",,");
            start = (second >= 0 ? second : first) + 2;
        }
    }
    // 4. Backwards from the fourth-last character of the part, over brace blocks: the first delimiter that
    // follows a digit.
    if (start < 0 && length >= part + 4) {
        const char delimiter = line[length - 1] == '"' ? '"' : ',';
        for (long i = static_cast<long>(length) - 4; i > static_cast<long>(part); --i) {
            if (line[i] == '}') {
                while (i > static_cast<long>(part) && line[i] != '{')
                    --i;
                continue;
            }
            if (line[i] == delimiter && std::isdigit(static_cast<unsigned char>(line[i - 1]))) {
                start = i + 1;
                break;
            }
        }
    }
    if (start < 0) return 0; // no rule applies: no text
    size_t from = static_cast<size_t>(start);
    if (from < length && line[from] == ',') ++from;
    copyText(line, length, from, dialogue);
    return 1;
}
