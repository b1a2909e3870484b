#pragma once
// Helpers for widget tests: a main window in a phone or tablet profile of a given size, and screenshots.
#include "platform/foundation/Device.h"
#include "platform/ui/Window.h"

#include <QString>
#include <memory>

namespace testsupport {

struct Profile {
    platform::Idiom idiom;
    int width;
    int height;
    const char* name;
};

// A shown main window sized to the profile, with the device profile set to match; the profile and the status bar
// are put back when it goes away.
class ScreenFixture {
public:
    explicit ScreenFixture(const Profile& profile, bool show = true);
    ~ScreenFixture();
    platform::Window* window() const { return m_window.get(); }
    // Resizes the window (as a turn of the device would) and lets the layout run.
    void resize(int width, int height);

private:
    std::unique_ptr<platform::Window> m_window;
};

// Grabs the widget into a PNG file; returns the file's path.
QString saveScreenshot(QWidget* widget, const QString& fileName);

} // namespace testsupport
