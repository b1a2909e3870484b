/*
 * Shows entries as a grid: an item paints one file, folder or back entry, and a row holds up to
 * three of them. An item's setters store texts, pictures and flags, redraw() turns these into
 * rectangles and visibility, and paintEvent() draws from the result; the name label and edit
 * buttons are real child widgets. The row makes items when a count first asks for them, so
 * setEnableCell() or setInnerCount() comes before the setters that take an index. Touches and edit
 * requests go from the item to the row and on to the row's delegate.
 */
#include "FolderView/ThumbnailCell.h"

#include "FolderView/CellParts.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/FileNames.h"
#include "platform/ui/Graphics.h"
#include "shell/ExtChecker.h"
#include "shell/UIDeviceHardware.h"

#include <QPainter>
#include <QPixmapCache>
#include <QStyle>
#include <functional>

namespace {

bool isPad() {
    return platform::Device::current().isPad();
}

// A colour from components 0..1, each rounded to a byte.
QColor rgb(double r, double g, double b) {
    return QColor(qRound(r * 255), qRound(g * 255), qRound(b * 255));
}

QColor grey(double white) {
    return rgb(white, white, white);
}

// A bundle picture stretched to `size` as a label with scaled contents shows it (smoothly, once; kept in the pixmap
// cache).
QPixmap scaledImage(const QString& name, const QSize& size, qreal dpr) {
    // An empty size is normal here: a played part too short for one point has width 0. The null
    // pixmap returned draws nothing.
    if (name.isEmpty() || size.isEmpty()) return {};
    // Size and pixel ratio are part of the key, so the same picture in another size or on another
    // screen gets an entry of its own.
    const QString key =
        QStringLiteral("ThumbnailCell:%1:%2x%3@%4").arg(name).arg(size.width()).arg(size.height()).arg(dpr);
    QPixmap pm;
    if (QPixmapCache::find(key, &pm)) return pm;
    const QPixmap source = platform::imageNamed(name);
    if (source.isNull()) return {};
    // Scaled in device pixels: 62 by 1 at a ratio of 2 becomes 124 by 2, and the ratio set below
    // makes it draw as 62 by 1 again.
    pm = QPixmap::fromImage(source.toImage().scaled(size * dpr, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    pm.setDevicePixelRatio(dpr);
    QPixmapCache::insert(key, pm);
    return pm;
}

// Pixmaps of the pictures items show, and their forms fitted to an item, shared by the items that show the same
// picture (the icons a screenful of new items has in common); a few are kept, any picture passes through.
QPixmap sharedPixmap(const QString& key, const std::function<QPixmap()>& make) {
    static QHash<QString, QPixmap> kept;
    auto it = kept.find(key);
    if (it != kept.end()) return *it;
    // At 16 entries the whole store is emptied before the next goes in. Items holding a pixmap
    // keep it, since QPixmap copies share their data; only later requests have to make it again.
    if (kept.size() >= 16) kept.clear();
    return *kept.insert(key, make());
}

// The fonts and colours of the texts an item draws.
struct TextStyle {
    QFont font;
    QColor color;
};

struct Styles {
    TextStyle file, folder, back;
};

// Built at the first call and not at program start, as fonts need the running application. Both
// sets are made once and the device chooses between them.
const Styles& styles() {
    static const Styles pad{{platform::fontNamed(QStringLiteral("Helvetica"), 13), grey(0.733)},
                            {platform::fontNamed(QStringLiteral("Helvetica"), 13), rgb(0.686, 0.722, 0.757)},
                            {platform::fontNamed(QStringLiteral("Helvetica-Light"), 13), grey(0.478)}};
    static const Styles phone{{platform::fontNamed(QStringLiteral("Helvetica-Light"), 12), rgb(0.667, 0.678, 0.698)},
                              {platform::fontNamed(QStringLiteral("Helvetica-Light"), 12), grey(0.671)},
                              {platform::fontNamed(QStringLiteral("Helvetica-Light"), 13), grey(0.478)}};
    return isPad() ? pad : phone;
}

} // namespace

// --- item -------------------------------------------------------------------------------------------------------

int ThumbnailCell::iPhoneCellWidth() {
    const double h = platform::Device::current().screenModeSize().height();
    return h <= 1136 ? 143 : h <= 1334 ? 171 : h <= 2208 ? 200 : 185;
}

int ThumbnailCell::iPhoneCellHeight() {
    const double h = platform::Device::current().screenModeSize().height();
    return h <= 1136 ? 209 : h <= 1334 ? 229 : h <= 2208 ? 261 : 271;
}

// Shares the space left by the items equally among the gaps between and beside them, with three
// items on a wide screen and two on an upright one. A row 320 wide with items of 143 leaves 320 -
// 286 = 34, which over 3 gaps gives 11.
int ThumbnailCell::iPhoneCellWidthMargine(float rowWidth) {
    const int c = UIDeviceHardware::currentScreenWidth() > UIDeviceHardware::currentScreenHeight() ? 3 : 2;
    return static_cast<int>((rowWidth - static_cast<float>(iPhoneCellWidth() * c)) / static_cast<float>(c + 1));
}

// Upright, the vertical gap equals the horizontal one. Sideways, the item is centred in the screen
// height less 102: a height of 320 with an item of 209 leaves 9, so the gap is 4.
int ThumbnailCell::iPhoneCellHeightMargine(float rowWidth) {
    const float w = UIDeviceHardware::currentScreenWidth(), h = UIDeviceHardware::currentScreenHeight();
    if (h > w) return iPhoneCellWidthMargine(rowWidth);
    return static_cast<int>((h - 102.0f - static_cast<float>(iPhoneCellHeight())) * 0.5f);
}

QSize ThumbnailCell::itemSize() {
    return isPad() ? QSize(306, 190) : QSize(iPhoneCellWidth(), iPhoneCellHeight());
}

// Everything but the name is painted by the item, and the edit buttons wait until edit mode, which
// keeps a new item cheap.
ThumbnailCell::ThumbnailCell(QWidget* parent) : QPushButton(parent) {
    setFlat(true);
    setFocusPolicy(Qt::NoFocus);
    const QSize size = itemSize();
    // Comes before m_name exists, although resizeEvent() leads to redraw(), which uses it: Qt
    // holds back the resize event of a hidden widget until it is about to be shown.
    resize(size);
    m_background = platform::whiteColor(isPad() ? 0.176 : 0.271);
    m_name = new QLabel(this);
    m_name->setFont(platform::fontNamed(QStringLiteral("Helvetica"), isPad() ? 16 : 13));
    // Lets a touch on the name reach the button beneath it.
    m_name->setAttribute(Qt::WA_TransparentForMouseEvents);
    // White without a style sheet of its own: one per item would cost more to make and show than the item itself.
    QPalette palette = m_name->palette();
    palette.setColor(QPalette::WindowText, Qt::white);
    m_name->setPalette(palette);
    // (A label in a button would take the button's text colour.)
    m_name->setForegroundRole(QPalette::WindowText);
    m_name->setWordWrap(true);
    m_name->setObjectName(QStringLiteral("name"));
    m_lockImage = QStringLiteral("002_explorer_bottom_button_lock.png");
    m_pointImage = QStringLiteral("002_explorer_runtime_point_blank.png");
    redraw();
}

// A leading dot is dropped from the shown text for folders only; getName() callers still get the
// name as given. The lock flag is cleared for the new entry, so setIsLock() comes after this.
void ThumbnailCell::setName(const QString& name, bool isFolder) {
    m_orginalName = name;
    m_isFolder = isFolder;
    m_name->setText(platform::displayFileName(isFolder && name.startsWith(QLatin1Char('.')) ? name.mid(1) : name));
    if (!isPad()) m_background = platform::whiteColor(isFolder ? 0.176 : 0.271);
    m_isLock = false;
    redraw();
}

// Prepares `pm` for the thumbnail area and keeps the result in m_shown for painting. The area is
// set by redraw(), the way of fitting by the kind of entry, so both have to be known first.
void ThumbnailCell::showThumb(const QPixmap& pm) {
    const QSize area = m_thumbRect.size();
    if (pm.isNull() || area.isEmpty()) {
        m_shown = pm;
        // Key 0 marks that nothing was fitted, so the next picture is not taken for the one
        // already shown.
        m_shownKey = 0;
        update();
        return;
    }
    const bool music = !m_isFolder && ExtChecker::isMusic(m_orginalName);
    // redraw() comes here after nearly every setter; with picture, area and kind unchanged there
    // is nothing to scale again.
    if (pm.cacheKey() == m_shownKey && area == m_shownArea && music == m_shownMusic) return;
    m_shownKey = pm.cacheKey();
    m_shownArea = area;
    m_shownMusic = music;
    const QString key = QStringLiteral("%1:%2x%3").arg(pm.cacheKey()).arg(area.width()).arg(area.height());
    // Music pictures are shown whole: they are shrunk or enlarged until they just fit the area.
    if (music) {
        m_shown = sharedPixmap(key + QStringLiteral(":fit"),
                               [&] { return pm.scaled(area, Qt::KeepAspectRatio, Qt::SmoothTransformation); });
    } else if (m_isFolder || m_isBackButton || pm.width() <= area.width() / 2) {
        // Icons keep their own size; pictures fill the area and are clipped.
        m_shown = pm;
    } else {
        // Enlarged or shrunk until the area is covered, then cut around the middle: 640 by 480 for
        // an area of 230 by 112 becomes 230 by 172, and the cut starts 30 rows down.
        m_shown = sharedPixmap(key + QStringLiteral(":fill"), [&] {
            const QPixmap filled = pm.scaled(area, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
            return filled.copy((filled.width() - area.width()) / 2, (filled.height() - area.height()) / 2, area.width(),
                               area.height());
        });
    }
    update();
}

// The same image again is ignored, judged by cache key and not by content. A null image always
// goes through, since it clears the picture. The conversion to a pixmap is shared among items with
// the same image.
void ThumbnailCell::setThumbnail(const QImage& image) {
    if (!image.isNull() && image.cacheKey() == m_image.cacheKey()) return;
    m_image = image;
    m_pixmap = image.isNull()
                   ? QPixmap()
                   : sharedPixmap(QString::number(image.cacheKey()), [&] { return QPixmap::fromImage(image); });
    m_thumbName.clear();
    showThumb(m_pixmap);
}

// Switches the item to a back entry or out of it. For the back entry m_showMain turns off the
// painting of thumbnail, texts and bar in one go; switching back also removes the text and icon,
// which a reused item would otherwise keep.
void ThumbnailCell::setBackButton(bool isBack, const QString& folder) {
    m_isBackButton = isBack;
    m_showMain = !isBack;
    m_name->setVisible(!isBack);
    if (isBack) {
        m_backText = QStringLiteral("/ %1").arg(folder);
        if (!isPad()) setIcon(platform::imageNamed(QStringLiteral("002_explorer_list_back_iphone.png")));
    } else {
        m_backText.clear();
        setIcon(QIcon());
    }
    redraw();
}

void ThumbnailCell::setCountSubDirectory(int folders, int files, const QDateTime& date) {
    m_folderCountText = QString::number(folders);
    m_fileCountText = QString::number(files);
    m_dateText = date.isValid() ? date.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")) : QString();
    // Repainting is enough: these texts sit in fixed rectangles, while size, resolution and
    // duration on a pad are placed by their width and need redraw().
    update();
}

void ThumbnailCell::setFileSize(qint64 size) {
    m_sizeText = ExtChecker::getFileSizeToString(static_cast<uint64_t>(size < 0 ? 0 : size));
    redraw();
}

void ThumbnailCell::setResolution(int width, int height) {
    m_resolutionText =
        width != 0 && height != 0 ? QString::asprintf("%dX%d", width, height) : QStringLiteral("----X----");
    redraw();
}

// Starts from the state for nothing played, so each branch below only adds to it. Unlike the list
// row, a started entry shows played and remaining time here whatever its kind or the width.
void ThumbnailCell::setDuration(int d, int p, bool e) {
    m_fillWidth = 0;
    m_pointX = 0;
    m_fillImage.clear();
    m_pointImage = QStringLiteral("002_explorer_runtime_point_blank.png");
    if (d == 0) {
        m_durationText = QStringLiteral("--:--");
    } else {
        if (p != 0)
            m_durationText =
                QStringLiteral("%1/%2").arg(ExtChecker::secToNString(p, false), ExtChecker::secToNString(d - p, false));
        else
            m_durationText = ExtChecker::secToNString(d, false);
        if (p >= 1) {
            m_fillImage = e ? QStringLiteral("002_explorer_runtime_line_lightgray.png")
                            : QStringLiteral("002_explorer_runtime_line_red.png");
            // Share played of the 62-point track: p = 30 of d = 120 gives 15.5, cut to 15 for both
            // the fill width and the marker.
            const float f = static_cast<float>(p) / static_cast<float>(d) * 62.0f;
            m_fillWidth = static_cast<int>(f);
            m_pointX = static_cast<int>(f);
            m_pointImage = e ? QStringLiteral("002_explorer_runtime_point_lightgray.png")
                             : QStringLiteral("002_explorer_runtime_point_red.png");
        }
    }
    redraw();
}

// A folder takes its large picture from here, replacing an earlier thumbnail; for other entries
// only the flag is kept.
void ThumbnailCell::setIsLock(bool lock) {
    m_isLock = lock;
    if (!m_isFolder) return;
    const QString suffix = isPad() ? QStringLiteral("_ipad.png") : QStringLiteral("_iphone.png");
    m_thumbName = (lock ? QStringLiteral("002_explorer_list_thumb_bigicon_folder2")
                        : QStringLiteral("002_explorer_list_thumb_bigicon_folder")) +
                  suffix;
    // Forgetting the image lets setThumbnail() accept the same one again; otherwise it would count
    // as unchanged and the folder picture would stay.
    m_image = QImage();
    m_pixmap = platform::imageNamed(m_thumbName);
    showThumb(m_pixmap);
    m_lockImage = lock ? QStringLiteral("002_explorer_bottom_button_lock2e.png")
                       : QStringLiteral("002_explorer_bottom_button_lock.png");
    redraw();
}

void ThumbnailCell::setIsCheck(bool check) {
    // The back entry cannot be chosen, so it never takes a check mark.
    if (m_isBackButton) return;
    m_isCheck = check;
    update();
}

void ThumbnailCell::setCheckVisible(bool visible) {
    if (visible == m_checkVisible) return;
    m_checkVisible = visible;
    // Needs more than a repaint, since the edit buttons appear and disappear with the box.
    redraw();
}

void ThumbnailCell::resizeEvent(QResizeEvent* event) {
    QPushButton::resizeEvent(event);
    // The phone layout is derived from the item's width and height, so a new size needs new
    // rectangles.
    redraw();
}

// Makes both buttons together; redraw() relies on this when it tests m_rename alone and then uses
// m_lock as well.
void ThumbnailCell::makeEditButtons() {
    if (m_rename) return;
    m_rename = cellparts::makeButton(this, QStringLiteral("002_explorer_editmode_button_rename.png"), QSize(34, 34));
    m_rename->setObjectName(QStringLiteral("renameButton"));
    m_lock = cellparts::makeButton(this, m_lockImage, QSize(34, 34));
    m_lock->setObjectName(QStringLiteral("lockButton"));
    cellparts::connectEditButtons(this, m_rename, m_lock);
}

// Works out from kind, device, size and edit mode what shows and where. It paints nothing itself
// but ends with a request to repaint, so it may be called after any change and repeated freely.
void ThumbnailCell::redraw() {
    const int W = width();
    const bool pad = isPad();
    const bool folder = m_isFolder;
    const bool music = !folder && ExtChecker::isMusic(m_orginalName);
    const bool file = !folder && !m_isBackButton;
    m_showFrame = file && !music && pad;
    m_showStrip = pad;
    m_showLine = !pad && file;
    m_showBar = file;
    m_showFolderInfo = folder;
    // These flags must be set before the pad branch, which passes over texts that are not shown
    // when it packs the strip.
    m_duration.shown = m_size.shown = file;
    m_resolution.shown = file && !music;
    m_back.shown = m_isBackButton;
    if (pad) {
        m_thumbRect = QRect(38, 10, 230, 112);
        m_name->setGeometry(4, 122, 298, 42);
        m_name->setAlignment(Qt::AlignCenter);
        m_stripRect = QRect(0, 167, 306, 23);
        m_checkRect = QRect(12, 10, 17, 17);
        m_back.rect = QRect(4, 130, 298, 42);
        m_renameRect = QRect(268, 10, 38, 40);
        m_lockRect = QRect(268, 10 + 112 - 40, 38, 40);
        // The file texts, right-aligned in the strip, 14 points apart.
        int x = 306 - 5;
        // Goes from right to left: resolution, size, duration. A resolution text 60 wide takes 62
        // and lies from 239 to 301; the size then ends at 225. For music the resolution is left
        // out and the size moves to the right edge.
        for (Text* t : {&m_resolution, &m_size, &m_duration}) {
            if (!t->shown) continue;
            const QString& text = t == &m_resolution ? m_resolutionText : t == &m_size ? m_sizeText : m_durationText;
            const int w = QFontMetrics(styles().file.font).horizontalAdvance(text) + 2;
            x -= w;
            t->rect = QRect(x, 169, w, 19);
            x -= 14;
        }
        m_barRect = QRect(4, 167 + 8, 70, 7);
        m_folderInfoRect = QRect(0, 167, 306, 23);
        // Date and counts are given relative to m_folderInfoRect, because paintEvent() moves the
        // origin there before drawing them.
        m_date.rect = QRect(8, 3, 130, 17);
        m_folderCount.rect = QRect(199, 3, 40, 17);
        m_fileCount.rect = QRect(259, 3, 45, 17);
    } else {
        // Keeps the proportion 143 to 86 at any width; multiplied first, as integer division would
        // give 0 for widths under 143. A width of 171 gives 102.
        const int thumbH = W * 86 / 143;
        m_thumbRect = QRect(0, 0, W, thumbH);
        m_checkRect = QRect(0, 0, 34, 34);
        m_lockRect = QRect(W - 34, 0, 34, 34);
        m_renameRect = QRect(W - 34, 36, 34, 34);
        m_back.rect = QRect(4, 140, W - 8, 42);
        m_folderInfoRect = QRect(0, height() - 46, W, 46);
        m_date.rect = QRect(8, 4, W - 16, 18);
        m_folderCount.rect = QRect(27, 24, 36, 18);
        m_fileCount.rect = QRect(85, 24, 50, 18);
        if (folder) {
            m_thumbRect = QRect(0, 5, W, thumbH);
            m_name->setGeometry(8, 5 + thumbH, W - 16, 36);
            m_name->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        } else {
            m_name->setGeometry(8, thumbH + 2, W - 16, 36);
            m_name->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
            // The parts below the name are stacked by moving `y` down. With a picture 86 high the
            // line is at 124, duration at 127, size at 143 and resolution at 159.
            int y = thumbH + 2 + 36;
            m_lineRect = QRect(8, y, W - 16, 1);
            y += 3;
            m_duration.rect = QRect(8, y, 120, 16);
            y += 16;
            m_size.rect = QRect(8, y, 60, 16);
            y += 16;
            // Music has no resolution line, so the bar moves up by 16.
            if (!music) {
                m_resolution.rect = QRect(8, y, 75, 16);
                y += 16;
            }
            m_barRect = QRect(8, y + 7, 70, 7);
        }
    }
    m_back.flags = Qt::AlignCenter | Qt::TextWordWrap;
    // Buttons only in edit mode (while the check box shows); made the first time they show.
    const bool rename = m_checkVisible && !m_isBackButton;
    const bool lock = m_checkVisible && folder && !m_isBackButton;
    if (rename || lock) makeEditButtons();
    // Runs outside edit mode too once the buttons exist, as they then have to be hidden.
    if (m_rename) {
        m_rename->setGeometry(m_renameRect);
        m_lock->setGeometry(m_lockRect);
        m_rename->setEnabled(!m_isLock);
        m_lock->setIcon(platform::imageNamed(m_lockImage));
        m_rename->setVisible(rename);
        m_lock->setVisible(lock);
    }
    // Last, because the thumbnail area may have changed above and the picture is fitted to it.
    if (!m_pixmap.isNull()) showThumb(m_pixmap);
    update();
}

void ThumbnailCell::drawText(QPainter& p, const Text& t, const QString& text, const QFont& font,
                             const QColor& color) const {
    if (!t.shown || text.isEmpty()) return;
    p.setFont(font);
    p.setPen(color);
    // The direction is taken from the text itself, so an entry reads the same whatever layout
    // direction the application has.
    const int direction = text.isRightToLeft() ? Qt::TextForceRightToLeft : Qt::TextForceLeftToRight;
    p.drawText(t.rect, t.flags | Qt::TextExpandTabs | direction, text);
}

void ThumbnailCell::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // The back entry has its own fixed shade, since m_background follows the last file or folder
    // name.
    p.fillRect(rect(), m_isBackButton ? platform::whiteColor(0.176) : m_background);
    if (!icon().isNull()) icon().paint(&p, rect());
    const qreal dpr = devicePixelRatioF();
    // In the order the parts lie on each other, the lowest first.
    if (m_showMain) {
        if (!m_shown.isNull()) {
            p.save();
            // Pictures that keep their own size can be larger than the area; the clip cuts them
            // off and is undone by restore().
            p.setClipRect(m_thumbRect);
            style()->drawItemPixmap(&p, m_thumbRect, Qt::AlignCenter, m_shown);
            p.restore();
        }
        if (m_showFrame)
            p.drawPixmap(
                m_thumbRect.topLeft(),
                scaledImage(QStringLiteral("002_explorer_list_thumb_mediaframe_ipad.png"), m_thumbRect.size(), dpr));
        if (m_showStrip) p.fillRect(m_stripRect, grey(isPad() ? 0.227 : 0.271));
        if (m_showLine) p.fillRect(m_lineRect, grey(0.2));
        const Styles& s = styles();
        drawText(p, m_duration, m_durationText, s.file.font, s.file.color);
        drawText(p, m_size, m_sizeText, s.file.font, s.file.color);
        drawText(p, m_resolution, m_resolutionText, s.file.font, s.file.color);
        if (m_showBar) {
            const QPoint at = m_barRect.topLeft();
            // The track starts 3 in and 3 down, so the 7-point marker is centred on the line: with
            // 15 played the fill ends at 18, and the marker, drawn from 15, has its middle there
            // too.
            p.drawPixmap(at + QPoint(3, 3),
                         scaledImage(QStringLiteral("002_explorer_runtime_line_darkgray.png"), QSize(62, 1), dpr));
            if (!m_fillImage.isEmpty())
                p.drawPixmap(at + QPoint(3, 3), scaledImage(m_fillImage, QSize(m_fillWidth, 1), dpr));
            p.drawPixmap(at + QPoint(m_pointX, 0), scaledImage(m_pointImage, QSize(7, 7), dpr));
        }
        if (m_showFolderInfo) {
            p.save();
            p.translate(m_folderInfoRect.topLeft());
            if (!isPad()) p.fillRect(QRect(QPoint(0, 0), m_folderInfoRect.size()), grey(0.220));
            // Copies, because painting must not change the item; their `shown` is switched on
            // here, as redraw() sets it only for the file texts and the back text.
            Text date = m_date, folders = m_folderCount, files = m_fileCount;
            date.shown = folders.shown = files.shown = true;
            drawText(p, date, m_dateText, s.folder.font, s.folder.color);
            drawText(p, folders, m_folderCountText, s.folder.font, s.folder.color);
            drawText(p, files, m_fileCountText, s.folder.font, s.folder.color);
            const QRect folderIcon = isPad() ? QRect(180, 3, 17, 17) : QRect(8, 24, 17, 17);
            const QRect fileIcon = isPad() ? QRect(240, 3, 17, 17) : QRect(66, 24, 17, 17);
            style()->drawItemPixmap(&p, folderIcon, Qt::AlignCenter,
                                    platform::imageNamed(QStringLiteral("002_explorer_folderinfo_icon_folder.png")));
            style()->drawItemPixmap(&p, fileIcon, Qt::AlignCenter,
                                    platform::imageNamed(QStringLiteral("002_explorer_folderinfo_icon_file.png")));
            p.restore();
        }
    }
    drawText(p, m_back, m_backText, styles().back.font, styles().back.color);
    // A light veil over everything painted so far, at 51 of 255 or one fifth strength. The check
    // box is drawn after it and stays clear.
    if (m_isCheck) p.fillRect(rect(), QColor(255, 255, 255, 51));
    if (m_checkVisible)
        p.drawPixmap(m_checkRect.topLeft(), scaledImage(m_isCheck ? QStringLiteral("002_explorer_edit_check2.png")
                                                                  : QStringLiteral("002_explorer_edit_check1.png"),
                                                        m_checkRect.size(), dpr));
}

// --- row --------------------------------------------------------------------------------------------------------

ThumbnailRow::ThumbnailRow(const QString& reuseIdentifier, QWidget* parent) : TableViewCell(reuseIdentifier, parent) {
    textLabel()->hide();
}

void ThumbnailRow::makeItems(int count) {
    // Items are made as the row first needs them (two a row on a phone held upright): a screenful of new rows
    // makes no item it never shows.
    bool made = false;
    // At most three, however large the count; places already filled keep their item. The items are
    // children of the row and are deleted with it.
    for (int i = 0; i < std::min(count, 3); ++i) {
        if (m_button[i]) continue;
        made = true;
        auto* cell = new ThumbnailCell(this);
        m_button[i] = cell;
        cell->setObjectName(QStringLiteral("item%1").arg(i));
        cell->setDelegate(this);
        // An item made while edit mode is on must show its box at once, as setCheckEnable() has
        // already run for the others.
        cell->setCheckVisible(m_isCheckEnable);
        // Stays hidden until the caller sets visibility from its count.
        cell->hide();
        connect(cell, &QPushButton::clicked, this, [this, cell] { selectedButton(cell); });
    }
    // New items have no place yet; if none was made, the layout still holds.
    if (made) layoutSubviews();
}

// Shows the first `count` items and hides the rest; hidden ones are kept for later use.
void ThumbnailRow::setEnableCell(int count) {
    makeItems(count);
    for (int i = 0; i < 3; ++i)
        if (m_button[i]) m_button[i]->setVisible(i < count);
}

// Stores the count even when it is outside 0 to 3, but then leaves the items as they are, where
// setEnableCell() would still show or hide them.
void ThumbnailRow::setInnerCount(int count) {
    m_innerCount = count;
    if (count < 0 || count > 3) return;
    makeItems(count);
    for (int i = 0; i < 3; ++i)
        if (m_button[i]) m_button[i]->setVisible(i < count);
}

// Only a real change goes through, because each one clears the check marks of all items in the
// row.
void ThumbnailRow::setCheckEnable(bool enable) {
    if (enable == m_isCheckEnable) return;
    m_isCheckEnable = enable;
    for (ThumbnailCell* b : m_button) {
        if (!b) continue;
        b->setCheckVisible(enable && !b->getIsBackButton());
        b->setIsCheck(false);
        b->redraw();
    }
}

void ThumbnailRow::setIsFolder(bool isFolder, const QString& name, const QImage& thumb, int index) {
    if (ThumbnailCell* b = item(index)) {
        // The name comes first: whether the picture is fitted, filled or kept at its own size
        // depends on the kind and name of the entry.
        b->setName(name, isFolder);
        b->setThumbnail(thumb);
    }
}

// Gives an empty string for a place without an item.
QString ThumbnailRow::getNameAtIndex(int index) const {
    ThumbnailCell* b = item(index);
    return b ? b->getName() : QString();
}

void ThumbnailRow::setThumbnail(const QImage& thumb, int index) {
    if (ThumbnailCell* b = item(index)) b->setThumbnail(thumb);
}
void ThumbnailRow::setIsCheck(bool check, int index) {
    if (ThumbnailCell* b = item(index)) b->setIsCheck(check);
}
void ThumbnailRow::setIsLock(bool lock, int index) {
    if (ThumbnailCell* b = item(index)) b->setIsLock(lock);
}
void ThumbnailRow::setBackButton(bool isBack, const QString& folder, int index) {
    if (ThumbnailCell* b = item(index)) {
        b->setBackButton(isBack, folder);
        // An item that turns into the back entry loses its box, and one that stops being it
        // regains the box if edit mode is on.
        b->setCheckVisible(m_isCheckEnable && !isBack);
    }
}
void ThumbnailRow::setCountSubDirectory(int folders, int files, const QDateTime& date, int index) {
    if (ThumbnailCell* b = item(index)) b->setCountSubDirectory(folders, files, date);
}
void ThumbnailRow::setFileSize(qint64 size, int index) {
    if (ThumbnailCell* b = item(index)) b->setFileSize(size);
}
void ThumbnailRow::setResolution(int width, int height, int index) {
    if (ThumbnailCell* b = item(index)) b->setResolution(width, height);
}
void ThumbnailRow::setDuration(int duration, int playingTime, bool alreadySaw, int index) {
    if (ThumbnailCell* b = item(index)) b->setDuration(duration, playingTime, alreadySaw);
}

// Touches and the requests below pass through the row, so the delegate deals with one sender;
// without a delegate they are dropped.
void ThumbnailRow::selectedButton(ThumbnailCell* cell) {
    if (m_delegate) m_delegate->thumbnailRowDidSelectWidthCell(this, cell);
}
void ThumbnailRow::doRename(ThumbnailCell* cell) {
    if (m_delegate) m_delegate->doRenameThumbnail(cell);
}
void ThumbnailRow::doUnlock(ThumbnailCell* cell) {
    if (m_delegate) m_delegate->doUnlockThumbnail(cell);
}
void ThumbnailRow::doLock(ThumbnailCell* cell) {
    if (m_delegate) m_delegate->doLockThumbnail(cell);
}

void ThumbnailRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor(25, 25, 25));
}

// Places the items, shown or not, then brings their boxes and contents up to date.
void ThumbnailRow::layoutSubviews() {
    const QSize item = ThumbnailCell::itemSize();
    if (platform::Device::current().isPad()) {
        const float sw = UIDeviceHardware::currentScreenWidth();
        const int c = std::max(1, std::min(3, static_cast<int>(sw / 306.0f)));
        // The gap between items is one and a half times the outer one, hence 1.5 for each inner
        // gap plus 2 for the sides. A screen of 768 holds 2 items: 156 / 3.5 gives 44, so they
        // start at 44 and 416. With 1024 there are 3 and the gap is 21.
        const int gap = static_cast<int>((sw - static_cast<float>(c * 306)) / ((c - 1) * 1.5f + 2.0f));
        // The top gap follows the side gap but stops at 30.
        const int y = std::min(gap, 30);
        int x = gap;
        for (int i = 0; i < 3; ++i) {
            if (m_button[i]) m_button[i]->setGeometry(x, y, 306, 190);
            x += 306 + static_cast<int>(gap * 1.5);
        }
    } else {
        const int m = ThumbnailCell::iPhoneCellWidthMargine(static_cast<float>(width()));
        const int y = ThumbnailCell::iPhoneCellHeightMargine(static_cast<float>(width()));
        int x = m;
        for (int i = 0; i < 3; ++i) {
            if (m_button[i]) m_button[i]->setGeometry(x, y, item.width(), item.height());
            x += item.width() + m;
        }
    }
    for (ThumbnailCell* b : m_button) {
        if (!b) continue;
        b->setCheckVisible(m_isCheckEnable && !b->getIsBackButton());
        // Asks whether the item is hidden within the row, not whether it is on screen, so a row
        // laid out before it is shown still prepares its items.
        if (b->isVisibleTo(this)) b->redraw();
    }
}
