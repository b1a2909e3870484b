#include "platform/foundation/Device.h"
#include "shell/UIDeviceHardware.h"
#include "support/TestSupport.h"

#include <QWidget>
#include <gtest/gtest.h>

using platform::Device;
using platform::Idiom;
using platform::Orientation;

namespace {

class DeviceHardware : public testing::Test {
protected:
    void SetUp() override {
        Device::current().reset();
        UIDeviceHardware::resetCaches();
    }
    void TearDown() override {
        Device::current().setMainWindow(nullptr);
        Device::current().reset();
        UIDeviceHardware::resetCaches();
    }
    // A phone or tablet profile with the given portrait screen.
    static void profile(Idiom idiom, QSizeF screen, Orientation o = Orientation::Portrait, QMarginsF insets = {}) {
        auto& d = Device::current();
        d.setIdiom(idiom);
        d.setScreenSize(screen);
        d.setStatusBarOrientation(o);
        d.setSafeAreaInsets(insets);
    }
};

} // namespace

TEST_F(DeviceHardware, ModelTiersAndMemoryClasses) {
    struct Case {
        const char* model;
        int tier;
        int memory;
    } cases[] = {
        {"iPhone1,1", 0, 2},  {"iPhone1,2", 0, 2}, {"iPhone2,1", 1, 1}, {"iPhone3,1", 2, 0}, {"iPhone3,2", 2, 0},
        {"iPhone3,3", 2, 0},  {"iPhone4,1", 3, 0}, {"iPhone5,2", 4, 0}, {"iPhone5,3", 4, 0}, {"iPhone6,1", 5, 0},
        {"iPhone10,3", 5, 0}, {"iPod1,1", 0, 2},   {"iPod3,1", 1, 2},   {"iPod4,1", 2, 1},   {"iPod5,1", 4, 0},
        {"iPad1,1", 2, 2},    {"iPad1,2", 2, 2},   {"iPad2,1", 3, 0},   {"iPad2,7", 3, 0},   {"iPad2,9", 3, 0},
        {"iPad3,3", 3, 0},    {"iPad3,4", 4, 0},   {"iPad3,6", 4, 0},   {"iPad4,1", 5, 0},   {"x86_64", 5, 0},
        {"i386", 5, 0},       {"aarch64", 5, 0},   {"", 5, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UIDeviceHardware::performanceForModel(c.model), c.tier) << c.model;
        EXPECT_EQ(UIDeviceHardware::lowMemorySystemForModel(c.model), c.memory) << c.model;
    }
}

TEST_F(DeviceHardware, TiersComeFromTheProfileModelAndAreCached) {
    Device::current().setModel("iPhone2,1");
    EXPECT_EQ(UIDeviceHardware::platform(), "iPhone2,1");
    EXPECT_EQ(UIDeviceHardware::performance(), 1);
    EXPECT_EQ(UIDeviceHardware::lowMemorySystem(), 1);
    Device::current().setModel("x86_64");
    EXPECT_EQ(UIDeviceHardware::performance(), 1) << "a second call keeps the first answer";
    EXPECT_EQ(UIDeviceHardware::lowMemorySystem(), 1);
    UIDeviceHardware::resetCaches();
    EXPECT_EQ(UIDeviceHardware::performance(), 5);
    EXPECT_EQ(UIDeviceHardware::lowMemorySystem(), 0);
}

TEST_F(DeviceHardware, DisplayNamesAndModelChecks) {
    const bool multiCore = UIDeviceHardware::getCPUCores() > 1;
    struct Case {
        const char* model;
        const char* name;
        int lowHW;
        bool ipad2, ipad3;
    } cases[] = {
        {"iPhone1,2", "iPhone 3G", 0, false, multiCore},
        {"iPhone2,1", "iPhone 3GS", 1, false, multiCore},
        {"iPod4,1", "iPod Touch 4G", 1, false, multiCore},
        {"iPod5,1", "iPod5,1", 0, false, multiCore},
        {"iPad1,1", "iPad", 1, false, multiCore},
        {"iPad2,2", "iPad 2 (GSM)", 0, true, false},
        {"iPad3,1", "iPad3,1", 0, false, true},
        {"i386", "Simulator", 0, false, multiCore},
        // This desktop: named by its model, no hardware-decoding limits, no iPad at all.
        {"x86_64", "x86_64", 0, false, false},
        {"aarch64", "aarch64", 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        Device::current().setModel(c.model);
        EXPECT_EQ(UIDeviceHardware::platformString().toStdString(), c.name);
        EXPECT_EQ(UIDeviceHardware::lowHWDecodingOnly(), c.lowHW);
        EXPECT_EQ(UIDeviceHardware::isIPAD2(), c.ipad2);
        EXPECT_EQ(UIDeviceHardware::isIPAD3(), c.ipad3);
    }
}

TEST_F(DeviceHardware, CpuCoresMatchNproc) {
    std::string out;
    ASSERT_EQ(testsupport::runCommand("env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc", &out), 0);
    EXPECT_EQ(UIDeviceHardware::getCPUCores(), std::stoi(out));
    EXPECT_GE(UIDeviceHardware::getCPUCores(), 1);
}

TEST_F(DeviceHardware, ScreenSidesFollowTheStatusBarOrientation) {
    struct Case {
        Idiom idiom;
        QSizeF screen;
        Orientation orientation;
        float width, height;
        bool notch;
    } cases[] = {
        {Idiom::Phone, {375, 667}, Orientation::Portrait, 375, 667, false},
        {Idiom::Phone, {375, 667}, Orientation::PortraitUpsideDown, 375, 667, false},
        {Idiom::Phone, {375, 667}, Orientation::LandscapeLeft, 667, 375, false},
        {Idiom::Phone, {375, 667}, Orientation::Unknown, 667, 375, false},
        {Idiom::Phone, {375, 812}, Orientation::Portrait, 375, 812, true},
        {Idiom::Phone, {812, 375}, Orientation::Portrait, 375, 812, true},
        {Idiom::Phone, {375, 812}, Orientation::LandscapeRight, 812, 375, true},
        {Idiom::Phone, {414, 896}, Orientation::LandscapeLeft, 896, 414, true},
        {Idiom::Phone, {414, 736}, Orientation::Portrait, 414, 736, false},
        // A tablet without a window answers with the screen in the bar's orientation.
        {Idiom::Pad, {768, 1024}, Orientation::LandscapeLeft, 1024, 768, false},
    };
    for (const auto& c : cases) {
        profile(c.idiom, c.screen, c.orientation);
        EXPECT_EQ(UIDeviceHardware::currentScreenWidth(), c.width) << c.screen.width() << "x" << c.screen.height();
        EXPECT_EQ(UIDeviceHardware::currentScreenHeight(), c.height) << c.screen.width() << "x" << c.screen.height();
        EXPECT_EQ(UIDeviceHardware::isiPhoneX(), c.notch) << c.screen.width() << "x" << c.screen.height();
        EXPECT_EQ(UIDeviceHardware::isIPADScreen(), c.idiom == Idiom::Pad);
    }
}

TEST_F(DeviceHardware, TabletScreenIsTheWindow) {
    profile(Idiom::Pad, {768, 1024}, Orientation::Portrait);
    QWidget window;
    window.resize(1180, 820);
    Device::current().setMainWindow(&window);
    EXPECT_EQ(UIDeviceHardware::currentScreenWidth(), 1180);
    EXPECT_EQ(UIDeviceHardware::currentScreenHeight(), 820);
    // A phone still answers from the screen, whatever the window.
    Device::current().setIdiom(Idiom::Phone);
    EXPECT_EQ(UIDeviceHardware::currentScreenWidth(), 768);
}

TEST_F(DeviceHardware, ScaleModeStatusBarAndInsets) {
    auto& d = Device::current();
    profile(Idiom::Phone, {320, 480});
    d.setScale(1.0);
    EXPECT_FALSE(UIDeviceHardware::hasRetinaDisplay());
    EXPECT_FALSE(UIDeviceHardware::is4InchiPhone());
    d.setScale(2.0);
    EXPECT_TRUE(UIDeviceHardware::hasRetinaDisplay());
    EXPECT_FALSE(UIDeviceHardware::is4InchiPhone()) << "960 pixels is not above 960";
    profile(Idiom::Phone, {320, 568}, Orientation::LandscapeLeft);
    EXPECT_TRUE(UIDeviceHardware::is4InchiPhone()) << "the mode is measured in portrait";

    EXPECT_EQ(UIDeviceHardware::statusBarHeight(), 20);
    d.setStatusBarHidden(true);
    EXPECT_EQ(UIDeviceHardware::statusBarHeight(), 0);

    profile(Idiom::Phone, {375, 812}, Orientation::Portrait, QMarginsF(0, 44, 0, 34));
    EXPECT_EQ(UIDeviceHardware::bottomInset(), 34);
    EXPECT_TRUE(UIDeviceHardware::isHomeButtonArea());
    d.setSystemVersion("10.3");
    EXPECT_EQ(UIDeviceHardware::bottomInset(), 0);
    EXPECT_FALSE(UIDeviceHardware::isHomeButtonArea());
    d.setSystemVersion("12.0");
    profile(Idiom::Phone, {375, 667});
    EXPECT_FALSE(UIDeviceHardware::isHomeButtonArea());
}

TEST_F(DeviceHardware, AreaRectIsTheTaggedHostOrTheRootView) {
    EXPECT_EQ(UIDeviceHardware::areaRect(), QRectF()) << "no window yet";
    QWidget window;
    window.resize(812, 375);
    QWidget root(&window);
    root.setGeometry(0, 0, 812, 375);
    Device::current().setMainWindow(&window, &root);
    EXPECT_EQ(UIDeviceHardware::areaRect(), QRectF(0, 0, 812, 375));
    QWidget other(&root), host(&root), nested(&other), second(&root);
    other.setGeometry(1, 1, 10, 10);
    nested.setProperty("tag", 200);
    host.setProperty("tag", 200);
    host.setGeometry(44, 0, 724, 354);
    second.setProperty("tag", 200);
    second.setGeometry(0, 0, 5, 5);
    EXPECT_EQ(UIDeviceHardware::areaRect(), QRectF(44, 0, 724, 354)) << "first direct child tagged 200";
}

TEST_F(DeviceHardware, StatusBarAndSafeAreaLayouts) {
    auto& d = Device::current();
    QWidget window;
    window.resize(375, 812);
    QWidget parent(&window);
    parent.setGeometry(0, 0, 375, 812);
    QWidget view(&parent);
    view.setGeometry(5, 5, 10, 10);

    // Notched phone in portrait: the parent's safe area.
    profile(Idiom::Phone, {375, 812}, Orientation::Portrait, QMarginsF(0, 44, 0, 34));
    UIDeviceHardware::statusbarLayout(&view);
    EXPECT_EQ(view.geometry(), QRect(0, 44, 375, 812 - 44 - 34));

    // Landscape: insets on both sides and at the bottom.
    window.resize(812, 375);
    parent.setGeometry(0, 0, 812, 375);
    profile(Idiom::Phone, {375, 812}, Orientation::LandscapeLeft, QMarginsF(44, 0, 44, 21));
    UIDeviceHardware::insetLayout(&view);
    EXPECT_EQ(view.geometry(), QRect(44, 20, 812 - 88, 375 - 20 - 21)) << "no top inset: below the status bar";
    d.setStatusBarHidden(true);
    UIDeviceHardware::insetLayout(&view);
    EXPECT_EQ(view.geometry(), QRect(44, 0, 724, 354));

    // A parent clear of the notch has no insets of its own on that side.
    parent.setGeometry(100, 0, 600, 375);
    UIDeviceHardware::insetLayout(&view);
    EXPECT_EQ(view.geometry(), QRect(0, 0, 600, 354));

    // A plain phone: only the status bar.
    window.resize(375, 667);
    parent.setGeometry(0, 0, 375, 667);
    profile(Idiom::Phone, {375, 667});
    d.setStatusBarHidden(false);
    UIDeviceHardware::statusbarLayout(&view);
    EXPECT_EQ(view.geometry(), QRect(0, 20, 375, 647));

    // Tablet: insetLayout leaves the frame alone.
    profile(Idiom::Pad, {768, 1024}, Orientation::Portrait, QMarginsF(0, 24, 0, 20));
    view.setGeometry(3, 4, 5, 6);
    UIDeviceHardware::insetLayout(&view);
    UIDeviceHardware::statusbarLayout(&view);
    EXPECT_EQ(view.geometry(), QRect(3, 4, 5, 6));
}

TEST_F(DeviceHardware, StatusBarLayoutBeforeSafeAreas) {
    auto& d = Device::current();
    d.setSystemVersion("10.3");
    profile(Idiom::Pad, {768, 1024});
    QWidget window;
    window.resize(768, 1024);
    QWidget parent(&window);
    parent.setGeometry(0, 10, 768, 1000);
    QWidget view(&parent);
    UIDeviceHardware::statusbarLayout(&view);
    EXPECT_EQ(view.geometry(), QRect(0, 20, 768, 980)) << "the parent's bounds, below the bar";
    // A top-level parent away from the desktop's corner: its place on the desktop is not the view's business.
    window.move(300, 200);
    QWidget inWindow(&window);
    UIDeviceHardware::statusbarLayout(&inWindow);
    EXPECT_EQ(inWindow.geometry(), QRect(0, 20, 768, 1004));
    d.setStatusBarHidden(true);
    UIDeviceHardware::statusbarLayout(&view);
    EXPECT_EQ(view.geometry(), parent.rect());
    // insetLayout does nothing before safe areas exist.
    d.setIdiom(Idiom::Phone);
    view.setGeometry(1, 2, 3, 4);
    UIDeviceHardware::insetLayout(&view);
    EXPECT_EQ(view.geometry(), QRect(1, 2, 3, 4));
}
