#include "FolderView/ThumbnailCell.h"

#include "FolderView/CellParts.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/FileNames.h"
#include "platform/ui/Graphics.h"
#include "shell/ExtChecker.h"
#include "shell/UIDeviceHardware.h"

#include <QPainter>

namespace {

using cellparts::colorCss;
using cellparts::makeImage;
using cellparts::makeLabel;

bool isPad() {
    return platform::Device::current().isPad();
}

QWidget* makeFill(QWidget* parent, double white) {
    auto* w = new QWidget(parent);
    w->setAttribute(Qt::WA_TransparentForMouseEvents);
    w->setAttribute(Qt::WA_StyledBackground);
    w->setStyleSheet(QStringLiteral("background: rgb(%1,%1,%1);").arg(qRound(white * 255)));
    return w;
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

int ThumbnailCell::iPhoneCellWidthMargine(float rowWidth) {
    const int c = UIDeviceHardware::currentScreenWidth() > UIDeviceHardware::currentScreenHeight() ? 3 : 2;
    return static_cast<int>((rowWidth - static_cast<float>(iPhoneCellWidth() * c)) / static_cast<float>(c + 1));
}

int ThumbnailCell::iPhoneCellHeightMargine(float rowWidth) {
    const float w = UIDeviceHardware::currentScreenWidth(), h = UIDeviceHardware::currentScreenHeight();
    if (h > w) return iPhoneCellWidthMargine(rowWidth);
    return static_cast<int>((h - 102.0f - static_cast<float>(iPhoneCellHeight())) * 0.5f);
}

QSize ThumbnailCell::itemSize() {
    return isPad() ? QSize(306, 190) : QSize(iPhoneCellWidth(), iPhoneCellHeight());
}

ThumbnailCell::ThumbnailCell(QWidget* parent) : QPushButton(parent) {
    setFlat(true);
    setFocusPolicy(Qt::NoFocus);
    setStyleSheet(QStringLiteral("ThumbnailCell { border: none; background: transparent; }"));
    const QSize size = itemSize();
    resize(size);
    m_background = platform::whiteColor(isPad() ? 0.176 : 0.271);

    m_main = new QWidget(this);
    m_main->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_thumb = makeImage(m_main, QString());
    m_thumb->setObjectName(QStringLiteral("thumbnail"));
    m_frame = makeImage(m_main, isPad() ? QStringLiteral("002_explorer_list_thumb_mediaframe_ipad.png") : QString());
    m_frame->setScaledContents(true);
    m_name = makeLabel(m_main, QStringLiteral("Helvetica"), isPad() ? 16 : 13, colorCss(1, 1, 1));
    m_name->setWordWrap(true);
    m_name->setObjectName(QStringLiteral("name"));
    m_strip = makeFill(m_main, isPad() ? 0.227 : 0.271);
    m_line = makeFill(m_main, 0.2);
    const QString textFont = isPad() ? QStringLiteral("Helvetica") : QStringLiteral("Helvetica-Light");
    const QString textCss = isPad() ? colorCss(0.733, 0.733, 0.733) : colorCss(0.667, 0.678, 0.698);
    const double textSize = isPad() ? 13 : 12;
    m_duration = makeLabel(m_main, textFont, textSize, textCss);
    m_size = makeLabel(m_main, textFont, textSize, textCss);
    m_resolution = makeLabel(m_main, textFont, textSize, textCss);
    m_bar = new QWidget(m_main);
    m_bar->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* track = makeImage(m_bar, QStringLiteral("002_explorer_runtime_line_darkgray.png"));
    track->setScaledContents(true);
    track->setGeometry(3, 3, 62, 1);
    m_fill = makeImage(m_bar, QString());
    m_fill->setScaledContents(true);
    m_fill->hide();
    m_point = makeImage(m_bar, QString());
    m_point->setScaledContents(true);
    setPoint(QStringLiteral("002_explorer_runtime_point_blank.png"), 0);

    m_folderInfo = isPad() ? new QWidget(m_main) : makeFill(m_main, 0.220);
    m_folderInfo->setAttribute(Qt::WA_TransparentForMouseEvents);
    const QString folderCss = isPad() ? colorCss(0.686, 0.722, 0.757) : colorCss(0.671, 0.671, 0.671);
    m_date = makeLabel(m_folderInfo, textFont, textSize, folderCss);
    m_folderCount = makeLabel(m_folderInfo, textFont, textSize, folderCss);
    m_fileCount = makeLabel(m_folderInfo, textFont, textSize, folderCss);
    auto* folderIcon = makeImage(m_folderInfo, QStringLiteral("002_explorer_folderinfo_icon_folder.png"));
    auto* fileIcon = makeImage(m_folderInfo, QStringLiteral("002_explorer_folderinfo_icon_file.png"));
    if (isPad()) {
        m_folderInfo->setGeometry(0, 167, 306, 23);
        m_date->setGeometry(8, 3, 130, 17);
        folderIcon->setGeometry(180, 3, 17, 17);
        m_folderCount->setGeometry(199, 3, 40, 17);
        fileIcon->setGeometry(240, 3, 17, 17);
        m_fileCount->setGeometry(259, 3, 45, 17);
    } else {
        m_folderInfo->setGeometry(0, size.height() - 46, size.width(), 46);
        m_date->setGeometry(8, 4, size.width() - 16, 18);
        folderIcon->setGeometry(8, 24, 17, 17);
        m_folderCount->setGeometry(27, 24, 36, 18);
        fileIcon->setGeometry(66, 24, 17, 17);
        m_fileCount->setGeometry(85, 24, 50, 18);
    }

    m_check = makeImage(this, QStringLiteral("002_explorer_edit_check1.png"));
    m_check->setScaledContents(true);
    m_check->setObjectName(QStringLiteral("check"));
    m_check->hide();
    m_backLabel = makeLabel(this, QStringLiteral("Helvetica-Light"), 13, colorCss(0.478, 0.478, 0.478));
    m_backLabel->setAlignment(Qt::AlignCenter);
    m_backLabel->setWordWrap(true);
    m_backLabel->hide();
    m_rename = cellparts::makeButton(this, QStringLiteral("002_explorer_editmode_button_rename.png"), QSize(34, 34));
    m_rename->setObjectName(QStringLiteral("renameButton"));
    m_lockImage = isPad() ? QStringLiteral("002_explorer_bottom_button_lock.png")
                          : QStringLiteral("002_explorer_bottom_button_lock.png");
    m_lock = cellparts::makeButton(this, m_lockImage, QSize(34, 34));
    m_lock->setObjectName(QStringLiteral("lockButton"));
    m_rename->hide();
    m_lock->hide();
    cellparts::connectEditButtons(this, m_rename, m_lock);
    m_cover = new QWidget(this);
    m_cover->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_cover->setAttribute(Qt::WA_StyledBackground);
    m_cover->setStyleSheet(QStringLiteral("background: rgba(255,255,255,51);"));
    m_cover->hide();
    redraw();
}

void ThumbnailCell::setPoint(const QString& name, double x) {
    m_point->setPixmap(platform::imageNamed(name));
    m_point->setGeometry(static_cast<int>(x), 0, 7, 7);
}

void ThumbnailCell::setName(const QString& name, bool isFolder) {
    m_orginalName = name;
    m_isFolder = isFolder;
    m_name->setText(platform::displayFileName(isFolder && name.startsWith(QLatin1Char('.')) ? name.mid(1) : name));
    if (!isPad()) m_background = platform::whiteColor(isFolder ? 0.176 : 0.271);
    m_isLock = false;
    redraw();
}

void ThumbnailCell::showThumb(const QPixmap& pm) {
    const QSize area = m_thumb->size();
    if (pm.isNull() || area.isEmpty()) {
        m_thumb->setPixmap(pm);
        m_shownKey = 0;
        return;
    }
    const bool music = !m_isFolder && ExtChecker::isMusic(m_orginalName);
    if (pm.cacheKey() == m_shownKey && area == m_shownArea && music == m_shownMusic) return;
    m_shownKey = pm.cacheKey();
    m_shownArea = area;
    m_shownMusic = music;
    if (music) {
        m_thumb->setPixmap(pm.scaled(area, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    } else if (m_isFolder || m_isBackButton || pm.width() <= area.width() / 2) {
        // Icons keep their own size; pictures fill the area and are clipped.
        m_thumb->setPixmap(pm);
    } else {
        QPixmap filled = pm.scaled(area, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
        m_thumb->setPixmap(filled.copy((filled.width() - area.width()) / 2, (filled.height() - area.height()) / 2,
                                       area.width(), area.height()));
    }
}

void ThumbnailCell::setThumbnail(const QImage& image) {
    if (!image.isNull() && image.cacheKey() == m_image.cacheKey()) return;
    m_image = image;
    m_pixmap = QPixmap::fromImage(image);
    m_thumbName.clear();
    showThumb(m_pixmap);
}

void ThumbnailCell::setBackButton(bool isBack, const QString& folder) {
    m_isBackButton = isBack;
    if (isBack) {
        m_main->hide();
        m_backLabel->setText(QStringLiteral("/ %1").arg(folder));
        m_backLabel->show();
        if (!isPad()) setIcon(platform::imageNamed(QStringLiteral("002_explorer_list_back_iphone.png")));
    } else {
        m_main->show();
        m_backLabel->hide();
        setIcon(QIcon());
    }
    redraw();
}

void ThumbnailCell::setCountSubDirectory(int folders, int files, const QDateTime& date) {
    m_folderCount->setText(QString::number(folders));
    m_fileCount->setText(QString::number(files));
    m_date->setText(date.isValid() ? date.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")) : QString());
}

void ThumbnailCell::setFileSize(qint64 size) {
    m_size->setText(ExtChecker::getFileSizeToString(static_cast<uint64_t>(size < 0 ? 0 : size)));
}

void ThumbnailCell::setResolution(int width, int height) {
    m_resolution->setText(width != 0 && height != 0 ? QString::asprintf("%dX%d", width, height)
                                                    : QStringLiteral("----X----"));
}

void ThumbnailCell::setDuration(int d, int p, bool e) {
    if (d == 0) {
        m_duration->setText(QStringLiteral("--:--"));
        m_fill->hide();
        m_fillImage.clear();
        setPoint(QStringLiteral("002_explorer_runtime_point_blank.png"), 0);
        return;
    }
    if (p != 0)
        m_duration->setText(
            QStringLiteral("%1/%2").arg(ExtChecker::secToNString(p, false), ExtChecker::secToNString(d - p, false)));
    else
        m_duration->setText(ExtChecker::secToNString(d, false));
    if (p >= 1) {
        m_fillImage = e ? QStringLiteral("002_explorer_runtime_line_lightgray.png")
                        : QStringLiteral("002_explorer_runtime_line_red.png");
        const float f = static_cast<float>(p) / static_cast<float>(d) * 62.0f;
        m_fill->setPixmap(platform::imageNamed(m_fillImage));
        m_fill->setGeometry(3, 3, static_cast<int>(f), 1);
        m_fill->show();
        setPoint(e ? QStringLiteral("002_explorer_runtime_point_lightgray.png")
                   : QStringLiteral("002_explorer_runtime_point_red.png"),
                 f);
    } else {
        m_fill->hide();
        m_fillImage.clear();
        setPoint(QStringLiteral("002_explorer_runtime_point_blank.png"), 0);
    }
}

void ThumbnailCell::setIsLock(bool lock) {
    m_isLock = lock;
    if (!m_isFolder) return;
    const QString suffix = isPad() ? QStringLiteral("_ipad.png") : QStringLiteral("_iphone.png");
    m_thumbName = (lock ? QStringLiteral("002_explorer_list_thumb_bigicon_folder2")
                        : QStringLiteral("002_explorer_list_thumb_bigicon_folder")) +
                  suffix;
    m_image = QImage();
    m_pixmap = platform::imageNamed(m_thumbName);
    showThumb(m_pixmap);
    m_rename->setEnabled(!lock);
    m_lockImage = lock ? QStringLiteral("002_explorer_bottom_button_lock2e.png")
                       : QStringLiteral("002_explorer_bottom_button_lock.png");
    m_lock->setIcon(platform::imageNamed(m_lockImage));
}

void ThumbnailCell::setIsCheck(bool check) {
    if (m_isBackButton) return;
    m_isCheck = check;
    m_check->setPixmap(platform::imageNamed(check ? QStringLiteral("002_explorer_edit_check2.png")
                                                  : QStringLiteral("002_explorer_edit_check1.png")));
    m_cover->setVisible(check);
}

void ThumbnailCell::resizeEvent(QResizeEvent* event) {
    QPushButton::resizeEvent(event);
    redraw();
}

void ThumbnailCell::redraw() {
    const int W = width(), H = height();
    const bool pad = isPad();
    m_main->setGeometry(0, 0, W, H);
    m_cover->setGeometry(0, 0, W, H);
    if (pad) {
        m_thumb->setGeometry(38, 10, 230, 112);
        m_frame->setGeometry(38, 10, 230, 112);
        m_name->setGeometry(4, 122, 298, 42);
        m_name->setAlignment(Qt::AlignCenter);
        m_strip->setGeometry(0, 167, 306, 23);
        m_check->setGeometry(12, 10, 17, 17);
        m_backLabel->setGeometry(4, 130, 298, 42);
        m_rename->setGeometry(268, 10, 38, 40);
        m_lock->setGeometry(268, 10 + 112 - 40, 38, 40);
    } else {
        const int thumbH = W * 86 / 143;
        m_thumb->setGeometry(0, 0, W, thumbH);
        m_frame->setGeometry(0, 0, W, thumbH);
        m_check->setGeometry(0, 0, 34, 34);
        m_lock->setGeometry(W - 34, 0, 34, 34);
        m_rename->setGeometry(W - 34, 36, 34, 34);
        m_backLabel->setGeometry(4, 140, W - 8, 42);
        m_strip->hide();
    }
    const bool folder = m_isFolder;
    const bool music = !folder && ExtChecker::isMusic(m_orginalName);
    const bool file = !folder && !m_isBackButton;
    m_duration->setVisible(file);
    m_size->setVisible(file);
    m_resolution->setVisible(file && !music);
    m_bar->setVisible(file);
    m_line->setVisible(!pad && file);
    m_folderInfo->setVisible(folder);
    m_frame->setVisible(file && !music && pad);
    if (pad) {
        m_strip->show();
        // The file texts, right-aligned in the strip, 14 points apart.
        int x = 306 - 5;
        for (QLabel* l : {m_resolution, m_size, m_duration}) {
            if (!l->isVisibleTo(m_main)) continue;
            const int w = l->fontMetrics().horizontalAdvance(l->text()) + 2;
            x -= w;
            l->setGeometry(x, 169, w, 19);
            x -= 14;
        }
        m_bar->setGeometry(4, 167 + 8, 70, 7);
    } else if (folder) {
        const int thumbH = W * 86 / 143;
        m_thumb->setGeometry(0, 5, W, thumbH);
        m_name->setGeometry(8, 5 + thumbH, W - 16, 36);
        m_name->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    } else {
        const int thumbH = W * 86 / 143;
        m_name->setGeometry(8, thumbH + 2, W - 16, 36);
        m_name->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        int y = thumbH + 2 + 36;
        m_line->setGeometry(8, y, W - 16, 1);
        y += 3;
        m_duration->setGeometry(8, y, 120, 16);
        y += 16;
        m_size->setGeometry(8, y, 60, 16);
        y += 16;
        if (!music) {
            m_resolution->setGeometry(8, y, 75, 16);
            y += 16;
        }
        m_bar->setGeometry(8, y + 7, 70, 7);
    }
    // Buttons only in edit mode (while the check box shows).
    const bool edit = m_check->isVisibleTo(this);
    m_rename->setVisible(edit && !m_isBackButton);
    m_lock->setVisible(edit && folder && !m_isBackButton);
    if (!m_pixmap.isNull()) showThumb(m_pixmap);
    m_cover->raise();
    m_check->raise();
    m_rename->raise();
    m_lock->raise();
    update();
}

void ThumbnailCell::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), m_isBackButton ? platform::whiteColor(0.176) : m_background);
    if (!icon().isNull()) icon().paint(&p, rect());
}

// --- row --------------------------------------------------------------------------------------------------------

ThumbnailRow::ThumbnailRow(const QString& reuseIdentifier, QWidget* parent) : TableViewCell(reuseIdentifier, parent) {
    textLabel()->hide();
    for (int i = 0; i < 3; ++i) {
        m_button[i] = new ThumbnailCell(this);
        m_button[i]->setObjectName(QStringLiteral("item%1").arg(i));
        m_button[i]->setDelegate(this);
        ThumbnailCell* cell = m_button[i];
        connect(cell, &QPushButton::clicked, this, [this, cell] { selectedButton(cell); });
    }
}

void ThumbnailRow::setEnableCell(int count) {
    for (int i = 0; i < 3; ++i)
        m_button[i]->setVisible(i < count);
}

void ThumbnailRow::setInnerCount(int count) {
    m_innerCount = count;
    if (count < 0 || count > 3) return;
    for (int i = 0; i < 3; ++i)
        m_button[i]->setVisible(i < count);
}

void ThumbnailRow::setCheckEnable(bool enable) {
    if (enable == m_isCheckEnable) return;
    m_isCheckEnable = enable;
    for (ThumbnailCell* b : m_button) {
        b->check()->setVisible(enable && !b->getIsBackButton());
        b->setIsCheck(false);
        b->redraw();
    }
}

void ThumbnailRow::setIsFolder(bool isFolder, const QString& name, const QImage& thumb, int index) {
    if (ThumbnailCell* b = item(index)) {
        b->setName(name, isFolder);
        b->setThumbnail(thumb);
    }
}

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
        b->check()->setVisible(m_isCheckEnable && !isBack);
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

void ThumbnailRow::layoutSubviews() {
    const QSize item = ThumbnailCell::itemSize();
    if (platform::Device::current().isPad()) {
        const float sw = UIDeviceHardware::currentScreenWidth();
        const int c = std::max(1, std::min(3, static_cast<int>(sw / 306.0f)));
        const int gap = static_cast<int>((sw - static_cast<float>(c * 306)) / ((c - 1) * 1.5f + 2.0f));
        const int y = std::min(gap, 30);
        int x = gap;
        for (int i = 0; i < 3; ++i) {
            m_button[i]->setGeometry(x, y, 306, 190);
            x += 306 + static_cast<int>(gap * 1.5);
        }
    } else {
        const int m = ThumbnailCell::iPhoneCellWidthMargine(static_cast<float>(width()));
        const int y = ThumbnailCell::iPhoneCellHeightMargine(static_cast<float>(width()));
        int x = m;
        for (int i = 0; i < 3; ++i) {
            m_button[i]->setGeometry(x, y, item.width(), item.height());
            x += item.width() + m;
        }
    }
    for (ThumbnailCell* b : m_button) {
        b->check()->setVisible(m_isCheckEnable && !b->getIsBackButton());
        if (b->isVisibleTo(this)) b->redraw();
    }
}
