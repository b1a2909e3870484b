/*
 * Shows a page for choosing the character set of a subtitle file, with a live preview of the
 * decoded text. setupView() selects the current choice and loads the file on a worker thread;
 * showParser() then takes the bytes on the main thread and starts the first preview. Clicks in the
 * two columns schedule a delayed preview, which is converted on a worker of its own. Workers hand
 * results back through the main thread, where a guarded pointer tells whether the page still
 * exists and a serial number discards outdated previews. Leaving with the back button stores the
 * choice.
 */
#include "player/SubtitleEncodingView.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/ThreadPriority.h"
#include "shell/ScreenFacts.h"

#include <QFileInfo>
#include <QThread>
#include <QToolButton>
#include <algorithm>
#include <thread>

namespace {

constexpr int kTopBar = 44;
constexpr double kPreviewDelay = 0.5;
// The preview shows the start of the text only: a screenful is all it is for, and laying out megabytes (or one
// line of hundreds of thousands of characters) in the text view would hold the window.
constexpr qsizetype kPreviewChars = 16384;

const char* const kListStyle =
    "QListWidget { background: rgb(34,35,39); color: #e6e6e6; border: 1px solid #3d3d40; font-size: 15px; }"
    "QListWidget::item { padding: 6px; }"
    "QListWidget::item:selected { background: #e0433a; color: white; }";

} // namespace

SubtitleEncodingView::SubtitleEncodingView() : platform::ViewController(QStringLiteral("SubtitleEncodingView")) {}

// The load worker holds its own reference to the cancel flag, so raising it here is valid even
// though the worker may outlive the page.
SubtitleEncodingView::~SubtitleEncodingView() {
    m_loadCancel->store(true);
    platform::cancelPerforms(this);
}

// The file name must be set before setupView(), which reads it to find the stored encoding and to
// start the load. Without a presenter the page is still built and loaded but not shown. The new
// page is returned to the caller.
SubtitleEncodingView* SubtitleEncodingView::presentForFile(platform::ViewController* presenter, const QString& path) {
    auto* picker = new SubtitleEncodingView;
    picker->setFilename(path, true);
    if (presenter) presenter->presentViewController(picker, true);
    picker->setupView();
    return picker;
}

// Leaves the modal flag as it was; the other overload sets it too.
void SubtitleEncodingView::setFilename(const QString& filename) {
    m_filename = filename;
}

// The modal flag decides how the back button closes the page: by dismissing it or by posting a
// notification.
void SubtitleEncodingView::setFilename(const QString& filename, bool modal) {
    m_filename = filename;
    m_isModal = modal;
}

// Creates the widgets without positions, which viewDidLayoutSubviews() assigns. They all descend
// from v and are deleted with it.
void SubtitleEncodingView::loadView() {
    auto* v = new QWidget;
    v->setObjectName(QStringLiteral("SubtitleEncodingView"));
    v->setAttribute(Qt::WA_StyledBackground, true);
    v->setStyleSheet(QStringLiteral("#SubtitleEncodingView { background-color: rgb(24,25,28); }"
                                    "#topBar { background-color: #111112; border-bottom: 1px solid #3d3d40; }"
                                    "QLabel { color: #ececec; }"));
    m_topBar = new QWidget(v);
    m_topBar->setObjectName(QStringLiteral("topBar"));
    m_topBar->setAttribute(Qt::WA_StyledBackground, true);
    m_backButton = new QPushButton(QStringLiteral("\u2039 ") + platform::localized(QStringLiteral("Back")), m_topBar);
    m_backButton->setObjectName(QStringLiteral("backBtn"));
    m_backButton->setFocusPolicy(Qt::NoFocus);
    m_backButton->setStyleSheet(QStringLiteral("QPushButton { color: white; background: rgba(255,255,255,30);"
                                               " border: none; border-radius: 4px; padding: 0 8px; }"));
    m_subTitleViewTitleLabel = new QLabel(m_topBar);
    m_subTitleViewTitleLabel->setObjectName(QStringLiteral("subTitleViewTitleLabel"));
    m_subTitleViewTitleLabel->setAlignment(Qt::AlignCenter);
    m_subTitleViewTitleLabel->setStyleSheet(QStringLiteral("font-size: 17px; font-weight: bold;"));

    m_subView = new QWidget(v);
    m_subView->setObjectName(QStringLiteral("subView"));
    m_subtitleLabel = new QLabel(m_subView);
    m_subtitleLabel->setObjectName(QStringLiteral("subtitleLabel"));
    m_subtitleLabel->setStyleSheet(QStringLiteral("font-size: 14px;"));
    m_ccSegment = new QWidget(m_subView);
    m_ccSegment->setObjectName(QStringLiteral("ccSegment"));
    m_segmentGroup = new QButtonGroup(m_ccSegment);
    m_segmentGroup->setExclusive(true);
    m_groups = new QListWidget(m_subView);
    m_groups->setObjectName(QStringLiteral("groupColumn"));
    m_entries = new QListWidget(m_subView);
    m_entries->setObjectName(QStringLiteral("entryColumn"));
    for (QListWidget* list : {m_groups.data(), m_entries.data()}) {
        list->setStyleSheet(QLatin1String(kListStyle));
        // No focus for the lists and buttons, so clicking them does not move the keyboard focus.
        list->setFocusPolicy(Qt::NoFocus);
        list->setSelectionMode(QAbstractItemView::SingleSelection);
        list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    }
    m_textView = new QPlainTextEdit(m_subView);
    m_textView->setObjectName(QStringLiteral("textView"));
    m_textView->setReadOnly(true);
    m_textView->setStyleSheet(
        QStringLiteral("QPlainTextEdit { background: rgb(12,12,14); color: #f0f0f0; border: 1px solid #3d3d40;"
                       " font-size: 15px; }"));
    setView(v);
}

void SubtitleEncodingView::viewDidLoad() {
    // With the page as context object, Qt drops these connections when the page is destroyed.
    connect(m_backButton, &QPushButton::clicked, this, [this] { backBtnClicked(m_backButton); });
    // Clicks only: a selection made by the picker itself (reloading a column) is no choice of the user's.
    connect(m_groups, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        if (!m_filling) selectGroup(m_groups->row(item));
    });
    connect(m_entries, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        if (!m_filling) selectEntry(m_entries->row(item));
    });
    connect(m_segmentGroup, &QButtonGroup::buttonClicked, this, [this](QAbstractButton* b) { segmentClick(b); });
}

void SubtitleEncodingView::viewDidLayoutSubviews() {
    // The widgets do not exist until loadView() has run.
    if (!m_topBar) return;
    // The page covers the whole window; its own bar starts below the status strip.
    const int top = isBeingDismissed() ? 0 : static_cast<int>(shell::statusBarHeight());
    const int W = view()->width(), H = view()->height();
    m_topBar->setGeometry(0, top, W, kTopBar);
    m_backButton->setGeometry(6, 6, 90, 32);
    m_subTitleViewTitleLabel->setGeometry(100, 0, std::max(0, W - 200), kTopBar);
    m_subView->setGeometry(0, top + kTopBar, W, std::max(0, H - top - kTopBar));
    const int m = 8, sw = m_subView->width(), sh = m_subView->height();
    m_subtitleLabel->setGeometry(m, m, sw - 2 * m, 24);
    // Segments: equal widths across the line under the file name.
    const auto buttons = m_segmentGroup->buttons();
    m_ccSegment->setGeometry(m, m + 28, sw - 2 * m, 32);
    if (!buttons.isEmpty()) {
        // Integer division: three segments across 784 pixels are 261 wide each, and the one spare
        // pixel stays empty at the right.
        const int bw = m_ccSegment->width() / static_cast<int>(buttons.size());
        for (int i = 0; i < buttons.size(); ++i)
            buttons[i]->setGeometry(i * bw, 0, bw, 32);
    }
    // The picker's two columns over the preview; on a wide screen they stand side by side with it.
    const int y0 = m + 28 + 32 + m;
    // y0 is 76: margin, file name line, segments and margin. A very low window gives zero height,
    // not a negative one.
    const int avail = std::max(0, sh - y0 - m);
    // At a width of 800 the columns are 192 wide at 8 and 208, and the preview runs from 408 to
    // 792, leaving the margin at the right.
    if (sw >= 700) {
        const int colW = (sw - 4 * m) / 4;
        m_groups->setGeometry(m, y0, colW, avail);
        m_entries->setGeometry(2 * m + colW, y0, colW, avail);
        m_textView->setGeometry(3 * m + 2 * colW, y0, sw - (4 * m + 2 * colW), avail);
    } else {
        // The columns take 45 percent of the height: of 400 pixels they get 180, and the preview
        // gets 212 after the margin.
        const int pickerH = avail * 9 / 20;
        const int colW = (sw - 3 * m) / 2;
        m_groups->setGeometry(m, y0, colW, pickerH);
        // The second column takes the rounding remainder: a width of 401 gives 188 and 189, so the
        // right margin stays exact.
        m_entries->setGeometry(2 * m + colW, y0, sw - (3 * m + colW), pickerH);
        m_textView->setGeometry(m, y0 + pickerH + m, sw - 2 * m, std::max(0, avail - pickerH - m));
    }
}

int SubtitleEncodingView::supportedInterfaceOrientations() const {
    return shell::fullScreenOrientationMask();
}

QStringList SubtitleEncodingView::segmentTitles() const {
    QStringList titles;
    if (m_segmentGroup)
        for (QAbstractButton* b : m_segmentGroup->buttons())
            titles << b->text();
    return titles;
}

// Can be called again to start over. A parser passed in is shown at once; without one the file is
// loaded in the background.
void SubtitleEncodingView::setupView(std::unique_ptr<SubtitleParser> parser) {
    // Called for its effect: it makes sure the view is loaded, since the lines below use its
    // widgets.
    view();
    // Empty content makes updateText() return early, so a choice made during the load starts no
    // preview. It is picked up when showParser() runs.
    m_content.clear();
    m_textView->setPlainText(QString());
    m_subtitleLabel->setText(QFileInfo(m_filename).fileName());
    m_subTitleViewTitleLabel->setText(platform::localized(QStringLiteral("SubtitleInfo")));

    const SubtitleEncoding current = subtitleEncodingForFile(m_filename);
    // For -1 this gives -1 and 65535. Neither passes the range tests below, so both columns stay
    // without a selection.
    m_selectHigh = current >> 16;
    m_selectLow = current & 0xFFFF;
    // Marks the changes to the columns as the page's own, so the click handlers ignore them.
    m_filling = true;
    m_groups->clear();
    m_groups->addItems(subtitleEncodingGroups());
    if (m_selectHigh >= 0 && m_selectHigh < m_groups->count()) m_groups->setCurrentRow(m_selectHigh);
    reloadEntries();
    if (m_selectLow < m_entries->count()) m_entries->setCurrentRow(m_selectLow);
    m_filling = false;

    if (parser) {
        showParser(std::move(parser), false, true);
        return;
    }
    // Reading and parsing a file can take a while (a large or hostile file): it runs on a worker, and the choices
    // stay usable meanwhile.
    m_parser.reset();
    showParser(nullptr, false, false); // "OFF" and "Default" until the load ends
    m_loading = true;
    QPointer<SubtitleEncodingView> self = this;
    const QString filename = m_filename;
    const std::shared_ptr<std::atomic<bool>> cancel = m_loadCancel;
    std::thread([self, filename, cancel] {
        platform::runInBackground("ks-sub-load");
        // The shared pointer keeps the closure copyable, while the parser inside can still be
        // moved out of it on the main thread.
        auto loaded = std::make_shared<std::unique_ptr<SubtitleParser>>(std::make_unique<SubtitleParser>());
        SubtitleParser& p = **loaded;
        p.setCancelFlag(cancel.get());
        p.setFilename(filename);
        const bool parsed = p.openFileTestWithExtensionChange() && p.parsing();
        // The flag may be freed once this thread and the page have let go of it, so the parser
        // must not carry the raw pointer further.
        p.setCancelFlag(nullptr);
        platform::dispatchMain([self, loaded, parsed] {
            // The page has gone: the parser is deleted along with the closure.
            if (!self) return;
            self->m_loading = false;
            // Read before the next line moves the parser away and leaves *loaded null.
            const bool tooLarge = !parsed && *loaded && (*loaded)->tooLarge();
            self->showParser(std::move(*loaded), parsed, false);
            // Nothing of a refused file is shown: the preview says why.
            if (tooLarge) self->m_textView->setPlainText(platform::localized(QStringLiteral("SubtitleTooLarge")));
        });
    }).detach();
}

// Runs on the main thread, first with a null parser as a placeholder and again with the loaded
// one. parsed tells that languages can be read; given marks a parser supplied by the caller, for
// which no languages are listed.
void SubtitleEncodingView::showParser(std::unique_ptr<SubtitleParser> parser, bool parsed, bool given) {
    m_parser = std::move(parser);
    // Language segments (display only).
    for (QAbstractButton* b : m_segmentGroup->buttons()) {
        m_segmentGroup->removeButton(b);
        delete b;
    }
    QStringList titles{platform::localized(QStringLiteral("OFF"))};
    // Two languages give OFF, both names and ALL; one gives OFF and its name. Of three or more the
    // first two are listed. Otherwise the segments are OFF and "Default".
    if (m_parser && parsed && !given && m_parser->getLanguageCount() > 0) {
        const int n = std::min(2, m_parser->getLanguageCount());
        for (int i = 0; i < n; ++i)
            titles << QString::fromUtf8(m_parser->getLanguage(i)->name);
        if (n == 2) titles << platform::localized(QStringLiteral("ALL"));
    } else {
        titles << QStringLiteral("Default");
    }
    for (int i = 0; i < titles.size(); ++i) {
        auto* b = new QToolButton(m_ccSegment);
        b->setObjectName(QStringLiteral("segment%1").arg(i));
        b->setText(titles[i]);
        b->setCheckable(true);
        b->setFocusPolicy(Qt::NoFocus);
        b->setStyleSheet(QStringLiteral("QToolButton { color: #e6e6e6; background: rgb(44,45,50);"
                                        " border: 1px solid #55555a; }"
                                        "QToolButton:checked { background: #e0433a; color: white; }"));
        m_segmentGroup->addButton(b, i);
        b->show();
    }
    // The new buttons have no geometry yet, and their number may have changed the width of a
    // segment.
    viewDidLayoutSubviews();
    if (!m_parser) return;
    // The raw bytes stay alive for a running preview even after the parser goes.
    m_content = m_parser->getContent().left(std::max(0, m_parser->getFileSize()));
    // Affects the label alone: the choice is still stored under m_filename.
    const QString shownName = m_parser->getFilename().isEmpty() ? m_filename : m_parser->getFilename();
    m_subtitleLabel->setText(QFileInfo(shownName).fileName());
    updateText();
}

void SubtitleEncodingView::reloadEntries() {
    // Restores the earlier value instead of clearing it, because setupView() and selectGroup()
    // call this while they are filling and have more to change afterwards.
    const bool filling = m_filling;
    m_filling = true;
    m_entries->clear();
    m_entries->addItems(subtitleEncodingEntries(m_selectHigh));
    m_filling = filling;
}

void SubtitleEncodingView::selectGroup(int row) {
    m_selectHigh = row;
    // An entry index means nothing in another group, so a new group starts at its entry 0.
    m_selectLow = 0;
    m_filling = true;
    m_groups->setCurrentRow(row);
    reloadEntries();
    if (m_entries->count() > 0) m_entries->setCurrentRow(0);
    m_filling = false;
    scheduleUpdate();
}

void SubtitleEncodingView::selectEntry(int row) {
    m_selectLow = row;
    scheduleUpdate();
}

// Waits before converting so that quick clicks do not each start a worker.
void SubtitleEncodingView::scheduleUpdate() {
    QPointer<SubtitleEncodingView> self = this;
    platform::performAfter(this, kPreviewDelay, [self] {
        if (self) self->prepareUpdate();
    });
}

void SubtitleEncodingView::prepareUpdate() {
    // The first timer to fire drops those still pending. With clicks at 0 and 0.3 seconds, one
    // update runs at 0.5 and already uses the second choice, because updateText() reads the
    // selection when it runs.
    platform::cancelPerforms(this);
    updateText();
}

void SubtitleEncodingView::updateText() {
    if (m_content.isEmpty()) return;
    const QByteArray content = m_content; // shared: the worker keeps the bytes alive on its own
    const SubtitleEncoding value = this->value();
    // Raised here and compared below, both on the main thread, so it needs no lock. If previews 4
    // and 5 are running and 5 finishes first, 4 is dropped when it arrives.
    const int serial = ++m_previewSerial;
    QPointer<SubtitleEncodingView> self = this;
    std::thread([self, content, value, serial] {
        platform::runInBackground("ks-sub-preview");
        const bool offMain = !platform::isMainThread();
        QString text = subtitleEncodingPreview(content, value);
        if (text.size() > kPreviewChars) {
            text.truncate(kPreviewChars);
            // The limit counts UTF-16 units and may fall inside a surrogate pair; the orphaned
            // first half is removed.
            if (text.back().isHighSurrogate()) text.chop(1);
        }
        platform::dispatchMain([self, text = std::move(text), serial, offMain] {
            // A slower, older conversion never replaces the preview of a later choice.
            if (!self || serial != self->m_previewSerial) return;
            self->m_textView->setPlainText(text);
            self->m_lastOffMain = offMain;
            // Counts the previews shown, not those started.
            ++self->m_previewCount;
        });
    }).detach();
}

// Pending updates and a running load are stopped first, since their results are no longer wanted.
// A preview still converting holds its own reference to the bytes, so the parser can go.
void SubtitleEncodingView::backBtnClicked(QObject*) {
    platform::cancelPerforms(this);
    m_loadCancel->store(true);
    m_parser.reset();
    // Stores the selection even if nothing was clicked. The page closes whether or not the write
    // succeeds.
    storeSubtitleEncodingChoice(m_filename, value());
    // A page that is not modal cannot dismiss itself; it posts a notification and leaves the
    // closing to whoever listens.
    if (m_isModal)
        dismissViewController(true);
    else
        platform::NotificationCenter::defaultCenter().post("NotiFtpSubtitleEncodingViewClose");
}
