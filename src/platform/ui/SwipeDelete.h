#pragma once
// The swipe-to-delete of a table row on a desktop: a leftward drag across the row uncovers a Delete button at its
// right edge, a rightward drag hides it again; the button's press runs the action. `canReveal`, when set, can refuse
// the button for the row's current state.
#include <QObject>
#include <QPoint>
#include <functional>

class QPushButton;
class QWidget;

namespace platform {

class SwipeDelete : public QObject {
    Q_OBJECT
public:
    SwipeDelete(QWidget* row, std::function<void()> onDelete);
    void setEnabled(bool on);
    void setCanReveal(std::function<bool()> canReveal) { m_canReveal = std::move(canReveal); }
    void setButtonWidth(int width) { m_width = width; }
    void hideButton();
    // Lays the button out at the row's right edge (call from the row's layout).
    void layout();
    QPushButton* button() const { return m_button; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* m_row;
    QPushButton* m_button;
    std::function<void()> m_onDelete;
    std::function<bool()> m_canReveal;
    int m_width = 80;
    QPoint m_pressAt;
    bool m_tracking = false;
    bool m_enabled = true;
};

} // namespace platform
