/*
 * Runs a pad for four-digit codes. Key presses fill the digits and their marks, the fourth one
 * schedules a delayed check, and the type decides who judges the code: type 0 compares two entries
 * itself, other types ask the delegate. Acceptance ends in pressedBackButton, which closes the pad
 * and posts a notification, while a refusal empties the boxes for another try. The layout code
 * only moves and shows the views fetched in viewDidLoad, so an entry in progress survives a
 * rotation.
 */
#include "shell/PasswordInput.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Graphics.h"
#include "platform/ui/Tag.h"
#include "shell/ScreenFacts.h"

#include <cmath>

namespace shell {

namespace {
// The fourth mark stays visible for this long before the check can clear it. A confirmed new code
// waits equally long before the pad closes.
constexpr double kCheckDelay = 0.3;
const QString kMark = QStringLiteral("\u25CF");

// Only cx is a centre; y is the top edge. A widget 100 wide at cx 160 gets its left edge at 110.
void centreAt(QWidget* w, double cx, double y) {
    if (w) w->move(static_cast<int>(std::lround(cx - w->width() / 2.0)), static_cast<int>(std::lround(y)));
}
} // namespace

PasswordInput* PasswordInput::initNib() {
    auto* pad = new PasswordInput(deviceNibName(QStringLiteral("PasswordInput")));
    pad->setModalTransitionStyle(platform::ModalTransitionStyle::CoverVertical);
    pad->setModalPresentationStyle(platform::ModalPresentationStyle::FullScreen);
    return pad;
}

PasswordInput::PasswordInput(const QString& nibName) : platform::ViewController(nibName) {}

PasswordInput::~PasswordInput() {
    // The delayed calls capture this, so none may still be waiting once the pad is gone.
    platform::cancelPerforms(this);
}

void PasswordInput::viewDidLoad() {
    QWidget* v = view();
    v->setObjectName(QStringLiteral("passwordView"));
    v->setAttribute(Qt::WA_StyledBackground, true);
    v->setAutoFillBackground(true);
    QPalette pal = v->palette();
    pal.setColor(QPalette::Window, QColor(25, 25, 25));
    v->setPalette(pal);

    m_topV = outlet("topV");
    m_topTitle = outlet<QLabel>("topTitle");
    m_infoLabel = outlet<QLabel>("infoLabel");
    m_backButton = outlet<QPushButton>("backButton");
    // The labels are named from 1 and stored from 0, so "number1" lands in m_boxes[0]. A label
    // that is not found leaves null, which the code writing the marks checks for.
    for (int i = 0; i < 4; ++i)
        m_boxes[i] = view()->findChild<QLabel*>(QStringLiteral("number%1").arg(i + 1));
    m_passwordField = outlet("passwordField");
    m_lockerImage = outlet("lockerImage");
    m_keypad = outlet("keypad");
    m_keypadLandscape = outlet("keypad_landscape");
    if (auto* lock = qobject_cast<QLabel*>(m_lockerImage))
        lock->setPixmap(platform::imageNamed(QStringLiteral("002_password_lock")));

    // From system 7 on the bar reaches under the status bar (not on a phone with a home indicator).
    if (m_topV && systemVersion() >= 7.0f && !isiPhoneX()) {
        // Growing the bar does not move what is in it, so each child widget is shifted by the same
        // 20: one at y 7 goes to 27.
        m_topV->resize(m_topV->width(), m_topV->height() + 20);
        for (QObject* child : m_topV->children()) {
            if (auto* w = qobject_cast<QWidget*>(child)) w->move(w->x(), w->y() + 20);
        }
    }
    if (m_topTitle) m_topTitle->setText(platform::localized(QStringLiteral("Password")));
    if (m_infoLabel)
        m_infoLabel->setText(
            platform::localized(m_type == 0 ? QStringLiteral("NewPassword") : QStringLiteral("InputPassword")));
    if (m_backButton) {
        // The type is read here and for the info text above, so it has to be set before the view
        // loads; a later setType changes neither.
        m_backButton->setHidden(m_type == 3);
        connect(m_backButton, &QPushButton::clicked, this, [this] { pressedBackButton(m_backButton); });
    }
    connectKeys(m_keypad);
    connectKeys(m_keypadLandscape);
    showBoxes();
}

void PasswordInput::connectKeys(QWidget* pad) {
    if (!pad) return;
    for (QPushButton* key : pad->findChildren<QPushButton*>()) {
        key->setFocusPolicy(Qt::NoFocus);
        // The end of the object name tells the backspace key apart; any other button in the pad
        // counts as a digit.
        if (key->objectName().endsWith(QLatin1String("Backspace"))) {
            QPixmap icon = platform::imageNamed(QStringLiteral("002_password_backspace"));
            // Without the picture the key keeps its text, so it does not end up blank.
            if (!icon.isNull()) {
                key->setText(QString());
                key->setIcon(icon);
                key->setIconSize(icon.size());
            }
            connect(key, &QPushButton::clicked, this, [this, key] { pressedBackspace(key); });
        } else {
            connect(key, &QPushButton::clicked, this, [this, key] { pressedNumber(key); });
        }
    }
}

void PasswordInput::showBoxes() {
    for (int i = 0; i < 4; ++i) {
        if (m_boxes[i]) m_boxes[i]->setText(i < m_currentIndex ? kMark : QString());
    }
}

void PasswordInput::pressedNumber(QObject* key) {
    // m_currentIndex is both the number of digits entered and the next free slot, from 0 to 4. At
    // 4 further keys are ignored until a reset, which prevents a write past m_number and a second
    // scheduled check.
    if (m_currentIndex >= 4) return;
    int digit = key ? key->property("tag").toInt() : 0;
    m_number[m_currentIndex] = digit;
    if (m_boxes[m_currentIndex]) m_boxes[m_currentIndex]->setText(kMark);
    ++m_currentIndex;
    if (m_currentIndex == 4) {
        m_checkPending = true;
        platform::performAfter(this, kCheckDelay, [this] {
            // Cleared before the check runs, so backspace works again whatever the check decides.
            m_checkPending = false;
            activeProcess();
        });
    }
}

void PasswordInput::pressedBackspace(QObject*) {
    // The four digits waiting for their check stay as they are.
    if (m_checkPending || m_currentIndex <= 0) return;
    --m_currentIndex;
    m_number[m_currentIndex] = 0;
    if (m_boxes[m_currentIndex]) m_boxes[m_currentIndex]->setText(QString());
}

void PasswordInput::pressedBackButton(QObject*) {
    // Leaving within the delay also drops the waiting check, so the delegate is not asked about a
    // pad that is already closing.
    platform::cancelPerforms(this);
    dismissViewController(true);
    platform::NotificationCenter::defaultCenter().post("NotiFtpDownloadDismissModal");
}

void PasswordInput::activeProcess() {
    // The method is public, so it may be called before four digits are in; it then does nothing.
    if (m_currentIndex < 4) return;
    if (m_type == 0) {
        newPassword();
        return;
    }
    // Without a delegate nothing can accept the code: treat it as wrong rather than leave four marks standing.
    if (!m_delegate) {
        wrongPassword();
        return;
    }
    if (m_delegate->passwordInput(this, m_number)) {
        pressedBackButton(nullptr);
        return;
    }
    // A refusal that left the four marks standing would lock an unlock pad (it has no back button) for good.
    if (m_currentIndex == 4) wrongPassword();
}

void PasswordInput::newPassword() {
    // Joining the digits as text keeps leading zeros: 0, 0, 1, 2 gives "0012".
    QString code = QString::asprintf("%d%d%d%d", m_number[0], m_number[1], m_number[2], m_number[3]);
    // An empty m_tempString marks the first entry. Typing 1234 stores it and empties the boxes; a
    // second 1234 is accepted, while 1243 is refused and leaves the stored 1234 in place, so the
    // next try is compared with the first entry again.
    if (m_tempString.isEmpty()) {
        m_tempString = code;
        m_currentIndex = 0;
        showBoxes();
        if (m_infoLabel) m_infoLabel->setText(platform::localized(QStringLiteral("ConfirmPassword")));
        return;
    }
    if (code != m_tempString) {
        wrongPassword();
        return;
    }
    // The delegate's answer is not used here: the two entries agree, so the pad closes either way.
    if (m_delegate) m_delegate->passwordInput(this, m_number);
    platform::performAfter(this, kCheckDelay, [this] { pressedBackButton(nullptr); });
}

void PasswordInput::wrongPassword() {
    // The old digits stay in m_number and are overwritten as the count starts again from 0.
    m_currentIndex = 0;
    showBoxes();
    if (m_infoLabel)
        m_infoLabel->setText(QStringLiteral("%1\n%2").arg(platform::localized(QStringLiteral("DiffPassword")),
                                                          platform::localized(QStringLiteral("ConfirmPassword"))));
}

int PasswordInput::supportedInterfaceOrientations() const {
    return fullScreenOrientationMask();
}

bool PasswordInput::shouldAutorotateToInterfaceOrientation(int orientation) const {
    return fullScreenShouldAutorotate(orientation);
}

void PasswordInput::viewDidLayoutSubviews() {
    // A layout pass can come while the pad is closing, and the code below uses these three views
    // without checking them again.
    if (isBeingDismissed() || !m_passwordField || !m_lockerImage || !m_keypad) return;
    statusbarLayout(view());
    // The top bar spans the view; its title stays centred.
    if (m_topV) {
        m_topV->resize(view()->width(), m_topV->height());
        if (m_topTitle)
            m_topTitle->setGeometry(60, m_topTitle->y(), std::max(0, view()->width() - 120), m_topTitle->height());
    }
    const double W = currentScreenWidth();
    const double H = currentScreenHeight();
    if (isPadScreen()) {
        if (m_keypadLandscape) m_keypadLandscape->hide();
        m_keypad->show();
        if (W < H) {
            const double m = H < 1024 ? 20 : 60;
            const double A = H < 1024 ? 60 : 20;
            double stack = 2 * m + m_lockerImage->height() + m_passwordField->height() + m_keypad->height();
            // Centres the column of boxes, lock and keypad in the height left after 47, then
            // shifts it down by A. With H 1024 and heights of 60, 100 and 400, stack is 680 and
            // boxesY is floor(20 + 148.5) = 168; the lock follows at 288 and the keypad at 448.
            double boxesY = std::floor(A + (H - 47 - stack) / 2);
            double lockY = boxesY + m_passwordField->height() + m;
            double keypadY = lockY + m_lockerImage->height() + m;
            centreAt(m_passwordField, W / 2, boxesY);
            centreAt(m_lockerImage, W / 2, lockY);
            centreAt(m_keypad, W / 2, keypadY);
        } else {
            QWidget* v = view();
            double vw = v->width(), vh = v->height();
            // The lock sits in the middle of the view, with the boxes ending 60 to its left and
            // the keypad starting 60 to its right. QRectF's right() is the true edge, where
            // QRect's would be one less.
            QRectF lock((vw - m_lockerImage->width()) / 2, (vh - m_lockerImage->height()) / 2, m_lockerImage->width(),
                        m_lockerImage->height());
            m_lockerImage->move(lock.topLeft().toPoint());
            m_passwordField->move(static_cast<int>(std::lround(lock.left() - 60 - m_passwordField->width())),
                                  static_cast<int>(std::lround((vh - m_passwordField->height()) / 2)));
            m_keypad->move(static_cast<int>(std::lround(lock.right() + 60)),
                           static_cast<int>(std::lround((vh - m_keypad->height()) / 2)));
        }
        return;
    }
    if (W < H)
        setPortraitLayout();
    else
        setLandscapeLayout();
}

void PasswordInput::setPortraitLayout() {
    const double W = currentScreenWidth();
    const double H = currentScreenHeight();
    if (m_keypadLandscape) m_keypadLandscape->hide();
    m_keypad->show();
    const double cx = std::min(W, H) / 2;
    double boxesY = systemVersion() >= 7.0f ? 84 : 64;
    if (isiPhoneX()) boxesY += 20;
    centreAt(m_passwordField, cx, boxesY);
    double lockY = boxesY + m_passwordField->height();
    centreAt(m_lockerImage, cx, lockY);
    double lockBottom = lockY + m_lockerImage->height();
    double keypadY = view()->height() - 10 - m_keypad->height();
    // The keypad stands 10 above the bottom unless that leaves more than 20 under the lock; then
    // it moves up. In a view 667 high, a keypad of 300 would start at 357; with the lock ending at
    // 250 it goes to 270.
    if (keypadY - lockBottom > 20) keypadY = lockBottom + 20;
    centreAt(m_keypad, cx, keypadY);
}

void PasswordInput::setLandscapeLayout() {
    const double W = currentScreenWidth();
    const double H = currentScreenHeight();
    // When the nib has no landscape keypad, the ordinary one is used and must stay visible, so it
    // is hidden only if the other exists.
    QWidget* keys = m_keypadLandscape ? m_keypadLandscape : m_keypad;
    if (m_keypadLandscape) m_keypad->hide();
    keys->show();
    const double wide = std::max(W, H), low = std::min(W, H);
    centreAt(keys, wide / 2, view()->height() - 10 - keys->height());
    // Lock and boxes are centred as one group with a gap of 20: widths of 80 and 200 make 300,
    // which on a long side of 667 starts at 183.5.
    const double together = m_lockerImage->width() + 20 + m_passwordField->width();
    const double left = (wide - together) / 2;
    // Keeps the lock at the same offset from the middle of the short side: 53 when that side is
    // 320, 80.5 when it is 375.
    const double lockY = (low - 320) / 2 + 53;
    m_lockerImage->move(static_cast<int>(std::lround(left)), static_cast<int>(std::lround(lockY)));
    double boxesY = lockY + (m_lockerImage->height() - m_passwordField->height()) / 2;
    m_passwordField->move(static_cast<int>(std::lround(left + m_lockerImage->width() + 20)),
                          static_cast<int>(std::lround(boxesY)));
}

} // namespace shell
