#pragma once
// Which device the player runs on and how capable it is: the engine picks decoder settings and buffer sizes by the
// tiers, the screens lay themselves out by the screen facts. Class methods only.
#include <QRectF>
#include <QString>
#include <cstdint>

class QWidget;

class UIDeviceHardware {
public:
    UIDeviceHardware() = delete;

    // The hardware model text ("x86_64" here unless the profile names another model).
    static QString platform();
    // Performance tier 0 (slowest) to 5, and memory class 0 normal, 1 low, 2 very low. Both are worked out once and
    // cached; any thread may ask.
    static int32_t performance();
    static int32_t lowMemorySystem();
    // The two rules by themselves, for a given model text.
    static int32_t performanceForModel(const QString& model);
    static int32_t lowMemorySystemForModel(const QString& model);
    // Forgets both cached values, so the next call reads the model again (tests change the profile's model).
    static void resetCaches();

    // A display name for the model ("iPad 2 (WiFi)" …); any model without one, this desktop's included, is named
    // by its model text.
    static QString platformString();
    // 1 on the models that decode only lower-profile video in hardware; 0 otherwise (this desktop).
    static int32_t lowHWDecodingOnly();
    static bool isIPAD2();
    // An iPad 3, or a multi-core handheld that is not an iPad 2. Never this desktop.
    static bool isIPAD3();

    static int32_t getCPUCores();
    static bool hasCellular();

    // Screen facts; main thread only.
    static bool isIPADScreen();
    static bool hasRetinaDisplay();
    static float currentScreenWidth();
    static float currentScreenHeight();
    static bool isiPhoneX();
    static bool is4InchiPhone();
    static float statusBarHeight();
    static float bottomInset();
    static bool isHomeButtonArea();
    // The frame of the view that holds the screens: the root view's first child tagged 200, else the root view.
    static QRectF areaRect();

    // Fit a view (which must have a parent) below the status bar or inside its parent's safe area.
    static void statusbarLayout(QWidget* view);
    static void insetLayout(QWidget* view);
};
