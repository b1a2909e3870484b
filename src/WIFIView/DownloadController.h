#pragma once
// The Download Center: the download tab's screen and the job queue behind it. Jobs run one at a time through one
// Downloader, always the first "Ready" job in the order they arrived; the user pauses, continues and deletes rows.
// A return to the foreground restarts a failed or stalled transfer, which resumes from its partial file.
#include "WIFIView/Downloader.h"
#include "platform/ui/TableView.h"
#include "shell/TabScreens.h"

#include <QList>
#include <QPointer>
#include <memory>
#include <mutex>

class QLabel;
class QPushButton;
class DownloadCell;

class DownloadCellDelegate {
public:
    virtual ~DownloadCellDelegate() = default;
    virtual void toggleDownloadFromDownloadCell(DownloadCell* cell) = 0;
};

// The texts one job's row shows.
struct DownloadRowTexts {
    QString title;
    float progressValue = -1; // negative: no bar
    QString progressStr;
    QString statusStr;
};
DownloadRowTexts downloadRowTexts(const QVariantMap& job);

class DownloadCell : public platform::TableViewCell {
    Q_OBJECT
public:
    explicit DownloadCell(QWidget* parent = nullptr);
    void setIndex(int index);
    int index() const { return m_index; }
    void setTransInfo(const QString& title, float progressValue, const QString& progressStr, const QString& statusStr);
    void togglePauseDownload();
    DownloadCellDelegate* delegate() const { return m_delegate; }
    void setDelegate(DownloadCellDelegate* d) { m_delegate = d; }
    float progressValue() const { return m_progressValue; }
    QLabel* titleLabel() const { return m_title; }
    QLabel* progressLabel() const { return m_progress; }
    QPushButton* button() const { return m_button; }
    QWidget* bar() const { return m_bar; }

protected:
    void layoutSubviews() override;

private:
    QWidget* m_background;
    QLabel* m_icon;
    QLabel* m_title;
    QWidget* m_subView;
    QLabel* m_smallIcon;
    QWidget* m_barBackground;
    QWidget* m_bar;
    QLabel* m_progress;
    QPushButton* m_button;
    float m_progressValue = -1;
    int m_index = -1;
    DownloadCellDelegate* m_delegate = nullptr;
};

class DownloadController : public shell::DownloadCenterScreen,
                           public DownloaderDelegate,
                           public DownloadCellDelegate,
                           public platform::TableViewDataSource,
                           public platform::TableViewDelegate {
    Q_OBJECT
public:
    // `runner` replaces the real Downloader (tests); the screen owns it.
    DownloadController(platform::ViewController* parent, const QString& nib,
                       std::unique_ptr<Downloader> runner = nullptr);
    ~DownloadController() override;

    void addNewDownloadElement(const QVariantMap& element) override;
    void restart() override;
    void setEnableDisplayUpdate(bool on) override { m_enableDisplayUpdate = on; }
    bool enableDisplayUpdate() const { return m_enableDisplayUpdate; }
    void exitButtonPressed();
    void checkWatchdogUpdate();
    // Removes the job of a row as a committed delete does.
    void deleteRow(int row);

    void downloadUpdate_downloadedSize(QVariantMap& job, int64_t bytes) override;
    void downloadComplete(QVariantMap& job) override;
    void downloadFailed(QVariantMap& job) override;
    void toggleDownloadFromDownloadCell(DownloadCell* cell) override;
    // The same toggle for a row number.
    void toggleRow(int row);

    int numberOfRows(platform::TableView* table, int section) override;
    platform::TableViewCell* cellForRow(platform::TableView* table, const platform::IndexPath& indexPath) override;
    bool canEditRow(platform::TableView*, const platform::IndexPath&) override { return true; }
    void commitEditingStyle(platform::TableView* table, platform::CellEditingStyle style,
                            const platform::IndexPath& indexPath) override;
    double heightForRow(platform::TableView*, const platform::IndexPath&) override { return 67; }

    // The jobs, oldest first (copies of the shared dictionaries' contents).
    QList<QVariantMap> jobs() const;
    // Removes the partial files that no listed job names (at start: every one no running job holds).
    void sweepPartials();
    Downloader* downloader() const { return m_downloader.get(); }
    platform::TableView* table() const { return m_table; }
    bool watchdogArmed() const { return m_watchdogUpdate; }

protected:
    void loadView() override;
    void viewDidLoad() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void startNextReady();
    void restartDownloadingJob();
    // A removed job's partial file goes, unless a job still listed names it.
    void removePartialOf(const QVariantMap& job);
    void reloadTable();

    QList<std::shared_ptr<QVariantMap>> m_downloadList;
    mutable std::recursive_mutex m_listLock; // guards m_downloadList
    std::unique_ptr<Downloader> m_downloader;
    QLabel* m_titleLabel = nullptr;
    platform::TableView* m_table = nullptr;
    QPushButton* m_exitButton = nullptr;
    bool m_watchdogUpdate = false;
    bool m_enableDisplayUpdate = false;
};
