#pragma once
// A popover: a controller's view in a small floating panel pointing at a spot of a screen. A touch outside
// closes it and tells the delegate; closing it from code does not.
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <memory>

class QFrame;

namespace platform {

class Popover;
class ViewController;

class PopoverDelegate {
public:
    virtual ~PopoverDelegate() = default;
    virtual bool popoverShouldDismiss(Popover* popover) { return true; }
    virtual void popoverDidDismiss(Popover* popover) {}
};

enum PopoverArrowDirection { ArrowUp = 1, ArrowDown = 2, ArrowLeft = 4, ArrowRight = 8, ArrowAny = 15 };

class Popover : public QObject {
    Q_OBJECT
public:
    // The popover owns its content controller.
    explicit Popover(ViewController* content, QObject* parent = nullptr);
    ~Popover() override;

    ViewController* contentViewController() const { return m_content; }
    void setDelegate(PopoverDelegate* delegate) { m_delegate = delegate; }
    QSize popoverContentSize() const { return m_size; }
    void setPopoverContentSize(const QSize& size);
    // A navigation bar above the content that shows this title (as a content controller inside a navigation
    // controller has); an empty title, the default, shows no bar. The bar adds to the content size.
    void setNavigationTitle(const QString& title) { m_navigationTitle = title; }
    static constexpr int kNavigationBarHeight = 44;

    // Shows the panel next to `rect` (in `view`'s coordinates), inside the window.
    void presentFromRect(const QRect& rect, QWidget* view, int arrowDirections = ArrowAny, bool animated = true);
    // Places a shown popover again at `rect`, as presentFromRect does: for its owner to call after a relayout moved
    // what it points at.
    void moveToRect(const QRect& rect, QWidget* view, int arrowDirections = ArrowAny);
    void dismissPopoverAnimated(bool animated);
    bool isPopoverVisible() const;
    // The floating panel (tests).
    QWidget* panel() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void place(const QRect& rect, QWidget* view, int arrowDirections);

    ViewController* m_content = nullptr;
    PopoverDelegate* m_delegate = nullptr;
    QSize m_size{320, 480};
    QString m_navigationTitle;
    QPointer<QFrame> m_panel;
};

} // namespace platform
