/*
 * Puts the shared device and status bar into a known state around one test window, then resets
 * both when the fixture ends. The device takes the profile's idiom and size before the window is
 * created, so code that runs while the window is built already sees them.
 */
#include "support/UiTestSupport.h"

#include "platform/ui/Animate.h"
#include "platform/ui/StatusBar.h"

#include <QCoreApplication>
#include <QDir>
#include <QPixmap>
#include <QTest>

namespace testsupport {

ScreenFixture::ScreenFixture(const Profile& profile, bool show) {
    auto& device = platform::Device::current();
    device.reset();
    device.setIdiom(profile.idiom);
    device.setScreenSize(QSizeF(profile.width, profile.height));
    platform::StatusBar::reset();
    m_window = std::make_unique<platform::Window>();
    m_window->resize(profile.width, profile.height);
    if (show) {
        m_window->show();
        (void)QTest::qWaitForWindowExposed(m_window.get());
    }
    QCoreApplication::processEvents();
}

ScreenFixture::~ScreenFixture() {
    platform::AnimationClock::finishAll();
    m_window.reset();
    // processEvents leaves deleteLater objects alone outside a running event loop, so they are
    // flushed here instead of outliving the test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    platform::StatusBar::reset();
    platform::Device::current().reset();
}

void ScreenFixture::resize(int width, int height) {
    m_window->resize(width, height);
    QCoreApplication::processEvents();
}

QString saveScreenshot(QWidget* widget, const QString& fileName) {
    QString path = QDir::tempPath() + QLatin1Char('/') + fileName;
    widget->grab().save(path, "PNG");
    return path;
}

} // namespace testsupport
