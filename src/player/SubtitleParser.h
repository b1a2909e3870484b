#pragma once
// Reads one external subtitle file (SAMI, MicroDVD, SubRip, bracketed-time text, ASS/SSA), splits its decoded
// text into timed spans grouped by language, and hands them out one by one as playback time passes.
#include "player/SubtitleEncoding.h"

#include <QByteArray>
#include <QString>
#include <atomic>
#include <cstdint>
#include <vector>

// One timed span of the decoded text; offsets in UTF-16 units. A length of 0 marks the end of a cue.
struct SubtitleSentence {
    float time = 0; // seconds (MicroDVD: the frame number)
    int32_t start = 0;
    int32_t length = 0;
};

struct SubtitleLanguage {
    char name[16] = {}; // upper case; longer names are cut to 15 bytes
    std::vector<int32_t> indices;
    int32_t count = 0;
    int32_t cursor = 0;
    float delay = 0; // seconds, positive: later
};

enum SubtitleFileType : int32_t {
    SubtitleFileTypeSAMI = 0,
    SubtitleFileTypeMicroDVD = 1,
    SubtitleFileTypeSubRip = 2,
    SubtitleFileTypeText = 3,
    SubtitleFileTypeASS = 4,
};

class SubtitleParser {
public:
    // Files larger than this are not read. The longest film's SubRip file is a few hundred KiB and a richly
    // typeset ASS file a few MiB; a larger "subtitle" is no subtitle, and would only cost memory and time (its
    // text is decoded whole, at two bytes a character, and split into spans).
    static constexpr qsizetype kMaxFileSize = 8 << 20;

    SubtitleParser();
    SubtitleParser(const SubtitleParser&) = delete;
    SubtitleParser& operator=(const SubtitleParser&) = delete;

    // Loading; each returns 1 on success, 0 on failure.
    void setFilename(const QString& filename);
    int openFileTestWithExtensionChange();
    int parsing();
    int parsingFromMem(const QString& name, QByteArray data, int len);
    void setFPS(double fps);
    // While the flag is set, a running load gives up at its next line and fails (a player closing mid-open).
    void setCancelFlag(const std::atomic<bool>* flag) { m_cancel = flag; }

    // Playback-time queries; a row is a language index.
    float getTimeInfo(int row);
    QString getText(int row);
    void seek(float time);
    void seekInternal(float time, int lang);
    float timeConversion(float t) const;
    float invertTimeConversion(float t) const;
    QString getSubtitleToPip(float start, float duration) const;

    // Languages and accessors.
    int getLanguageCount() const { return static_cast<int>(m_language.size()); }
    const SubtitleLanguage* getLanguage(int index) const; // nullptr out of range
    void setCurrentLanguage(int index);
    const SubtitleLanguage* getCurrentLanguage() const;
    void setDelay(int index, float delay);
    void setUpdateSubtitleInfo(int index, float delay, float speed);
    QString getFilename() const { return m_filename; }
    const QByteArray& getContent() const { return m_strBuffer; }
    int getFileSize() const { return m_fileSize; }
    bool isDualLanguage() const { return m_dualLanguage != 0; }
    SubtitleFileType fileType() const { return m_fileType; }
    // The last load failed because the file is larger than kMaxFileSize.
    bool tooLarge() const { return m_tooLarge; }
    float timeScale() const { return m_timeScale; }
    int langSelIndex() const { return m_langSelIndex; }
    int sentenceCount() const { return static_cast<int>(m_sentence.size()); }
    const std::vector<SubtitleSentence>& sentence() const { return m_sentence; }
    const QString& subtitleString() const { return m_subtitleString; }
    SubtitleEncoding encodingType() const { return m_encodingType; }
    double fps() const { return m_fps; }
    int lines() const { return m_lines; }

    // A sentence's time in seconds (MicroDVD frame numbers converted) and its text as getText() prepares it.
    float sentenceTime(int index) const;
    QString preparedText(int index) const;

    QString removeAssTag(const QString& text) const;
    static QString removeTag(const QString& text);
    // True when the text looks like a subtitle file of a kind that detection can recognise.
    static bool parsingAvailable(const QString& text);

    // Adding spans while parsing.
    int insertSentence(int64_t ms, int start, int length);
    void setLanguage(int index, const QByteArray& language);

private:
    void reset();
    bool decodeAndParse(SubtitleFileType type);
    bool parseSAMI();
    bool parseSubRip();
    bool parseASS();
    bool parseBracketed(QChar open, bool frames);
    void sortSingleLanguage();
    void sortLanguages();
    double effectiveFps() const;
    bool cancelled() const { return m_cancel && m_cancel->load(std::memory_order_relaxed); }

    QString m_filename;
    QByteArray m_strBuffer;
    int m_fileSize = 0;
    QString m_subtitleString;
    std::vector<SubtitleSentence> m_sentence;
    int m_lines = 0;
    std::vector<SubtitleLanguage> m_language;
    std::atomic<int> m_currentLanguage{-1}; // read by the stream server's thread
    SubtitleEncoding m_encodingType = -1;
    SubtitleFileType m_fileType = SubtitleFileTypeSAMI;
    double m_fps = 0;
    double m_fileFps = 0; // a MicroDVD file's own frame-rate line
    float m_timeDelay = 0;
    int m_dualLanguage = 0;
    float m_timeScale = 0;
    int m_langSelIndex = 0;
    const std::atomic<bool>* m_cancel = nullptr;
    bool m_tooLarge = false;
};
