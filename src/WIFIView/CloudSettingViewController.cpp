/*
 * Shows one logout row per cloud service and keeps two flags saying which services are signed in.
 * The flags may be set before the view exists: setEnable() stores them and viewDidLoad() draws
 * them once the outlets are found. A logout tap tells the delegate, clears that service's flag and
 * redraws both rows through setEnable(). Positions are computed from the view's width on each
 * layout pass, with a separate fixed row size once setIpadMode() has run.
 */
#include "WIFIView/CloudSettingViewController.h"

#include "platform/foundation/Bundle.h"
#include "platform/ui/Graphics.h"

#include <QLabel>
#include <QPushButton>
#include <algorithm>

// The title is fetched here, not in viewDidLoad(), so title() already answers before the view is
// loaded.
CloudSettingViewController::CloudSettingViewController()
    : platform::ViewController(QStringLiteral("CloudSettingViewController")),
      m_title(platform::localized(QStringLiteral("ConnectSetting"))) {}

CloudSettingViewController::~CloudSettingViewController() = default;

// An outlet that is not found stays null, which is why each later use tests its pointer first.
void CloudSettingViewController::viewDidLoad() {
    categoryDropbox = outlet("categoryDropbox");
    categoryGoogle = outlet("categoryGoogle");
    categoryTop = outlet("categoryTop");
    labelViewTitle = outlet<QLabel>("labelViewTitle");
    labelDropboxLogout = outlet<QLabel>("labelDropboxLogout");
    labelGoogleLogout = outlet<QLabel>("labelGoogleLogout");
    moreDropbox = outlet<QLabel>("moreDropbox");
    moreGoogle = outlet<QLabel>("moreGoogle");
    btnDropbox = outlet<QPushButton>("btnDropbox");
    btnGoogleDrive = outlet<QPushButton>("btnGoogleDrive");
    if (labelViewTitle) labelViewTitle->setText(m_title);
    // The texts and arrows lie over the buttons; taps go through them to the button.
    for (QLabel* l : {labelDropboxLogout.data(), labelGoogleLogout.data(), moreDropbox.data(), moreGoogle.data()})
        if (l) l->setAttribute(Qt::WA_TransparentForMouseEvents);
    if (auto* back = outlet<QPushButton>("btnBack"))
        connect(back, &QPushButton::clicked, this, [this] { pressedBack(); });
    if (btnDropbox) connect(btnDropbox, &QPushButton::clicked, this, [this] { pressedLogoutDropbox(); });
    if (btnGoogleDrive) connect(btnGoogleDrive, &QPushButton::clicked, this, [this] { pressedLogoutGoogleDrive(); });
    // Catches up with a setEnable() call made before loading, which stored the flags but returned
    // before drawing.
    setEnable(m_isDropbox, m_isGoogle);
}

// Right-aligns the logout texts 30 points from the edge, leaving room for the arrow at width - 25.
// In a 320-point view a 60-point label starts at 230 and ends at 290, and the arrow starts at 295.
// Call it after a text change, because adjustSize() measures the current text.
void CloudSettingViewController::placeLabels() {
    const int width = view()->width();
    for (QLabel* l : {labelDropboxLogout.data(), labelGoogleLogout.data()}) {
        if (!l) continue;
        l->adjustSize();
        QRect r = l->geometry();
        r.moveLeft(width - r.width() - 30);
        // QRect::setTop() keeps the bottom edge and so alters the height; the height therefore has
        // to be set after it.
        r.setTop(0);
        r.setHeight(l->parentWidget() ? l->parentWidget()->height() : r.height());
        l->setGeometry(r);
    }
}

void CloudSettingViewController::viewWillAppear(bool) {
    placeLabels();
}

void CloudSettingViewController::viewDidLayoutSubviews() {
    // The rows span the screen in the full-view layout; the popover keeps its fixed 320-point rows.
    if (!m_ipadMode) {
        const int width = view()->width();
        if (categoryTop) categoryTop->setGeometry(0, 0, width, categoryTop->height());
        // Leaves 60 points free on both sides, so a 320-point view gives a 200-point title. The
        // max() stops the width going negative in a very narrow view.
        if (auto* title = labelViewTitle.data()) title->setGeometry(60, 0, std::max(0, width - 120), title->height());
        for (QWidget* row : {categoryDropbox.data(), categoryGoogle.data()})
            if (row) row->setGeometry(0, row->y(), width, row->height());
    }
    const int width = view()->width();
    for (QPushButton* b : {btnDropbox.data(), btnGoogleDrive.data()})
        if (b) b->setGeometry(width - 140, b->y(), 130, b->height());
    for (QLabel* arrow : {moreDropbox.data(), moreGoogle.data()})
        if (arrow) arrow->move(width - 25, arrow->y());
    placeLabels();
}

// The bare view() call is made for its effect of loading the view, so the outlets are filled
// before use. The flag is set before layoutIfNeeded(), because viewDidLayoutSubviews() would
// otherwise stretch the rows again. Nothing in this class switches the mode back.
void CloudSettingViewController::setIpadMode() {
    view();
    m_ipadMode = true;
    if (categoryTop) categoryTop->hide();
    if (categoryDropbox) categoryDropbox->setGeometry(0, 0, 320, 75);
    if (categoryGoogle) categoryGoogle->setGeometry(0, 75, 320, 75);
    // Appended to the present style sheet, so its other rules stay in force.
    view()->setStyleSheet(view()->styleSheet() +
                          QStringLiteral("\nQWidget#cloudSettingView { background: transparent; }"));
    view()->setAttribute(Qt::WA_TranslucentBackground);
    layoutIfNeeded();
}

void CloudSettingViewController::drawRow(QPushButton* button, QLabel* label, QLabel* arrow, bool signedIn) {
    if (label) {
        label->setText(QStringLiteral("Logout"));
        label->setStyleSheet(signedIn ? QStringLiteral("color: rgb(255,25,25);")
                                      : QStringLiteral("color: rgb(102,102,102);"));
    }
    if (button) {
        const int grey = signedIn ? 61 : 46;
        button->setStyleSheet(
            QStringLiteral("QPushButton { background-color: rgb(%1,%1,%1); border: none; border-radius: 4px; }")
                .arg(grey));
        // A disabled button sends no clicked signal, so a signed-out row cannot ask for a logout.
        button->setEnabled(signedIn);
    }
    if (arrow)
        arrow->setPixmap(platform::imageNamed(signedIn ? QStringLiteral("003_setting_arrow_red.png")
                                                       : QStringLiteral("003_setting_arrow_darkgray.png")));
}

void CloudSettingViewController::setEnable(bool dropbox, bool googleDrive) {
    m_isDropbox = dropbox;
    m_isGoogle = googleDrive;
    if (!isViewLoaded()) return; // drawn when the view loads
    drawRow(btnDropbox, labelDropboxLogout, moreDropbox, m_isDropbox);
    drawRow(btnGoogleDrive, labelGoogleLogout, moreGoogle, m_isGoogle);
    placeLabels();
}

void CloudSettingViewController::pressedBack() {
    if (m_delegate) m_delegate->disapperCloudSetting(this);
}

// The delegate is told first. Both members are read after it returns, so a change it made to the
// other service's flag is kept.
void CloudSettingViewController::pressedLogoutDropbox() {
    if (m_delegate) m_delegate->logoutDropbox();
    m_isDropbox = false;
    setEnable(m_isDropbox, m_isGoogle);
}

// Same order as the Dropbox logout, with the Dropbox flag passed on as it stands.
void CloudSettingViewController::pressedLogoutGoogleDrive() {
    if (m_delegate) m_delegate->logoutGoogleDrive();
    m_isGoogle = false;
    setEnable(m_isDropbox, m_isGoogle);
}
