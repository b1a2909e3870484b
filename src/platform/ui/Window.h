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

    // The status-bar strip (tests look at it; screens use platform::StatusBar).
    QWidget* statusBarView() const { return m_statusBar; }
    void updateStatusBar();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QPointer<ViewController> m_root;
    QWidget* m_statusBar = nullptr;
};

} // namespace platform
