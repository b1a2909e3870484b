/*
 * Builds the player's music screen: square art and track text in a view laid behind the attach
 * widget's other children, and a list panel handed over to the live player's view. The list goes
 * in first: setMusicList stores the folder and feeds the table, and setCurrentPlayItem then needs
 * both to find the art and the tags. Resizes of either host widget reach eventFilter, which ends
 * in layoutSubviews; that picks the portrait or landscape layout for the frames and then places
 * what is inside them. The panel has a foreign parent that may destroy it first, so its pointer is
 * checked before use.
 */
#include "player/MusicViewController.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Device.h"
#include "platform/ui/Graphics.h"
#include "player/MusicTableView.h"
#include "player/PlayerHost.h"
#include "shell/FileInfo.h"
#include "shell/ScreenFacts.h"

#include <QEvent>
#include <QFileInfo>
#include <algorithm>

namespace {
const char* const kPlaceholder = "005_musicplayer_thumbnail.png";
constexpr int kArtPhone = 260;
constexpr int kArtPad = 300;      // the art frame's nib size on a tablet
constexpr int kArtPadWidest = 338; // its widest on a tablet held sideways
constexpr int kInfoHeight = 64;

bool isPad() {
    return platform::Device::current().isPad();
}
} // namespace

MusicViewController::MusicViewController(PlayerHost* parent, QWidget* attach)
    : platform::ViewController(platform::ViewController::deviceNibName(QStringLiteral("MusicViewController")), parent),
      m_parent(parent) {
    // Asking for the view comes first: the labels, frames and list panel used below are created in
    // loadView.
    QWidget* v = view();
    if (attach) {
        v->setParent(attach);
        v->setGeometry(attach->rect());
        v->lower();
        v->show();
        attach->installEventFilter(this);
    }
    // The list panel goes into the live player screen's view, above its other children.
    PlayerHost* live = PlayerHost::mainPlayerView();
    QWidget* host = live ? live->view() : attach;
    if (host) {
        m_musicFullView->setParent(host);
        m_musicFullView->raise();
        m_musicFullView->show();
        // This widget may be the same as `attach`; Qt keeps one registration per filter object, so
        // a resize is still handled once.
        host->installEventFilter(this);
    }
    if (!isPad()) {
        // Phone art grows with the shorter screen side, whichever way the device is held: a side
        // of 375 gives 260 * 375 / 320 = 304 after truncation. The phone layouts only move this
        // frame, so the size set here lasts.
        const double k = std::min(shell::currentScreenWidth(), shell::currentScreenHeight()) / 320.0;
        m_musicFrame->resize(static_cast<int>(kArtPhone * k), static_cast<int>(kArtPhone * k));
    }
    layoutSubviews();
}

MusicViewController::~MusicViewController() {
    // Once moved to the player's view the panel no longer goes away with this view, so it is
    // deleted here. If its new parent was destroyed first, the QPointer is null and the delete
    // does nothing.
    delete m_musicFullView.data();
}

void MusicViewController::loadView() {
    auto* v = new QWidget;
    v->setObjectName(QStringLiteral("MusicViewController"));
    v->setAttribute(Qt::WA_StyledBackground, true);
    v->setStyleSheet(QStringLiteral("#MusicViewController { background-color: rgb(14,15,18); }"));
    const int art = isPad() ? kArtPad : kArtPhone;
    m_musicFrame = new QWidget(v);
    m_musicFrame->setObjectName(QStringLiteral("musicFrame"));
    m_musicFrame->resize(art, art);
    m_imageView = new QLabel(m_musicFrame);
    m_imageView->setObjectName(QStringLiteral("imageView"));
    m_imageView->setScaledContents(true);
    m_imageView->setPixmap(platform::imageNamed(QLatin1String(kPlaceholder)));
    m_infoFrame = new QWidget(v);
    m_infoFrame->setObjectName(QStringLiteral("infoFrame"));
    m_infoFrame->resize(isPad() ? art : 220, kInfoHeight);
    m_albumLabel = new QLabel(m_infoFrame);
    m_albumLabel->setObjectName(QStringLiteral("albumLabel"));
    m_albumLabel->setAlignment(Qt::AlignCenter);
    m_albumLabel->setStyleSheet(QStringLiteral("color: white; font-size: 17px; font-weight: bold;"));
    m_songLabel = new QLabel(m_infoFrame);
    m_songLabel->setObjectName(QStringLiteral("songLabel"));
    m_songLabel->setStyleSheet(QStringLiteral("color: rgb(187,187,187); font-size: 13px;"));
    m_detailLabel = new QLabel(m_infoFrame);
    m_detailLabel->setObjectName(QStringLiteral("detailLabel"));
    m_detailLabel->setAlignment(Qt::AlignCenter);
    m_detailLabel->setStyleSheet(QStringLiteral("color: rgb(187,187,187); font-size: 13px;"));

    m_musicFullView = new QWidget(v);
    m_musicFullView->setObjectName(QStringLiteral("musicFullView"));
    m_musicFullView->setAttribute(Qt::WA_StyledBackground, true);
    // Its own style: the panel moves into the player screen's view, out of reach of this view's sheet.
    m_musicFullView->setStyleSheet(QStringLiteral("#musicFullView { background-color: rgba(24,25,29,235); }"));
    m_listTitleImage = new QLabel(m_musicFullView);
    m_listTitleImage->setObjectName(QStringLiteral("listTitleImage"));
    m_listTitleImage->setText(platform::localized(QStringLiteral("MusicList")));
    m_listTitleImage->setStyleSheet(QStringLiteral("color: white; font-size: 14px; font-weight: bold;"));
    m_musicTableView = new MusicTableView(m_musicFullView);
    m_musicTableView->setObjectName(QStringLiteral("musicTableView"));
    setView(v);
}

bool MusicViewController::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize && isViewLoaded()) {
        QWidget* v = view();
        // Only the attach widget is the view's parent. A resize of the panel's host leaves the
        // view's geometry alone, but still needs the layout pass below.
        if (watched == v->parentWidget()) v->setGeometry(v->parentWidget()->rect());
        layoutSubviews();
    }
    return platform::ViewController::eventFilter(watched, event);
}

void MusicViewController::setMusicList(const QVariantList& list, const QString& path) {
    m_list = list;
    // Kept for setCurrentPlayItem, which joins it with a bare file name to look up the track's
    // record.
    m_currentPath = path;
    m_musicTableView->setFolderList(list, path);
}

void MusicViewController::setCurrentPlayItem(const QString& name) {
    m_musicTableView->setCurrentPlayingItem(name);
    const QString full = m_currentPath.isEmpty() ? name : m_currentPath + QLatin1Char('/') + name;
    QImage art;
    // The format is named outright, so the file's suffix plays no part. A missing or unreadable
    // thumbnail leaves the image null and the placeholder is shown, which also clears the previous
    // track's art.
    art.load(MusicTableView::thumbnailFile(m_musicTableView->directory(), name), "JPG");
    m_imageView->setPixmap(art.isNull() ? platform::imageNamed(QLatin1String(kPlaceholder)) : QPixmap::fromImage(art));
    // Only the last suffix is dropped: "01.Intro.mp3" shows as "01.Intro".
    m_albumLabel->setText(QFileInfo(name).completeBaseName());
    // The song and detail labels overlap in the info frame (rows 28 to 46 and 30 to 50), so only
    // one of them may be visible.
    m_songLabel->hide();
    // Artist and album as the library found them in the file's tags.
    QStringList detail;
    // The release is paired with a successful find only. The texts are turned into QStrings before
    // it, so nothing below reads the record. Empty tags are skipped, which keeps a lone artist or
    // album free of a dangling dash.
    if (FileInfo* info = FindFileInfoWithLock(full.toUtf8().constData())) {
        for (const std::string& t : {FileInfoText(info->artist), FileInfoText(info->album)})
            if (!t.empty()) detail << QString::fromStdString(t);
        ReleaseFileInfoWithUnlock();
    }
    m_detailLabel->setText(detail.join(QStringLiteral(" \u2014 ")));
}

void MusicViewController::showMusicList(bool show) {
    if (m_musicFullView) m_musicFullView->setVisible(show);
}

void MusicViewController::layoutSubviews() {
    if (!m_musicFullView) return;
    // A square screen counts as landscape.
    if (shell::currentScreenWidth() < shell::currentScreenHeight())
        portraitLayout();
    else
        landscapeLayout();
    // The art stays square inside its frame.
    const int side = std::min(m_musicFrame->width(), m_musicFrame->height());
    // The frame need not be square: at 338 by 300 the side is 300 and the art starts at x = 19.
    // This has to follow the layout call, which sets the frame's size and place.
    m_imageView->setGeometry((m_musicFrame->width() - side) / 2, (m_musicFrame->height() - side) / 2, side, side);
    const int w = m_infoFrame->width();
    m_albumLabel->setGeometry(0, 0, w, 26);
    m_songLabel->setGeometry(0, 28, w, 18);
    m_detailLabel->setGeometry(0, 30, w, 20);
    m_listTitleImage->setGeometry(isPad() && shell::currentScreenWidth() >= shell::currentScreenHeight()
                                      ? (m_musicFullView->width() - 160) / 2
                                      : 10,
                                  0, 160, 30);
    // On a phone the player's repeat, shuffle and speed panel stands over the list panel's right-hand column: the
    // rows keep clear of it.
    const int tableW = m_musicFullView->width() - (isPad() ? 0 : PlayerHost::kRightPanelWidth);
    // The top 30 pixels hold the title. Widths and heights are held at zero or more, for a panel
    // smaller than the parts taken off it.
    m_musicTableView->setGeometry(0, 30, std::max(0, tableW), std::max(0, m_musicFullView->height() - 30));
}

namespace {

// Top inset: the key window's top safe-area inset from system 11 on, else the status bar's height.
double topInset() {
    return shell::systemVersion() >= 11 ? platform::Device::current().safeAreaInsets().top() : shell::statusBarHeight();
}

// 44 when the view's container lies below the top of the screen, else the top inset + 44.
int listTop(QWidget* v) {
    // The view's parent is the attach widget, so its grandparent is the container to measure. With
    // no grandparent the list is placed as if the container began at the screen's top, e.g. 64 for
    // an inset of 20.
    QWidget* grand = v->parentWidget() ? v->parentWidget()->parentWidget() : nullptr;
    const bool below = grand && grand->mapTo(grand->window(), QPoint(0, 0)).y() > 0;
    return below ? 44 : static_cast<int>(topInset() + 44);
}

} // namespace

void MusicViewController::portraitLayout() {
    QWidget* v = view();
    const int W = static_cast<int>(shell::currentScreenWidth());
    const int H = static_cast<int>(shell::currentScreenHeight());
    const QRect V = v->rect();
    const int B = PlayerHost::bottomBarSize();
    if (!isPad()) {
        m_musicFullView->setGeometry(0, listTop(v), V.width(), std::max(0, V.height() - 64 - 102));
        // Integer steps push the art down slightly on taller screens: a height of 480 gives 100,
        // 568 gives 102 and 896 gives 110.
        const int artY = (H - 480) / 40 + 100;
        m_musicFrame->move((V.width() - m_musicFrame->width()) / 2, artY);
        // QRect's bottom() is the last row inside the rectangle, so + 1 reaches the true edge and
        // + 10 is the gap.
        m_infoFrame->setGeometry(m_musicFrame->x(), m_musicFrame->geometry().bottom() + 1 + 10, 220, kInfoHeight);
        return;
    }
    // The tablet's panel is 385 high and ends where the bottom bar begins.
    m_musicFullView->setGeometry(0, V.height() - 385 - B, V.width(), 385);
    const int art = std::min(kArtPad, W);
    // Below 768 the whole group sits 40 higher. Both cases leave 20 between the art and the text:
    // 160 + 300 + 20 = 480.
    m_musicFrame->setGeometry((V.width() - art) / 2, W < 768 ? 120 : 160, art, art);
    m_infoFrame->setGeometry((V.width() - art) / 2, W < 768 ? 440 : 480, art, kInfoHeight);
}

void MusicViewController::landscapeLayout() {
    QWidget* v = view();
    const int W = static_cast<int>(shell::currentScreenWidth());
    const int H = static_cast<int>(shell::currentScreenHeight());
    const QRect V = v->rect();
    const int B = PlayerHost::bottomBarSize();
    if (!isPad()) {
        m_musicFullView->setGeometry(0, listTop(v), V.width(), std::max(0, V.height() - 64 - 52));
        // The art's right edge meets the middle of the screen and the text starts 10 beyond it. At
        // 568 wide with 260 of art, the art is at 24 and the text at 294.
        m_musicFrame->move(W / 2 - m_musicFrame->width(), 80);
        m_infoFrame->setGeometry(m_musicFrame->geometry().right() + 1 + 10, (H - 320) / 2 + 80, W / 2 - 60,
                                 kInfoHeight);
        return;
    }
    const int status = static_cast<int>(shell::statusBarHeight());
    // A narrow view gives the list its full width; a wider one splits in halves, with the art on
    // the left and the list on the right.
    if (V.width() <= 480)
        m_musicFullView->setGeometry(0, 64, V.width(), std::max(0, V.height() - 20 - 44 - B));
    else
        m_musicFullView->setGeometry(V.width() / 2, status + 44, V.width() / 2,
                                     std::max(0, V.height() - status - 44 - B));
    // The frame is centred in the left half: a view 1024 wide gives g = 338 and x = (512 - 338) /
    // 2 = 87. At 600 the half is only 300, so g fills it and x is 0.
    const int g = std::min(V.width() / 2, kArtPadWidest);
    const int x = (V.width() / 2 - g) / 2;
    m_musicFrame->setGeometry(x, 160, g, kArtPad);
    m_infoFrame->setGeometry(x, 480, g, kInfoHeight);
}
