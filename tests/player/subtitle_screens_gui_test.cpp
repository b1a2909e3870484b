// The subtitle style page and the subtitle encoding picker, driven by mouse clicks through the window in the phone
// and tablet profiles: the style buttons change the live preview and the settings fields (and so settings.dat at
// its offsets); the picker shows a CP949 SAMI file and a CP1251 SubRip file as broken text under the wrong group and
// as the right text once the right entry is clicked, converts the preview away from the main thread, and keeps the
// choice in the file's record and as the default.
#include "FolderView/LibraryServices.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/Iconv.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Animate.h"
#include "platform/ui/Graphics.h"
#include "player/SubtitleEncodingView.h"
#include "player/SubtitleParser.h"
#include "player/SubtitleSetting.h"
#include "shell/FileInfo.h"
#include "shell/SettingValue.h"
#include "support/TestSupport.h"
#include "support/UiTestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>
#include <cstring>
#include <gtest/gtest.h>

using platform::Idiom;
using testsupport::runUntil;

namespace {

// One value drives a whole run: idiom and size build the screen, and the name goes into both the
// test's name and the screenshot files, so it must stay unique and use letters, digits or
// underscores.
struct ProfileCase {
    Idiom idiom;
    int width, height;
    const char* name;
};
// The tablet test takes entry 1 by index, so a new profile belongs at the end.
const ProfileCase kProfiles[] = {{Idiom::Phone, 375, 667, "phone"}, {Idiom::Pad, 1024, 768, "pad"}};

QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Copies the bytes instead of casting the pointer, as an offset in the array promises no
// alignment. A read past the end yields zero: a float at offset 176 needs an image of at least 180
// bytes.
template <class T> T fieldAt(const QByteArray& image, int offset) {
    T v{};
    if (image.size() >= offset + int(sizeof(T))) std::memcpy(&v, image.constData() + offset, sizeof(T));
    return v;
}

// Members are built before the constructor's body runs, so the temporary folders exist when the
// defaults, the store services and the records are set up. They go in reverse order of
// declaration: the root controller first, then the screen, then the folders.
struct Fixture {
    explicit Fixture(const ProfileCase& p) : profile(p), screen({p.idiom, p.width, p.height, p.name}) {
        platform::UserDefaults::resetForTesting(home.filePath(QStringLiteral("defaults.ini")));
        installLibraryStoreServices();
        ReadInformation();
        screen.window()->setRootViewController(&root);
        QCoreApplication::processEvents();
    }
    ~Fixture() {
        // Runs before the members are destroyed, so the folder with the ini file is still there.
        // The encoding store is global too and is emptied so that later tests don't inherit it.
        platform::UserDefaults::resetForTesting();
        setSubtitleEncodingStore({});
    }
    QWidget* window() { return screen.window(); }

    // Clicks the middle of a widget through the window, so whatever covers it would take the click instead.
    void click(QWidget* w) {
        ASSERT_NE(w, nullptr);
        QCoreApplication::processEvents();
        ASSERT_TRUE(w->isVisible()) << w->objectName().toStdString();
        const QPoint pos = w->mapTo(window(), w->rect().center());
        // childAt may return a label inside w as well as something lying over it, so the target
        // isn't compared with w. A click that lands elsewhere shows in the caller's expectations.
        QWidget* target = window()->childAt(pos);
        ASSERT_NE(target, nullptr);
        QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(window(), pos));
        QCoreApplication::processEvents();
    }
    void clickRow(QListWidget* list, int row) {
        ASSERT_NE(list->item(row), nullptr) << row;
        // visualItemRect uses viewport coordinates, and a row scrolled out of sight lies outside
        // the viewport, so the scroll and its events come before the rectangle is taken.
        list->scrollToItem(list->item(row));
        QCoreApplication::processEvents();
        const QRect r = list->visualItemRect(list->item(row));
        const QPoint pos = list->viewport()->mapTo(window(), r.center());
        QWidget* target = window()->childAt(pos);
        ASSERT_EQ(target, list->viewport());
        QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(window(), pos));
        QCoreApplication::processEvents();
    }
    QImage shot(const QString& name) {
        QImage image = window()->grab().toImage();
        const QString build = QString::fromLocal8Bit(qgetenv("KESTREL_BUILD_DIR"));
        if (!build.isEmpty()) {
            QDir().mkpath(build + "/screenshots");
            image.save(build + "/screenshots/" + name + ".png");
        }
        return image;
    }

    ProfileCase profile;
    testsupport::TempDocuments docs;
    QTemporaryDir home;
    testsupport::ScreenFixture screen;
    platform::ViewController root;
};

// Light and dark pixels inside a widget's area of a window image.
struct Tones {
    int light = 0, dark = 0;
};
// Widget coordinates are logical while the grabbed image has device pixels, hence the scaling: at
// a ratio of 2 a 375 x 250 area at (0, 100) becomes 750 x 500 at (0, 200). Pixels between the two
// thresholds count as neither.
Tones tonesIn(const QImage& image, QWidget* window, QWidget* w) {
    Tones t;
    const QRect r(w->mapTo(window, QPoint(0, 0)) * image.devicePixelRatio(), w->size() * image.devicePixelRatio());
    // QRect::bottom() and right() name the last row and column inside the rectangle, so both loops
    // include them; the clamping keeps image.pixel within the picture when the widget sticks out.
    for (int y = std::max(0, r.top()); y <= std::min(image.height() - 1, r.bottom()); ++y)
        for (int x = std::max(0, r.left()); x <= std::min(image.width() - 1, r.right()); ++x) {
            const int v = qGray(image.pixel(x, y));
            if (v > 215) ++t.light;
            if (v < 40) ++t.dark;
        }
    return t;
}

class SubtitleStylePage : public testing::TestWithParam<ProfileCase> {};

TEST_P(SubtitleStylePage, ButtonsChangeThePreviewAndTheSettings) {
    Fixture f(GetParam());
    const bool pad = GetParam().idiom == Idiom::Pad;
    SettingValue* s = GetSettingValue();
    // Set before the page is built, so the opening checks rest on known numbers. The two profiles
    // differ in size and position, which makes a mix-up between them visible.
    s->captionSize = 21;
    s->captionOutline = 0;
    s->captionColor = 0;
    s->captionPosition = 10;
    s->closedCaptionSize = 18;
    s->closedCaptionOutline = 0;
    s->closedCaptionColor = 0;
    s->closedCaptionPosition = 30;

    auto* page = new SubtitleSetting(pad ? QStringLiteral("SubtitleSetting_iPad") : QStringLiteral("SubtitleSetting"));
    f.root.presentViewController(page, false);
    QCoreApplication::processEvents();
    CaptionView* preview = page->captionView();
    ASSERT_NE(preview, nullptr);
    QWidget* area = preview->view();
    QWidget* subView = area->parentWidget();
    // The tablet preview draws the stored size one and a half times as large: 21 gives 31.5 points
    // there and 21 on the phone. The stored value stays unscaled.
    const double scale = pad ? 1.5 : 1.0;
    const int areaH = pad ? 375 : 250;

    // Opening: the subtitle profile, white outlined text at the bottom, 10 points up.
    EXPECT_EQ(page->selectedCaption(), 0);
    EXPECT_TRUE(page->captionButton1()->isChecked());
    EXPECT_DOUBLE_EQ(preview->labelPointSize(), 21 * scale);
    EXPECT_TRUE(preview->center()->isOutline());
    EXPECT_EQ(preview->center()->textColor(), QColor(Qt::white));
    EXPECT_EQ(area->geometry(), QRect(0, subView->height() - areaH - 10, subView->width(), areaH));
    EXPECT_FALSE(preview->center()->text().isEmpty());
    const QImage first = f.shot(QStringLiteral("subtitle-style-%1-open").arg(GetParam().name));
    const Tones white = tonesIn(first, f.window(), area);
    EXPECT_GT(white.light, 200) << "white caption text on the preview";

    // Size, colour, outline and position of the subtitle profile.
    f.click(page->button("fontSizeUp"));
    f.click(page->button("fontSizeUp"));
    EXPECT_EQ(s->captionSize, 23);
    EXPECT_DOUBLE_EQ(preview->labelPointSize(), 23 * scale);
    // Colour has two states here: 1 puts black text in a white outline, and the next click returns
    // it to 0. The third click leaves it at 1 for the plain-text shot.
    f.click(page->colorButton());
    EXPECT_EQ(s->captionColor, 1);
    EXPECT_EQ(preview->center()->textColor(), QColor(Qt::black));
    EXPECT_EQ(preview->center()->outlineColor(), QColor(Qt::white));
    EXPECT_EQ(page->colorImage(), QStringLiteral("004_setting_subtitle_control_button_text_black.png"));
    f.click(page->colorButton()); // twice: back to white
    EXPECT_EQ(s->captionColor, 0);
    f.click(page->colorButton());
    // The outline field counts the other way from its name: 0 is outlined, 1 is plain.
    f.click(page->borderButton());
    EXPECT_EQ(s->captionOutline, 1);
    EXPECT_FALSE(preview->center()->isOutline());
    EXPECT_EQ(page->borderImage(), QStringLiteral("004_setting_subtitle_control_button_text_shadow.png"));
    f.click(page->button("posUp"));
    EXPECT_EQ(s->captionPosition, 15);
    // QRect::bottom() is one less than top plus height, hence the + 1. The position moves in steps
    // of 5, so 10 became 15.
    EXPECT_EQ(area->geometry().bottom() + 1, subView->height() - 15);
    const QImage black = f.shot(QStringLiteral("subtitle-style-%1-black-plain").arg(GetParam().name));
    const Tones blackTones = tonesIn(black, f.window(), area);
    // Compared with the white shot instead of with zero, so light pixels that don't come from text
    // are tolerated: with 1000 before, up to 99 may remain.
    EXPECT_LT(blackTones.light, white.light / 10) << "black plain text leaves no white on the preview";

    // The second profile: its own size, the preview at the top, position moving the other way.
    f.click(page->captionButton2());
    EXPECT_EQ(page->selectedCaption(), 1);
    EXPECT_FALSE(page->captionButton1()->isChecked());
    // With the position inverted the value is the distance from the top edge, so the same up
    // button lowers it: 30 becomes 25, where the first profile went from 10 to 15.
    EXPECT_EQ(preview->invertPosition(), 1);
    EXPECT_DOUBLE_EQ(preview->labelPointSize(), 18 * scale);
    EXPECT_EQ(area->geometry().top(), 30);
    EXPECT_EQ(preview->center()->textColor(), QColor(Qt::white)) << "the second profile's own colour";
    f.click(page->button("fontSizeUp"));
    f.click(page->button("posUp"));
    f.click(page->colorButton());
    EXPECT_EQ(s->closedCaptionSize, 19);
    EXPECT_EQ(s->closedCaptionPosition, 25);
    EXPECT_EQ(s->closedCaptionColor, 1);
    EXPECT_EQ(area->geometry().top(), 25);
    EXPECT_EQ(s->captionSize, 23) << "the first profile keeps its values";
    EXPECT_EQ(s->captionColor, 1);
    f.shot(QStringLiteral("subtitle-style-%1-second").arg(GetParam().name));

    // Saved at their offsets in settings.dat.
    ASSERT_TRUE(WriteSettingValue());
    // Each profile is a run of four 4-byte fields, size, outline, colour and position, at bytes 36
    // to 51 and 164 to 179. Outline and colour are both 1 in the first; the second, with outline 0
    // and colour 1, shows which of them comes first.
    const QByteArray image = readFile(QString::fromStdString(shell::settingsFilePath()));
    EXPECT_EQ(fieldAt<float>(image, 36), 23.0f);
    EXPECT_EQ(fieldAt<int32_t>(image, 40), 1);
    EXPECT_EQ(fieldAt<int32_t>(image, 44), 1);
    EXPECT_EQ(fieldAt<float>(image, 48), 15.0f);
    EXPECT_EQ(fieldAt<float>(image, 164), 19.0f);
    EXPECT_EQ(fieldAt<int32_t>(image, 168), 0);
    EXPECT_EQ(fieldAt<int32_t>(image, 172), 1);
    EXPECT_EQ(fieldAt<float>(image, 176), 25.0f);

    // Back: the page goes and an open player is told to re-style its captions.
    int posted = 0;
    // The address of posted serves as the observer's identity for the removal below. The handler
    // refers to that local variable, so the observer has to be removed before the test ends.
    platform::NotificationCenter::defaultCenter().addObserver(&posted, "NotiSettingCaptionPositionChanged",
                                                              [&](const platform::Notification&) { ++posted; });
    QPointer<SubtitleSetting> alive = page;
    f.click(page->view()->findChild<QPushButton*>(QStringLiteral("backButton")));
    platform::NotificationCenter::defaultCenter().removeObserver(&posted);
    EXPECT_EQ(posted, 1);
    EXPECT_TRUE(runUntil([&] { return alive.isNull(); }, 5000));
}

TEST_P(SubtitleStylePage, SizeAndPositionStopAtTheirLimits) {
    Fixture f(GetParam());
    const bool pad = GetParam().idiom == Idiom::Pad;
    // The upper bound of the position differs by idiom. Zero is no lower bound: two of the cases
    // step from 2 to -3.
    const float cap = pad ? 854 : 350;
    auto* page = new SubtitleSetting;
    f.root.presentViewController(page, false);
    SettingValue* s = GetSettingValue();
    struct Case {
        int profile;
        const char* button;
        float size, position;
        float wantSize, wantPosition;
    };
    // On the phone, 348 + 5 = 353 is cut to 350, and 390 - 5 = 385, still over the bound, becomes
    // 350 as well. Profile 1 counts from the top, so its down button adds: 349 + 5 ends at 350.
    // Sizes hold at 36 and 6.
    const Case cases[] = {
        {0, "fontSizeUp", 36, 10, 36, 10},    {0, "fontSizeDown", 6, 10, 6, 10},  {1, "fontSizeUp", 36, 10, 36, 10},
        {1, "fontSizeDown", 7, 10, 6, 10},    {0, "posUp", 20, cap - 2, 20, cap}, {0, "posDown", 20, cap + 40, 20, cap},
        {1, "posDown", 20, cap - 1, 20, cap}, {1, "posUp", 20, 2, 20, -3},        {0, "posDown", 20, 2, 20, -3},
    };
    for (const Case& c : cases) {
        // References into the live settings: the starting values are written through them before
        // the clicks, and the outcome is read back through them. Both fields are checked, so a
        // size button that moved the position would fail too.
        float& size = c.profile ? s->closedCaptionSize : s->captionSize;
        float& position = c.profile ? s->closedCaptionPosition : s->captionPosition;
        size = c.size;
        position = c.position;
        f.click(c.profile ? page->captionButton2() : page->captionButton1());
        f.click(page->button(c.button));
        EXPECT_EQ(size, c.wantSize) << c.button << " profile " << c.profile;
        EXPECT_EQ(position, c.wantPosition) << c.button << " profile " << c.profile;
    }
}

TEST(SubtitleStylePageOnATablet, BackgroundFollowsTheTurn) {
    Fixture f(kProfiles[1]);
    auto* page = new SubtitleSetting(QStringLiteral("SubtitleSetting_iPad"));
    f.root.presentViewController(page, false);
    QCoreApplication::processEvents();
    // Copies of one pixmap share a cache key, so equality here needs imageNamed to hand back the
    // very pixmap the page shows and not a freshly loaded one with the same pixels.
    auto shown = [&] { return page->backgroundImage()->pixmap().cacheKey(); };
    EXPECT_EQ(shown(), platform::imageNamed("004_setting_subtitle_bg_landscape_ipad.png").cacheKey());
    f.screen.resize(768, 1024);
    EXPECT_EQ(shown(), platform::imageNamed("004_setting_subtitle_bg_portrait_ipad.png").cacheKey());
    f.shot(QStringLiteral("subtitle-style-pad-portrait"));
    // The preview stays at the bottom of the taller picture.
    QWidget* area = page->captionView()->view();
    EXPECT_EQ(area->geometry().bottom() + 1, area->parentWidget()->height() - GetSettingValue()->captionPosition);
}

INSTANTIATE_TEST_SUITE_P(Profiles, SubtitleStylePage, testing::ValuesIn(kProfiles),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the encoding picker ----------------------------------------------------------------------------------------

std::string encode(const std::string& set, const QString& text) {
    std::string out;
    // The target encoding comes first and the source second. toStdString gives UTF-8, so the
    // result holds the same text in the given set.
    EXPECT_TRUE(platform::convertText(set, "UTF-8", text.toStdString(), out)) << set;
    return out;
}

QString writeFile(const QString& path, const std::string& bytes) {
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes.data(), qint64(bytes.size()));
    return path;
}

const QString kKorean = QStringLiteral("안녕하세요 자막입니다");
const QString kRussian = QStringLiteral("Привет, мир субтитров");

QString samiWith(const QString& text) {
    QString s = QStringLiteral("<SAMI>\n<HEAD><STYLE TYPE=\"text/css\"><!--\n.KRCC { Name:Korean; lang:ko-KR; }\n"
                               "--></STYLE></HEAD>\n<BODY>\n");
    // Each cue is followed 900 ms later by a blank one: number 2 shows from 2000 to 2900. The
    // appended number makes the cues differ, so the tests look for the text within a cue and not
    // for the whole cue.
    for (int i = 1; i <= 4; ++i)
        s += "<SYNC Start=" + QString::number(i * 1000) + "><P Class=KRCC>" + text + " " + QString::number(i) +
             "\n<SYNC Start=" + QString::number(i * 1000 + 900) + "><P Class=KRCC>&nbsp;\n";
    return s + QStringLiteral("</BODY>\n</SAMI>\n");
}

QString subRipWith(const QString& text) {
    QString s;
    // arg replaces all occurrences of the lowest marker, so the first call fills in the numbers
    // and the second the text. The time has room for one digit: i = 2 gives 00:00:02,000, and a
    // tenth cue would need another pattern.
    for (int i = 1; i <= 4; ++i)
        s += QStringLiteral("%1\n00:00:0%1,000 --> 00:00:0%1,900\n%2 %1\n\n").arg(i).arg(text);
    return s;
}

// Looks both titles up and packs the group's index above the low 16 bits: group 2 and entry 3 give
// 0x20003. Working from titles keeps the tests independent of the order of the lists. A title that
// isn't found gives -1 and fails here.
SubtitleEncoding valueOf(const QString& group, const QString& entry) {
    const int g = subtitleEncodingGroups().indexOf(group);
    const int e = subtitleEncodingEntries(g).indexOf(entry);
    EXPECT_GE(g, 0);
    EXPECT_GE(e, 0);
    return (g << 16) | e;
}

// The first cue's text as the parser reads the file with the stored choice.
QString firstCue(const QString& path) {
    SubtitleParser p;
    p.setFilename(path);
    if (!p.openFileTestWithExtensionChange() || !p.parsing()) return QString();
    for (int i = 0; i < p.sentenceCount(); ++i)
        if (p.sentence()[size_t(i)].length > 0) return p.preparedText(i);
    return QString();
}

class EncodingPicker : public testing::TestWithParam<ProfileCase> {};

TEST_P(EncodingPicker, WrongGroupBreaksTheTextAndTheRightEntryMendsIt) {
    Fixture f(GetParam());
    const QString dir = QString::fromStdString(f.docs.path());
    QDir().mkpath(dir);
    struct Case {
        QString file;
        std::string bytes;
        QString text, wrongGroup, wrongEntry, group, entry;
    };
    // In CP1251 the first Russian letter is byte 0xCF, which WINDOWS-1252 shows as Ï; the CP949
    // bytes aren't the UTF-8 form of the Korean text either. So each file is readable under its
    // right entry and broken under the wrong one.
    const Case cases[] = {
        {QStringLiteral("drama.smi"), encode("CP949", samiWith(kKorean)), kKorean, QStringLiteral("Unicode"),
         QStringLiteral("UTF-8"), QStringLiteral("Korean"), QStringLiteral("CP949")},
        {QStringLiteral("film.srt"), encode("WINDOWS-1251", subRipWith(kRussian)), kRussian, QStringLiteral("Western"),
         QStringLiteral("WINDOWS-1252"), QStringLiteral("Cyrillic"), QStringLiteral("WINDOWS-1251")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.toStdString());
        const QString path = writeFile(dir + "/" + c.file, c.bytes);
        // The default points at the wrong group; the file has no choice of its own yet.
        GetSettingValue()->subtitleEncoding = valueOf(c.wrongGroup, c.wrongEntry);
        EXPECT_NE(firstCue(path).left(5), c.text.left(5));

        SubtitleEncodingView* picker = SubtitleEncodingView::presentForFile(&f.root, path);
        // Ends the presenting animation at once, so that later clicks find the page at its final
        // place.
        platform::AnimationClock::finishAll();
        QPointer<SubtitleEncodingView> alive = picker;
        ASSERT_TRUE(runUntil([&] { return picker->previewCount() >= 1; }));
        EXPECT_EQ(picker->subtitleLabel()->text(), c.file);
        EXPECT_EQ(picker->groupColumn()->currentRow(), valueOf(c.wrongGroup, c.wrongEntry) >> 16);
        EXPECT_FALSE(picker->textView()->toPlainText().contains(c.text)) << "broken under the wrong group";
        EXPECT_TRUE(picker->lastPreviewOffMainThread());
        f.shot(QStringLiteral("encoding-%1-%2-wrong").arg(GetParam().name, c.file));

        // A group click resets the entry column to its first row; the preview follows only after a pause.
        const int shown = picker->previewCount();
        f.clickRow(picker->groupColumn(), valueOf(c.group, c.entry) >> 16);
        EXPECT_EQ(picker->selectLow(), 0);
        EXPECT_EQ(picker->entryColumn()->currentRow(), 0);
        EXPECT_EQ(picker->entryColumn()->item(0)->text(), QStringLiteral("Auto"));
        // The group click leaves one delayed call waiting. This and the unchanged count are read
        // right after the click; a wait in between would let the preview arrive.
        EXPECT_EQ(platform::pendingPerforms(picker), 1);
        EXPECT_EQ(picker->previewCount(), shown);
        f.clickRow(picker->entryColumn(), valueOf(c.group, c.entry) & 0xFFFF);
        EXPECT_EQ(picker->value(), valueOf(c.group, c.entry));
        // Waits for the text and not for the count, since a preview for the group's first row
        // could arrive before the one for the clicked entry.
        ASSERT_TRUE(runUntil([&] { return picker->textView()->toPlainText().contains(c.text); }))
            << picker->textView()->toPlainText().left(200).toStdString();
        EXPECT_TRUE(picker->lastPreviewOffMainThread());
        f.shot(QStringLiteral("encoding-%1-%2-right").arg(GetParam().name, c.file));

        // Back keeps the choice in the file's record (saved) and as the default; the next reading is right.
        f.click(picker->view()->findChild<QPushButton*>(QStringLiteral("backBtn")));
        EXPECT_TRUE(runUntil([&] { return alive.isNull(); }));
        EXPECT_EQ(GetSettingValue()->subtitleEncoding, valueOf(c.group, c.entry));
        // The default goes back to the wrong entry, so the last reading can come out right only
        // through the file's own record, reloaded from disk.
        GetSettingValue()->subtitleEncoding = valueOf(c.wrongGroup, c.wrongEntry);
        ReadInformation(); // from the saved fileInfo.dat
        const QByteArray name = c.file.toUtf8();
        // The record is looked up by the bare file name in UTF-8, not by the path. The lock taken
        // here is given back by the release below, so the field is read in between.
        FileInfo* info = CreateFileInfoWithLock(name.constData(), 0);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->encoding, valueOf(c.group, c.entry));
        ReleaseFileInfoWithUnlock();
        EXPECT_TRUE(firstCue(path).startsWith(c.text)) << firstCue(path).toStdString();
    }
}

TEST_P(EncodingPicker, AFileThatCannotBeOpenedShowsOffAndDefaultAndNoPreview) {
    Fixture f(GetParam());
    SubtitleEncodingView* picker =
        SubtitleEncodingView::presentForFile(&f.root, QString::fromStdString(f.docs.path()) + "/missing.smi");
    EXPECT_TRUE(runUntil([&] { return picker->segmentTitles().size() == 2; }));
    // The reading of the file ends (in failure) and its outcome is shown: nothing left that could bring a preview.
    ASSERT_TRUE(runUntil([&] { return !picker->isLoading(); }));
    EXPECT_EQ(platform::pendingPerforms(picker), 0);
    // Checked again once loading is over, as the first wait could have ended before the failure
    // was known.
    EXPECT_EQ(picker->segmentTitles().size(), 2);
    EXPECT_EQ(picker->segmentTitles().value(1), QStringLiteral("Default"));
    EXPECT_EQ(picker->previewCount(), 0);
    EXPECT_TRUE(picker->textView()->toPlainText().isEmpty());
    // The groups don't depend on the file: their column is filled even though nothing could be
    // read.
    EXPECT_GT(picker->groupColumn()->count(), 5);
}

INSTANTIATE_TEST_SUITE_P(Profiles, EncodingPicker, testing::ValuesIn(kProfiles),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
