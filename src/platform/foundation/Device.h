#pragma once
// The device profile: what the player knows of the machine it runs on, in the terms its screens use.
#include <QMarginsF>
#include <QRectF>
#include <QSizeF>
#include <atomic>
#include <mutex>
#include <string>

class QWidget;

namespace platform {

enum class Idiom { Phone, Pad };
// The orientation the status bar is drawn in; Unknown until a window has been laid out in one.
enum class Orientation { Unknown, Portrait, PortraitUpsideDown, LandscapeLeft, LandscapeRight };

class Device {
public:
    static Device& current();

    // Tablet unless KESTREL_DEVICE=phone.
    Idiom idiom() const;
    bool isPad() const { return idiom() == Idiom::Pad; }
    void setIdiom(Idiom idiom);

    // Screen size in points, portrait sides (width <= height) unless set otherwise. The main window's size once it
    // exists; before that the profile's default (phone 375×667, tablet 768×1024).
    QSizeF screenSize() const;
    void setScreenSize(const QSizeF& size);
    // Points to pixels (2.0: a high-density screen).
    double scale() const;
    void setScale(double scale);

    // "12.0" unless KESTREL_SYSTEM_VERSION says otherwise.
    std::string systemVersion() const;
    float systemVersionFloat() const;
    void setSystemVersion(const std::string& version);

    // The machine model: KESTREL_DEVICE_MODEL, else uname's machine ("x86_64").
    std::string model() const;
    void setModel(const std::string& model);

    // The screen's current mode in pixels, portrait sides (screen size × scale).
    QSizeF screenModeSize() const;

    // The simulated status bar: a 20-point bar across the top of the window, drawn in the status-bar orientation
    // (Portrait by default).
    bool statusBarHidden() const;
    void setStatusBarHidden(bool hidden);
    Orientation statusBarOrientation() const;
    void setStatusBarOrientation(Orientation orientation);
    // Its frame in window points (empty while hidden).
    QRectF statusBarFrame() const;

    // Safe-area insets of the key window in the current orientation (top, left, bottom, right in QMarginsF's
    // left/top/right/bottom). None unless a profile sets them, e.g. a notched phone: top 44, bottom 34.
    QMarginsF safeAreaInsets() const;
    void setSafeAreaInsets(const QMarginsF& insets);

    // The application's window and the view that holds its screens (the root controller's view; the window itself
    // unless given). Main thread only; the profile does not own them.
    void setMainWindow(QWidget* window, QWidget* rootView = nullptr);
    QWidget* mainWindow() const;
    QWidget* rootView() const;
    // The main window's size; the screen size in the status-bar orientation while there is no window.
    QSizeF windowSize() const;

    // CPUs this process may run on (as `nproc` counts them).
    int cpuCount() const;

    // Returns the profile to what the environment says (tests).
    void reset();

private:
    Device();
    mutable std::mutex m_lock;
    Idiom m_idiom = Idiom::Pad;
    QSizeF m_screen;
    double m_scale = 2.0;
    bool m_statusBarHidden = false;
    Orientation m_orientation = Orientation::Portrait;
    QMarginsF m_insets;
    std::string m_version;
    std::string m_model;
};

// A view's safe-area insets: the key window's insets less the view's distance from each edge of its window, never
// below 0 (a view clear of the notch and the home indicator has none).
QMarginsF safeAreaInsets(const QWidget* view);

} // namespace platform
