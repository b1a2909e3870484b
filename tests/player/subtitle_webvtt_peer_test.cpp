// The WebVTT cues handed to the stream server, read back by FFmpeg's WebVTT reader.
#include "player/SubtitleParser.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

TEST(SubtitleWebVtt, FFmpegReadsTheExportedCues) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    setSubtitleEncodingStore({[](const QString&) { return 1; }, {}}); // Unicode, UTF-8
    const QByteArray srt = "1\n00:00:02,000 --> 00:00:04,000\n  Hello\nworld\n\n"
                           "2\n00:00:10,500 --> 00:00:13,000\nSecond <b>cue</b>\n\n"
                           "3\n01:00:00,000 --> 01:00:02,000\nAn hour in\n\n\n";
    SubtitleParser parser;
    ASSERT_EQ(parser.parsingFromMem(QStringLiteral("x.srt"), srt, static_cast<int>(srt.size())), 1);
    const QString cues = parser.getSubtitleToPip(0, 3600);
    const QString path = dir.filePath(QStringLiteral("x.vtt"));
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("WEBVTT\n\n" + cues.toUtf8());
    }
    std::string out;
    ASSERT_EQ(testsupport::runCommand("ffmpeg -nostdin -v error -i '" + path.toStdString() + "' -f srt - 2>&1", &out),
              0)
        << out;
    // Stream time runs at half the subtitle time; each cue ends where the next sentence (its end marker) is.
    const QString srtOut = QString::fromStdString(out).remove(QLatin1Char('\r'));
    const QStringList want = {"00:00:01,000 --> 00:00:01,999\nHello\nworld",
                              "00:00:05,250 --> 00:00:06,499\nSecond <b>cue</b>"};
    for (const QString& w : want)
        EXPECT_TRUE(srtOut.contains(w)) << srtOut.toStdString();
    // The window [0, 3600) of stream time covers subtitle time up to 7200 s, so the last cue is there too.
    EXPECT_TRUE(srtOut.contains(QStringLiteral("00:30:00,000 --> 00:30:00,999\nAn hour in"))) << srtOut.toStdString();
    setSubtitleEncodingStore({});
}
