/*
 * Decodes a subtitle file's bytes into one text and builds a list of timed entries that point into
 * it by start and length, grouped by language. Both parsing entry points fill the raw buffer and
 * hand over to decodeAndParse, whose format parsers append through insertSentence and setLanguage
 * and then sort by time. Except in SAMI, a cue becomes two entries: its text, and one of length
 * zero that marks its end. For playback, seek sets a cursor per language, getTimeInfo reads the
 * time there, and getText returns the text and moves on. The entries hold offsets, so the decoded
 * text must not change while they are in use.
 */
#include "player/SubtitleParser.h"

#include "player/ASSParser.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringView>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// A MicroDVD file with no frame rate of its own or of the video is read at the usual film rate.
constexpr double kDefaultMicroDVDFps = 23.976;
// A cue of 6 or fewer UTF-16 units (an end marker, "&nbsp;") counts as blank when seeking.
constexpr int kBlankLength = 6;

// The set matches what PCRE takes as a newline under (*ANY), apart from the CR LF pair, which
// nextLineStart handles. The hand-written line scans and the patterns below therefore agree on
// where a line ends.
bool isLineBreak(QChar c) {
    const char16_t u = c.unicode();
    return u == '\n' || u == '\r' || u == 0x0B || u == 0x0C || u == 0x85 || u == 0x2028 || u == 0x2029;
}

// End of the line that starts at `pos` (the position of its line break, or the text's length).
qsizetype lineEndFrom(const QString& text, qsizetype pos) {
    const qsizetype n = text.size();
    while (pos < n && !isLineBreak(text[pos]))
        ++pos;
    return pos;
}

// Start of the line after the line break at `end` (CR LF is one break).
qsizetype nextLineStart(const QString& text, qsizetype end) {
    if (end < text.size() && text[end] == QLatin1Char('\r') && end + 1 < text.size() &&
        text[end + 1] == QLatin1Char('\n'))
        return end + 2;
    // With `end` at the text's length this gives one past it, so the scanning loops test for the
    // end of the text before they call it.
    return end + 1;
}

// The integer at the start of a text as atoi reads it (blanks, a sign, digits; 0 when there are none).
int64_t leadingInt(QStringView s) {
    qsizetype i = 0;
    while (i < s.size() && (s[i] == QLatin1Char(' ') || s[i] == QLatin1Char('\t') || s[i] == QLatin1Char('\n') ||
                            s[i] == QLatin1Char('\r') || s[i] == QLatin1Char('\v') || s[i] == QLatin1Char('\f')))
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == QLatin1Char('+') || s[i] == QLatin1Char('-'))) negative = s[i++] == QLatin1Char('-');
    int64_t v = 0;
    while (i < s.size() && s[i] >= QLatin1Char('0') && s[i] <= QLatin1Char('9')) {
        // Digits beyond this point are consumed but no longer added, so the value stays below
        // 10^13. Even after parseBracketed multiplies it by 1000 it still fits 64 bits.
        if (v < 1000000000000LL) v = v * 10 + (s[i].unicode() - '0');
        ++i;
    }
    return negative ? -v : v;
}

// scanf-style reading of a SubRip time line: "%d%c%d%c%d%c%d%255s%d%c%d%c%d%c%d". Values that cannot be read
// keep what they held.
void scanTimeLine(const QByteArray& line, int64_t (&v)[8]) {
    // "00:01:02,500 --> 00:01:04,000" fills v with 0, 1, 2, 500, 0, 1, 4, 0. The separators are
    // read as any single byte, so "02.500" gives the same numbers as "02,500".
    const char* s = line.constData();
    const qsizetype n = line.size();
    qsizetype pos = 0;
    auto readInt = [&](int64_t& out) {
        qsizetype i = pos;
        while (i < n && std::isspace(static_cast<unsigned char>(s[i])))
            ++i;
        bool negative = false;
        if (i < n && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
        qsizetype digits = i;
        int64_t x = 0;
        while (i < n && s[i] >= '0' && s[i] <= '9') {
            if (x < 1000000000000LL) x = x * 10 + (s[i] - '0');
            ++i;
        }
        // Without a digit neither `out` nor the position changes, so the field keeps its old value
        // and the caller stops reading the line.
        if (i == digits) return false;
        out = negative ? -x : x;
        pos = i;
        return true;
    };
    auto readChar = [&]() {
        if (pos >= n) return false;
        ++pos;
        return true;
    };
    // Steps over the arrow: it takes everything up to the next white space, at most 255 bytes, and
    // fails only when nothing is left to take.
    auto readToken = [&]() {
        while (pos < n && std::isspace(static_cast<unsigned char>(s[pos])))
            ++pos;
        qsizetype start = pos;
        while (pos < n && pos - start < 255 && !std::isspace(static_cast<unsigned char>(s[pos])))
            ++pos;
        return pos > start;
    };
    for (int half = 0; half < 2; ++half) {
        for (int k = 0; k < 4; ++k) {
            if (!readInt(v[half * 4 + k])) return;
            if (k < 3 && !readChar()) return;
        }
        if (half == 0 && !readToken()) return;
    }
}

// Cuts the UTF-8 form to at most maxBytes. The byte at the cut is the first one dropped; while it
// is a continuation byte the cut moves back to the start of that character. With a limit of 1023
// and a three-byte character at 1022, the result is 1022 bytes long.
QByteArray utf8Prefix(const QString& text, qsizetype maxBytes) {
    QByteArray bytes = text.toUtf8();
    if (bytes.size() <= maxBytes) return bytes;
    qsizetype cut = maxBytes;
    while (cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80)
        --cut; // never end inside a character
    bytes.truncate(cut);
    return bytes;
}

// Formats seconds as a WebVTT time: 3725.5 becomes "01:02:05.500". The upper limit is 99:59:59,
// which keeps the hours at two digits and the product with 1000 inside an int; negative and
// non-finite times become zero.
QString vttTime(double t) {
    if (!std::isfinite(t) || t < 0) t = 0;
    if (t > 359999) t = 359999;
    const int whole = static_cast<int>(t);
    return QString::asprintf("%02d:%02d:%02d.%03d", static_cast<int>(t / 3600), (whole / 60) % 60, whole % 60,
                             static_cast<int>(t * 1000) % 1000);
}

// Calls f(start, end) for every SubRip time line, a line that holds "->" (`end` is where its line break stands),
// until f returns false or `stop` answers true. One pass with a fixed look at each character: a hostile line (a
// long run of dots or dashes after the arrow) costs no more than any other text of its length.
template <typename F, typename S> void forEachTimeLine(const QString& text, F&& f, S&& stop) {
    const qsizetype n = text.size();
    const QChar* s = text.constData();
    for (qsizetype ls = 0; ls < n;) {
        if (stop()) return;
        bool arrow = false;
        qsizetype le = ls;
        // The dash must belong to the same line, hence the test against `ls`. The scan goes on
        // after an arrow is found because the line's end is needed as well.
        for (; le < n && !isLineBreak(s[le]); ++le)
            if (!arrow && s[le] == QLatin1Char('>') && le > ls && s[le - 1] == QLatin1Char('-')) arrow = true;
        // The callback comes before the end-of-text test, so a time line that closes the text
        // without a line break is still reported.
        if (arrow && !f(ls, le)) return;
        if (le >= n) return;
        ls = nextLineStart(text, le);
    }
}

const QRegularExpression& assDialogueLine() {
    static const QRegularExpression re(QStringLiteral("(*ANY)^.*Dialogue.*$"), QRegularExpression::MultilineOption);
    return re;
}

// Groups 1 and 2 are the bracketed times and group 3 is the text up to the line's end:
// "{100}{150}Hello" gives 100, 150 and Hello. The dot does not match a line break, so a cue cannot
// spread over two lines.
const QRegularExpression& bracketCue(QChar open) {
    static const QRegularExpression square(QStringLiteral("(*ANY)\\[(.*?)\\]\\[(.*?)\\](.*?)$"),
                                           QRegularExpression::MultilineOption |
                                               QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression brace(QStringLiteral("(*ANY)\\{(.*?)\\}\\{(.*?)\\}(.*?)$"),
                                          QRegularExpression::MultilineOption |
                                              QRegularExpression::CaseInsensitiveOption);
    return open == QLatin1Char('[') ? square : brace;
}

// Searched without regard to case, but the spacing has to be exactly this: one blank and none
// around the equals sign.
const QString kSync = QStringLiteral("<SYNC Start=");

// A file over the size cap is not read at all (no part of it is shown); the console says why.
bool oversized(qsizetype size, const QString& name) {
    if (size <= SubtitleParser::kMaxFileSize) return false;
    std::fprintf(stderr, "subtitle: %s is larger than %lld MiB; not read\n", name.toUtf8().constData(),
                 static_cast<long long>(SubtitleParser::kMaxFileSize >> 20));
    return true;
}

// Whole milliseconds of a time computed from outside fields, held to what the sentence's time can carry.
int64_t clampMs(double ms) {
    // The first test is written as a negation so that a NaN also lands there; casting a NaN or a
    // value outside the range to an integer is undefined.
    constexpr double kLimit = 1.0e15;
    if (!(ms > -kLimit)) return static_cast<int64_t>(-kLimit);
    if (ms > kLimit) return static_cast<int64_t>(kLimit);
    return static_cast<int64_t>(ms);
}

// Calls f(match) for every bracketed cue of the text ("[a][b]text" or "{a}{b}text") until f returns false.
// A line holds at most one cue, and when the cue cannot begin at the line's first opening bracket it cannot
// begin at a later one either: one anchored match per line keeps long lines linear.
template <typename F> void forEachBracketCue(const QString& text, QChar open, F&& f) {
    const QRegularExpression& re = bracketCue(open);
    const qsizetype n = text.size();
    for (qsizetype pos = 0; pos < n;) {
        const qsizetype p = text.indexOf(open, pos);
        if (p < 0) break;
        // The line's end is measured from the bracket, not from `pos`, because indexOf may have
        // skipped lines that hold no bracket.
        const qsizetype le = lineEndFrom(text, p);
        const auto m =
            re.match(text, p, QRegularExpression::NormalMatch, QRegularExpression::AnchorAtOffsetMatchOption);
        if (m.hasMatch() && !f(m)) break;
        if (le >= n) break;
        pos = nextLineStart(text, le);
    }
}

} // namespace

SubtitleParser::SubtitleParser() = default;

void SubtitleParser::setFilename(const QString& filename) {
    // The name field holds at most 1023 bytes.
    m_filename = QString::fromUtf8(utf8Prefix(filename, 1023));
}

// Returns 1 when a subtitle can be read under the current name or, unless that ends in smi or srt,
// under the same name with a known extension. "/a/movie.mkv" is tried as "/a/movie.smi" first and
// "/a/movie.srt" later. A hit replaces m_filename and sets the type; a miss leaves both alone.
int SubtitleParser::openFileTestWithExtensionChange() {
    const QString name = m_filename.section(QLatin1Char('/'), -1);
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    const QString ext = dot < 0 ? QString() : name.mid(dot + 1);
    if (ext.size() < 3) return 0;
    auto readable = [](const QString& path) {
        QFileInfo info(path);
        if (!info.isFile()) return false;
        QFile f(path);
        return f.open(QIODevice::ReadOnly);
    };
    const bool smi = ext.compare(QLatin1String("smi"), Qt::CaseInsensitive) == 0;
    if (smi || ext.compare(QLatin1String("srt"), Qt::CaseInsensitive) == 0) {
        if (!readable(m_filename)) return 0;
        m_fileType = smi ? SubtitleFileTypeSAMI : SubtitleFileTypeSubRip;
        return 1;
    }
    const QString base = m_filename.left(m_filename.size() - ext.size()); // keeps the dot
    // The order is the priority: with movie.smi and movie.srt side by side the SAMI file wins.
    // Both letter cases are listed because a file system may tell them apart.
    static const struct {
        const char* ext;
        SubtitleFileType type;
    } candidates[] = {{"smi", SubtitleFileTypeSAMI},  {"SMI", SubtitleFileTypeSAMI},   {"smil", SubtitleFileTypeSAMI},
                      {"SMIL", SubtitleFileTypeSAMI}, {"srt", SubtitleFileTypeSubRip}, {"SRT", SubtitleFileTypeSubRip},
                      {"txt", SubtitleFileTypeText},  {"TXT", SubtitleFileTypeText},   {"ass", SubtitleFileTypeASS},
                      {"ASS", SubtitleFileTypeASS}};
    for (const auto& c : candidates) {
        const QString path = base + QLatin1String(c.ext);
        if (readable(path)) {
            m_filename = path;
            m_fileType = c.type;
            return 1;
        }
    }
    return 0;
}

// Runs before each parse so that no entry or language of the previous file remains. A rate given
// through setFPS is kept, while the rate read from a file is dropped.
void SubtitleParser::reset() {
    m_tooLarge = false;
    m_currentLanguage = -1;
    m_subtitleString.clear();
    m_sentence.clear();
    m_language.clear();
    m_lines = 0;
    m_fileFps = 0;
}

// Loads and parses m_filename and returns 1 on success. The extension picks the first parser to
// try, and an unknown one fails before the file is opened.
int SubtitleParser::parsing() {
    reset();
    const QString name = m_filename.section(QLatin1Char('/'), -1);
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    const QString ext = dot < 0 ? QString() : name.mid(dot + 1).toLower();
    SubtitleFileType type;
    if (ext == QLatin1String("smi") || ext == QLatin1String("smil"))
        type = SubtitleFileTypeSAMI;
    else if (ext == QLatin1String("srt"))
        type = SubtitleFileTypeSubRip;
    else if (ext == QLatin1String("txt"))
        type = SubtitleFileTypeText;
    else if (ext == QLatin1String("ass"))
        type = SubtitleFileTypeASS;
    else
        return 0;
    QFile f(m_filename);
    if (!f.open(QIODevice::ReadOnly)) return 0;
    // Read no more than the cap allows, whatever size the file claims (or a device behind the name delivers).
    QByteArray bytes = f.read(kMaxFileSize + 1);
    // The one byte read beyond the cap is what tells a file of exactly the permitted size from a
    // larger one.
    m_tooLarge = oversized(bytes.size(), m_filename);
    if (m_tooLarge) return 0;
    m_fileSize = static_cast<int>(bytes.size());
    m_strBuffer = std::move(bytes); // QByteArray keeps a zero byte after its content
    m_fileType = type;
    if (!decodeAndParse(type)) return 0;
    m_dualLanguage = 0;
    // Selects the first language, or none when the parse produced no language.
    setCurrentLanguage(0);
    m_langSelIndex = 0;
    return 1;
}

// Parses bytes already in memory; the name supplies the extension and the key for the encoding
// lookup, and no file is opened here. An extension outside the list leaves m_fileType as it was,
// and that type then chooses the parser.
int SubtitleParser::parsingFromMem(const QString& name, QByteArray data, int len) {
    reset();
    // The length is held between zero and what the array really contains, since it later serves as
    // the size passed to the converter.
    if (len < 0) len = 0;
    if (len > data.size()) len = static_cast<int>(data.size());
    m_tooLarge = oversized(len, name);
    if (m_tooLarge) return 0;
    data.truncate(len);
    m_strBuffer = std::move(data); // QByteArray keeps a zero byte after its content
    m_fileSize = len;
    // Has to come before decodeAndParse, which looks up the encoding under m_filename.
    setFilename(name);
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    const QString ext = dot < 0 ? QString() : name.mid(dot + 1).toUpper();
    if (ext == QLatin1String("SRT"))
        m_fileType = SubtitleFileTypeSubRip;
    else if (ext == QLatin1String("SMIL") || ext == QLatin1String("SMI"))
        m_fileType = SubtitleFileTypeSAMI;
    else if (ext == QLatin1String("ASS"))
        m_fileType = SubtitleFileTypeASS;
    else if (ext == QLatin1String("TXT"))
        m_fileType = SubtitleFileTypeText;
    if (!decodeAndParse(m_fileType)) return 0;
    setCurrentLanguage(0);
    m_langSelIndex = 0;
    return 1;
}

// Converts the bytes with the encoding recorded for the file and tries the parsers that suit the
// type. The one that succeeds decides the final m_fileType, which later governs how times are
// computed and text is prepared.
bool SubtitleParser::decodeAndParse(SubtitleFileType type) {
    m_encodingType = subtitleEncodingForFile(m_filename);
    m_subtitleString = StringConvert(m_strBuffer.constData(), static_cast<size_t>(m_fileSize), m_encodingType);
    if (cancelled()) return false;
    switch (type) {
    case SubtitleFileTypeSAMI:
        // SAMI and SubRip stand in for each other when the content does not fit the extension.
        // Unless cancelled, a parser that declines does so before it adds an entry, so the second
        // one starts with an empty list.
        return parseSAMI() || parseSubRip();
    case SubtitleFileTypeSubRip:
        return parseSubRip() || parseSAMI();
    case SubtitleFileTypeText:
    case SubtitleFileTypeMicroDVD:
        // Square brackets carry tenths of a second and braces carry frame numbers. The two forms
        // share extensions, so the content decides between them.
        if (parseBracketed(QLatin1Char('['), false)) {
            m_fileType = SubtitleFileTypeText;
            return true;
        }
        if (parseBracketed(QLatin1Char('{'), true)) {
            m_fileType = SubtitleFileTypeMicroDVD;
            return true;
        }
        return false;
    case SubtitleFileTypeASS:
        return parseASS();
    }
    return false;
}

void SubtitleParser::setFPS(double fps) {
    m_fps = fps;
}

// The caller's rate comes first, then the rate found in the file, then the default. The result is
// always above zero, so sentenceTime can divide by it.
double SubtitleParser::effectiveFps() const {
    if (m_fps > 0 && std::isfinite(m_fps)) return m_fps;
    if (m_fileFps > 0) return m_fileFps;
    return kDefaultMicroDVDFps;
}

// MicroDVD entries store the frame number in the time field: frame 250 at 25 frames per second
// gives 10 seconds. Converting on each read means a new rate takes effect without another parse.
// An index out of range gives 0.
float SubtitleParser::sentenceTime(int index) const {
    if (index < 0 || index >= static_cast<int>(m_sentence.size())) return 0;
    const float t = m_sentence[static_cast<size_t>(index)].time;
    if (m_fileType == SubtitleFileTypeMicroDVD) return static_cast<float>(t / effectiveFps());
    return t;
}

// Appends an entry and returns its position, which the caller passes on to setLanguage. The time
// is kept in seconds, and a length of zero marks the end of a cue.
int SubtitleParser::insertSentence(int64_t ms, int start, int length) {
    SubtitleSentence s;
    s.time = static_cast<float>(static_cast<double>(ms) / 1000.0);
    s.start = start;
    s.length = length;
    m_sentence.push_back(s);
    return static_cast<int>(m_sentence.size()) - 1;
}

// Files the entry under the language of this name and creates the record at first use. Only ASCII
// letters are raised to upper case, so "KrCc" and "KRCC" share one record.
void SubtitleParser::setLanguage(int index, const QByteArray& language) {
    QByteArray name = language.left(255);
    for (char& c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // The record holds 15 bytes and a zero; longer names are cut there (never inside a character) and compared
    // as cut.
    if (name.size() > 15) {
        qsizetype cut = 15;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
            --cut;
        name.truncate(cut);
    }
    // A zero byte inside the name ends it here, so the copy into a new record and the later
    // comparison see the same text.
    const qsizetype zero = name.indexOf('\0');
    if (zero >= 0) name.truncate(zero);
    for (auto& lang : m_language) {
        if (std::strncmp(lang.name, name.constData(), sizeof lang.name) == 0) {
            lang.indices.push_back(index);
            lang.count = static_cast<int32_t>(lang.indices.size());
            return;
        }
    }
    SubtitleLanguage lang;
    std::memcpy(lang.name, name.constData(), static_cast<size_t>(name.size()));
    // Uses the entry count the parser expects, so m_lines is set before the first entry is filed.
    lang.indices.reserve(static_cast<size_t>(std::max(0, m_lines)));
    lang.indices.push_back(index);
    lang.count = 1;
    m_language.push_back(std::move(lang));
}

// Sorts the entries themselves and leaves the language's index list alone. This works because the
// formats that use it have one language whose list is 0, 1, 2 and so on over all entries; after
// the sort the same list walks them in time order. With several languages the indices would end up
// pointing at another language's cues.
void SubtitleParser::sortSingleLanguage() {
    if (m_sentence.size() <= 3) return;
    // At equal times an end marker goes first, so a cue that starts where another ends is not cleared by it
    // when the file lists them out of order; otherwise the order of the file holds.
    std::stable_sort(m_sentence.begin(), m_sentence.end(), [](const SubtitleSentence& a, const SubtitleSentence& b) {
        if (a.time != b.time) return a.time < b.time;
        return a.length == 0 && b.length != 0;
    });
}

// Sorts each language's index list and leaves the shared entries in place, so one language's order
// cannot disturb another's. Entries with equal times keep the order of the file.
void SubtitleParser::sortLanguages() {
    for (auto& lang : m_language) {
        if (lang.count <= 3) continue;
        std::stable_sort(lang.indices.begin(), lang.indices.end(), [this](int32_t a, int32_t b) {
            return m_sentence[static_cast<size_t>(a)].time < m_sentence[static_cast<size_t>(b)].time;
        });
    }
}

// Finds the cue lines first, then takes time, class and text for each. The class names the
// language, so one file can fill several records.
bool SubtitleParser::parseSAMI() {
    const QString& text = m_subtitleString;
    if (text.isEmpty()) return false;
    // A cheap refusal: without a paragraph tag in the first 4096 units the text is not taken for
    // SAMI.
    if (!QStringView(text).left(4096).contains(QLatin1String("<P"), Qt::CaseInsensitive)) return false;

    // Cue lines: a line with "<SYNC Start=" followed later on it by ">"; the last such "<SYNC Start=" of the
    // line counts, and its value runs to the next ">".
    struct CueLine {
        qsizetype lineStart, valueStart, valueEnd;
    };
    std::vector<CueLine> cues;
    const qsizetype n = text.size();
    for (qsizetype ls = 0; ls <= n;) {
        if (cancelled()) return false;
        const qsizetype le = lineEndFrom(text, ls);
        const QStringView line = QStringView(text).mid(ls, le - ls);
        const qsizetype lastClose = line.lastIndexOf(QLatin1Char('>'));
        // The ">" needs room for a whole "<SYNC Start=" before it on the line. Searching only to
        // the left of the last ">" also guarantees that the search for the value's end succeeds.
        if (lastClose >= kSync.size()) {
            const qsizetype s =
                line.left(lastClose).lastIndexOf(kSync, Qt::CaseInsensitive); // must end before that ">"
            if (s >= 0) {
                const qsizetype vs = s + kSync.size();
                const qsizetype ve = line.indexOf(QLatin1Char('>'), vs);
                cues.push_back({ls, ls + vs, ls + ve});
            }
        }
        if (le >= n) break;
        ls = nextLineStart(text, le);
    }
    if (cues.empty()) return false;
    m_lines = static_cast<int>(cues.size());
    m_sentence.reserve(cues.size());

    // Lives outside the loop, so a cue without a class of its own stays in the language of the cue
    // before it.
    QByteArray className = QByteArrayLiteral("KrCc");
    int processed = 0;
    // A position found earlier is reused while it still lies ahead of the current cue. Searching
    // afresh for each cue would rescan the same stretch in a file with many cues and few tags.
    qsizetype cachedP = -1, cachedT = -1; // searches only move forward
    for (size_t i = 0; i < cues.size(); ++i) {
        if (cancelled()) return false;
        const qsizetype v = cues[i].valueEnd;
        if (cachedP < v) cachedP = text.indexOf(QLatin1String("<P"), v, Qt::CaseInsensitive);
        const qsizetype p = cachedP;
        if (p < 0) break;
        if (cachedT < v + 2) cachedT = v + 2 <= n ? text.indexOf(QLatin1Char('>'), v + 2) : -1;
        const qsizetype t = cachedT;
        if (t < 0) break;
        // In "<SYNC Start=100><P Class=KRCC>Hi" the value ends at 15, "<P" stands at 16 and its
        // ">" at 29. The distance is 13, so the slice "P Class=KRCC" is searched and gives KRCC;
        // the text starts at 30. When the ">" comes before the "<P" the distance is negative and
        // the class is kept.
        if (t - p >= 11) {
            const QStringView between = QStringView(text).mid(v + 2, std::max<qsizetype>(0, t - (v + 2)));
            const qsizetype c = between.indexOf(QLatin1String("Class="), 0, Qt::CaseInsensitive);
            if (c >= 0) className = between.mid(c + 6).toUtf8();
        }
        const QStringView value = QStringView(text).mid(cues[i].valueStart, cues[i].valueEnd - cues[i].valueStart);
        int64_t ms = leadingInt(value);
        // A quoted value such as "100" in quotation marks reads as 0 at first, so it is read again
        // without the quotes. A real zero merely gives 0 twice.
        if (ms == 0) ms = leadingInt(value.toString().remove(QLatin1Char('"')));
        const qsizetype textStart = t + 1;
        // The text may span lines and runs up to the line of the next cue. No end marker is added
        // here: a cue lasts until the next entry of its class.
        const qsizetype textEnd = i + 1 < cues.size() ? cues[i + 1].lineStart : n;
        const int length = static_cast<int>(std::max<qsizetype>(0, textEnd - textStart));
        const int index = insertSentence(ms, static_cast<int>(std::min<qsizetype>(textStart, n)), length);
        setLanguage(index, className);
        ++processed;
    }
    m_lines = processed;
    sortLanguages();
    // Set here because the file may have arrived as SubRip and reached this parser as the second
    // choice.
    m_fileType = SubtitleFileTypeSAMI;
    return true;
}

// Collects the time lines first, because where a cue's text ends depends on where the next time
// line begins. A text with SYNC tags is refused so that the SAMI parser gets it.
bool SubtitleParser::parseSubRip() {
    const QString& text = m_subtitleString;
    if (text.contains(kSync, Qt::CaseInsensitive) || !text.contains(QLatin1String("->"))) return false;
    struct TimeLine {
        qsizetype start, end;
    };
    std::vector<TimeLine> timeLines;
    forEachTimeLine(
        text,
        [&](qsizetype start, qsizetype end) {
            timeLines.push_back({start, end});
            return true;
        },
        [this] { return cancelled(); });
    if (timeLines.empty() || cancelled()) return false;
    m_lines = static_cast<int>(timeLines.size() * 2);
    m_sentence.reserve(timeLines.size() * 2);
    const qsizetype n = text.size();
    // Declared outside the loop, so fields that one time line lacks carry over from the line
    // before; for the first line they are zero.
    int64_t v[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (size_t i = 0; i < timeLines.size(); ++i) {
        if (cancelled()) return false;
        const qsizetype h = timeLines[i].end;
        const bool last = i + 1 == timeLines.size();
        const qsizetype g = last ? n : timeLines[i + 1].start;
        // Take a time line ending at h = 29, followed by "Hi", an empty line, "2" and the next
        // time line at g = 36. The search starts at 33, past the number's own line break and at
        // least one digit, and finds the empty line's break there. The text is then 30 to 33, "Hi"
        // with its line break. With no break found the text stays empty.
        qsizetype textStart = h + 1, textEnd = textStart;
        if (!last) {
            if (g < h + 3) continue;
            // The text ends at the last line break before the next cue's number and blank line.
            for (qsizetype k = g - 3; k >= h + 1; --k) {
                if (isLineBreak(text[k])) {
                    textEnd = k;
                    break;
                }
            }
        } else {
            // The last cue runs to the end of the text, without its trailing line breaks.
            textEnd = n;
            while (textEnd > textStart && isLineBreak(text[textEnd - 1]))
                --textEnd;
            // When the text stops right at the time line, h + 1 lies beyond its end; both bounds
            // are pulled back so the length is zero.
            textStart = std::min(textStart, n);
            textEnd = std::max(textEnd, textStart);
        }
        scanTimeLine(QStringView(text).mid(timeLines[i].start, h - timeLines[i].start).toUtf8(), v);
        // In floating point: the fields are outside input and may be far too large for whole milliseconds.
        const double startMs = static_cast<double>(v[0]) * 3600000 + static_cast<double>(v[1]) * 60000 +
                               static_cast<double>(v[2]) * 1000 + static_cast<double>(v[3]);
        // The end is put one millisecond early, so it sorts before a cue that starts at that very
        // moment: 00:01:04,000 becomes 63999.
        const double endMs =
            (static_cast<double>(v[4]) * 3600 + static_cast<double>(v[5]) * 60 + static_cast<double>(v[6])) * 1000 +
            static_cast<double>(v[7]) - 1;
        const int index =
            insertSentence(clampMs(startMs), static_cast<int>(textStart), static_cast<int>(textEnd - textStart));
        // Both entries go to the one language "Default", as sortSingleLanguage requires.
        setLanguage(index, QByteArrayLiteral("Default"));
        setLanguage(insertSentence(clampMs(endMs), static_cast<int>(textStart), 0), QByteArrayLiteral("Default"));
    }
    if (cancelled()) return false;
    sortSingleLanguage();
    m_fileType = SubtitleFileTypeSubRip;
    return true;
}

// Each line that mentions Dialogue is given to ASSParserExt, which fills in the times and returns
// where the text begins; a negative result skips the line.
bool SubtitleParser::parseASS() {
    const QString& text = m_subtitleString;
    if (text.contains(kSync, Qt::CaseInsensitive) || !text.contains(QLatin1String("Dialogue:"))) return false;
    struct Line {
        qsizetype start, end;
    };
    std::vector<Line> lines;
    auto it = assDialogueLine().globalMatch(text);
    while (it.hasNext()) {
        if (cancelled()) return false;
        const auto m = it.next();
        lines.push_back({m.capturedStart(), m.capturedEnd()});
    }
    if (lines.empty()) return false;
    m_lines = static_cast<int>(lines.size() * 2);
    m_sentence.reserve(lines.size() * 2);
    for (const auto& l : lines) {
        if (cancelled()) return false;
        const QStringView line = QStringView(text).mid(l.start, l.end - l.start);
        const QByteArray utf8 = line.toUtf8();
        ASSDialogue d;
        const int offset = ASSParserExt(utf8.constData(), static_cast<size_t>(utf8.size()), &d);
        if (offset < 0) continue;
        // The offset counts UTF-8 bytes, while entries count UTF-16 units of the decoded text. The
        // bytes before the text are decoded again to get their length in units, since a non-ASCII
        // style or name would otherwise shift the start.
        const qsizetype chars = QString::fromUtf8(utf8.constData(), offset).size();
        const int64_t startMs = clampMs(d.start * 1000.0f);
        const int64_t endMs = clampMs(d.end * 1000.0f);
        const int textStart = static_cast<int>(l.start + chars);
        setLanguage(insertSentence(startMs, textStart, static_cast<int>(l.end - textStart)),
                    QByteArrayLiteral("Default"));
        setLanguage(insertSentence(endMs, textStart, 0), QByteArrayLiteral("Default"));
    }
    sortSingleLanguage();
    m_fileType = SubtitleFileTypeASS;
    return true;
}

// Reads "[a][b]text" or "{a}{b}text" lines, one cue each. With `frames` the numbers are frame
// numbers and the first cue may carry the frame rate. Setting m_fileType is left to
// decodeAndParse.
bool SubtitleParser::parseBracketed(QChar open, bool frames) {
    const QString& text = m_subtitleString;
    if (!text.contains(open)) return false;
    struct Cue {
        int64_t start, end;
        qsizetype textStart, textEnd;
    };
    std::vector<Cue> cues;
    forEachBracketCue(text, open, [&](const QRegularExpressionMatch& m) {
        cues.push_back(
            {leadingInt(m.capturedView(1)), leadingInt(m.capturedView(2)), m.capturedStart(3), m.capturedEnd(3)});
        return !cancelled();
    });
    if (cancelled()) return false;
    // A MicroDVD cue's text may hold "[" too: a bracketed pass that found no cue leaves the file to MicroDVD.
    if (!frames && cues.empty()) return false;
    size_t first = 0;
    if (frames && !cues.empty() && cues[0].start <= 1) {
        // "{1}{1}25": the file's own frame rate, not a cue.
        const QString rate = text.mid(cues[0].textStart, cues[0].textEnd - cues[0].textStart).trimmed();
        bool ok = false;
        const double fps = rate.toDouble(&ok);
        // Outside this range, or when the text is not a number, the line counts as an ordinary
        // first cue.
        if (ok && fps > 3 && fps < 100) {
            m_fileFps = fps;
            first = 1;
        }
    }
    m_lines = static_cast<int>((cues.size() - first) * 2);
    m_sentence.reserve(cues.size() * 2);
    // insertSentence divides by 1000, so frame 250 is stored as 250, while 123 tenths become 12300
    // ms and are stored as 12.3 seconds.
    const int64_t scale = frames ? 1000 : 100; // frame numbers are kept as they are; tenths of a second
    for (size_t i = first; i < cues.size(); ++i) {
        const Cue& c = cues[i];
        setLanguage(
            insertSentence(c.start * scale, static_cast<int>(c.textStart), static_cast<int>(c.textEnd - c.textStart)),
            QByteArrayLiteral("Default"));
        setLanguage(insertSentence(c.end * scale, static_cast<int>(c.textStart), 0), QByteArrayLiteral("Default"));
    }
    sortSingleLanguage();
    return true;
}

// Gives the playback time of the entry at the row's cursor. A bad row or a used-up list gives a
// huge time instead of an error. As a side effect m_timeDelay takes this row's delay, which
// timeConversion and invertTimeConversion then use.
float SubtitleParser::getTimeInfo(int row) {
    if (row < 0) return 1.0e8f;
    if (row >= static_cast<int>(m_language.size())) return 1.0e9f;
    const SubtitleLanguage& lang = m_language[static_cast<size_t>(row)];
    m_timeDelay = lang.delay;
    if (lang.cursor < 0 || lang.cursor >= lang.count) return 1.0e9f;
    // With a delay of 0.5, a scale of 0.25 and an entry at 10 seconds this is 0.5 + 10 / 1.25 =
    // 8.5.
    return m_timeDelay + sentenceTime(lang.indices[static_cast<size_t>(lang.cursor)]) / (1 + m_timeScale);
}

// Returns the entry at the cursor and steps past it, so its time has to be asked for first. An
// empty result can mean an end marker as well as the end of the list.
QString SubtitleParser::getText(int row) {
    if (row < 0 || row >= static_cast<int>(m_language.size())) return QString();
    SubtitleLanguage& lang = m_language[static_cast<size_t>(row)];
    if (lang.cursor < 0 || lang.cursor >= lang.count) return QString();
    const int index = lang.indices[static_cast<size_t>(lang.cursor)];
    ++lang.cursor;
    return preparedText(index);
}

QString SubtitleParser::preparedText(int index) const {
    if (index < 0 || index >= static_cast<int>(m_sentence.size())) return QString();
    const SubtitleSentence& s = m_sentence[static_cast<size_t>(index)];
    // The sum is made in the wider type, so a large start plus length cannot overflow an int
    // before it is compared.
    if (s.length <= 0 || s.start < 0 || static_cast<qsizetype>(s.start) + s.length > m_subtitleString.size())
        return QString();
    QString text = m_subtitleString.mid(s.start, s.length);
    switch (m_fileType) {
    case SubtitleFileTypeSubRip:
        // Text that contains a "<" gets this prefix, so the receiver can tell SubRip tags from
        // SAMI markup.
        return text.contains(QLatin1Char('<')) ? QStringLiteral("<srt>") + text : text;
    case SubtitleFileTypeMicroDVD:
    case SubtitleFileTypeText:
        // In these two formats "|" separates the lines of a cue. The replacement works on the
        // local copy, so the stored text and its offsets stay as they are.
        return removeAssTag(text.replace(QLatin1Char('|'), QLatin1String("\r\n")));
    case SubtitleFileTypeASS:
        return removeAssTag(text);
    case SubtitleFileTypeSAMI:
        break;
    }
    return text;
}

void SubtitleParser::seek(float time) {
    for (int i = 0; i < static_cast<int>(m_language.size()); ++i)
        seekInternal(time, i);
}

// Places the cursor so that the cue for this time comes up again. Take texts at 1 and 5 with end
// markers at 3 and 7, with no delay or scale. A time of 6.5 stops at the marker at 7, goes back to
// the text at 5 and leaves the cursor on the marker at 3. The next getText calls then give an
// empty string and the cue.
void SubtitleParser::seekInternal(float time, int lang) {
    if (lang < 0 || lang >= static_cast<int>(m_language.size())) return;
    SubtitleLanguage& l = m_language[static_cast<size_t>(lang)];
    m_timeDelay = l.delay;
    const float b = (1 + m_timeScale) * time - l.delay;
    auto entryTime = [&](int k) { return sentenceTime(l.indices[static_cast<size_t>(k)]); };
    auto isText = [&](int k) {
        return m_sentence[static_cast<size_t>(l.indices[static_cast<size_t>(k)])].length > kBlankLength;
    };
    const int lastEntry = std::max(0, l.count - 1);
    int i = -1;
    for (int k = 0; k < l.count; ++k) {
        // One second of tolerance lets an entry that began up to a second ago still count as the
        // place to stop.
        if (entryTime(k) + 1 >= b) {
            i = k;
            break;
        }
    }
    // Every entry is long past, so the cursor rests on the last one. For an empty language it is
    // 0, which getTimeInfo and getText treat as used up.
    if (i < 0) {
        l.cursor = lastEntry;
        return;
    }
    int c = -1;
    for (int k = i; k >= 0; --k) {
        if (isText(k)) {
            c = k;
            break;
        }
    }
    // No readable text lies at or before this place, so the next one after it is taken.
    if (c < 0) {
        for (int k = i + 1; k < l.count; ++k) {
            if (entryTime(k) + 1 >= b && isText(k)) {
                c = k;
                break;
            }
        }
    }
    if (c < 0) {
        l.cursor = lastEntry;
        return;
    }
    l.cursor = c > 0 ? c - 1 : 0;
}

// Works with the delay that getTimeInfo or a seek stored last, so the result depends on which
// language was handled before.
float SubtitleParser::timeConversion(float t) const {
    return (1 + m_timeScale) * t - m_timeDelay;
}

float SubtitleParser::invertTimeConversion(float t) const {
    return m_timeDelay + t / (1 + m_timeScale);
}

// Builds WebVTT text from the current language's cues that start inside the window. The window is
// doubled before the comparison and the times are halved when written: start 10 and duration 5
// select entries from 20 up to 30, and one at 24 is written as 12. The language's delay and the
// time scale are not applied.
QString SubtitleParser::getSubtitleToPip(float start, float duration) const {
    const SubtitleLanguage* lang = getCurrentLanguage();
    if (!lang) return QString();
    const double from = 2.0 * start, to = 2.0 * start + 2.0 * duration;
    int k = 0;
    while (k < lang->count && sentenceTime(lang->indices[static_cast<size_t>(k)]) < from)
        ++k;
    if (k >= lang->count) return QString();
    QString out;
    for (; k < lang->count; ++k) {
        const int index = lang->indices[static_cast<size_t>(k)];
        const double t = sentenceTime(index);
        if (t >= to) break;
        const SubtitleSentence& s = m_sentence[static_cast<size_t>(index)];
        // End markers produce no cue of their own, but the text entry before one has already used
        // its time as the end.
        if (s.length <= 0 || s.start < 0 || static_cast<qsizetype>(s.start) + s.length > m_subtitleString.size())
            continue;
        QString text = m_subtitleString.mid(s.start, s.length);
        if (text.contains(QLatin1String("nbsp"))) continue;
        // A cue ends at the next entry of its own language (in a file of several languages the next sentence
        // may be another language's cue at the same time); the last one is shown for five seconds.
        const double next = k + 1 < lang->count ? sentenceTime(lang->indices[static_cast<size_t>(k + 1)]) : t + 5;
        text.replace(QLatin1String("<BR>"), QLatin1String("\n"));
        text.replace(QLatin1String("<br>"), QLatin1String("\n"));
        text.remove(QLatin1Char('\r'));
        QString body;
        // A blank line would end a WebVTT cue early, so empty lines and lines of only blanks and
        // tabs are dropped.
        for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            qsizetype b = 0;
            while (b < line.size() && (line[b] == QLatin1Char(' ') || line[b] == QLatin1Char('\t')))
                ++b;
            if (b == line.size()) continue;
            body += QLatin1Char('\n') + line.mid(b);
        }
        QByteArray cue = (vttTime(t / 2) + QStringLiteral(" --> ") + vttTime(next / 2) + body).toUtf8();
        // A cue holds at most 4095 bytes with its time line. The blank line that ends it is added
        // after the cut, so it cannot be lost.
        if (cue.size() > 4095) cue = utf8Prefix(QString::fromUtf8(cue), 4095);
        out += QString::fromUtf8(cue) + QStringLiteral("\n\n");
    }
    return out;
}

// The pointer leads into m_language and is valid only until the next parse changes that list. An
// index out of range gives null.
const SubtitleLanguage* SubtitleParser::getLanguage(int index) const {
    if (index < 0 || index >= static_cast<int>(m_language.size())) return nullptr;
    return &m_language[static_cast<size_t>(index)];
}

// A negative index selects no language, and one past the end falls back to the first.
void SubtitleParser::setCurrentLanguage(int index) {
    if (index < 0)
        m_currentLanguage = -1;
    else if (index < static_cast<int>(m_language.size()))
        m_currentLanguage = index;
    else
        m_currentLanguage = m_language.empty() ? -1 : 0;
}

const SubtitleLanguage* SubtitleParser::getCurrentLanguage() const {
    return getLanguage(m_currentLanguage.load());
}

void SubtitleParser::setDelay(int index, float delay) {
    if (index >= 0 && index < static_cast<int>(m_language.size())) m_language[static_cast<size_t>(index)].delay = delay;
}

// Only the index counts here. m_langSelIndex keeps it as given even when setCurrentLanguage falls
// back: index 2 with two languages selects language 0, while the dual flag becomes 1 and the
// stored index 2.
void SubtitleParser::setUpdateSubtitleInfo(int index, float delay, float speed) {
    Q_UNUSED(delay);
    Q_UNUSED(speed);
    m_dualLanguage = index > 1 ? 1 : 0;
    setCurrentLanguage(index);
    m_langSelIndex = index;
}

// Turns "\N" and "\n" into line breaks and each brace group into one blank: "{\i1}Hi\NYou" becomes
// a blank, Hi, a line break and You. Going byte by byte is sound because these ASCII characters
// never occur inside a multi-byte UTF-8 character. At most 1023 bytes of the text are kept.
QString SubtitleParser::removeAssTag(const QString& text) const {
    const QByteArray in = utf8Prefix(text, 1023);
    QByteArray out;
    out.reserve(in.size());
    for (qsizetype i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '\\' && i + 1 < in.size() && (in[i + 1] == 'n' || in[i + 1] == 'N')) {
            out += '\n';
            ++i;
        } else if (c == '{') {
            out += ' ';
            // Stops on the closing brace, which the outer loop then steps over. Without a closing
            // brace the rest of the text is dropped.
            while (i < in.size() && in[i] != '}')
                ++i;
        } else {
            out += c;
        }
    }
    return QString::fromUtf8(out);
}

// Drops everything from "<" to the next ">" and puts nothing in its place; an unclosed tag takes
// the rest of the text with it.
QString SubtitleParser::removeTag(const QString& text) {
    const QByteArray in = utf8Prefix(text, 1023);
    QByteArray out;
    out.reserve(in.size());
    for (qsizetype i = 0; i < in.size(); ++i) {
        if (in[i] == '<') {
            while (i < in.size() && in[i] != '>')
                ++i;
        } else {
            out += in[i];
        }
    }
    return QString::fromUtf8(out);
}

// Tells whether a decoded text looks like subtitles without building entries. One SYNC tag or
// "Dialogue:" is enough, while arrows and square brackets also occur in ordinary text and have to
// appear in more than three lines.
bool SubtitleParser::parsingAvailable(const QString& text) {
    if (text.contains(kSync, Qt::CaseInsensitive)) return true;
    if (text.contains(QLatin1String("->"))) {
        int matches = 0;
        // The callback answers false at the fourth time line, so a long file is read only as far
        // as the decision needs.
        forEachTimeLine(
            text, [&](qsizetype, qsizetype) { return ++matches <= 3; }, [] { return false; });
        if (matches > 3) return true;
    }
    if (text.contains(QLatin1String("Dialogue:"), Qt::CaseInsensitive)) return true;
    if (text.contains(QLatin1Char('['))) {
        int matches = 0;
        forEachBracketCue(text, QLatin1Char('['), [&](const QRegularExpressionMatch&) { return ++matches <= 3; });
        if (matches > 3) return true;
    }
    return false;
}
