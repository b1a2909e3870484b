#pragma once
// The subtitle encoding picker: the user chooses a character-set group and an entry for one subtitle file while a
// preview shows its text in that set. The preview is converted on a worker thread shortly after the last choice;
// the back button keeps the choice in the file's record and as the default for every other file.
#include "platform/ui/ViewController.h"
#include "player/SubtitleEncoding.h"
#include "player/SubtitleParser.h"

#include <QButtonGroup>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <atomic>
#include <memory>

class SubtitleEncodingView : public platform::ViewController {
    Q_OBJECT
public:
    SubtitleEncodingView();
    ~SubtitleEncodingView() override;

    // What the library calls when a subtitle file is tapped: makes the picker for the file's full path, presents it
    // modally over `presenter` and fills it.
    static SubtitleEncodingView* presentForFile(platform::ViewController* presenter, const QString& path);

    void setFilename(const QString& filename);
    void setFilename(const QString& filename, bool modal);
    QString filename() const { return m_filename; }
    bool isModal() const { return m_isModal; }
    // Without a parser the picker loads the file itself, on a worker thread (the columns are usable at once; the
    // languages, file name and preview follow when the load ends); a given parser (loaded from memory) is shown as
    // it is.
    void setupView(std::unique_ptr<SubtitleParser> parser = nullptr);
    // True while the picker's own load of the file runs.
    bool isLoading() const { return m_loading; }
    // Converts the preview on a worker thread and shows it on the main thread.
    void updateText();
    // Drops the pending delayed refreshes and starts updateText.
    void prepareUpdate();
    void backBtnClicked(QObject* sender);
    void segmentClick(QObject* sender) {}

    // The two picker columns: group rows and the chosen group's entry rows.
    void selectGroup(int row);
    void selectEntry(int row);
    int selectHigh() const { return m_selectHigh; }
    int selectLow() const { return m_selectLow; }
    SubtitleEncoding value() const { return (m_selectHigh << 16) | m_selectLow; }

    QListWidget* groupColumn() const { return m_groups; }
    QListWidget* entryColumn() const { return m_entries; }
    QPlainTextEdit* textView() const { return m_textView; }
    QLabel* subtitleLabel() const { return m_subtitleLabel; }
    QStringList segmentTitles() const;
    // How many previews were shown, and whether the last one was converted away from the main thread.
    int previewCount() const { return m_previewCount; }
    bool lastPreviewOffMainThread() const { return m_lastOffMain; }

    int supportedInterfaceOrientations() const override;

protected:
    void loadView() override;
    void viewDidLoad() override;
    void viewDidLayoutSubviews() override;

private:
    void reloadEntries();
    void scheduleUpdate();
    // Shows what a finished load gave: the language segments, the file name and the first preview.
    void showParser(std::unique_ptr<SubtitleParser> parser, bool parsed, bool given);

    QString m_filename;
    bool m_isModal = true;
    std::unique_ptr<SubtitleParser> m_parser;
    QByteArray m_content; // the parser's raw bytes, shared with the preview worker
    int m_selectHigh = 0;
    int m_selectLow = 0;
    int m_previewSerial = 0;
    int m_previewCount = 0;
    bool m_lastOffMain = false;
    bool m_filling = false;
    bool m_loading = false;
    // Set when the picker goes: its load, still running on the worker, gives up.
    std::shared_ptr<std::atomic<bool>> m_loadCancel = std::make_shared<std::atomic<bool>>(false);

    QPointer<QWidget> m_topBar;
    QPointer<QPushButton> m_backButton;
    QPointer<QLabel> m_subTitleViewTitleLabel;
    QPointer<QLabel> m_subtitleLabel;
    QPointer<QWidget> m_ccSegment;
    QButtonGroup* m_segmentGroup = nullptr;
    QPointer<QWidget> m_subView;
    QPointer<QListWidget> m_groups;
    QPointer<QListWidget> m_entries;
    QPointer<QPlainTextEdit> m_textView;
};
