#include "shell/ShellStores.h"

#include "platform/foundation/Device.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/Plist.h"
#include "platform/foundation/UserDefaults.h"

#include <atomic>

// Stand-in state until the shared stores are merged in: every field the shell uses, with the same meaning.

namespace shell::stores {
namespace {
std::atomic<int> g_inBackground{0};
std::atomic<int> g_keepAlive{0};
std::atomic<int> g_netPlaybackInBackground{0};
std::atomic<float> g_menuSlideWidth{66.0f};
std::atomic<float> g_systemVersion{12.0f};
std::atomic<bool> g_useLandscape{false};
std::atomic<bool> g_rotationLock{false};
} // namespace

void readInformation() {
    g_inBackground = 0;
    g_keepAlive = 0;
    g_netPlaybackInBackground = 0;
    g_systemVersion = platform::Device::current().systemVersionFloat();
    g_menuSlideWidth = 66.0f;
}

void writeSettingValue() {}

int inBackground() {
    return g_inBackground;
}
void setInBackground(int value) {
    g_inBackground = value;
}
int keepAlive() {
    return g_keepAlive;
}
void setKeepAlive(int value) {
    g_keepAlive = value;
}
int netPlaybackInBackground() {
    return g_netPlaybackInBackground;
}
void setNetPlaybackInBackground(int value) {
    g_netPlaybackInBackground = value;
}
float menuSlideWidth() {
    return g_menuSlideWidth;
}
float systemVersion() {
    return g_systemVersion;
}

bool useLandscape() {
    return g_useLandscape;
}
void setUseLandscape(bool on) {
    g_useLandscape = on;
}
bool rotationLock() {
    return g_rotationLock;
}
void setRotationLock(bool on) {
    g_rotationLock = on;
}

QString dropboxKey() {
    return platform::UserDefaults::standard().stringForKey(QStringLiteral("DropboxAppKey"));
}

QVariantList getPasswordList() {
    const QVariant list = platform::readPlist(platform::internalDataPath() + "/password.plist");
    return list.toList();
}

QString lockForm(const QString& path) {
    QString out = path;
    return out.replace(QStringLiteral("/."), QStringLiteral("/"));
}

} // namespace shell::stores
