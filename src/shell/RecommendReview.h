#pragma once
// The review prompt: counts good playbacks (at least 600 s, ended by the user, no DTS audio), waits a random number
// of days after the first, then asks once for a review. After an answer it checks the configured version page at
// most once a day, and a newer version starts the counting again. State lives in the user defaults.
#include "platform/ui/Alert.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

namespace shell {

class RecommendReview : public QObject, public platform::AlertDelegate {
    Q_OBJECT
public:
    // User-defaults keys: the counting state, and the configuration (version-check host "host[:port]" reached over
    // HTTPS, and the store addresses of the phone and tablet editions). With no host nothing is ever sent.
    static constexpr const char* kGoodCount = "GoodCount";
    static constexpr const char* kInstallTime = "InstallTime";
    static constexpr const char* kRequiredTime = "RequiredTime";
    static constexpr const char* kReviewCheckedVersion = "ReviewCheckedVersion";
    static constexpr const char* kLastCheckTime = "LastCheckTime";
    static constexpr const char* kPopupTime = "PopupTime";
    static constexpr const char* kAppId = "AppId";
    static constexpr const char* kVersionCheckHost = "VersionCheckHost";
    static constexpr const char* kStoreAddress = "ReviewStoreAddress";
    static constexpr const char* kStoreAddressPad = "ReviewStoreAddressiPad";

    static void setDTS(int flag);
    static void setPlayingTime(float seconds);
    static void updateConditionPlus();
    static void updateConditionMinus();
    static void resetCondition(int version);
    static void review_version_check();
    // The version a version check's answer body names when it is newer than `sent`: its leading decimal number, as
    // strtol reads it. None for an empty body, one of 1024 bytes or more, or a number that is not newer or does not
    // fit 32 bits.
    static std::optional<int> newerVersionInAnswer(const QByteArray& body, int32_t sent);

    // The prompt showing now, or none.
    static RecommendReview* current();
    void showReviewAlert(QObject* ignored = nullptr);
    void willPresentAlert(platform::Alert* alert) override;
    void alertClickedButtonAtIndex(platform::Alert* alert, int index) override;
    platform::Alert* alert() const { return m_alert; }

    // Seconds since 1970; tests put a clock of their own in (an empty function restores the real one).
    static void setClock(std::function<int64_t()> clock);
    static int64_t now();
    // Called with the result of each version check once its answer is handled (tests wait on it).
    static void setVersionCheckObserver(std::function<void()> observer);
    // Forgets the process-wide state (DTS flag, playing time, prompt, landscape flag).
    static void resetForTesting();

private:
    RecommendReview() = default;
    ~RecommendReview() override;
    platform::Alert* m_alert = nullptr;
    bool m_landscapeFlag = false;
};

} // namespace shell
