#pragma once
// The full-screen pad on which the user types a four-digit code. It does not know the stored codes: type 0 runs
// its own two-step entry of a new code, types 1 to 3 ask the delegate whether the digits are right.
//   0 choose a code for a folder to lock   1 remove a folder's lock   2 open a locked folder
//   3 unlock again (after the background, or before a handed-over file); no back button
// Codes are never logged.
#include "platform/ui/ViewController.h"

#include <QLabel>
#include <QPushButton>
#include <QString>

namespace shell {

class PasswordInput;

class PasswordInputDelegate {
public:
    virtual ~PasswordInputDelegate() = default;
    // True when the code is accepted and the pad may close. On a wrong code the delegate tells the pad
    // wrongPassword() itself. Answer false for pads of a type you did not create.
    virtual bool passwordInput(PasswordInput* pad, const int* password) = 0;
};

class PasswordInput : public platform::ViewController {
    Q_OBJECT
public:
    // A pad from "PasswordInput" (or "PasswordInput_iPad" on a tablet), full screen with the plain transition.
    static PasswordInput* initNib();
    explicit PasswordInput(const QString& nibName);
    ~PasswordInput() override;

    PasswordInputDelegate* delegate() const { return m_delegate; }
    void setDelegate(PasswordInputDelegate* delegate) { m_delegate = delegate; }
    QString path() const { return m_path; }
    void setPath(const QString& path) { m_path = path; }
    int type() const { return m_type; }
    void setType(int type) { m_type = type; }

    const int* number() const { return m_number; }
    int currentIndex() const { return m_currentIndex; }
    bool hasTempString() const { return !m_tempString.isEmpty(); }

    // A key: its tag is the digit.
    void pressedNumber(QObject* key);
    void pressedBackspace(QObject* sender);
    void pressedBackButton(QObject* sender);
    void activeProcess();
    void newPassword();
    void wrongPassword();

    int supportedInterfaceOrientations() const override;
    bool shouldAutorotateToInterfaceOrientation(int orientation) const override;

    // Phone layouts.
    void setPortraitLayout();
    void setLandscapeLayout();

    // The nib's views (tests and layout).
    QWidget* topV() const { return m_topV; }
    QLabel* topTitle() const { return m_topTitle; }
    QLabel* infoLabel() const { return m_infoLabel; }
    QPushButton* backButton() const { return m_backButton; }
    QLabel* digitBox(int i) const { return m_boxes[i]; }
    QWidget* passwordField() const { return m_passwordField; }
    QWidget* lockerImage() const { return m_lockerImage; }
    QWidget* keypad() const { return m_keypad; }
    QWidget* keypadLandscape() const { return m_keypadLandscape; }

protected:
    void viewDidLoad() override;
    void viewDidLayoutSubviews() override;

private:
    void showBoxes();
    void connectKeys(QWidget* pad);

    int m_number[4] = {0, 0, 0, 0};
    int m_currentIndex = 0;
    QString m_tempString;
    PasswordInputDelegate* m_delegate = nullptr;
    QString m_path;
    int m_type = 0;
    bool m_checkPending = false;

    QWidget* m_topV = nullptr;
    QLabel* m_topTitle = nullptr;
    QLabel* m_infoLabel = nullptr;
    QPushButton* m_backButton = nullptr;
    QLabel* m_boxes[4] = {nullptr, nullptr, nullptr, nullptr};
    QWidget* m_passwordField = nullptr;
    QWidget* m_lockerImage = nullptr;
    QWidget* m_keypad = nullptr;
    QWidget* m_keypadLandscape = nullptr;
    int m_topBaseHeight = -1;
};

} // namespace shell
