/*
 * Pairs a form controller with the interface through which it reports its outcome. The owner sets
 * the delegate and any starting texts, shows the screen, and gets one of two callbacks when a
 * button is pressed.
 */
#pragma once
// The small screen that edits the name and address of a new bookmark before the browser stores it.
#include "platform/ui/ViewController.h"

#include <QPointer>

class QLabel;
class QLineEdit;
class QPushButton;

// Receives the outcome of the form. The controller does not dismiss itself after either call, so
// closing the screen is up to the implementer.
class AddBookmarkViewControllerDelegate {
public:
    virtual ~AddBookmarkViewControllerDelegate() = default;
    virtual void addBookmarkViewControllerDidCancel() = 0;
    virtual void addBookmarkViewControllerDidSaveWithName_AndURL(const QString& name, const QString& url) = 0;
};

class AddBookmarkViewController : public platform::ViewController {
    Q_OBJECT
public:
    AddBookmarkViewController();

    QString name() const { return m_name; }
    void setName(const QString& name);
    QString url() const { return m_url; }
    void setUrl(const QString& url);
    AddBookmarkViewControllerDelegate* delegate() const { return m_delegate; }
    // The pointer is borrowed: it is never deleted here, so it must outlive the controller or be
    // reset to null.
    void setDelegate(AddBookmarkViewControllerDelegate* delegate) { m_delegate = delegate; }

    void touchSaveButton(QObject* sender);
    void touchCancelButton(QObject* sender);
    void localizeUIString();

    QWidget* contentView() const { return m_contentView; }
    QLabel* titleLabel() const { return m_titleLabel; }
    QLineEdit* nameField() const { return m_nameField; }
    QLineEdit* URLField() const { return m_URLField; }
    int supportedInterfaceOrientations() const override { return platform::MaskAll; }

protected:
    void loadView() override;
    void viewDidLoad() override;
    void viewDidLayoutSubviews() override;

private:
    QString m_name, m_url;
    AddBookmarkViewControllerDelegate* m_delegate = nullptr;
    // These widget pointers stay null until loadView runs; the setters and the layout test for
    // that.
    QWidget* m_contentView = nullptr;
    QLabel* m_titleLabel = nullptr;
    QLineEdit* m_nameField = nullptr;
    QLineEdit* m_URLField = nullptr;
    QPushButton* m_saveButton = nullptr;
    QPushButton* m_cancelButton = nullptr;
    QLabel* m_nameCaption = nullptr;
    QLabel* m_urlCaption = nullptr;
};
