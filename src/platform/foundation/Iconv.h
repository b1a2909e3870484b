#pragma once
// Text conversion between character sets with glibc's iconv.
#include <string>

namespace platform {

class Iconv {
public:
    // Converts from `from` to `to`. With discardInvalid, bytes that are not valid in `from` (or cannot be
    // written in `to`) are skipped; without it such input fails the conversion. Transliteration stays off.
    Iconv(const std::string& to, const std::string& from, bool discardInvalid = false);
    ~Iconv();
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;

    bool isValid() const { return m_cd != reinterpret_cast<void*>(-1); }
    // Converts a whole text; the output grows as needed. False on invalid input (unless discarding) or a bad
    // charset; `out` then holds what was converted before the failure.
    bool convert(const char* in, size_t length, std::string& out);
    bool convert(const std::string& in, std::string& out) { return convert(in.data(), in.size(), out); }
    // True when the last convert() met a truncated character at the very end of its input (which discarding skips).
    bool endedIncomplete() const { return m_incomplete; }

private:
    void* m_cd;
    bool m_discard;
    bool m_incomplete = false;
};

// One-shot conversion. Returns false when the charset is unknown or the input is invalid (unless discarding).
bool convertText(const std::string& to, const std::string& from, const std::string& in, std::string& out,
                 bool discardInvalid = false);

} // namespace platform
