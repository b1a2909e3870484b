/*
 * Keeps a list of download jobs, runs them one after another through a Downloader and shows each
 * as a table row. A job is a shared variant map held by the list and handed to the runner, so
 * progress written to it is what the rows display. The runner reports progress, failure and
 * completion back to the controller, and completion starts the next Ready job. The list lock is
 * recursive because methods holding it call others that take it again. A cell carries nothing but
 * its row index as the link back to its job.
 */
#include "WIFIView/DownloadController.h"

#include "platform/foundation/AddressText.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Device.h"
#include "shell/ExtChecker.h"
#include "shell/ShellStores.h"

#include <QContextMenuEvent>
#include <QFileInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <set>

namespace {

// Keys and status values of a job map. Ready means queued, Waiting means paused by the user.
// DownloadCell::setTransInfo() compares the same status words as literals, so a changed spelling
// has to be changed there too.
const QString kStatus = QStringLiteral("status");
const QString kReady = QStringLiteral("Ready");
const QString kWaiting = QStringLiteral("Waiting");
const QString kDownloading = QStringLiteral("Downloading");
const QString kComplete = QStringLiteral("Complete");
const QString kSize = QStringLiteral("size");
const QString kDownloadSize = QStringLiteral("download_size");
const QString kFailed = QStringLiteral("failed");   // set by a failure of the running job, cleared when it runs again
const QString kPartial = QStringLiteral("partial"); // the partial file the job's transfer kept (set by the runner)

constexpr int64_t kMiB = 1048576;

bool isPad() {
    return platform::Device::current().isPad();
}

// The limit itself still counts as KByte: 1048576 bytes give "1024.0KByte", while 1572864 give
// "1.5MByte".
QString amountText(int64_t bytes) {
    return bytes <= kMiB ? QString::asprintf("%.1fKByte", static_cast<float>(bytes) / 1024.0f)
                         : QString::asprintf("%.1fMByte", static_cast<float>(bytes) / static_cast<float>(kMiB));
}

// Gives a null pixmap when the resource is missing, which lets the caller put a text in its place.
QPixmap imageNamed(const QString& name) {
    const QString path = platform::Bundle::pathForResource(name);
    return path.isEmpty() ? QPixmap() : QPixmap(path);
}

// Puts the failure text in front of the progress text. A Complete job is left alone even if the
// flag is still set, because completion does not clear it.
DownloadRowTexts withFailure(const QVariantMap& job, DownloadRowTexts t) {
    if (job.value(kFailed).toBool() && job.value(kStatus).toString() != kComplete)
        t.progressStr = platform::localized(QStringLiteral("DownloadFailed")) + QLatin1Char(' ') + t.progressStr;
    return t;
}

} // namespace

// Works from the map alone, so a full reload and a single progress update produce the same texts.
// A progressValue of -1 means there is no fraction to draw, and the cell then hides its bar.
DownloadRowTexts downloadRowTexts(const QVariantMap& job) {
    DownloadRowTexts t;
    // An absent key reads as 0, so a job without a size takes the unknown-size path below.
    const int64_t done = job.value(kDownloadSize).toLongLong();
    const int64_t size = job.value(kSize).toLongLong();
    t.statusStr = job.value(kStatus).toString();
    if (job.value(QStringLiteral("type")).toString() == QLatin1String("Streaming")) {
        t.title = platform::withoutUserInfo(job.value(QStringLiteral("download_url")).toString()); // never a login
        t.progressStr = amountText(done);
        t.progressValue = -1;
        return withFailure(job, t);
    }
    t.title = job.value(QStringLiteral("name")).toString();
    if (size <= 0) {
        // No known size: a fraction would be a division by zero, so show the amount alone and no bar.
        t.progressStr = amountText(done);
        t.progressValue = -1;
        return withFailure(job, t);
    }
    // Not clamped here; the cell does that. With 1572864 of 3145728 bytes the value is 0.5 and the
    // text "50.0%(1.5/3.0)".
    const float value = static_cast<float>(done) / static_cast<float>(size);
    const float doneFig =
        done <= kMiB ? static_cast<float>(done) / 1024.0f : static_cast<float>(done) / static_cast<float>(kMiB);
    const float totalFig = size <= kMiB ? static_cast<float>(size / 1024) : static_cast<float>(size) / kMiB;
    t.progressValue = value;
    t.progressStr = QString::asprintf("%.1f%%(%.1f/%.1f)", value * 100.0f, doneFig, totalFig);
    return withFailure(job, t);
}

// ---- DownloadCell -------------------------------------------------------------------------------------------------

DownloadCell::DownloadCell(QWidget* parent) : platform::TableViewCell(QStringLiteral("DownloadCell"), parent) {
    setSelectionStyle(platform::CellSelectionStyle::None);
    textLabel()->hide();
    // Qt paints a style sheet background on a QWidget subclass only when this attribute is set.
    setAttribute(Qt::WA_StyledBackground, true);
    m_background = new QWidget(this);
    m_background->setObjectName(QStringLiteral("downloadCellBackground"));
    m_background->setAttribute(Qt::WA_StyledBackground, true);
    m_icon = new QLabel(this);
    m_icon->setAlignment(Qt::AlignCenter);
    m_icon->setAttribute(Qt::WA_StyledBackground, true);
    m_icon->setPixmap(imageNamed(QStringLiteral("002_explorer_icon_folder.png")));
    m_title = new QLabel(this);
    m_title->setObjectName(QStringLiteral("downloadTitle"));
    QFont f(QStringLiteral("Helvetica"));
    f.setWeight(QFont::Light);
    f.setPixelSize(isPad() ? 19 : 16);
    m_title->setFont(f);
    m_title->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
    m_subView = new QWidget(this);
    m_smallIcon = new QLabel(m_subView);
    m_smallIcon->setAlignment(Qt::AlignCenter);
    m_smallIcon->setText(QStringLiteral("\u2193"));
    m_smallIcon->setStyleSheet(QStringLiteral("color: rgb(187,187,187); background: transparent;"));
    m_barBackground = new QWidget(m_subView);
    m_barBackground->setAttribute(Qt::WA_StyledBackground, true);
    m_barBackground->setStyleSheet(QStringLiteral("background: rgb(80,80,84);"));
    // Created after the grey track, so it is stacked above it and covers the part already loaded.
    m_bar = new QWidget(m_subView);
    m_bar->setObjectName(QStringLiteral("downloadBar"));
    m_bar->setAttribute(Qt::WA_StyledBackground, true);
    m_bar->setStyleSheet(QStringLiteral("background: rgb(224,67,58);"));
    m_progress = new QLabel(m_subView);
    m_progress->setObjectName(QStringLiteral("downloadProgress"));
    QFont pf = m_progress->font();
    pf.setPixelSize(11);
    m_progress->setFont(pf);
    m_progress->setStyleSheet(QStringLiteral("color: rgb(187,187,187); background: transparent;"));
    // Created after m_subView, which reaches to the right edge of the cell. Being the later
    // sibling, the button lies on top and gets the clicks where the two overlap.
    m_button = new QPushButton(this);
    m_button->setObjectName(QStringLiteral("downloadToggle"));
    m_button->setFocusPolicy(Qt::NoFocus);
    m_button->setStyleSheet(QStringLiteral("QPushButton { color: white; background: transparent; border: none;"
                                           " font-size: 22px; }"));
    // Stays hidden until setTransInfo() meets a status that can be paused or continued.
    m_button->hide();
    connect(m_button, &QPushButton::clicked, this, [this] { togglePauseDownload(); });
}

// Has to be called each time a cell is reused: besides the stripe colours, the index is how the
// toggle, the delete menu and progress updates find the job.
void DownloadCell::setIndex(int index) {
    m_index = index;
    const bool odd = index % 2 != 0;
    const int row = odd ? 36 : 43, icon = odd ? 56 : 70;
    m_background->setStyleSheet(QStringLiteral("background: rgb(%1,%1,%1);").arg(row));
    m_icon->setStyleSheet(QStringLiteral("background: rgb(%1,%1,%1);").arg(icon));
}

// Cells are reused, so the bar and the button are explicitly shown or hidden on each call;
// otherwise a row could keep the look of the job it showed before.
void DownloadCell::setTransInfo(const QString& title, float progressValue, const QString& progressStr,
                                const QString& statusStr) {
    m_title->setText(title);
    QString progress = progressStr;
    if (progressValue >= 0) {
        // More bytes than the announced size would give a value above 1 and a bar longer than its
        // track.
        progressValue = std::min(progressValue, 1.0f);
        // The icon follows the last suffix of the title: "a.tar.gz" is looked up as "gz".
        const QImage icon = ExtChecker::getExtensionImage(QFileInfo(title).suffix());
        m_icon->setPixmap(QPixmap::fromImage(icon));
        m_bar->show();
    } else {
        m_icon->setPixmap(imageNamed(QStringLiteral("003_network_icon_url.png")));
        if (m_icon->pixmap().isNull()) m_icon->setText(QStringLiteral("URL"));
        m_bar->hide();
    }
    if (statusStr == QLatin1String("Downloading")) {
        m_button->setText(QStringLiteral("\u275A\u275A")); // pause
        m_button->setToolTip(QStringLiteral("pause"));
        m_button->show();
    } else if (statusStr == QLatin1String("Waiting")) {
        m_button->setText(QStringLiteral("\u25B6")); // continue
        m_button->setToolTip(QStringLiteral("continue"));
        m_button->show();
    } else {
        m_button->hide();
    }
    // A finished job of unknown size arrives with -1 and an amount alone. "1.5MByte" becomes
    // "100.0%(1.5MByte)", and the bar hidden above is shown again at full length. A text such as
    // "100.0%(3.0/3.0)" is kept as it is.
    if (statusStr == QLatin1String("Complete")) {
        if (!progress.startsWith(QLatin1String("100.0%"))) progress = QStringLiteral("100.0%(%1)").arg(progress);
        progressValue = 1;
        m_bar->show();
    }
    // Stored so that a later resize can compute the bar again. The value and the text both have to
    // be in place before layoutSubviews(), which sizes the bar and fits the font.
    m_progressValue = progressValue;
    m_progress->setText(progress);
    layoutSubviews();
}

void DownloadCell::togglePauseDownload() {
    if (m_delegate) m_delegate->toggleDownloadFromDownloadCell(this);
}

void DownloadCell::layoutSubviews() {
    const int W = width(), H = height();
    const bool pad = isPad();
    // Space kept free at the right for the button. With a height of 67 it is 57 on a phone, filled
    // by the button, and 77 on a tablet, where a 67-point button leaves 10 free.
    const int R = pad ? H + 10 : H - 10;
    m_background->setGeometry(0, 1, W, 66);
    m_icon->setGeometry(0, 1, 44, 66);
    // QRect::right() is x + width - 1, hence the + 1: the icon ends at 44 and the text starts at
    // 54.
    const int left = m_icon->geometry().right() + 1 + 10;
    const QSize hint = m_title->sizeHint();
    const int titleH = hint.height();
    // The title ends where the button begins. On a phone with W = 320 and H = 67 it is 320 - 44 -
    // 10 - 57 = 209 wide, from 54 to 263. Vertically it is centred in the upper 49 points.
    m_title->setGeometry(left, (49 - titleH) / 2, std::max(0, W - (left - 10) - 10 - R), titleH);
    m_subView->setGeometry(left, m_title->geometry().bottom() + 1, std::max(0, W - left), 18);
    m_smallIcon->setGeometry(0, 0, 12, 18);
    const int barWidth = pad ? 175 : 100;
    m_barBackground->setGeometry(17, 8, barWidth, 2);
    // The "no fraction" value -1 becomes an empty bar; 0.5 gives 50 of the phone's 100 points.
    const float v = m_progressValue < 0 ? 0 : std::min(m_progressValue, 1.0f);
    m_bar->setGeometry(17, 8, static_cast<int>(v * barWidth), 2);
    m_progress->setGeometry(17 + barWidth + 5, 0, 110, 18);
    // The progress text shrinks to fit its 110 points, from 11 down to 8 (below that it is cut).
    QFont pf = m_progress->font();
    // Starts from 11 each time, so a shorter text gets its larger font back. Sizes 11, 10 and 9
    // are measured; 8 is taken without measuring.
    int px = 11;
    for (; px > 8; --px) {
        pf.setPixelSize(px);
        if (QFontMetrics(pf).horizontalAdvance(m_progress->text()) <= m_progress->width()) break;
    }
    pf.setPixelSize(px);
    m_progress->setFont(pf);
    m_button->setGeometry(W - R, 0, pad ? H : H - 10, H);
}

// ---- DownloadController -------------------------------------------------------------------------------------------

DownloadController::DownloadController(platform::ViewController* parent, const QString& nib,
                                       std::unique_ptr<Downloader> runner)
    : shell::DownloadCenterScreen(parent, nib),
      m_downloader(runner ? std::move(runner) : std::make_unique<Downloader>()) {
    // The delegate is in place before a job can be started, so no report of the runner is missed.
    m_downloader->delegate = this;
    attach();
    sweepPartials();
}

void DownloadController::sweepPartials() {
    // Partial files no listed job can resume (left by jobs of an earlier run, killed or deleted) would fill the disk
    // unseen: the user can neither see nor delete them.
    std::set<std::string> keep;
    {
        std::lock_guard<std::recursive_mutex> lock(m_listLock);
        for (const auto& j : m_downloadList)
            keep.insert(j->value(kPartial).toString().toStdString());
    }
    // Runs after the lock is released, on the collected copy, so file work does not hold up other
    // users of the list.
    ex_sweep_partials(keep);
}

// The job must already be out of the list when this is called; otherwise the loop would find the
// job itself and keep the file. Nothing is removed for a Complete job or for one that has no
// partial file.
void DownloadController::removePartialOf(const QVariantMap& job) {
    const QString partial = job.value(kPartial).toString();
    if (partial.isEmpty() || job.value(kStatus).toString() == kComplete) return;
    std::lock_guard<std::recursive_mutex> lock(m_listLock);
    for (const auto& j : m_downloadList)
        if (j->value(kPartial).toString() == partial) return; // another listed job of the same file resumes it
    ex_remove_partial(partial.toStdString());
}

DownloadController::~DownloadController() {
    // Stop first, then detach: the runner must not call back into a controller that is being
    // destroyed.
    if (m_downloader->getIsDownload()) m_downloader->stop();
    m_downloader->delegate = nullptr;
}

void DownloadController::loadView() {
    auto* v = new QWidget;
    v->setObjectName(QStringLiteral("DownloadController"));
    v->setAttribute(Qt::WA_StyledBackground, true);
    v->setStyleSheet(QStringLiteral("#DownloadController { background-color: rgb(25,25,25); }"
                                    " #downloadTopBar { background-color: #111112; }"));
    auto* layout = new QVBoxLayout(v);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* top = new QWidget(v);
    top->setObjectName(QStringLiteral("downloadTopBar"));
    top->setAttribute(Qt::WA_StyledBackground, true);
    top->setFixedHeight(44);
    m_titleLabel = new QLabel(top);
    m_titleLabel->setObjectName(QStringLiteral("titleLabel"));
    m_titleLabel->setAlignment(Qt::AlignCenter);
    m_titleLabel->setStyleSheet(QStringLiteral("color: #ececec; font-size: 17px; font-weight: bold;"));
    m_exitButton = new QPushButton(platform::localized(QStringLiteral("Exit")), top);
    m_exitButton->setObjectName(QStringLiteral("exitButton"));
    m_exitButton->setFocusPolicy(Qt::NoFocus);
    m_exitButton->setStyleSheet(QStringLiteral("QPushButton { color: white; background: rgba(255,255,255,30);"
                                               " border: none; border-radius: 4px; padding: 0 10px; }"));
    auto* topLayout = new QHBoxLayout(top);
    topLayout->setContentsMargins(8, 6, 8, 6);
    topLayout->addWidget(m_titleLabel, 1);
    topLayout->addWidget(m_exitButton);
    layout->addWidget(top);
    m_table = new platform::TableView(v);
    m_table->setObjectName(QStringLiteral("table"));
    m_table->setStyleSheet(QStringLiteral("background: transparent;"));
    layout->addWidget(m_table, 1);
    // The widgets are only built here; the title, the data source and the button connection follow
    // in viewDidLoad().
    setView(v);
}

void DownloadController::viewDidLoad() {
    m_titleLabel->setText(platform::localized(QStringLiteral("Download Center")));
    // One point of gap plus the 66-point background that the cell places at y = 1.
    m_table->setRowHeight(67);
    m_table->setDataSource(this);
    m_table->setDelegate(this);
    connect(m_exitButton, &QPushButton::clicked, this, [this] { exitButtonPressed(); });
    m_table->reloadData();
}

// Does nothing while there is no table, so the job methods can call it before the view is loaded.
void DownloadController::reloadTable() {
    if (m_table) m_table->reloadData();
}

// Starts the first Ready job in list order and leaves Waiting ones alone. It does not ask whether
// the runner is free, so the caller has to make sure of that. With no Ready job it has no effect.
void DownloadController::startNextReady() {
    std::lock_guard<std::recursive_mutex> lock(m_listLock);
    for (const auto& job : m_downloadList) {
        if (job->value(kStatus).toString() == kReady) {
            m_downloader->startWithSize(job->value(kSize).toLongLong(), job);
            return;
        }
    }
}

void DownloadController::addNewDownloadElement(const QVariantMap& element) {
    // The element is copied once; from then on the list and the runner share this map. Any count
    // or status the caller supplied is replaced below.
    auto job = std::make_shared<QVariantMap>(element);
    job->insert(kDownloadSize, qlonglong(0));
    job->insert(kStatus, kReady);
    {
        std::lock_guard<std::recursive_mutex> lock(m_listLock);
        m_downloadList.append(job);
    }
    reloadTable();
    // With a busy runner the job simply stays Ready until a completion, a toggle or a deletion
    // starts it. The table is reloaded again afterwards, because starting may change the row's
    // status.
    if (m_downloader->getIsIdle()) m_downloader->startWithSize(job->value(kSize).toLongLong(), job);
    reloadTable();
}

void DownloadController::toggleDownloadFromDownloadCell(DownloadCell* cell) {
    if (cell) toggleRow(cell->index());
}

// Pausing stops the runner and frees it for the next Ready job. Continuing only makes the job
// Ready: if another download is running, it queues, and if the runner is idle, the first Ready row
// starts, which may be an earlier one. A row number outside the list is ignored.
void DownloadController::toggleRow(int row) {
    {
        std::lock_guard<std::recursive_mutex> lock(m_listLock);
        if (row < 0 || row >= m_downloadList.size()) return;
        QVariantMap& job = *m_downloadList[row];
        const QString status = job.value(kStatus).toString();
        if (status == kDownloading) {
            if (m_downloader->getIsDownload()) {
                m_downloader->stop();
                // Written after stop(), so Waiting is the status that remains, and
                // startNextReady() below passes this job over.
                job.insert(kStatus, kWaiting);
            }
        } else if (status == kWaiting) {
            job.insert(kStatus, kReady);
        }
        if (m_downloader->getIsIdle()) startNextReady();
    }
    reloadTable();
}

// The figures are stored even when nothing is displayed, so a later reload shows them. Only
// visible cells are refreshed, without rebuilding the table for each report.
void DownloadController::downloadUpdate_downloadedSize(QVariantMap& job, int64_t bytes) {
    // Progress shows that the transfer is alive, so a pending checkWatchdogUpdate() leaves it
    // running.
    m_watchdogUpdate = false;
    job.insert(kDownloadSize, qlonglong(bytes));
    job.remove(kFailed);
    if (!m_enableDisplayUpdate || !m_table) return;
    std::lock_guard<std::recursive_mutex> lock(m_listLock);
    for (platform::TableViewCell* c : m_table->visibleCells()) {
        auto* cell = qobject_cast<DownloadCell*>(c);
        // A cell may still carry an index from before a deletion, so it is checked against the
        // present list.
        if (!cell || cell->index() < 0 || cell->index() >= m_downloadList.size()) continue;
        // Compares addresses, not contents: two jobs may hold equal values, but the runner reports
        // on the very map it was given.
        if (m_downloadList[cell->index()].get() != &job) continue;
        const DownloadRowTexts t = downloadRowTexts(job);
        cell->setTransInfo(t.title, t.progressValue, t.progressStr, t.statusStr);
        cell->update();
    }
}

// The status is left untouched here, and no other job is started. restartDownloadingJob() can thus
// still find the job by its Downloading status.
void DownloadController::downloadFailed(QVariantMap& job) {
    // The row says so until the job runs again (a restart, or continue after a pause).
    job.insert(kFailed, true);
    reloadTable();
}

void DownloadController::downloadComplete(QVariantMap& job) {
    const int64_t size = job.value(kSize).toLongLong();
    // Sets the count to the full size so the text reads 100.0%. For an unknown size the bytes
    // counted so far are kept.
    if (size >= 1) job.insert(kDownloadSize, qlonglong(size));
    job.insert(kStatus, kComplete);
    reloadTable();
    // One job is started and the method returns, so the end-of-queue steps below wait for the last
    // completion.
    for (const auto& j : m_downloadList) {
        if (j->value(kStatus).toString() == kReady) {
            m_downloader->startWithSize(j->value(kSize).toLongLong(), j);
            reloadTable();
            return;
        }
    }
    // No Ready job is left, but a paused or partly loaded one still counts as unfinished and holds
    // back the final notice.
    for (const auto& j : m_downloadList) {
        const bool finished = j->value(kStatus).toString() == kComplete ||
                              j->value(kDownloadSize).toLongLong() == j->value(kSize).toLongLong();
        if (!finished) return;
    }
    if (delegate()) delegate()->finishAllDownload();
    // Reached once the whole list is finished, whether or not a delegate is set.
    shell::stores::setKeepAlive(0);
}

void DownloadController::deleteRow(int row) {
    {
        std::lock_guard<std::recursive_mutex> lock(m_listLock);
        if (row < 0 || row >= m_downloadList.size()) return;
        // This copy of the shared pointer keeps the map alive after removeAt(), for
        // removePartialOf() to read.
        const std::shared_ptr<QVariantMap> job = m_downloadList[row];
        const QString status = job->value(kStatus).toString();
        if (status == kDownloading) {
            // The transfer ends before its partial file is removed, so the runner is not still
            // working on that file.
            if (m_downloader->getIsDownload()) m_downloader->stop();
            m_downloadList.removeAt(row);
            removePartialOf(*job); // before the next job starts: one of the same file begins anew
            startNextReady();
        } else {
            // This job was not being transferred, so the runner is left as it is and no other job
            // is started.
            m_downloadList.removeAt(row);
            removePartialOf(*job);
        }
    }
    reloadTable();
}

void DownloadController::commitEditingStyle(platform::TableView*, platform::CellEditingStyle style,
                                            const platform::IndexPath& indexPath) {
    // Other editing styles are ignored.
    if (style == platform::CellEditingStyle::Delete) deleteRow(indexPath.row);
}

// Finds the job by its status after stop(), so it depends on stop() leaving Downloading in place.
// The first match alone is started again; if there is none, the runner stays stopped.
void DownloadController::restartDownloadingJob() {
    m_downloader->stop();
    for (const auto& j : m_downloadList) {
        if (j->value(kStatus).toString() == kDownloading) {
            m_downloader->startWithSize(j->value(kSize).toLongLong(), j);
            return;
        }
    }
}

// Brings a transfer back after an interruption. A failed one starts again at once. Any other gets
// 1000 ms to prove itself: the flag is raised here, and a progress report lowers it. Without a
// current download nothing happens.
void DownloadController::restart() {
    if (!m_downloader->getIsDownload()) return;
    if (m_downloader->isFailed()) {
        restartDownloadingJob();
        reloadTable();
        return;
    }
    m_watchdogUpdate = true;
    // Passing this as the context makes Qt drop the call if the controller is destroyed within
    // that second.
    QTimer::singleShot(1000, this, [this] { checkWatchdogUpdate(); });
}

void DownloadController::checkWatchdogUpdate() {
    if (!m_watchdogUpdate) return;
    // No progress within a second of coming back: the transfer stalled.
    restartDownloadingJob();
    reloadTable();
}

void DownloadController::exitButtonPressed() {
    if (m_downloader->getIsDownload()) m_downloader->stop();
    {
        std::lock_guard<std::recursive_mutex> lock(m_listLock);
        // The copy keeps the jobs alive while the list is emptied. The list has to be empty before
        // removePartialOf() runs, since that keeps the partial file of any job still listed.
        const auto removed = m_downloadList;
        m_downloadList.clear();
        for (const auto& j : removed)
            removePartialOf(*j);
    }
    reloadTable();
    // Told last, when the runner has stopped and the list is empty.
    if (delegate()) delegate()->closeDownloadView();
}

int DownloadController::numberOfRows(platform::TableView*, int) {
    return static_cast<int>(m_downloadList.size());
}

platform::TableViewCell* DownloadController::cellForRow(platform::TableView* table,
                                                        const platform::IndexPath& indexPath) {
    auto* cell = qobject_cast<DownloadCell*>(table->dequeueReusableCell(QStringLiteral("DownloadCell")));
    // The delegate and the event filter are set once per cell, at creation; a reused cell still
    // has them.
    if (!cell) {
        cell = new DownloadCell;
        cell->setDelegate(this);
        cell->installEventFilter(this);
    }
    cell->setIndex(indexPath.row);
    // A row that has left the list gets its index and colours but no texts.
    if (indexPath.row >= 0 && indexPath.row < m_downloadList.size()) {
        const DownloadRowTexts t = downloadRowTexts(*m_downloadList[indexPath.row]);
        cell->setTransInfo(t.title, t.progressValue, t.progressStr, t.statusStr);
    }
    return cell;
}

bool DownloadController::eventFilter(QObject* watched, QEvent* event) {
    // The row's delete action: a context menu (right button or the menu key) on the row.
    if (event->type() == QEvent::ContextMenu) {
        if (auto* cell = qobject_cast<DownloadCell*>(watched)) {
            // Read before the menu opens: exec() runs its own event loop, during which the cell
            // may be given to another row.
            const int row = cell->index();
            QMenu menu;
            menu.setObjectName(QStringLiteral("downloadRowMenu"));
            menu.setStyleSheet(QStringLiteral(
                "QMenu { background: rgb(46,46,48); color: white; border: 1px solid rgb(80,80,84); padding: 4px; }"
                "QMenu::item { padding: 8px 24px; }"
                "QMenu::item:selected { background: #e0433a; }"));
            QAction* del = menu.addAction(platform::localized(QStringLiteral("DownloadDelete")));
            // A dismissed menu returns null, which never equals del. The deletion waits for the
            // next turn of the event loop, since it reloads the table while this cell's event is
            // still being handled.
            if (menu.exec(static_cast<QContextMenuEvent*>(event)->globalPos()) == del)
                QTimer::singleShot(0, this, [this, row] { deleteRow(row); }); // the cell may be reused by then
            return true;
        }
    }
    return shell::DownloadCenterScreen::eventFilter(watched, event);
}

// Returns copies made under the lock, so the caller can read them while a transfer goes on, and
// changing them does not affect the list.
QList<QVariantMap> DownloadController::jobs() const {
    std::lock_guard<std::recursive_mutex> lock(m_listLock);
    QList<QVariantMap> out;
    for (const auto& j : m_downloadList)
        out << *j;
    return out;
}
