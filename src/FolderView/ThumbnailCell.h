#pragma once
// Grid mode: a row (ThumbnailRow) of up to three items (ThumbnailCell), each a thumbnail or icon with the name
// under it, and the file's duration, size, resolution and played bar, or the folder's date and counts, or the back
// entry's parent name; in edit mode a check box with rename and lock buttons.
#include "platform/ui/TableView.h"

#include <QDateTime>
#include <QLabel>
#include <QPushButton>

class ThumbnailCell;
class ThumbnailRow;

class ThumbnailCellDelegate {
public:
    virtual ~ThumbnailCellDelegate() = default;
    virtual void doRename(ThumbnailCell* cell) {}
    virtual void doUnlock(ThumbnailCell* cell) {}
    virtual void doLock(ThumbnailCell* cell) {}
};

class ThumbnailRowDelegate {
public:
    virtual ~ThumbnailRowDelegate() = default;
    virtual void thumbnailRowDidSelectWidthCell(ThumbnailRow* row, ThumbnailCell* cell) {}
    virtual void doRenameThumbnail(ThumbnailCell* cell) {}
    virtual void doUnlockThumbnail(ThumbnailCell* cell) {}
    virtual void doLockThumbnail(ThumbnailCell* cell) {}
};

// Only the name (which the widget map reports) and, once edit mode first shows them, the rename and lock buttons are
// child widgets: everything else an item shows is drawn in its own paintEvent, so a screenful of new items costs few
// widgets to make, style and show.
class ThumbnailCell : public QPushButton {
    Q_OBJECT
public:
    explicit ThumbnailCell(QWidget* parent = nullptr);

    // Phone item sizes by the height in pixels of the screen's mode, and the spacing around them.
    static int iPhoneCellWidth();
    static int iPhoneCellHeight();
    static int iPhoneCellWidthMargine(float rowWidth);
    static int iPhoneCellHeightMargine(float rowWidth);
    // The item's size on this device.
    static QSize itemSize();

    void setName(const QString& name, bool isFolder);
    QString getName() const { return m_orginalName; }
    bool isFolder() const { return m_isFolder; }
    void setThumbnail(const QImage& image);
    void setBackButton(bool isBack, const QString& folder);
    bool getIsBackButton() const { return m_isBackButton; }
    void setCountSubDirectory(int folders, int files, const QDateTime& date);
    void setFileSize(qint64 size);
    void setResolution(int width, int height);
    void setDuration(int duration, int playingTime, bool alreadySaw);
    void setIsLock(bool lock);
    void setIsCheck(bool check);
    bool isCheck() const { return m_isCheck; }
    bool isLock() const { return m_isLock; }
    // The check box (edit mode); the row shows and hides it.
    void setCheckVisible(bool visible);
    bool isCheckVisible() const { return m_checkVisible; }
    ThumbnailCellDelegate* delegate() const { return m_delegate; }
    void setDelegate(ThumbnailCellDelegate* delegate) { m_delegate = delegate; }
    // Lays the parts out for the item's kind (the row calls it after each layout).
    void redraw();

    // Parts (tests). The buttons are null until edit mode first shows them.
    QLabel* nameLabel() const { return m_name; }
    QString durationText() const { return m_durationText; }
    QString sizeText() const { return m_sizeText; }
    QString resolutionText() const { return m_resolutionText; }
    QString dateText() const { return m_dateText; }
    QPushButton* renameButton() const { return m_rename; }
    QPushButton* lockButton() const { return m_lock; }
    QString thumbnailImageName() const { return m_thumbName; }
    QString lockImageName() const { return m_lockImage; }
    QString fillImageName() const { return m_fillImage; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // A text drawn as a label of that font and colour would draw it.
    struct Text {
        QRect rect;
        int flags = Qt::AlignLeft | Qt::AlignVCenter;
        bool shown = false;
    };
    void showThumb(const QPixmap& pm);
    void makeEditButtons();
    void drawText(QPainter& p, const Text& t, const QString& text, const QFont& font, const QColor& color) const;

    bool m_isBackButton = false;
    bool m_isFolder = false;
    bool m_isCheck = false;
    bool m_isLock = false;
    bool m_checkVisible = false;
    QString m_orginalName;
    ThumbnailCellDelegate* m_delegate = nullptr;
    QColor m_background;
    QImage m_image;
    QPixmap m_pixmap;
    // What the thumbnail area shows, kept so a layout pass does not scale the picture again.
    QPixmap m_shown;
    qint64 m_shownKey = 0;
    QSize m_shownArea;
    bool m_shownMusic = false;

    QLabel* m_name = nullptr;
    QPushButton* m_rename = nullptr;
    QPushButton* m_lock = nullptr;

    // Where the drawn parts go (set by redraw()).
    QRect m_thumbRect, m_barRect, m_folderInfoRect, m_checkRect, m_renameRect, m_lockRect;
    bool m_showMain = true, m_showFrame = false, m_showStrip = false, m_showLine = false, m_showBar = false;
    bool m_showFolderInfo = false;
    QRect m_stripRect, m_lineRect;
    Text m_duration, m_size, m_resolution, m_date, m_folderCount, m_fileCount, m_back;
    QString m_durationText, m_sizeText, m_resolutionText, m_dateText, m_folderCountText, m_fileCountText, m_backText;
    int m_fillWidth = 0;
    int m_pointX = 0;
    QString m_pointImage;
    QString m_thumbName, m_lockImage, m_fillImage;
};

class ThumbnailRow : public platform::TableViewCell, public ThumbnailCellDelegate {
    Q_OBJECT
public:
    explicit ThumbnailRow(const QString& reuseIdentifier, QWidget* parent = nullptr);

    // The item of a slot; null for a slot the row has not yet needed.
    ThumbnailCell* item(int slot) const { return (slot >= 0 && slot < 3) ? m_button[slot] : nullptr; }
    void setEnableCell(int count);
    void setInnerCount(int count);
    int innerCount() const { return m_innerCount; }
    void setCheckEnable(bool enable);
    bool isCheckEnable() const { return m_isCheckEnable; }
    void setIsFolder(bool isFolder, const QString& name, const QImage& thumb, int index);
    QString getNameAtIndex(int index) const;
    void setThumbnail(const QImage& thumb, int index);
    void setIsCheck(bool check, int index);
    void setIsLock(bool lock, int index);
    void setBackButton(bool isBack, const QString& folder, int index);
    void setCountSubDirectory(int folders, int files, const QDateTime& date, int index);
    void setFileSize(qint64 size, int index);
    void setResolution(int width, int height, int index);
    void setDuration(int duration, int playingTime, bool alreadySaw, int index);
    void selectedButton(ThumbnailCell* cell);
    ThumbnailRowDelegate* delegate() const { return m_delegate; }
    void setDelegate(ThumbnailRowDelegate* delegate) { m_delegate = delegate; }

    void doRename(ThumbnailCell* cell) override;
    void doUnlock(ThumbnailCell* cell) override;
    void doLock(ThumbnailCell* cell) override;

protected:
    void layoutSubviews() override;
    void paintEvent(QPaintEvent* event) override;

private:
    void makeItems(int count);

    ThumbnailCell* m_button[3] = {nullptr, nullptr, nullptr};
    bool m_isCheckEnable = false;
    int m_innerCount = 0;
    ThumbnailRowDelegate* m_delegate = nullptr;
};
