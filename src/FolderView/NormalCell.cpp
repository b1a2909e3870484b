/*
 * Builds, fills, lays out and paints one row of the list. The constructor makes the parts for all
 * kinds of row once, the setters put in the entry's texts and pictures, and layoutSubviews()
 * decides which parts show and where. setName() has to come before setType() and setDuration(), as
 * both read the title to judge the kind of file. setType() clears the lock flag, counts and date,
 * so setIsLock() and setCountSubDirectory() follow it. setFileSize(), setResolution() and
 * setDuration() change label texts without a layout; the information line is spaced anew at the
 * next layoutSubviews().
 */
#include "FolderView/NormalCell.h"

#include "FolderView/CellParts.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/FileNames.h"
#include "platform/ui/Graphics.h"
#include "shell/ExtChecker.h"

#include <QMouseEvent>
#include <QPainter>

namespace {

using cellparts::colorCss;
using cellparts::makeImage;
using cellparts::makeLabel;

// Width of the text on a single line in the label's own font, without any margin; the information
// line adds its own spacing to it.
int textWidth(const QLabel* l) {
    return l->fontMetrics().horizontalAdvance(l->text());
}

bool isPad() {
    return platform::Device::current().isPad();
}

} // namespace

NormalCell::NormalCell(const QString& reuseIdentifier, QWidget* parent) : TableViewCell(reuseIdentifier, parent) {
    textLabel()->hide();
    const QString infoCss = colorCss(0.698, 0.710, 0.741);
    const QString folderCss = colorCss(0.718, 0.718, 0.718);
    // Made without a picture: setType() chooses one for the entry.
    m_icon = makeImage(this, QString());
    m_icon->setObjectName(QStringLiteral("icon"));
    m_check = makeImage(this, QStringLiteral("002_explorer_edit_check1.png"));
    m_check->setObjectName(QStringLiteral("check"));
    m_check->hide();
    m_title = makeLabel(this, QStringLiteral("Helvetica-Light"), isPad() ? 19 : 16, colorCss(1, 1, 1));
    m_title->setObjectName(QStringLiteral("title"));
    m_backLabel = makeLabel(this, QStringLiteral("Helvetica-Light"), 16, colorCss(0.576, 0.576, 0.576));
    m_backLabel->hide();
    m_duration = makeLabel(this, QStringLiteral("Helvetica-Light"), 13, infoCss);
    m_sect1 = makeImage(this, QStringLiteral("002_explorer_fileinfo_sectline.png"));
    m_size = makeLabel(this, QStringLiteral("Helvetica-Light"), 13, infoCss);
    m_sect2 = makeImage(this, QStringLiteral("002_explorer_fileinfo_sectline.png"));
    m_resolution = makeLabel(this, QStringLiteral("Helvetica-Light"), 13, infoCss);
    m_bar = new QWidget(this);
    // With this attribute the mouse passes through the bar and its children to the row, so a touch
    // there still counts as a touch on the row. The folder details and the cover do the same.
    m_bar->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_track = new QLabel(m_bar);
    m_track->setPixmap(platform::imageNamed(QStringLiteral("002_explorer_runtime_line_darkgray.png")));
    m_track->setScaledContents(true);
    m_fill = new QLabel(m_bar);
    m_fill->setScaledContents(true);
    m_fill->hide();
    m_point = new QLabel(m_bar);
    m_point->setScaledContents(true);
    // Needs m_point, so it comes after the label is made. The blank point at 0 is also the state
    // setDuration() returns to when nothing has been played.
    setPoint(QStringLiteral("002_explorer_runtime_point_blank.png"), 0);

    m_folderDetail = new QWidget(this);
    m_folderDetail->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* dateIcon = makeImage(m_folderDetail, QStringLiteral("002_explorer_folderinfo_icon_date.png"));
    dateIcon->setGeometry(0, 0, 17, 17);
    m_date = makeLabel(m_folderDetail, QStringLiteral("Helvetica-Light"), 13, folderCss);
    m_date->setGeometry(19, 0, 74, 17);
    auto* folderIcon = makeImage(m_folderDetail, QStringLiteral("002_explorer_folderinfo_icon_folder.png"));
    folderIcon->setGeometry(95, 0, 17, 17);
    m_folderCount = makeLabel(m_folderDetail, QStringLiteral("Helvetica-Light"), 13, folderCss);
    m_folderCount->setGeometry(113, 0, 30, 17);
    auto* fileIcon = makeImage(m_folderDetail, QStringLiteral("002_explorer_folderinfo_icon_file.png"));
    fileIcon->setGeometry(143, 0, 17, 17);
    m_fileCount = makeLabel(m_folderDetail, QStringLiteral("Helvetica-Light"), 13, folderCss);
    m_fileCount->setGeometry(161, 0, 40, 17);
    m_folderText = makeLabel(this, QStringLiteral("Helvetica-Light"), 13, colorCss(0.5, 0.5, 0.5));
    m_folderText->setText(platform::localized(QStringLiteral("Folder")));
    m_next = makeImage(this, QStringLiteral("002_explorer_button_more_arrow.png"));

    m_rename = cellparts::makeButton(this, QStringLiteral("002_explorer_editmode_button_rename.png"), QSize(44, 44));
    m_rename->setObjectName(QStringLiteral("renameButton"));
    m_lock = cellparts::makeButton(this, QStringLiteral("002_explorer_editmode_button_lock.png"), QSize(44, 44));
    m_lock->setObjectName(QStringLiteral("lockButton"));
    m_lockImage = QStringLiteral("002_explorer_editmode_button_lock.png");
    cellparts::connectEditButtons(this, m_rename, m_lock);
    m_cover = new QWidget(this);
    m_cover->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_cover->setStyleSheet(QStringLiteral("background: rgba(255,255,255,64);"));
    m_cover->hide();

    // The handler is looked up when the button is touched, so setDeleteHandler() may be called, or
    // called again, at any later time; without a handler the touch does nothing.
    m_swipe = new platform::SwipeDelete(this, [this] {
        if (m_onDelete) m_onDelete(this);
    });
    m_swipe->setButtonWidth(76);
    // Off until setSwipeDeleteEnabled(true), so a list without deletion needs no call.
    m_swipe->setEnabled(false);
    // Asked at the time of the swipe, so it follows the row's present state: the back entry has
    // nothing to delete, and in edit mode the row is there for checking.
    m_swipe->setCanReveal([this] { return m_celltype != Back && !m_isCheckEnable; });
}

void NormalCell::setSwipeDeleteEnabled(bool on) {
    m_swipe->setEnabled(on);
}

void NormalCell::setIcon(const QString& name) {
    m_iconName = name;
    m_icon->setPixmap(platform::imageNamed(name));
}

void NormalCell::setPoint(const QString& name, double x) {
    m_point->setPixmap(platform::imageNamed(name));
    m_point->setGeometry(static_cast<int>(x), 0, 7, 7);
}

// Keeps the name as given for getName() and shows a form of it: one leading dot is dropped, so
// ".Music" is passed on as "Music". An open delete button is closed, since it belonged to the
// entry the row showed before.
void NormalCell::setName(const QString& name) {
    m_orginalName = name;
    m_title->setText(platform::displayFileName(name.startsWith(QLatin1Char('.')) ? name.mid(1) : name));
    hideDeleteButton();
}

// Sets the kind from the type string; whatever is neither a directory nor the back entry counts as
// a file. The back text and the file icon are made from the title, so with setName() called later
// they would show the previous entry.
void NormalCell::setType(const QString& type) {
    if (type == QLatin1String("NSFileTypeDirectory")) {
        m_celltype = Folder;
        setIcon(QStringLiteral("002_explorer_icon_folder.png"));
    } else if (type == QLatin1String("BackButtonType")) {
        m_celltype = Back;
        setIcon(QStringLiteral("002_explorer_list_back.png"));
        m_backLabel->setText(QStringLiteral("%1 /").arg(m_title->text()));
    } else {
        m_celltype = File;
        m_iconName = ExtChecker::extensionImageName(ExtChecker::extensionOf(m_title->text()));
        m_icon->setPixmap(platform::imageNamed(m_iconName));
    }
    // What an earlier entry of another kind left in the row.
    m_date->clear();
    m_folderCount->clear();
    m_fileCount->clear();
    // Only the flag is reset here; a locked folder gets its icon and buttons from a setIsLock()
    // call after this one.
    m_isLock = false;
    layoutSubviews();
}

// Only odd or even matters: paintEvent() takes the row's shade from it, hence the repaint.
void NormalCell::setIndex(int index) {
    m_index = index;
    update();
}

// A negative size counts as 0; cast to unsigned as it is, -1 would become 18446744073709551615.
void NormalCell::setFileSize(qint64 size) {
    m_size->setText(ExtChecker::getFileSizeToString(static_cast<uint64_t>(size < 0 ? 0 : size)));
}

// Both sides must be known: 1920 and 1080 give "1920X1080", while a 0 on either side gives the
// dashes.
void NormalCell::setResolution(int width, int height) {
    m_resolution->setText(width != 0 && height != 0 ? QString::asprintf("%dX%d", width, height)
                                                    : QStringLiteral("----X----"));
}

// `d` is the whole length, `p` the part played, `e` picks grey instead of red for the played part,
// and `w` allows the longer text. Fill and marker are worked out here and not in layoutSubviews(),
// so after a change of row width this has to be called again.
void NormalCell::setDuration(int d, int p, bool e, bool w) {
    const bool phone320 = !isPad() && width() == 320;
    // Length of the track in points, the scale for the fill: 56 on a phone row exactly 320 wide,
    // otherwise 112. layoutSubviews() draws the track to the same two lengths.
    m_barLength = phone320 ? 56 : 112;
    // An unknown length ends here, which also keeps the division below from having a zero divisor.
    if (d == 0) {
        m_duration->setText(QStringLiteral("--:--"));
        m_fill->hide();
        m_fillImage.clear();
        setPoint(QStringLiteral("002_explorer_runtime_point_blank.png"), 0);
        return;
    }
    // Played and remaining time, where there is room: d = 120 and p = 30 give the texts for 30 and
    // 90. Music shows its whole length even when partly played.
    if (w && p != 0 && !ExtChecker::isMusic(m_title->text()))
        m_duration->setText(
            QStringLiteral("%1/%2").arg(ExtChecker::secToNString(p, false), ExtChecker::secToNString(d - p, false)));
    else
        m_duration->setText(ExtChecker::secToNString(d, false));
    if (p >= 1) {
        m_fillImage = e ? QStringLiteral("002_explorer_runtime_line_lightgray.png")
                        : QStringLiteral("002_explorer_runtime_line_red.png");
        // Share played times track length: p = 30 of d = 120 on a track of 112 gives 28. The
        // division is done in float; with integers it would be 0 for any p below d.
        const float f = static_cast<float>(p) / static_cast<float>(d) * static_cast<float>(m_barLength);
        m_fill->setPixmap(platform::imageNamed(m_fillImage));
        m_fill->setGeometry(2, 3, static_cast<int>(f), 1);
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

// The date also decides the layout: with an invalid one its text is empty, and layoutSubviews()
// then shows the word for a folder instead of the date and counts.
void NormalCell::setCountSubDirectory(int folders, int files, const QDateTime& date) {
    m_folderCount->setText(QString::number(folders));
    m_fileCount->setText(QString::number(files));
    m_date->setText(date.isValid() ? date.toLocalTime().toString(QStringLiteral("yyyy-MM-dd")) : QString());
    layoutSubviews();
}

// The flag is kept for any kind of row, but only a folder changes its icon and buttons.
void NormalCell::setIsLock(bool lock) {
    m_isLock = lock;
    if (m_celltype != Folder) return;
    setIcon(lock ? QStringLiteral("002_explorer_edit_list_icon_lockfolder.png")
                 : QStringLiteral("002_explorer_icon_folder.png"));
    // Renaming needs both the permission and an unlocked folder. setEnableRename() sets the button
    // without looking at the lock, so for a locked folder it has to be called before this.
    m_rename->setEnabled(m_enableRename && !lock);
    m_lockImage = lock ? QStringLiteral("002_explorer_editmode_button_lock_solve.png")
                       : QStringLiteral("002_explorer_editmode_button_lock.png");
    m_lock->setIcon(platform::imageNamed(m_lockImage));
}

void NormalCell::setEnableRename(bool enable) {
    m_enableRename = enable;
    m_rename->setEnabled(enable);
}

// Enters or leaves edit mode. A real change drops the check mark, so no row starts edit mode
// checked; a repeated call leaves the mark alone and only lays out again. The back entry never
// takes part.
void NormalCell::setCheckEnable(bool enable) {
    if (m_celltype == Back) {
        m_isCheckEnable = false;
        m_check->hide();
        layoutSubviews();
        return;
    }
    if (enable != m_isCheckEnable) {
        m_isCheckEnable = enable;
        m_check->setVisible(enable);
        setIsCheck(false);
    }
    layoutSubviews();
}

// Changes the box picture and the light cover over the row together, so the two agree.
void NormalCell::setIsCheck(bool check) {
    m_isCheck = check;
    m_check->setPixmap(platform::imageNamed(check ? QStringLiteral("002_explorer_edit_check2.png")
                                                  : QStringLiteral("002_explorer_edit_check1.png")));
    m_cover->setVisible(check);
}

// Takes the box out altogether: layoutSubviews() then treats the row as not being in edit mode,
// moves the icon back to the left edge and hides rename and lock.
void NormalCell::setCheckBtnHidden(bool hidden) {
    m_checkRemoved = hidden;
    layoutSubviews();
}

bool NormalCell::isShowingDelete() const {
    return m_swipe->button()->isVisible();
}

void NormalCell::hideDeleteButton() {
    m_swipe->hideButton();
}

// Fills from y = 1, which leaves the top line of the row unpainted as a gap between rows. The
// tiles behind icon and check box are taken from the labels' geometry, so they follow
// layoutSubviews().
void NormalCell::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const bool odd = m_index % 2 == 1;
    p.fillRect(QRect(0, 1, width(), 66), platform::whiteColor(odd ? 0.141 : 0.169));
    p.fillRect(m_icon->geometry(), platform::whiteColor(odd ? 0.220 : 0.275));
    if (m_check->isVisible()) p.fillRect(m_check->geometry(), platform::whiteColor(odd ? 0.220 : 0.275));
}

// A new style sheet is parsed and the label polished again: only when the colour changes.
void NormalCell::setTitleCss(const QString& css) {
    if (m_title->styleSheet() != css) m_title->setStyleSheet(css);
}

// Places all parts from the present state; it can be called at any time and as often as needed.
// `titleW` starts as all the space right of the icon and shrinks as buttons, arrow and bar claim
// theirs, so the title itself is placed near the end.
void NormalCell::layoutSubviews() {
    const int w = width();
    const bool checkInUse = m_isCheckEnable && !m_checkRemoved;
    m_check->setGeometry(0, 1, 44, 66);
    m_check->setVisible(checkInUse && !m_hiddenCheck);
    m_icon->setGeometry(checkInUse ? 44 : 0, 1, 44, 66);
    // QRect::right() is the last column inside, so 1 is added to reach the edge and 10 for the
    // gap: the title starts at 54, or at 98 beside a check box.
    const int titleX = m_icon->geometry().right() + 1 + 10;
    int titleW = w - titleX;
    const bool showRename = checkInUse && !m_hiddenRename && m_celltype != Back;
    const bool showLock = checkInUse && !m_hiddenLock && m_celltype == Folder;
    // In edit mode a folder row 320 wide has 320 - 98 = 222 for the title; both buttons take 88,
    // leaving 134, so the title ends at 232, where the lock button begins.
    if (showRename) titleW -= 44;
    if (showLock) titleW -= 44;
    m_rename->setGeometry(w - 44, 1, 44, 66);
    m_lock->setGeometry(w - 88, 1, 44, 66);
    m_rename->setVisible(showRename);
    m_lock->setVisible(showLock);

    const bool back = m_celltype == Back;
    const bool folder = m_celltype == Folder;
    const bool file = m_celltype == File;
    const bool media = file && (ExtChecker::isMusic(m_title->text()) || ExtChecker::isVideo(m_title->text()));
    const bool music = file && ExtChecker::isMusic(m_title->text());

    m_backLabel->setVisible(back);
    m_backLabel->setGeometry(titleX, 0, std::max(0, w - titleX), 67);
    m_title->setVisible(!back);
    m_next->setVisible(folder && !checkInUse);
    m_folderDetail->setVisible(folder && !m_date->text().isEmpty());
    m_folderText->setVisible(folder && m_date->text().isEmpty());
    // All file parts are hidden first and the file branch shows again what it needs; otherwise a
    // row reused for a folder would keep the texts of the file before.
    for (QWidget* v : {static_cast<QWidget*>(m_duration), static_cast<QWidget*>(m_sect1), static_cast<QWidget*>(m_size),
                       static_cast<QWidget*>(m_sect2), static_cast<QWidget*>(m_resolution), m_bar})
        v->setVisible(false);

    const int titleH = 24;
    const int titleY = back ? 0 : (folder || file ? 8 : (49 - titleH) / 2);
    if (folder) {
        if (!checkInUse) {
            titleW -= 22;
            m_next->setGeometry(titleX + titleW, titleY, 22, titleH);
        }
        setTitleCss(colorCss(1, 1, 1));
        m_folderDetail->setGeometry(titleX, titleY + titleH + 4, 201, 17);
        m_folderText->setGeometry(titleX, titleY + titleH + 4, 149, 17);
    }
    if (file) {
        const bool white = media || ExtChecker::isSubtitle(m_title->text());
        setTitleCss(white ? colorCss(1, 1, 1) : colorCss(0.733, 0.733, 0.733));
        int infoX = titleX;
        const int infoY = titleY + titleH + 2;
        if (media) {
            m_bar->show();
            if (isPad()) {
                const int barW = music ? 118 : 116;
                // On a pad the bar stands right of the title and takes 128 from it. It ends 10
                // short of the space's right edge: with w = 768 outside edit mode a music bar runs
                // from 640 to 758.
                titleW -= 128;
                m_bar->setGeometry(titleX + titleW + 128 - 10 - barW, 30, barW, 7);
            } else {
                const int barW = w > 320 ? 118 : 62;
                m_bar->setGeometry(titleX, titleY + titleH + 5, barW, 7);
                // On a phone the bar shares the line with the texts, which therefore start 4
                // points after it.
                infoX += barW + 4;
            }
            m_track->setGeometry(0, 0, static_cast<int>(m_barLength), 7);
            m_track->setGeometry(0, 3, w > 320 || isPad() ? 112 : 56, 1);
        }
        // The information line stays clear of the edit buttons.
        const int right = isPad() ? titleX + titleW + 128 : titleX + titleW;
        // Places a label at `x` and moves `x` past it. A text 40 wide at 100 gets a label 42 wide
        // and moves `x` to 147. A label that would cross `right` is narrowed, one that starts at
        // or beyond it is hidden.
        auto place = [&](QLabel* l, int& x) {
            l->setGeometry(x, infoY, std::max(0, std::min(textWidth(l) + 2, right - x)), 18);
            l->setVisible(x < right);
            x += textWidth(l) + 2 + 5;
        };
        auto sect = [&](QLabel* s, int& x) {
            s->setGeometry(x, infoY + 3, 1, 12);
            s->setVisible(x < right);
            x += 1 + 6;
        };
        int x = infoX;
        if (music) {
            place(m_duration, x);
            sect(m_sect1, x);
            place(m_size, x);
        } else if (media) {
            place(m_duration, x);
            sect(m_sect1, x);
            place(m_size, x);
            sect(m_sect2, x);
            place(m_resolution, x);
        } else {
            place(m_size, x);
        }
    }
    m_title->setGeometry(titleX, titleY, std::max(0, titleW), titleH);
    m_cover->setGeometry(0, 1, w, std::max(0, height() - 1));
    // The cover has to lie over the row's parts to tint them; the two buttons are raised after it,
    // so they stay untinted on top.
    m_cover->raise();
    m_rename->raise();
    m_lock->raise();
    m_swipe->layout();
}
