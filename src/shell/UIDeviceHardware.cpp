/*
 * Answers questions about the current device from two sources: the model text, matched against the
 * tables below, and live readings from platform::Device such as screen size, orientation, insets
 * and system version. Only the performance tier and the memory class are kept between calls, in
 * two atomics that resetCaches() clears; the other answers are worked out on each call. The layout
 * helpers at the end turn the live readings into a view's geometry inside its parent.
 */
#include "shell/UIDeviceHardware.h"

#include "platform/foundation/Device.h"
#include "platform/net/Interfaces.h"

#include <QVariant>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <initializer_list>
#include <utility>

namespace {

// Filled on first use; two threads racing on the first call compute the same value.
std::atomic<int32_t> g_performance{-1};
std::atomic<int32_t> g_lowMemory{-1};

// The initializer_list only refers to its strings' backing array. That array lives as long as the
// static tables below, but a row built locally and returned or copied out would be left pointing
// at nothing.
struct ExactRow {
    std::initializer_list<const char*> models;
    int32_t value;
};
struct PartRow {
    const char* part;
    int32_t value;
};

const ExactRow kPerformanceExact[] = {
    {{"iPhone1,1", "iPhone1,2"}, 0},
    {{"iPhone2,1"}, 1},
    {{"iPhone3,1", "iPhone3,3"}, 2},
    {{"iPhone4,1"}, 3},
    {{"iPhone5,1", "iPhone5,2"}, 4},
    {{"iPod1,1", "iPod2,1"}, 0},
    {{"iPod3,1"}, 1},
    {{"iPod4,1"}, 2},
    {{"iPod5,1"}, 4},
    {{"iPad1,1"}, 2},
    {{"iPad2,1", "iPad2,2", "iPad2,3", "iPad2,4", "iPad2,5", "iPad2,6", "iPad2,7", "iPad3,1", "iPad3,2", "iPad3,3"}, 3},
    {{"iPad3,4", "iPad3,5", "iPad3,6"}, 4},
    {{"i386", "x86_64"}, 5},
};
// The comma ends the generation number, so "iPad1," matches "iPad1,1" but not "iPad11,3", which
// falls through to the fallback.
const PartRow kPerformanceParts[] = {
    {"iPhone3,", 2}, {"iPad1,", 2}, {"iPad2,", 3}, {"iPad3,", 4}, {"iPod5,", 4}, {"iPhone5,", 4},
};

const ExactRow kMemoryExact[] = {
    {{"iPhone1,1", "iPhone1,2"}, 2},
    {{"iPhone2,1"}, 1},
    {{"iPhone3,1"}, 0},
    {{"iPod1,1", "iPod2,1", "iPod3,1"}, 2},
    {{"iPod4,1"}, 1},
    {{"iPad1,1"}, 2},
    {{"iPad2,1", "iPad2,2", "iPad2,3", "i386"}, 0},
};
const PartRow kMemoryParts[] = {{"iPhone2,", 1}, {"iPhone3,", 0}, {"iPad1,", 2}};

// Exact rows must be tried before the partial ones because they can disagree: "iPad3,1" is 3 by
// its exact row, though the part "iPad3," would give 4. A model such as "iPad3,7", listed nowhere
// exactly, does get that 4.
template <size_t E, size_t P>
int32_t lookup(const QString& model, const ExactRow (&exact)[E], const PartRow (&parts)[P], int32_t fallback) {
    for (const auto& row : exact)
        for (const char* m : row.models)
            if (model == QLatin1String(m)) return row.value;
    for (const auto& row : parts)
        if (model.contains(QLatin1String(row.part))) return row.value;
    return fallback;
}

// A negative value means not worked out yet, so compute must never return one. Relaxed ordering is
// enough because the integer stands alone: no other data is published with it.
int32_t cached(std::atomic<int32_t>& cache, int32_t (*compute)(const QString&)) {
    int32_t value = cache.load(std::memory_order_relaxed);
    if (value >= 0) return value;
    value = compute(UIDeviceHardware::platform());
    cache.store(value, std::memory_order_relaxed);
    return value;
}

bool iOS11OrLater() {
    return ::platform::Device::current().systemVersionFloat() >= 11.0f;
}

// Views carry their tag as the "tag" property.
int viewTag(const QWidget* view) {
    // A view without the property gives an invalid QVariant, which reads as 0, so untagged views
    // never match a tag that isn't zero.
    return view->property("tag").toInt();
}

// Negative sizes become 0, so a parent 10 high under a bar of 20 yields an empty rectangle instead
// of an inverted one.
QRect toRect(double x, double y, double w, double h) {
    return QRect(qRound(x), qRound(y), qRound(std::max(0.0, w)), qRound(std::max(0.0, h)));
}

} // namespace

QString UIDeviceHardware::platform() {
    return QString::fromLatin1(::platform::Device::current().model());
}

// A model in neither table, such as "iPhone6,1", gets the top tier, 5.
int32_t UIDeviceHardware::performanceForModel(const QString& model) {
    return lookup(model, kPerformanceExact, kPerformanceParts, 5);
}

// A model in neither table counts as normal memory, 0; "iPad2,4" gets its 0 this way.
int32_t UIDeviceHardware::lowMemorySystemForModel(const QString& model) {
    return lookup(model, kMemoryExact, kMemoryParts, 0);
}

int32_t UIDeviceHardware::performance() {
    return cached(g_performance, &performanceForModel);
}
int32_t UIDeviceHardware::lowMemorySystem() {
    return cached(g_lowMemory, &lowMemorySystemForModel);
}

void UIDeviceHardware::resetCaches() {
    g_performance.store(-1);
    g_lowMemory.store(-1);
}

QString UIDeviceHardware::platformString() {
    static const std::pair<const char*, const char*> kNames[] = {
        {"iPhone1,1", "iPhone 1G"},   {"iPhone1,2", "iPhone 3G"},   {"iPhone2,1", "iPhone 3GS"},
        {"iPhone3,1", "iPhone 4"},    {"iPod1,1", "iPod Touch 1G"}, {"iPod2,1", "iPod Touch 2G"},
        {"iPod3,1", "iPod Touch 3G"}, {"iPod4,1", "iPod Touch 4G"}, {"iPad1,1", "iPad"},
        {"iPad2,1", "iPad 2 (WiFi)"}, {"iPad2,2", "iPad 2 (GSM)"},  {"iPad2,3", "iPad 2 (CDMA)"},
        {"i386", "Simulator"},
    };
    const QString model = platform();
    for (const auto& [id, name] : kNames)
        if (model == QLatin1String(id)) return QString::fromLatin1(name);
    return model;
}

int32_t UIDeviceHardware::lowHWDecodingOnly() {
    const QString model = platform();
    if (model.contains(QLatin1String("iPad1"))) return 1;
    if (model.contains(QLatin1String("iPod5"))) return 0;
    for (const char* part : {"iPod3", "iPod4", "iPhone2"})
        if (model.contains(QLatin1String(part))) return 1;
    return 0;
}

bool UIDeviceHardware::isIPAD2() {
    return platform().contains(QLatin1String("iPad2"));
}

bool UIDeviceHardware::isIPAD3() {
    const QString model = platform();
    if (model.contains(QLatin1String("iPad3"))) return true;
    // The core count tells a later handheld (or its simulator, "i386") from an iPad 2; this desktop, whose model is
    // its machine architecture, is no iPad 3 however many cores it has.
    const bool handheld = model.startsWith(QLatin1String("iP")) || model == QLatin1String("i386");
    // The prefix "iP" covers iPhone, iPod and iPad models alike, so "iPhone5,1" with two cores
    // answers true, while "x86_64" answers false with eight.
    return handheld && !isIPAD2() && getCPUCores() > 1;
}

int32_t UIDeviceHardware::getCPUCores() {
    return ::platform::Device::current().cpuCount();
}

bool UIDeviceHardware::hasCellular() {
    return ::platform::hasCellularInterface();
}

bool UIDeviceHardware::isIPADScreen() {
    return ::platform::Device::current().isPad();
}

bool UIDeviceHardware::hasRetinaDisplay() {
    return ::platform::Device::current().scale() > 1.0;
}

namespace {
// A tablet reports its window. Otherwise the screen's sides are sorted and then assigned by
// orientation, so the result doesn't depend on which way round screenSize() gives them: 375 by 812
// becomes 812 by 375 in any orientation but the two portrait ones.
QSizeF currentScreenSize() {
    auto& device = ::platform::Device::current();
    if (device.isPad()) return device.windowSize();
    QSizeF s = device.screenSize();
    double shortSide = std::min(s.width(), s.height());
    double longSide = std::max(s.width(), s.height());
    auto o = device.statusBarOrientation();
    if (o == ::platform::Orientation::Portrait || o == ::platform::Orientation::PortraitUpsideDown)
        return QSizeF(shortSide, longSide);
    return QSizeF(longSide, shortSide);
}
} // namespace

float UIDeviceHardware::currentScreenWidth() {
    return static_cast<float>(currentScreenSize().width());
}
float UIDeviceHardware::currentScreenHeight() {
    return static_cast<float>(currentScreenSize().height());
}

// Sorting the sides makes the test independent of rotation. Exact float comparison works here
// because whole numbers of this size are represented exactly.
bool UIDeviceHardware::isiPhoneX() {
    float w = currentScreenWidth(), h = currentScreenHeight();
    float larger = std::max(w, h), smaller = std::min(w, h);
    return (larger == 812.0f && smaller == 375.0f) || (larger == 896.0f && smaller == 414.0f);
}

// The limit itself is excluded: a height of 960 answers false, 1136 true.
bool UIDeviceHardware::is4InchiPhone() {
    return ::platform::Device::current().screenModeSize().height() > 960.0;
}

float UIDeviceHardware::statusBarHeight() {
    auto& device = ::platform::Device::current();
    if (device.statusBarHidden()) return 0.0f;
    QRectF frame = device.statusBarFrame();
    // The shorter side is the bar's thickness even when its frame is turned: 20 by 568 gives 20.
    return static_cast<float>(std::min(frame.width(), frame.height()));
}

float UIDeviceHardware::bottomInset() {
    if (!iOS11OrLater()) return 0.0f;
    return static_cast<float>(::platform::Device::current().safeAreaInsets().bottom());
}

bool UIDeviceHardware::isHomeButtonArea() {
    return iOS11OrLater() && bottomInset() > 0.0f;
}

QRectF UIDeviceHardware::areaRect() {
    QWidget* root = ::platform::Device::current().rootView();
    if (!root) return QRectF();
    // Only direct children are searched, and the cast skips those that aren't widgets. Without a
    // root view the result is a null rectangle.
    for (QObject* child : root->children()) {
        auto* view = qobject_cast<QWidget*>(child);
        if (view && viewTag(view) == 200) return QRectF(view->geometry());
    }
    return QRectF(root->geometry());
}

void UIDeviceHardware::statusbarLayout(QWidget* view) {
    if (!view || !view->parentWidget()) return;
    // From version 11 on insetLayout() decides alone, and it leaves the view where it is on a
    // tablet. Before that, a 320 by 480 parent with a bar of 20 gives the view (0, 20, 320, 460).
    if (iOS11OrLater()) {
        insetLayout(view);
        return;
    }
    // The parent's own coordinates: a top-level parent's geometry() is its place on the desktop.
    QRect f = view->parentWidget()->rect();
    double bar = statusBarHeight();
    view->setGeometry(toRect(f.x(), f.y() + bar, f.width(), f.height() - bar));
}

void UIDeviceHardware::insetLayout(QWidget* view) {
    if (!view || !view->parentWidget() || !iOS11OrLater() || isIPADScreen()) return;
    QWidget* parent = view->parentWidget();
    // Only the width and height are used, so the parent's own position doesn't shift the view.
    QRect f = parent->geometry();
    QMarginsF insets = ::platform::safeAreaInsets(parent);
    // A top inset of zero falls back to the status bar's height, which is itself 0 while the bar
    // is hidden. With a 375 by 812 parent and insets of 44 above and 34 below, the view gets (0,
    // 44, 375, 734).
    double top = insets.top() == 0.0 ? statusBarHeight() : insets.top();
    view->setGeometry(
        toRect(insets.left(), top, f.width() - (insets.left() + insets.right()), f.height() - (top + insets.bottom())));
}
