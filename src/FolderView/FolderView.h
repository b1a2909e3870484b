#pragma once
// The base of every folder-browser screen: one folder at a time in a file view, with the title, a back button
// (tablet) or back row (phone), a status line, two bottom bars (normal and edit mode), the sort popup, the inline
// name field for new folders and renames, and the delete, move and folder-lock flows. Where lists come from, how
// files play and how they change is asked of the FolderViewDelegate.
#include "FolderView/FileView.h"
#include "FolderView/FolderListJobs.h"
#include "FolderView/FolderSelect.h"
#include "FolderView/FolderUtils.h"
#include "platform/ui/Alert.h"
#include "shell/PasswordInput.h"
#include "shell/TabScreens.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <optional>

class FolderViewDelegate {
public:
    virtual ~FolderViewDelegate() = default;
    // Puts the owner's buttons into the two bars and wires the top button (buttons carry layout tags).
    virtual void setControlMenu(QWidget* normalBar, QWidget* selectBar, QPushButton* topButton) = 0;
    virtual void updateControlMenu() = 0;
    virtual void requestNavigateInit() = 0;
    // Lists the folder, then calls setCurrentPath, setList and setBackButtonText (possibly later).
    virtual void requestNavigatePath(const QString& path) = 0;
    virtual void requestPlaySubtitle(const QString& name) = 0;
    virtual void requestPlayMediaFile(const QString& name) = 0;
    // No answer: no folder counts as locked.
    virtual std::optional<FolderLockList> requestGetPasswordList() { return std::nullopt; }
    virtual void requestSavePasswordList(const FolderLockList& list) {}
    virtual void requestDeleteFile(const QString& name) {}
    virtual void requestAddFolder(const QString& fullPath) {}
    virtual void requestRenameFile(const QString& source, const QString& destination) {}
    virtual void requestDoFileList(const FolderList& entries, const QString& folder) {}
};

class FolderView : public shell::LibraryScreen,
                   public FileViewDelegate,
                   public shell::PasswordInputDelegate,
                   public FolderSelectDelegate,
                   public platform::ActionSheetDelegate {
    Q_OBJECT
public:
    // The screen of the nib "FolderView" under `parent`; the most derived constructor calls attach().
    explicit FolderView(platform::ViewController* parent);
    ~FolderView() override;

    FolderViewDelegate* delegate() const { return m_delegate; }
    void setDelegate(FolderViewDelegate* delegate) { m_delegate = delegate; }

    // Navigation.
    void traverseBack();
    void traverseForward(const QString& name);
    void doRefresh() override;

    // Showing a list.
    void setCurrentPath(const QString& path) { m_currentPath = path; }
    QString currentPath() const { return m_currentPath; }
    void setList(const FolderList& list);
    // setList() for a list already sorted in the current sort mode, with its grid list (a listing worker made both).
    void setSortedList(const FolderList& list, const FolderList& grid);
    const FolderList& pathList() const { return m_pathList; }
    void setListTitle(const QString& title);
    QString listTitle() const;
    void setBackButtonText(const QString& name);
    void setStatusMessage(const QString& text);
    void setListMode(int mode, int scrollOffset);

    // Modes.
    void toggleSelectionMode();
    void setIsSelectionMode(bool on);
    bool isSelectionMode() const { return m_isSelectionMode; }
    void selectAll();
    void setIsSelectAll(bool on);
    bool isSelectAll() const { return m_isSelectAll; }
    int getSelectedCount() const;
    void toggleDisplayMode();
    bool isThumbnailMode() const { return m_isThumbnailMode; }

    // Sort popup.
    void changeSort();
    void clickSegment(int segment);
    void hideSegment();
    bool isSortShown() const;

    // Listings and sorts under way off the main thread; a listing or sort whose list has yet to be shown.
    library::FolderListJobs& listJobs() { return m_listJobs; }
    bool isListPending() const { return m_listJobs.isListing() || m_listJobs.isSorting(); }
    // The activity indicator shows while a listing or sort is under way or the rows take no touches (another
    // folder is being read); call it when either changes.
    void updateActivity();

    // A change the owner made on disk, shown on the rows at once: a large folder takes a while to list again. An
    // item of the shown folder moved to `to` (renamed when `to` is in the same folder, gone from it otherwise, or
    // removed when `to` is empty). Rows of another folder are left alone.
    void shownItemMoved(const QString& from, const QString& to);

    // Tells the user that changes of the library failed (nothing changed for those items): one alert titled with
    // the text of `titleKey`, one line per item, made by failureLine().
    void showFailure(const QString& titleKey, const QStringList& lines);
    // "“name”: reason" (with `to`: "“name” to “to”: reason"); the reason is the system's text for `err`, or a plainer
    // one for a name that is taken.
    static QString failureLine(const QString& name, int err, const QString& to = QString());
    // The line for a reason of the library's own (a key of the strings table).
    static QString failureLineWithKey(const QString& name, const QString& reasonKey, const QString& to = QString());

    // Files (names, deletion, moving, locks).
    void addFolder();
    void fileRename(const QString& name) override;
    void inputTextDone();
    void deleteSelectedFile();
    void activeSelectFolder();
    // The lock test on the current folder joined with the argument's last component.
    bool isLockingPath(const QString& nameOrPath) const;
    void folderLock(const QString& name) override;
    void folderUnlock(const QString& name) override;
    bool checkLock() override;
    static bool checkLockStatic() { return false; }

    // Option flags.
    void setEnableFolderSelect(bool on);
    bool enableFolderSelect() const { return m_enableFolderSelect; }
    void setEnableFileDelete(bool on) { m_enableFileDelete = on; }
    bool enableFileDelete() const { return m_enableFileDelete; }
    void setEnableDisplayStatus(bool on);
    bool enableDisplayStatus() const { return m_enableDisplayStatus; }
    void setEnableFolderLock(bool on);
    void setEnableRename(bool on);
    void setDisplayFolderDate(bool on);
    void setEnableTouch(bool on);
    bool enableTouch() const { return m_enableTouch; }

    // Phone only: true shrinks the list area once by the status line's height, false grows it back.
    void adjustContentViewSize(bool shrink);
    // Commits the view-animation block in progress, on the main thread (through stopAnimation()).
    void endAnimation();

    // Parts (the owner's buttons, layout and tests).
    FileView* fileView() const { return m_fileView; }
    QWidget* normalBar() const { return m_normalBar; }
    QWidget* selectBar() const { return m_selectBar; }
    QPushButton* topButton() const { return m_topButton; }
    QPushButton* backButton() const { return m_backButton; }
    QPushButton* menuButton() const { return m_menuButton; }
    QLabel* titleLabel() const { return m_titleLabel; }
    QLabel* statusLine() const { return m_statusLine; }
    QWidget* sortPopup() const { return m_sortPopup; }
    QPushButton* sortSegment(int i) const { return (i >= 0 && i < 5) ? m_segments[i] : nullptr; }
    // The sort popup's second segmented control (its second segment goes at load) and the activity indicator.
    QWidget* secondSegments() const { return m_secondSegments; }
    int secondSegmentCount() const;
    QLabel* activityIndicator() const { return m_activityIndicator; }
    QWidget* namePanel() const { return m_namePanel; }
    QLineEdit* nameField() const { return m_nameField; }
    QPushButton* nameDoneButton() const { return m_nameDone; }
    int inputType() const { return m_inputType; }
    const std::optional<FolderLockList>& passwordList() const { return m_passwordList; }

    // FileViewDelegate.
    void fileViewDidSelectWithName(FileView* view, const QString& name, quint64 size) override;
    void fileViewDidDeleteWithName(FileView* view, const QString& name) override;
    void requestBack() override { traverseBack(); }
    QImage getThumbnailFromCodec(const QString& name, int position) override;
    void forceFinishGetThumb(int value) override { m_thumbnailCancelFlag.store(value); }
    QDateTime getFolderInfoFromName(const QString& name, int* directories, int* files) override;
    bool getMediaInfoFromName(const QString& name, int* duration, int* currentTime, int* width, int* height) override;
    std::optional<bool> isLocking(const QString& name) override { return isLockingPath(name); }
    std::optional<bool> isEnableListSwipe() override { return m_enableFileDelete; }

    // PasswordInputDelegate, FolderSelectDelegate, ActionSheetDelegate.
    bool passwordInput(shell::PasswordInput* pad, const int* password) override;
    void folderSelectDoSomethingWithList(const QVariant& list, const QString& directory) override;
    void folderSelectBeforeDoSomething() override;
    void actionSheetClickedButtonAtIndex(platform::ActionSheet* sheet, int index) override;

protected:
    void loadView() override;
    void viewDidLoad() override;
    void viewDidLayoutSubviews() override;
    void viewWillAppear(bool animated) override;
    void didRotateFromInterfaceOrientation(int fromOrientation) override;

private:
    void stopAnimation();
    void showList(const FolderList& list, const std::optional<FolderList>& grid);
    void reloadPasswordList();
    void openNamePanel(const QString& key);
    void closeNamePanel();
    void presentPad(int type, const QString& path);
    void presentFromParent(platform::ViewController* controller);
    static QString withoutDot(const QString& name);
    static QString join(const QString& folder, const QString& name);

    FolderViewDelegate* m_delegate = nullptr;
    QString m_currentPath;
    // The folder whose rows are on screen (the current path may already name the next one).
    QString m_listPath;
    QString m_thumbnailFolder;
    FolderList m_pathList;
    library::FolderListJobs m_listJobs;
    std::optional<FolderLockList> m_passwordList;
    FileView* m_fileView = nullptr;
    bool m_isSelectionMode = false;
    bool m_isSelectAll = false;
    bool m_isThumbnailMode = false;
    int m_inputType = 0;
    QString m_renameFileName;
    int m_isScreenKeyboard = 0;
    int m_activeActionSheet = 0;
    std::atomic<int> m_thumbnailCancelFlag{0};

    bool m_enableFolderSelect = true;
    bool m_enableFileDelete = true;
    bool m_enableDisplayStatus = false;
    bool m_enableTouch = true;
    bool m_contentShrunk = false;

    QWidget* m_topBar = nullptr;
    QLabel* m_titleLabel = nullptr;
    QPushButton* m_backButton = nullptr;
    QPushButton* m_menuButton = nullptr;
    QPushButton* m_topButton = nullptr;
    QLabel* m_statusLine = nullptr;
    QWidget* m_listArea = nullptr;
    QWidget* m_normalBar = nullptr;
    QWidget* m_selectBar = nullptr;
    QWidget* m_sortPopup = nullptr;
    QLabel* m_sortLabel = nullptr;
    QPushButton* m_segments[5] = {};
    QWidget* m_secondSegments = nullptr;
    QLabel* m_activityIndicator = nullptr;
    // Shows the indicator once a wait has lasted a moment: a quick listing does not flash it.
    QTimer* m_activityDelay = nullptr;
    QWidget* m_namePanel = nullptr;
    QLabel* m_nameCaption = nullptr;
    QLabel* m_nameTitle = nullptr;
    QLineEdit* m_nameField = nullptr;
    QPushButton* m_nameDone = nullptr;
};
