/*
 * Separates an upload's header lines from its file bytes without holding the whole file. feed()
 * collects input up to the empty line, reports the lines once, then passes bytes on while holding
 * back a short tail. Once finished, an object stays finished.
 */
#include "sharing/MultipartBody.h"

#include <algorithm>

void MultipartBody::feed(const QByteArray& chunk, const Sink& sink) {
    if (m_finished) return;
    QByteArray data = chunk;
    if (!m_headerDone) {
        m_head += chunk;
        while (m_head.startsWith("\r\n"))
            m_head.remove(0, 2);
        const qsizetype end = m_head.indexOf("\r\n\r\n");
        if (end < 0) {
            if (m_head.size() > kMaxPartHeader) {
                m_headerDone = true;
                m_finished = true;
                m_head.clear();
            }
            return;
        }
        qsizetype from = 0;
        const QByteArray headers = m_head.left(end);
        while (from <= headers.size()) {
            qsizetype nl = headers.indexOf("\r\n", from);
            if (nl < 0) nl = headers.size();
            const QByteArray line = headers.mid(from, nl - from);
            if (!line.isEmpty()) m_lines.append(line);
            from = nl + 2;
        }
        data = m_head.mid(end + 4);
        m_head.clear();
        m_headerDone = true;
        // A boundary without any header line ends the body before either callback has run.
        if (m_lines.size() < 2) {
            m_finished = true;
            return;
        }
        // The CR LF before the boundary belongs to the delimiter, so it never reaches the file.
        m_delimiter = "\r\n" + m_lines[0];
        if (sink.headers) sink.headers(m_lines);
    }
    // The file's bytes end where the boundary line comes back; keep just enough back to see it across chunks.
    const QByteArray buffer = m_tail + data;
    const qsizetype at = buffer.indexOf(m_delimiter);
    if (at >= 0) {
        if (sink.bytes) sink.bytes(buffer.constData(), at);
        m_tail.clear();
        m_finished = true;
        return;
    }
    // One byte less than the delimiter is enough: if 29 of 30 bytes have arrived, the next chunk
    // completes the match.
    const qsizetype keep = std::min<qsizetype>(buffer.size(), m_delimiter.size() - 1);
    if (sink.bytes) sink.bytes(buffer.constData(), buffer.size() - keep);
    m_tail = buffer.right(keep);
}
