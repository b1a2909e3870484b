/*
 * Fills the root controller's six screen slots with plain titled views, so that tests can see
 * which screens were made and what was asked of them. useStandIns installs the factories; each
 * screen they make counts itself in its constructor, builds its view in loadView and counts itself
 * out in its destructor. The library, network hub, player and download center also keep the
 * requests they get in public members for a test to read. The player and download center print
 * theirs to standard output as well, with the login taken out of addresses.
 */
#include "support/placeholders/PlaceholderScreens.h"

#include "platform/foundation/AddressText.h"
#include "platform/foundation/Bundle.h"
#include "shell/MainViewController.h"

#include <QLabel>
#include <QUrl>
#include <QVBoxLayout>
#include <cstdio>

namespace shell::placeholders {
namespace {

// The view comes back without a parent, for the caller to hand to setView; the label belongs to
// the view. Titles are localized by the callers, so a test finds the label more reliably by its
// object name than by its text.
QWidget* makeView(const QString& title) {
    auto* view = new QWidget;
    view->setAutoFillBackground(true);
    view->setStyleSheet(QStringLiteral("background-color: rgb(32, 32, 36); color: rgb(200, 200, 205);"));
    auto* layout = new QVBoxLayout(view);
    auto* label = new QLabel(title, view);
    label->setObjectName(QStringLiteral("placeholderTitle"));
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
    return view;
}

// One console line per play request, so a running instance shows what reached the player.
void report(const QString& line) {
    std::printf("player: %s\n", line.toUtf8().constData());
    // Standard output is normally block-buffered when it goes to a pipe or file, so without the
    // flush a process reading along would see the line late.
    std::fflush(stdout);
}

// An entry that has no name, or is not a map, is not skipped: three entries give two separators
// even if the middle one is nameless. An empty list gives an empty string.
QString names(const QVariantList& list) {
    QStringList out;
    for (const QVariant& entry : list)
        out << platform::withoutUserInfo(entry.toMap().value(QStringLiteral("name")).toString());
    return out.join(QStringLiteral(" | "));
}

} // namespace

// For each class, created counts constructions since the last resetCounters and alive the
// instances that exist now. Two made and one deleted gives created 2 and alive 1. They are plain
// static ints without a lock, shared by all tests in the process.
int PlaceholderLibrary::created = 0;
int PlaceholderLibrary::alive = 0;
int PlaceholderNetworkHub::created = 0;
int PlaceholderNetworkHub::alive = 0;
int PlaceholderWebBrowser::created = 0;
int PlaceholderWebBrowser::alive = 0;
int PlaceholderSettings::created = 0;
int PlaceholderSettings::alive = 0;
int PlaceholderPlayer::created = 0;
int PlaceholderPlayer::alive = 0;
int PlaceholderDownloadCenter::created = 0;
int PlaceholderDownloadCenter::alive = 0;

// Leaves the alive counts as they are: a screen that still exists will subtract itself later, and
// from zero that would give -1.
void resetCounters() {
    PlaceholderLibrary::created = PlaceholderNetworkHub::created = PlaceholderWebBrowser::created = 0;
    PlaceholderSettings::created = PlaceholderPlayer::created = PlaceholderDownloadCenter::created = 0;
}

PlaceholderLibrary::PlaceholderLibrary(MainViewController* parent)
    : LibraryScreen(parent, QStringLiteral("LocalFolderExplorer")) {
    ++created;
    ++alive;
    attach();
}
PlaceholderLibrary::~PlaceholderLibrary() {
    --alive;
}
void PlaceholderLibrary::loadView() {
    setView(makeView(platform::localized(QStringLiteral("Media"))));
}
void PlaceholderLibrary::doRefresh() {
    log.add(QStringLiteral("doRefresh"));
}
// Each question is logged before it is answered, so a test can count the checks as well as steer
// the result through lockAnswer.
bool PlaceholderLibrary::checkLock() {
    log.add(QStringLiteral("checkLock"));
    return lockAnswer;
}

PlaceholderNetworkHub::PlaceholderNetworkHub(MainViewController* parent)
    : NetworkHubScreen(parent, QStringLiteral("WIFIView")) {
    ++created;
    ++alive;
    attach();
}
PlaceholderNetworkHub::~PlaceholderNetworkHub() {
    --alive;
}
void PlaceholderNetworkHub::loadView() {
    setView(makeView(platform::localized(QStringLiteral("Network"))));
}
void PlaceholderNetworkHub::afterLinkedDropbox() {
    log.add(QStringLiteral("afterLinkedDropbox"));
}

PlaceholderWebBrowser::PlaceholderWebBrowser(MainViewController* parent)
    : BaseViewController(parent, QStringLiteral("WebBrowser")) {
    ++created;
    ++alive;
    attach();
}
PlaceholderWebBrowser::~PlaceholderWebBrowser() {
    --alive;
}
void PlaceholderWebBrowser::loadView() {
    setView(makeView(platform::localized(QStringLiteral("Browser"))));
}

PlaceholderSettings::PlaceholderSettings(MainViewController* parent)
    : BaseViewController(parent, QStringLiteral("SettingView")) {
    ++created;
    ++alive;
    attach();
}
PlaceholderSettings::~PlaceholderSettings() {
    --alive;
}
void PlaceholderSettings::loadView() {
    setView(makeView(platform::localized(QStringLiteral("Settings"))));
}

PlaceholderPlayer::PlaceholderPlayer(MainViewController* parent)
    : PlayerScreen(parent, QStringLiteral("KestrelMainView")) {
    ++created;
    ++alive;
    // Set before attach, so the wish for full screen is already in place when attach runs.
    setWantFullScreen(true);
    attach();
}
PlaceholderPlayer::~PlaceholderPlayer() {
    --alive;
}
void PlaceholderPlayer::loadView() {
    setView(makeView(platform::localized(QStringLiteral("Player"))));
}
void PlaceholderPlayer::setIsBrowserPlay(bool on) {
    browserPlay = on;
    log.add(QStringLiteral("setIsBrowserPlay:%1").arg(on ? 1 : 0));
}
// Only the fact of the call is kept; the item itself is dropped.
void PlaceholderPlayer::setBrowerItem(const QVariant& item) {
    log.add(QStringLiteral("setBrowerItem"));
}
// Replaces whatever list came before and clears network, so the fields describe the latest request
// only. pauseAfterLoading is not cleared here and stays true once set. The fields keep the
// addresses as given; only the printed line is stripped of logins.
void PlaceholderPlayer::setFolderList(const QVariantList& l, const QString& path, const QString& file) {
    list = l;
    currentPath = path;
    currentFile = file;
    network = false;
    log.add(QStringLiteral("setFolderList"));
    report(QStringLiteral("local file=%1 list=%2").arg(platform::withoutUserInfo(file), names(l)));
}
// The network counterpart of setFolderList, told apart by its own log entry and by network being
// true. The drive, user and password are not recorded, and the encoding appears only in the
// printed line.
void PlaceholderPlayer::setFolderList_list_currentPath_currentFile_user_password_encoding(
    NetDriveHandler* drive, const QVariantList& l, const QString& path, const QString& file, const QString& user,
    const QString& password, int encoding) {
    list = l;
    currentPath = path;
    currentFile = file;
    network = true;
    log.add(QStringLiteral("setFolderList:list:"));
    // Addresses without their login: a user name or password never reaches a console line.
    report(QStringLiteral("network file=%1 list=%2 encoding=%3 path=%4")
               .arg(platform::withoutUserInfo(file), names(l))
               .arg(encoding)
               .arg(platform::withoutUserInfo(path)));
}
void PlaceholderPlayer::setPauseAfterLoading() {
    pauseAfterLoading = true;
    log.add(QStringLiteral("setPauseAfterLoading"));
}
// Frees nothing and leaves the recorded list and paths readable; a test sees the call in the log.
void PlaceholderPlayer::releaseImmediate() {
    log.add(QStringLiteral("releaseImmediate"));
}

PlaceholderDownloadCenter::PlaceholderDownloadCenter(MainViewController* parent, const QString& nib)
    : DownloadCenterScreen(parent, nib) {
    ++created;
    ++alive;
    attach();
}
PlaceholderDownloadCenter::~PlaceholderDownloadCenter() {
    --alive;
}
void PlaceholderDownloadCenter::loadView() {
    setView(makeView(platform::localized(QStringLiteral("Download"))));
}
// Works on a copy, so the caller's map keeps its values. The two inserts overwrite keys already
// there: a job arriving with status "Done" is stored as "Ready" with size 0. Jobs are not compared
// with earlier ones, so the same job posted twice gives two elements.
void PlaceholderDownloadCenter::addNewDownloadElement(const QVariantMap& element) {
    QVariantMap job = element;
    job.insert(QStringLiteral("download_size"), 0);
    job.insert(QStringLiteral("status"), QStringLiteral("Ready"));
    elements << job;
    // One console line per queued job, without its login.
    std::printf("download: type=%s name=%s folder=%s url=%s\n",
                job.value(QStringLiteral("type")).toString().toUtf8().constData(),
                job.value(QStringLiteral("name")).toString().toUtf8().constData(),
                job.value(QStringLiteral("download_folder")).toString().toUtf8().constData(),
                platform::withoutUserInfo(job.value(QStringLiteral("download_url")).toString()).toUtf8().constData());
    std::fflush(stdout);
}
void PlaceholderDownloadCenter::restart() {
    ++restarts;
}
// Keeps the last value only, without counting the calls as restart does.
void PlaceholderDownloadCenter::setEnableDisplayUpdate(bool on) {
    displayUpdate = on;
}

// The reset comes first so that no factory from an earlier test remains. Calling this after a test
// has set its own factory would undo that choice. Each factory call makes a new screen, so the
// created counters also show how often a screen was asked for.
void useStandIns() {
    ScreenFactories& f = ScreenFactories::shared();
    f.reset();
    f.library = [](MainViewController* p) -> LibraryScreen* { return new PlaceholderLibrary(p); };
    f.networkHub = [](MainViewController* p) -> NetworkHubScreen* { return new PlaceholderNetworkHub(p); };
    f.webBrowser = [](MainViewController* p) -> BaseViewController* { return new PlaceholderWebBrowser(p); };
    f.settings = [](MainViewController* p) -> BaseViewController* { return new PlaceholderSettings(p); };
    f.player = [](MainViewController* p) -> PlayerScreen* { return new PlaceholderPlayer(p); };
    f.downloadCenter = [](MainViewController* p, const QString& nib) -> DownloadCenterScreen* {
        return new PlaceholderDownloadCenter(p, nib);
    };
}

} // namespace shell::placeholders
