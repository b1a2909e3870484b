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
#include <QStringList>
#include <atomic>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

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

namespace {

const QString kLockScheme = QStringLiteral("pbkdf2-sha256");
// A four-digit code has only 10000 values: the rounds make trying them all slow, yet keep one check short.
constexpr int kLockRounds = 100000;
constexpr int kLockSaltBytes = 16;
constexpr int kLockHashBytes = 32;

QByteArray pbkdf2(const QString& code, const QByteArray& salt, int rounds) {
    const QByteArray secret = code.toUtf8();
    QByteArray out(kLockHashBytes, '\0');
    if (PKCS5_PBKDF2_HMAC(secret.constData(), static_cast<int>(secret.size()),
                          reinterpret_cast<const unsigned char*>(salt.constData()), static_cast<int>(salt.size()),
                          rounds, EVP_sha256(), kLockHashBytes, reinterpret_cast<unsigned char*>(out.data())) != 1)
        return QByteArray();
    return out;
}

} // namespace

QString hashLockCode(const QString& code) {
    QByteArray salt(kLockSaltBytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), kLockSaltBytes) != 1) return QString();
    const QByteArray hash = pbkdf2(code, salt, kLockRounds);
    if (hash.isEmpty()) return QString();
    return QStringLiteral("%1$%2$%3$%4")
        .arg(kLockScheme)
        .arg(kLockRounds)
        .arg(QString::fromLatin1(salt.toHex()), QString::fromLatin1(hash.toHex()));
}

bool isHashedLockCode(const QString& stored) {
    return stored.startsWith(kLockScheme + u'$');
}

bool lockCodeMatches(const QString& stored, const QString& code) {
    if (!isHashedLockCode(stored)) return !stored.isEmpty() && stored == code;
    const QStringList parts = stored.split(u'$');
    if (parts.size() != 4) return false;
    bool ok = false;
    const int rounds = parts[1].toInt(&ok);
    // The rounds come from a file: a value that would hold the program for long is no lock of ours.
    if (!ok || rounds < 1 || rounds > 10 * kLockRounds) return false;
    const QByteArray salt = QByteArray::fromHex(parts[2].toLatin1());
    const QByteArray want = QByteArray::fromHex(parts[3].toLatin1());
    if (salt.isEmpty() || want.size() != kLockHashBytes) return false;
    const QByteArray got = pbkdf2(code, salt, rounds);
    return got.size() == want.size() && CRYPTO_memcmp(got.constData(), want.constData(), got.size()) == 0;
}

} // namespace shell::stores
