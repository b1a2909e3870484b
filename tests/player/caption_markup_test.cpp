// The caption mark-up: the text it leaves and the colour and bold/italic runs it hands to the label.
#include "player/CaptionView.h"
#include "player/VerticallyAlignedLabel.h"

#include <gtest/gtest.h>

namespace {

struct Run {
    QString name;
    int start, end;
    QString text;
    QString color;
    bool bold, italic;
};

std::vector<Run> runsOf(const QVector<QVariantMap>& maps) {
    std::vector<Run> out;
    for (const QVariantMap& m : maps)
        out.push_back({m.value("name").toString(), m.value("startPos").toInt(), m.value("endPos").toInt(),
                       m.value("text").toString(), m.value("color").toString(), m.value("bold").toBool(),
                       m.value("italic").toBool()});
    return out;
}

TEST(CaptionMarkup, TextOfTagsAndEntities) {
    struct Case {
        const char* in;
        QString want;
    } cases[] = {
        {"one<br>two", QStringLiteral("one\ntwo")},
        {"one<br/>two", QStringLiteral("onetwo")},
        {"<BR>x< bR>y<br >z", QStringLiteral("\nx\nyz")}, // "br " is no line break
        {"&#44608;!", QString(QChar(0xAE40)) + "!"},
        {"&#128512;", QString::fromUcs4(U"\U0001F600", 1)},
        {"&#55296;x", QStringLiteral("&#55296;x")}, // a lone surrogate stays literal
        {"a&nbsp;b&nbspc", QStringLiteral("a b c")},
        {"R&D <p>x", QStringLiteral("R&D x")},           // other '&' and unknown tags
        {"line\r\nnext<i>", QStringLiteral("linenext")}, // breaks dropped without the srt mark
        {"<srt>\r\nline\r\nnext", QStringLiteral("\r\nline\r\nnext")},
        {"cut <font color=red", QStringLiteral("cut ")}, // a tag that never closes
    };
    for (const Case& c : cases)
        EXPECT_EQ(CaptionView::parseMarkup(QString::fromUtf8(c.in), nullptr), c.want) << c.in;
    EXPECT_EQ(CaptionView::cleanPlainText(QStringLiteral("\r\n\nA\r\nB&nbsp;C")), QStringLiteral("A\nB C"));
    // The byte limit cuts between characters, never inside one.
    const QString long3 = QString(600, QChar(0xAE40));
    EXPECT_EQ(CaptionView::cleanPlainText(long3).size(), 341);
    EXPECT_EQ(CaptionView::parseMarkup("<b>" + long3, nullptr).size(), 341);
}

TEST(CaptionMarkup, ColourRunsEndAtTheirClosingTag) {
    for (const char* tag : {"<font color=#FF0000>", "<font color=\"FF0000\">", "<FONT COLOR=ff0000 size=3>"}) {
        QVector<QVariantMap> runs;
        const QString text = CaptionView::parseMarkup(QString::fromUtf8(tag) + "red</font> plain", &runs);
        EXPECT_EQ(text, QStringLiteral("red plain"));
        const auto r = runsOf(runs);
        ASSERT_EQ(r.size(), 1u) << tag;
        EXPECT_EQ(r[0].name, QStringLiteral("font"));
        EXPECT_EQ(r[0].start, 0);
        EXPECT_EQ(r[0].end, 3);
        EXPECT_EQ(VerticallyAlignedLabel::colorForName(r[0].color), QColor(255, 0, 0)) << tag;
    }
    // A nested colour splits the outer run; the outer one goes on after it.
    QVector<QVariantMap> runs;
    CaptionView::parseMarkup("<font color=blue>ab<font color=red>cd</font>ef</font>", &runs);
    const auto r = runsOf(runs);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(std::make_tuple(r[0].start, r[0].end, r[0].color), std::make_tuple(0, 2, QStringLiteral("blue")));
    EXPECT_EQ(std::make_tuple(r[1].start, r[1].end, r[1].color), std::make_tuple(2, 4, QStringLiteral("red")));
    EXPECT_EQ(std::make_tuple(r[2].start, r[2].end, r[2].color), std::make_tuple(4, 6, QStringLiteral("blue")));
    EXPECT_FALSE(VerticallyAlignedLabel::colorForName("notacolour").has_value());
    EXPECT_FALSE(VerticallyAlignedLabel::colorForName("#12345G").has_value());
    EXPECT_EQ(VerticallyAlignedLabel::colorForName("tomato"), QColor(255, 99, 71));
}

TEST(CaptionMarkup, BoldAroundItalic) {
    QVector<QVariantMap> runs;
    EXPECT_EQ(CaptionView::parseMarkup("<b>AB<i>CD</i>EF</b>", &runs), QStringLiteral("ABCDEF"));
    const auto r = runsOf(runs);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(std::make_tuple(r[0].start, r[0].end, r[0].bold, r[0].italic), std::make_tuple(0, 2, true, false));
    EXPECT_EQ(std::make_tuple(r[1].start, r[1].end, r[1].bold, r[1].italic), std::make_tuple(2, 4, true, true));
    EXPECT_EQ(std::make_tuple(r[2].start, r[2].end, r[2].bold, r[2].italic), std::make_tuple(4, 6, true, false));
}

} // namespace

#include "platform/foundation/Device.h"
#include "shell/SettingValue.h"

#include <QCoreApplication>
#include <QWidget>
#include <thread>

namespace {

// Caption areas over a 640 x 360 picture: bottom or top, 250 points high on a phone and 375 on a tablet, the font
// 1.5 times larger on a tablet; made from another thread, the view work still happens on the main thread.
TEST(CaptionPlacement, AreaFollowsProfilePositionAndInvert) {
    for (platform::Idiom idiom : {platform::Idiom::Phone, platform::Idiom::Pad}) {
        platform::Device::current().setIdiom(idiom);
        const bool pad = idiom == platform::Idiom::Pad;
        SettingValue* s = GetSettingValue();
        s->captionSize = 21;
        s->captionPosition = 10;
        s->closedCaptionSize = 4;
        QWidget parent;
        parent.resize(640, 360);
        parent.show(); // a hidden widget gets its resize events only when shown
        CaptionView* bottom = nullptr;
        std::thread([&] { bottom = CaptionView::allocCaptionView(&parent, false); }).join();
        ASSERT_NE(bottom, nullptr);
        QCoreApplication::processEvents();
        const int H = pad ? 375 : 250;
        EXPECT_EQ(bottom->view()->geometry(), QRect(0, 360 - H - 10, 640, H));
        EXPECT_DOUBLE_EQ(bottom->labelPointSize(), pad ? 31.5 : 21);
        CaptionView* top = CaptionView::allocCaptionView(&parent, true);
        top->setPosition(30);
        EXPECT_EQ(top->view()->geometry(), QRect(0, 30, 640, H));
        EXPECT_DOUBLE_EQ(top->labelPointSize(), pad ? 9 : 6) << "size 4 is drawn at 6";
        parent.resize(640, 480); // a new parent size moves the bottom area with it
        QCoreApplication::processEvents();
        EXPECT_EQ(bottom->view()->geometry(), QRect(0, 480 - H - 10, 640, H));
        // Picture in picture blanks captions, except on the settings preview.
        GetGlobalValue()->pipActive = 1;
        bottom->setText(QStringLiteral("hidden"));
        top->settingMode();
        top->setText(QStringLiteral("shown"));
        GetGlobalValue()->pipActive = 0;
        EXPECT_EQ(bottom->center()->text(), QString());
        EXPECT_EQ(top->center()->text(), QStringLiteral("shown"));
    }
    platform::Device::current().reset();
}

} // namespace
