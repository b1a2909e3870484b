#pragma once
// The main window: it plays the device's screen. Its size is the profile's screen size in points, it carries the
// simulated status bar on top, and it shows one root view controller whose view fills it.
#include "platform/ui/Orientation.h"
#include "platform/ui/ViewController.h"

#include <QPointer>
#include <QWidget>

namespace platform {

class Window : public QWidget {
    Q_OBJECT
public:
    // Sized to platform::Device's screen size. The first window made is the main window.
    explicit Window(QWidget* parent = nullptr);
    ~Window() override;
    static Window* main();

    // The window does not own its root controller. Setting another one swaps the views (the old view is taken
    // out, not deleted) and asks the new root for its orientation mask.
    ViewController* rootViewController() const { return m_root; }
    void setRootViewController(ViewController* controller);

    // Portrait when higher than wide, else landscape right.
    int orientation() const;
    // Turns the screen (swaps width and height) when the orientation's side differs and the root controller
    // accepts it: willRotate..., the resize, willAnimateRotation..., didRotate... on the root controller.
    void rotateTo(int orientation);
    // Turns to the first orientation the root's mask allows when the current one is not allowed (mask 0: keep).
    void applySupportedOrientations();

    // Safe-area insets of the profile (a notched phone has them).
    QMargins safeAreaInsets() const;

    // A desktop window: the size that fits `available` (a screen's free area) for a profile of `profileSize`
    // (portrait). An upright tablet that does not fit a wide screen opens in landscape; nothing is bigger than the
    // free area less room for the window frame.
    static QSize fittedSize(const QSizeF& profileSize, bool isPad, const QSize& available);
    static constexpr int kMinimumWidth = 320;
    static constexpr int kMinimumHeight = 320;
    // Opens at the size and place saved under `key` when they still fit a screen, else at the fitted size
    // centred on the screen it starts on.
    void restorePlacement(const QString& key);
    void savePlacement(const QString& key) const;

    // The status-bar strip (tests look at it; screens use platform::StatusBar).
    QWidget* statusBarView() const { return m_statusBar; }
    void updateStatusBar();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    bool m_rotating = false;
    QPointer<ViewController> m_root;
    QWidget* m_statusBar = nullptr;
};

} // namespace platform
