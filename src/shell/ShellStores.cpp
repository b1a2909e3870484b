#include "shell/ShellStores.h"

#include "platform/foundation/Device.h"
#include "platform/foundation/FileNames.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/Plist.h"
#include "platform/foundation/UserDefaults.h"
#include "shell/SettingValue.h"
#include "shell/StoreServices.h"

#include <QFile>
#include <QFileInfo>
#include <atomic>

namespace shell::stores {

void readInformation() {
    ReadInformation();
}
void writeSettingValue() {
    WriteSettingValue();
}

int inBackground() {
    return GetGlobalValue()->inBackground;
}
void setInBackground(int value) {
    GetGlobalValue()->inBackground = value;
}
int keepAlive() {
    return GetGlobalValue()->keepAlive;
}
void setKeepAlive(int value) {
    GetGlobalValue()->keepAlive = value;
}
int netPlaybackInBackground() {
    return GetGlobalValue()->netPlaybackInBackground;
}
void setNetPlaybackInBackground(int value) {
    GetGlobalValue()->netPlaybackInBackground = value;
}
float menuSlideWidth() {
    const float width = GetGlobalValue()->menuSlideWidth;
    return width > 0 ? width : 66.0f; // before the launch has filled it in
}
float systemVersion() {
    return platform::Device::current().systemVersionFloat();
}

namespace {
std::atomic<bool> g_landscapeOverride{false};
}
bool useLandscape() {
    return GetSettingValue()->useLandscape != 0 || g_landscapeOverride.load();
}
void setLandscapeOverride(bool on) {
    g_landscapeOverride = on;
}
bool landscapeOverride() {
    return g_landscapeOverride.load();
}
void setUseLandscape(bool on) {
    GetSettingValue()->useLandscape = on ? 1 : 0;
}
bool rotationLock() {
    return GetSettingValue()->rotationLock != 0;
}
void setRotationLock(bool on) {
    GetSettingValue()->rotationLock = on ? 1 : 0;
}

QString dropboxKey() {
    return platform::UserDefaults::standard().stringForKey(QStringLiteral("DropboxAppKey"));
}

QVariantList getPasswordList() {
    return storePasswordList();
}

QString lockForm(const QString& path) {
    auto undotted = [](QString text) { return text.replace(QStringLiteral("/."), QStringLiteral("/")); };
    auto under = [](const QString& p, const QString& folder) {
        return p == folder || (p.startsWith(folder) && p.size() > folder.size() && p.at(folder.size()) == u'/');
    };
    // Only the part below the library root loses its dots; the root stays as it is spelled, so a root with a dotted
    // folder in it (~/.local/share/...) still matches the locks taken under it. A path reached through the root's
    // canonical form is spelled with the root as the library names it.
    const QString root = platform::fileNameText(QByteArray::fromStdString(platform::documentsPath()));
    if (under(path, root)) return root + undotted(path.mid(root.size()));
    const QString canonical = QFileInfo(root).canonicalFilePath();
    if (!canonical.isEmpty() && canonical != root && under(path, canonical))
        return root + undotted(path.mid(canonical.size()));
    return undotted(path);
}

} // namespace shell::stores
