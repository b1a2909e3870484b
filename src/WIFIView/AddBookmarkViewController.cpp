/*
 * Builds a two-field form in code, mirrors what is typed into two strings, and hands those strings
 * to a delegate on Save. The setters work before or after the widgets exist: the strings hold the
 * values, and viewDidLoad copies them into the fields before it connects the change handlers.
 * Storing the bookmark and closing the screen are left to the delegate.
 */
#include "WIFIView/AddBookmarkViewController.h"

#include "WIFIView/BookmarkStyle.h"
#include "platform/foundation/Bundle.h"
#include "shell/UIDeviceHardware.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

AddBookmarkViewController::AddBookmarkViewController()
    : platform::ViewController(QStringLiteral("AddBookmarkViewController")) {}

void AddBookmarkViewController::setName(const QString& name) {
    m_name = name;
    // Before loadView the field pointer is null, so the string alone keeps the value until
    // viewDidLoad. The comparison skips a setText with the same text, which would move the cursor
    // to the end while the user is typing.
    if (m_nameField && m_nameField->text() != name) m_nameField->setText(name);
}

void AddBookmarkViewController::setUrl(const QString& url) {
    m_url = url;
    if (m_URLField && m_URLField->text() != url) m_URLField->setText(url);
}

void AddBookmarkViewController::loadView() {
    const bookmarkstyle::Screen screen = bookmarkstyle::makeScreen(
        QStringLiteral("AddBookmarkViewController"), QStringLiteral("cancelButton"), QStringLiteral("saveButton"));
    QWidget* v = screen.view;
    m_contentView = screen.content;
    m_titleLabel = screen.title;
    m_cancelButton = screen.left;
    m_saveButton = screen.right;
    m_nameCaption = new QLabel(m_contentView);
    m_urlCaption = new QLabel(m_contentView);
    m_nameField = new QLineEdit(m_contentView);
    m_nameField->setObjectName(QStringLiteral("nameField"));
    m_URLField = new QLineEdit(m_contentView);
    m_URLField->setObjectName(QStringLiteral("URLField"));
    // Both fields are already children of the content view, so Qt's parent chain frees them and
    // the loop sets only their look.
    for (QLineEdit* f : {m_nameField, m_URLField}) {
        f->setStyleSheet(bookmarkstyle::field());
        f->setClearButtonEnabled(true);
    }
    setView(v);
}

void AddBookmarkViewController::viewDidLoad() {
    localizeUIString();
    m_nameField->setText(m_name);
    m_URLField->setText(m_url);
    // Every edit replaces the value at once, so a save takes exactly what the fields show.
    connect(m_nameField, &QLineEdit::textChanged, this, [this](const QString& t) { m_name = t; });
    connect(m_URLField, &QLineEdit::textChanged, this, [this](const QString& t) { m_url = t; });
    connect(m_saveButton, &QPushButton::clicked, this, [this] { touchSaveButton(m_saveButton); });
    connect(m_cancelButton, &QPushButton::clicked, this, [this] { touchCancelButton(m_cancelButton); });
    // Return in the name field moves on to the address; it does not save.
    connect(m_nameField, &QLineEdit::returnPressed, m_URLField, [this] { m_URLField->setFocus(); });
    viewDidLayoutSubviews();
}

void AddBookmarkViewController::localizeUIString() {
    const QString title = platform::localized(QStringLiteral("Add Bookmark"));
    m_titleLabel->setText(title);
    view()->setWindowTitle(title);
    m_saveButton->setText(platform::localized(QStringLiteral("Save")));
    m_cancelButton->setText(platform::localized(QStringLiteral("Cancel")));
    m_nameCaption->setText(platform::localized(QStringLiteral("BookmarkName")));
    m_urlCaption->setText(platform::localized(QStringLiteral("BookmarkURL")));
}

void AddBookmarkViewController::viewDidLayoutSubviews() {
    // A layout pass can come before loadView has made the widgets.
    if (!m_contentView) return;
    m_contentView->setGeometry(view()->rect());
    // The content view starts as the full view and may be changed here, so its width is read
    // afterwards.
    if (!isBeingDismissed()) UIDeviceHardware::statusbarLayout(m_contentView);
    const int W = m_contentView->width();
    const int bar = bookmarkstyle::kBarHeight;
    bookmarkstyle::layoutBar(W, m_titleLabel, m_cancelButton, m_saveButton);
    // Leaves 16 pixels on both sides: a width of 320 gives 288, and anything under 32 gives 0
    // instead of a negative width.
    const int fieldW = std::max(0, W - 32);
    m_nameCaption->setGeometry(16, bar + 12, fieldW, 20);
    m_nameField->setGeometry(16, bar + 34, fieldW, 34);
    m_urlCaption->setGeometry(16, bar + 80, fieldW, 20);
    m_URLField->setGeometry(16, bar + 102, fieldW, 34);
}

void AddBookmarkViewController::touchSaveButton(QObject*) {
    // Sends the texts as typed, empty ones included; without a delegate the press does nothing.
    if (m_delegate) m_delegate->addBookmarkViewControllerDidSaveWithName_AndURL(m_name, m_url);
}

void AddBookmarkViewController::touchCancelButton(QObject*) {
    if (m_delegate) m_delegate->addBookmarkViewControllerDidCancel();
}
