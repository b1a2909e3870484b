#pragma once
// The scrolling table that shows one folder of the library, as a list (one row per entry) or a grid (rows of up to
// three items with thumbnails). It keeps the edit-mode marks inside the entries, and runs one background worker
// that fills an in-memory thumbnail cache around the grid rows being shown, decoding frames through its delegate
// and keeping them as JPEG files in the thumbnail cache.
#include "FolderView/FolderUtils.h"
#include "FolderView/NormalCell.h"
#include "FolderView/ThumbnailCell.h"
#include "FolderView/ThumbnailRules.h"
#include "platform/ui/TableView.h"

#include <QDateTime>
#include <QImage>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

class FileView;

class FileViewDelegate {
public:
    virtual ~FileViewDelegate() = default;
    // Every tap on a list row or grid item other than the back entry (edit mode included).
    virtual void fileViewDidSelectWithName(FileView* view, const QString& name, quint64 size) {}
    virtual void fileViewDidDeleteWithName(FileView* view, const QString& name) {}
    virtual void requestBack() {}
    // On the thumbnail worker: a decoded frame near `position` seconds, or a null image.
    virtual QImage getThumbnailFromCodec(const QString& name, int position) { return QImage(); }
    // 1 asks an extraction in progress to stop, 0 clears the request.
    virtual void forceFinishGetThumb(int value) {}
    // Counts of subfolders and regular files, and the folder's creation date (invalid when unknown).
    virtual QDateTime getFolderInfoFromName(const QString& name, int* directories, int* files) {
        *directories = *files = 0;
        return QDateTime();
    }
    // Whole-second duration and resume position and the picture size; true when played to the end.
    virtual bool getMediaInfoFromName(const QString& name, int* duration, int* currentTime, int* width, int* height) {
        *duration = *currentTime = *width = *height = 0;
        return false;
    }
    virtual void fileRename(const QString& name) {}
    virtual void folderLock(const QString& name) {}
    virtual void folderUnlock(const QString& name) {}
    // No answer: folders show no lock state.
    virtual std::optional<bool> isLocking(const QString& name) { return std::nullopt; }
    // No answer means swipe-to-delete is on.
    virtual std::optional<bool> isEnableListSwipe() { return std::nullopt; }
};

class FileView : public platform::TableView,
                 public platform::TableViewDataSource,
                 public platform::TableViewDelegate,
                 public NormalCellDelegate,
                 public ThumbnailRowDelegate {
    Q_OBJECT
public:
    FileView(const QRect& frame, QObject* parentController, QWidget* parent = nullptr);
    ~FileView() override;

    // The owner's list itself (not a copy); the owner keeps it alive while it is shown. The grid list is built from
    // it when the grid needs it, unless the owner hands one over (a listing worker built it: a large folder takes a
    // while to walk).
    void setFilelist(FolderList* list);
    void setFilelist(FolderList* list, const FolderList& grid);
    // Entries of the owner's list were added, removed or renamed in place: the grid list follows, testing again only
    // the `changed` entries (the others keep their place in it or their absence).
    void updateGridList(const FolderList& changed);
    FolderList* filelist() const { return m_data; }
    // A new listing: stops the worker, clears the marks and empties the memory cache, but for the pictures of files
    // still the same in a new listing of the same folder (the owner reloads afterwards).
    void setThumbnailDirectory(const QString& relativeFolder);
    QString directory() const { return m_directory; }
    void setMode(int mode);
    int mode() const { return m_mode; }
    void setIsEditMode(bool on);
    bool isEditMode() const { return m_isEditMode; }
    void setEnableFolderSelect(bool on) { m_enableFolderSelect = on; }
    bool enableFolderSelect() const { return m_enableFolderSelect; }
    void setEnableFolderLock(bool on) { m_enableFolderLock = on; }
    bool enableFolderLock() const { return m_enableFolderLock; }
    void setEnableFileRename(bool on) { m_enableFileRename = on; }
    bool enableFileRename() const { return m_enableFileRename; }
    void setDisplayFolderDate(bool on) { m_displayFolderDate = on; }
    bool displayFolderDate() const { return m_displayFolderDate; }
    void setOrientatoin(qint64 orientation) { m_orientatoin = orientation; }
    qint64 orientatoin() const { return m_orientatoin; }
    void selectAll();
    void selectAllFile();
    void unselectAll();
    FolderList getSelectedList() const;
    // Stops the thumbnail worker and waits for it.
    void thumbnailForceFinish();
    FileViewDelegate* fileDelegate() const { return m_fileDelegate; }
    void setFileDelegate(FileViewDelegate* delegate) { m_fileDelegate = delegate; }
    QObject* parentController() const { return m_parentController; }

    // The grid list (entries the grid shows), items per grid row, the worker's window and the memory cache (tests).
    FolderList gridList() const;
    int cellForRow() const { return m_cellForRow; }
    thumbs::Window thumbnailWindow() const;
    bool isWorkerRunning() const;
    QStringList cachedNames() const;
    // Whether a player screen exists (no frames are decoded then); the root controller answers by default.
    static std::function<bool()>& playerScreenExists();

    // Filling the grid and the first paint of an item (main thread).
    void refreshThumbnailList(int firstIndex);
    QImage getThumbnail(const QString& name, int index);
    void changeNewThumbnail();

    // TableView data source and delegate.
    int numberOfRows(platform::TableView* table, int section) override;
    platform::TableViewCell* cellForRow(platform::TableView* table, const platform::IndexPath& indexPath) override;
    double heightForRow(platform::TableView* table, const platform::IndexPath& indexPath) override;
    void didSelectRow(platform::TableView* table, const platform::IndexPath& indexPath) override;
    using platform::TableView::cellForRow;

    // Cell delegates.
    void doRename(NormalCell* cell) override;
    void doLock(NormalCell* cell) override;
    void doUnlock(NormalCell* cell) override;
    void thumbnailRowDidSelectWidthCell(ThumbnailRow* row, ThumbnailCell* cell) override;
    void doRenameThumbnail(ThumbnailCell* cell) override;
    void doUnlockThumbnail(ThumbnailCell* cell) override;
    void doLockThumbnail(ThumbnailCell* cell) override;

private:
    // Builds the grid list from the owner's list when none was handed over with it.
    void ensureGridList();
    void replaceGridList(const FolderList& grid);
    void updateThumbnailThread();
    QImage requestThumbnailFromCodec(const QString& name, const QString& fullPath);
    void writeThumbnail(const QImage& image, const QString& fullPath);
    void addThumbnail(const QImage& image, const QString& name, int index, const QString& source);
    bool searchThumbnail(const QString& name, QImage* out = nullptr) const;
    QString fullPathOf(const QString& name) const;
    FolderListEntryRef entryNamed(const QString& name) const;
    void swipeDelete(NormalCell* cell);

    FolderList* m_data = nullptr;
    QObject* m_parentController = nullptr;
    bool m_enableFolderLock = true;
    bool m_enableFolderSelect = true;
    bool m_enableFileRename = true;
    bool m_displayFolderDate = false;
    bool m_isEditMode = false;
    int m_mode = 0;
    int m_cellForRow = 1;
    qint64 m_orientatoin = 0;
    QString m_directory;
    FileViewDelegate* m_fileDelegate = nullptr;

    // The grid list: rebuilt on the main thread, read one entry at a time by the worker.
    mutable std::mutex m_gridMutex;
    FolderList m_thumbnailListInfo;
    // The grid list is still to be built from the owner's list (main thread only).
    bool m_gridStale = true;
    // The memory cache.
    mutable std::mutex m_cacheMutex;
    QList<thumbs::CacheEntry> m_stroge;
    // Serialises a music extraction with the force-finish.
    std::mutex m_mutex_id;
    // Window, running mark and the worker thread, handed over under one lock.
    mutable std::mutex m_stateMutex;
    int m_updateMinRange = 0;
    int m_updateMaxRange = 0;
    bool m_running = false;
    std::thread m_updateThread;
    std::atomic<bool> m_isForceFinish{false};
    std::atomic<bool> m_noPlayerScreen{true};
};
