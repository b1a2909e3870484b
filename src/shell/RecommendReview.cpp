/*
 * Decides after a playback whether to ask for a review, handles the answer, and later runs the
 * version check that can restart the counting. A caller first reports the playback through setDTS
 * and setPlayingTime, then calls updateConditionPlus, which uses up those two values and moves the
 * stored counters. Depending on the good count, that call ends quietly, raises a prompt, or goes
 * on to review_version_check. The counters are kept in the user defaults, while the pending
 * playback facts, the live prompt and the test hooks are file-level variables shared by the static
 * methods.
 */
#include "shell/RecommendReview.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/UserDefaults.h"
#include "shell/ScreenFacts.h"
#include "shell/SettingValue.h"
#include "shell/ShellStores.h"

#include <QDesktopServices>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QUrl>
#include <QUrlQuery>
#include <chrono>
#include <cstdlib>
#include <random>

namespace shell {

namespace {

int g_dts = 0;
float g_playingTime = 0.0f;
// Turns null by itself when the prompt is destroyed, so current() cannot hand out a dangling
// pointer.
QPointer<RecommendReview> g_prompt;
std::function<int64_t()> g_clock;
std::function<void()> g_versionObserver;

// A generator of our own: reseeding the process-wide rand() would make every other user of it predictable.
std::mt19937& generator() {
    static std::mt19937 gen(static_cast<unsigned>(std::random_device{}()));
    return gen;
}

// Gives 0 to n - 1; n must be at least 1, or the distribution's range would be reversed.
int randomBelow(int n) {
    return std::uniform_int_distribution<int>(0, n - 1)(generator());
}

platform::UserDefaults& defaults() {
    return platform::UserDefaults::standard();
}

// The code below reads 0 as "not set yet" for the install time, the required time and the app id.
int64_t get(const char* key) {
    return defaults().integerForKey(QString::fromLatin1(key));
}

void set(const char* key, int64_t value) {
    defaults().setInteger(QString::fromLatin1(key), value);
}

void writeOut() {
    defaults().synchronize();
}

// The good count doubles as the answer. Values below kDone are still counting; kReviewed and
// kNever lie above it, so one comparison with kDone tells that the user has answered, even after
// later playbacks have added to the mark.
constexpr int64_t kReviewed = 10000000;
constexpr int64_t kNever = 20000000;
constexpr int64_t kDone = 9999999;
constexpr int kMaxAnswer = 1024;

// "3.15" gives 315, "1.0.0" gives 100: the first two parts as a decimal number, times 100.
int versionNumber(const QString& version) {
    // A version with one part gets a zero second part, so "3" gives 300. Adding 0.5 before the
    // cast rounds to nearest: 1.15 * 100 comes out just below 115 in a double and would otherwise
    // be cut to 114.
    const QStringList parts = version.split(QLatin1Char('.'));
    const QString twoParts = parts.value(0) + QLatin1Char('.') + (parts.size() > 1 ? parts.at(1) : QStringLiteral("0"));
    return static_cast<int>(twoParts.toDouble() * 100.0 + 0.5);
}

} // namespace

RecommendReview::~RecommendReview() = default;

void RecommendReview::setClock(std::function<int64_t()> clock) {
    g_clock = std::move(clock);
}

int64_t RecommendReview::now() {
    if (g_clock) return g_clock();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void RecommendReview::setVersionCheckObserver(std::function<void()> observer) {
    g_versionObserver = std::move(observer);
}

void RecommendReview::resetForTesting() {
    g_dts = 0;
    g_playingTime = 0.0f;
    if (g_prompt) {
        // No answer will come to release the landscape hold, so it is released here. The stored
        // counters, the clock and the observer stay as they are.
        if (g_prompt->m_landscapeFlag) stores::setLandscapeOverride(false);
        delete g_prompt.data();
    }
}

RecommendReview* RecommendReview::current() {
    return g_prompt.data();
}

void RecommendReview::setDTS(int flag) {
    g_dts = flag;
}

void RecommendReview::setPlayingTime(float seconds) {
    g_playingTime = seconds;
}

void RecommendReview::updateConditionPlus() {
    if (systemVersion() < 5.0f) return;
    // A DTS playback uses up the flag and takes one off the count instead of adding one.
    if (g_dts) {
        g_dts = 0;
        updateConditionMinus();
        return;
    }
    if (g_playingTime < 600.0f) return;
    // Cleared so that the same playing time cannot be counted by a second call.
    g_playingTime = 0.0f;
    const int64_t g = get(kGoodCount);
    int64_t i = get(kInstallTime);
    int64_t r = get(kRequiredTime);
    const int64_t t = now();
    if (r == 0) {
        if (i == 0) {
            i = t;
            set(kInstallTime, i);
        }
        // The wait is stored as days since the install time, not since today. On the first counted
        // playback it is 1 to 15; if it is drawn again 40 days after the install time, it is 41 to
        // 55.
        r = (t - i) / 86400 + randomBelow(15) + 1;
        set(kRequiredTime, r);
    }
    set(kGoodCount, g + 1);
    writeOut();
    // The playback has already been counted and saved here, so the count goes on growing during
    // the wait.
    if ((t - i) / 86400 < r) return;
    if (g >= kDone) {
        // g is the count before this playback. With 4 stored, this is the fifth counted playback
        // and the first that can raise the prompt.
        review_version_check();
    } else if (g >= 4) {
        if (g_prompt) return; // one prompt at a time
        auto* prompt = new RecommendReview;
        // The prompt has no parent and frees itself once it is answered.
        g_prompt = prompt;
        prompt->showReviewAlert();
    }
}

void RecommendReview::updateConditionMinus() {
    // The bounds keep the count from going below zero and protect the reviewed and never marks
    // from being lowered.
    const int64_t g = get(kGoodCount);
    if (g >= 1 && g <= kDone) {
        set(kGoodCount, g - 1);
        writeOut();
    }
}

// The stored version goes out with the next check, so the same answer no longer counts as newer.
// The install time is kept, and the zero required time makes the next counted playback draw a new
// wait.
void RecommendReview::resetCondition(int version) {
    set(kReviewCheckedVersion, version);
    set(kRequiredTime, 0);
    set(kGoodCount, 0);
    writeOut();
}

void RecommendReview::showReviewAlert(QObject*) {
    const QString message = platform::localized(
        QStringLiteral("If you like Kestrel, please leave a review on the App Store to encourage us."));
    // A phone held sideways keeps landscape while the prompt shows. The hold is a runtime override: the saved
    // setting never carries it, whatever happens while the prompt is up.
    if (!platform::Device::current().isPad() && currentScreenWidth() > currentScreenHeight()) {
        // Remembers that this prompt took the hold, so the answer releases only what was taken
        // here.
        m_landscapeFlag = true;
        stores::setLandscapeOverride(true);
    }
    set(kPopupTime, now());
    writeOut();
    // The order of the three titles must match the cases 0, 1 and 2 in alertClickedButtonAtIndex.
    m_alert = new platform::Alert(platform::localized(QStringLiteral("Thank you!")), message, this, QString(),
                                  {platform::localized(QStringLiteral("Write a review")),
                                   platform::localized(QStringLiteral("Not now")),
                                   platform::localized(QStringLiteral("Don't ask again"))},
                                  this);
    m_alert->show();
}

void RecommendReview::willPresentAlert(platform::Alert*) {}

void RecommendReview::alertClickedButtonAtIndex(platform::Alert*, int index) {
    switch (index) {
    case 0: {
        set(kGoodCount, kReviewed);
        // Saved before the page is opened, so the answer stands even if no usable address is
        // configured.
        writeOut();
        const QString key = QString::fromLatin1(platform::Device::current().isPad() ? kStoreAddressPad : kStoreAddress);
        const QUrl page(defaults().stringForKey(key));
        if (page.isValid() && page.scheme() == QLatin1String("https")) QDesktopServices::openUrl(page);
        break;
    }
    // "Not now" starts over: five more counted playbacks and a freshly drawn wait.
    case 1:
        set(kRequiredTime, 0);
        set(kGoodCount, 0);
        writeOut();
        break;
    case 2:
        set(kGoodCount, kNever);
        writeOut();
        break;
    // Any other index leaves the counters alone, so a later counted playback can prompt again.
    default:
        break;
    }
    if (m_landscapeFlag) {
        m_landscapeFlag = false;
        stores::setLandscapeOverride(false);
    }
    m_alert = nullptr;
    // Cleared at once because deletion is deferred: the alert is still calling into this object,
    // and a new prompt may be due before the event loop deletes it.
    if (g_prompt == this) g_prompt = nullptr;
    deleteLater();
}

std::optional<int> RecommendReview::newerVersionInAnswer(const QByteArray& body, int32_t sent) {
    if (body.isEmpty() || body.size() >= kMaxAnswer) return std::nullopt;
    // A QByteArray's data always ends in a zero byte, so the conversion stops inside the body.
    const long answer = std::strtol(body.constData(), nullptr, 10);
    // With 315 sent, "316" gives 316 while "315" gives none. Text without a leading number reads
    // as 0.
    if (answer <= sent || answer > INT32_MAX) return std::nullopt;
    return static_cast<int>(answer);
}

void RecommendReview::review_version_check() {
    if (systemVersion() < 7.0f) return;
    // Drawn once, from 1 to 10000, and then kept; 0 is never drawn because it means unset.
    if (get(kAppId) == 0) set(kAppId, randomBelow(10000) + 1);
    const int64_t t = now();
    if (t - get(kLastCheckTime) < 24 * 3600) return;
    const QString host = defaults().stringForKey(QString::fromLatin1(kVersionCheckHost)).trimmed();
    if (host.isEmpty()) return; // no version page configured: nothing leaves the machine
    QUrl url(QStringLiteral("https://") + host + QStringLiteral("/ksp_version.php"));
    // Checked before the time is stamped, so an unusable host does not use up the day's check. A
    // failed request does.
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty()) return;
    set(kLastCheckTime, t);
    writeOut();

    // Kept for the reply, so the answer is compared with the same number the query carried.
    const int32_t sent = static_cast<int32_t>(get(kReviewCheckedVersion));
    const int appVersion = versionNumber(platform::Bundle::shortVersion());
    const QString query =
        QString::asprintf("reviewchecked=%d&install=%d&goodcount=%d&appversion=%d&popuptime=%d&appid=%d", sent,
                          static_cast<int32_t>(get(kInstallTime)), static_cast<int32_t>(get(kGoodCount)), appVersion,
                          static_cast<int32_t>(get(kPopupTime)), static_cast<int32_t>(get(kAppId)));
    url.setQuery(query);
    QNetworkRequest request(url);
    // A redirect is not followed; its status is not 200, so it changes nothing.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(30000);
    // A connection of its own for this once-a-day request: no session or connection cached from an earlier check
    // stands in for verifying the server now.
    request.setSslConfiguration(QSslConfiguration::defaultConfiguration());
    auto* manager = new QNetworkAccessManager;
    QNetworkReply* reply = manager->get(request);
    // The manager has no parent and must outlive its reply, so it goes once the reply is
    // destroyed.
    QObject::connect(reply, &QObject::destroyed, manager, &QObject::deleteLater);
    // TLS errors are not ignored: an unverified peer ends the request with an error, which changes nothing.
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        if (received >= kMaxAnswer) reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, sent] {
        reply->deleteLater();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray body = reply->error() == QNetworkReply::NoError ? reply->read(kMaxAnswer) : QByteArray();
        // Bytes left over after the read mean the answer was longer than the limit, and it is
        // dropped. After an error the body is empty, which gives no version either.
        if (status == 200 && reply->bytesAvailable() == 0) {
            if (const auto version = newerVersionInAnswer(body, sent)) resetCondition(*version);
        }
        if (g_versionObserver) g_versionObserver();
    });
}

} // namespace shell
