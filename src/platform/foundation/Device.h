#pragma once
// The device profile: what the player knows of the machine it runs on, in the terms its screens use.
#include <QMarginsF>
#include <QSizeF>
#include <atomic>
#include <mutex>
#include <string>

namespace platform {

enum class Idiom { Phone, Pad };

class Device {
public:
    static Device& current();

    // Tablet unless KESTREL_DEVICE=phone.
    Idiom idiom() const;
    bool isPad() const { return idiom() == Idiom::Pad; }
    void setIdiom(Idiom idiom);

    // Screen size in points as the screen is held now (width > height in landscape). The main window keeps it
    // equal to its own size once it exists; before that the profile's default, portrait (phone 375×667, tablet
    // 768×1024).
    QSizeF screenSize() const;
    void setScreenSize(const QSizeF& size);
    // A phone without a home button (375×812 or 414×896 in either orientation) has a home indicator.
    bool hasHomeIndicator() const;
    // Safe-area insets of the screen as held now: top 44 and bottom 34 in portrait, left and right 44 and bottom 21
    // in landscape on a phone with a home indicator; none otherwise.
    QMarginsF safeAreaInsets() const;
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

    int cpuCount() const;

    // Returns the profile to what the environment says (tests).
    void reset();

private:
    Device();
    mutable std::mutex m_lock;
    Idiom m_idiom = Idiom::Pad;
    QSizeF m_screen;
    double m_scale = 2.0;
    std::string m_version;
    std::string m_model;
};

} // namespace platform
