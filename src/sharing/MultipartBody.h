#pragma once
// The body of the web share's upload form, read as it arrives: one part (the file) with its header lines, then the
// file's bytes up to the line that repeats the part's boundary. Chunks may end anywhere, inside the header, the
// bytes or the boundary line.
#include <QByteArray>
#include <QList>

#include <functional>

class MultipartBody {
public:
    // Part headers longer than this end the body: nothing is stored.
    static constexpr qsizetype kMaxPartHeader = 16 * 1024;

    // `headers` runs once, when the part's header is complete (its lines, the boundary first); `bytes` runs for the
    // file's bytes as they become certain (a possible start of the boundary line is held back until the next chunk).
    struct Sink {
        std::function<void(const QList<QByteArray>& lines)> headers;
        std::function<void(const char* data, qsizetype size)> bytes;
    };

    void feed(const QByteArray& chunk, const Sink& sink);
    // The boundary line came back (or the body cannot be a file part): later chunks are ignored.
    bool finished() const { return m_finished; }
    const QList<QByteArray>& lines() const { return m_lines; }

private:
    QByteArray m_head;
    QList<QByteArray> m_lines;
    bool m_headerDone = false;
    QByteArray m_delimiter;
    QByteArray m_tail;
    bool m_finished = false;
};
