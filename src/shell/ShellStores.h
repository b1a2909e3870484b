#pragma once
// What the application shell reads and writes of the shared stores (GlobalValue, SettingValue) and of the folder-lock
// list, in one place, as small typed calls.
#include <QString>
#include <QVariantList>

namespace shell::stores {

// Launch-time initialisation of the runtime record, the settings and the per-file records.
void readInformation();
// Saves the settings.
void writeSettingValue();

int inBackground();
void setInBackground(int value);
int keepAlive();
void setKeepAlive(int value);
int netPlaybackInBackground();
void setNetPlaybackInBackground(int value);
float menuSlideWidth();
float systemVersion();

// The landscape lock as the screens follow it: the setting, or a runtime override that is never saved.
bool useLandscape();
void setUseLandscape(bool on);
void setLandscapeOverride(bool on);
bool landscapeOverride();
bool rotationLock();
void setRotationLock(bool on);

// The Dropbox application key of the cloud sign-in layer; empty when none is configured.
QString dropboxKey();

// The folder-lock list ("password.plist"): dictionaries with "path" (lock form) and "password".
QVariantList getPasswordList();
// Lock form of a path: every "/." replaced by "/", from the left, in the part below the library root (the root
// itself is kept as it is spelled). Paths outside the root lose every "/.".
QString lockForm(const QString& path);

// Folder-lock codes are kept as salted, slow hashes: "pbkdf2-sha256$<rounds>$<salt, hex>$<hash, hex>". A code hashed
// for keeping (a fresh salt each time).
QString hashLockCode(const QString& code);
// Whether a kept value is already such a hash (lists written by earlier versions hold the four digits as they are).
bool isHashedLockCode(const QString& stored);
// Whether the code entered matches the kept value, hashed or (from an earlier version) plain.
bool lockCodeMatches(const QString& stored, const QString& code);

} // namespace shell::stores
