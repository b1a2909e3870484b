#pragma once
// Alerts (a title, a message and buttons in a dialog over the window) and action sheets (a list of choices with a
// cancel and a destructive button, at the bottom of the window or next to a spot of it). Both run without blocking and
// tell their delegate which button was chosen. Unless told otherwise they delete themselves after dismissal.
#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QStringList>
#include <functional>

namespace platform {

class Alert;
class ActionSheet;

class AlertDelegate {
public:
    virtual ~AlertDelegate() = default;
    virtual void alertClickedButtonAtIndex(Alert* alert, int index) {}
    virtual void willPresentAlert(Alert* alert) {}
    virtual void alertDidDismissWithButtonIndex(Alert* alert, int index) {}
};

class Alert : public QObject {
    Q_OBJECT
public:
    // Button indexes: the cancel button is 0 when there is one; the other buttons follow in order.
    Alert(const QString& title, const QString& message, AlertDelegate* delegate, const QString& cancelButtonTitle,
          const QStringList& otherButtonTitles = {}, QObject* parent = nullptr);
    ~Alert() override;

    QString title() const { return m_title; }
    QString message() const { return m_message; }
    void setMessage(const QString& message);
    int addButtonWithTitle(const QString& title);
    int numberOfButtons() const { return static_cast<int>(m_buttons.size()); }
    QString buttonTitleAtIndex(int index) const { return m_buttons.value(index); }
    int cancelButtonIndex() const { return m_cancelIndex; }
    int tag() const { return m_tag; }
    void setTag(int tag) { m_tag = tag; }
    void setDelegate(AlertDelegate* delegate) { m_delegate = delegate; }
    // Called with the button index after the delegate's clickedButtonAtIndex.
    void setHandler(std::function<void(int index)> handler) { m_handler = std::move(handler); }
    void setDeleteOnDismiss(bool on) { m_deleteOnDismiss = on; }

    // Shows the dialog over the main window (willPresentAlert first).
    void show();
    bool isVisible() const;
    // As if the button were touched: the delegate hears of it and the alert goes away.
    void dismissWithClickedButtonIndex(int index, bool animated = true);
    QDialog* dialog() const { return m_dialog; }

    // Alerts on screen now, oldest first.
    static QList<Alert*> visibleAlerts();

private:
    QString m_title, m_message;
    QStringList m_buttons;
    int m_cancelIndex = -1;
    int m_tag = 0;
    AlertDelegate* m_delegate = nullptr;
    std::function<void(int)> m_handler;
    bool m_deleteOnDismiss = true;
    bool m_dismissed = false;
    QPointer<QDialog> m_dialog;
};

class ActionSheetDelegate {
public:
    virtual ~ActionSheetDelegate() = default;
    virtual void actionSheetClickedButtonAtIndex(ActionSheet* sheet, int index) {}
    virtual void actionSheetDidDismissWithButtonIndex(ActionSheet* sheet, int index) {}
};

class ActionSheet : public QObject {
    Q_OBJECT
public:
    // Button indexes: the destructive button first when there is one, then the others, then the cancel button.
    ActionSheet(const QString& title, ActionSheetDelegate* delegate, const QString& cancelButtonTitle,
                const QString& destructiveButtonTitle, const QStringList& otherButtonTitles = {},
                QObject* parent = nullptr);
    ~ActionSheet() override;

    QString title() const { return m_title; }
    int numberOfButtons() const { return static_cast<int>(m_buttons.size()); }
    QString buttonTitleAtIndex(int index) const { return m_buttons.value(index); }
    int cancelButtonIndex() const { return m_cancelIndex; }
    int destructiveButtonIndex() const { return m_destructiveIndex; }
    int tag() const { return m_tag; }
    void setTag(int tag) { m_tag = tag; }
    void setDelegate(ActionSheetDelegate* delegate) { m_delegate = delegate; }
    void setHandler(std::function<void(int index)> handler) { m_handler = std::move(handler); }
    void setDeleteOnDismiss(bool on) { m_deleteOnDismiss = on; }

    // Pops the choices up at the bottom of `view` / at `rect` of `view`. Closing it any other way is a cancel.
    void showInView(QWidget* view);
    void showFromRect(const QRect& rect, QWidget* view);
    bool isVisible() const;
    void dismissWithClickedButtonIndex(int index, bool animated = true);
    // The overlay with the choices (tests).
    QWidget* sheet() const { return m_sheet; }

    static QList<ActionSheet*> visibleSheets();

private:
    void finish(int index);

    QString m_title;
    QStringList m_buttons;
    int m_cancelIndex = -1, m_destructiveIndex = -1;
    int m_tag = 0;
    ActionSheetDelegate* m_delegate = nullptr;
    std::function<void(int)> m_handler;
    bool m_deleteOnDismiss = true;
    bool m_dismissed = false;
    QPointer<QWidget> m_sheet;
};

} // namespace platform
