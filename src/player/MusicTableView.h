#pragma once
// The music screen's track list: one row per track with its art, name, artist and duration, the playing track
// marked. Art comes only from the library's thumbnail JPEGs, read by a worker thread around the rows in sight into
// a cache of at most 40 pictures; the list never decodes media.
#include "platform/ui/TableView.h"

#include <QImage>
#include <QLabel>
#include <QStringList>
#include <QVariantList>
#include <QVector>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class MusicTableCell : public platform::TableViewCell {
    Q_OBJECT
public:
    explicit MusicTableCell(const QString& reuseIdentifier, QWidget* parent = nullptr);

    void setSongName(const QString& name);
    QString getSongName() const { return m_songName->text(); }
    void setSingerName(const QString& text);
    QString singerName() const { return m_singerName->text(); }
    void setAlbumImage(const QImage& image);
    QImage albumImage() const { return m_image; }
    // Whole seconds as "mm:ss" (or "h:mm:ss").
    void setDurationTime(int seconds);
    QString durationText() const { return m_durationTime->text(); }
    void setIsPlaying(bool playing);
    bool isPlaying() const { return m_isPlaying; }

protected:
    void layoutSubviews() override;

private:
    QLabel* m_albumImage;
    QLabel* m_CDImage;
    QLabel* m_songName;
    QLabel* m_singerName;
    QLabel* m_durationTime;
    QLabel* m_section;
    QLabel* m_playingTag;
    QImage m_image;
    bool m_isPlaying = false;
};

class MusicTableView : public platform::TableView,
                       public platform::TableViewDataSource,
                       public platform::TableViewDelegate {
    Q_OBJECT
public:
    static constexpr int kCacheSize = 40;
    static constexpr int kWindow = 20;

    explicit MusicTableView(QWidget* parent = nullptr);
    ~MusicTableView() override;

    // Takes the list (entries with "name") and the tracks' folder; empties the art cache and reloads.
    void setFolderList(const QVariantList& list, const QString& path);
    // Marks the first row named exactly `name`; none when no row is.
    void setCurrentPlayingItem(const QString& name);

    // The art machinery: the window around `row`, and the worker that fills the cache for it.
    void refreshThumbnailList(int row);
    void changeNewThumbnail();
    // The cached art of a track, or the placeholder picture.
    QImage getThumbnail(const QString& name);
    // The cached art of a track, or a null image.
    QImage cachedThumbnail(const QString& name);
    void addThumbnail(const QImage& image, const QString& name, int index);
    // The track's JPEG in the thumbnail cache, or a null image.
    QImage getThumbnailFromFileCache(const QString& name) const;
    // The thumbnail cache file of a track of the folder `directory` (the folder's path inside the library).
    static QString thumbnailFile(const QString& directory, const QString& name);

    QString directory() const { return m_directory; }
    int currentPlayingItemIndex() const { return m_currentPlayingItemIndex; }
    int updateMinRange() const { return m_updateMinRange.load(); }
    int updateMaxRange() const { return m_updateMaxRange.load(); }
    bool isUpdating() const { return m_running.load(); }
    int cacheCount();
    QVector<int> cachedIndices();
    // Waits for the art worker to end (tests).
    void waitForArt();
    // Called by the worker before each JPEG it reads (tests slow it down with this).
    static std::function<void()>& artLoadHook();

    // Table answers (beside the table's own questions of the same names).
    using platform::TableView::cellForRow;
    using platform::TableView::numberOfRows;
    int numberOfRows(platform::TableView* table, int section) override;
    platform::TableViewCell* cellForRow(platform::TableView* table, const platform::IndexPath& indexPath) override;
    double heightForRow(platform::TableView* table, const platform::IndexPath& indexPath) override { return 52; }
    void didSelectRow(platform::TableView* table, const platform::IndexPath& indexPath) override;

private:
    struct CacheEntry {
        QImage thumb;
        QString name;
        int index = 0;
    };
    void updateThumbnail(std::shared_ptr<const QStringList> names, QString directory, int generation);

    QString m_directory;
    std::shared_ptr<const QStringList> m_names; // the track names; the worker keeps its own reference
    int m_currentPlayingItemIndex = 0;
    std::atomic<int> m_updateMinRange{0};
    std::atomic<int> m_updateMaxRange{0};
    std::atomic<int> m_generation{0}; // a new list makes art read for the old one useless
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stop{false};
    std::thread m_updateThread;
    std::mutex m_cacheLock; // the art cache
    QVector<CacheEntry> m_storage;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};
