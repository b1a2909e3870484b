/*
 * Declares the list row and the interface through which it reports rename and lock requests. The
 * caller fills a row with setName(), then setType(), then the setters for that kind of entry; the
 * private flags they store are brought together in layoutSubviews(). The widgets are made once and
 * kept, so one row object can be filled again for another entry.
 */
#pragma once
// One row of the file view in list mode: a file, a folder or the back entry, with its icon, size, resolution,
// duration and played bar, or the folder's counts and date; in edit mode a check box and rename and lock buttons.
#include "platform/ui/SwipeDelete.h"
#include "platform/ui/TableView.h"

#include <QDateTime>
#include <QLabel>
#include <QPushButton>

class NormalCell;

// Receives requests from a row's edit buttons. The bodies are empty, so a receiver overrides just
// the ones it handles.
class NormalCellDelegate {
public:
    virtual ~NormalCellDelegate() = default;
    virtual void doRename(NormalCell* cell) {}
    virtual void doLock(NormalCell* cell) {}
    virtual void doUnlock(NormalCell* cell) {}
};

class NormalCell : public platform::TableViewCell {
    Q_OBJECT
public:
    enum CellType { File = 0, Folder = 1, Back = 2 };
    explicit NormalCell(const QString& reuseIdentifier, QWidget* parent = nullptr);

    void setName(const QString& name);
    // The name exactly as given to setName(), with a leading dot; titleLabel() holds the shortened
    // form.
    QString getName() const { return m_orginalName; }
    void setType(const QString& type);
    int cellType() const { return m_celltype; }
    void setIndex(int index);
    void setFileSize(qint64 size);
    void setResolution(int width, int height);
    // Both times are in the same unit. `alreadySaw` selects the grey pictures, `isWidthEnough`
    // permits played and remaining time in one text.
    void setDuration(int duration, int playingTime, bool alreadySaw, bool isWidthEnough);
    void setCountSubDirectory(int folders, int files, const QDateTime& date);
    void setIsLock(bool lock);
    void setEnableRename(bool enable);
    // This and the next two only store a flag; the row changes at its next layoutSubviews().
    void setHiddenRename(bool hidden) { m_hiddenRename = hidden; }
    void setHiddenLock(bool hidden) { m_hiddenLock = hidden; }
    // Hides the box but keeps its 44-point column, unlike setCheckBtnHidden(), which gives the
    // column back.
    void setHiddenCheck(bool hidden) { m_hiddenCheck = hidden; }
    void setCheckEnable(bool enable);
    void setIsCheck(bool check);
    bool isCheck() const { return m_isCheck; }
    bool isLock() const { return m_isLock; }
    bool isCheckEnable() const { return m_isCheckEnable; }
    bool hiddenRename() const { return m_hiddenRename; }
    bool hiddenLock() const { return m_hiddenLock; }
    bool hiddenCheck() const { return m_hiddenCheck; }
    void setCheckBtnHidden(bool hidden);
    NormalCellDelegate* delegate() const { return m_delegate; }
    // The row keeps a bare pointer and does not own the delegate: it must outlive the row or be
    // replaced by null.
    void setDelegate(NormalCellDelegate* delegate) { m_delegate = delegate; }

    // Swipe to delete: a leftward drag shows the row's delete button; touching it calls `onDelete`.
    void setSwipeDeleteEnabled(bool on);
    void setDeleteHandler(std::function<void(NormalCell*)> onDelete) { m_onDelete = std::move(onDelete); }
    bool isShowingDelete() const;
    void hideDeleteButton();

    // Parts, for layout checks and tests.
    QLabel* titleLabel() const { return m_title; }
    QLabel* backLabel() const { return m_backLabel; }
    QLabel* durationLabel() const { return m_duration; }
    QLabel* sizeLabel() const { return m_size; }
    QLabel* resolutionLabel() const { return m_resolution; }
    QLabel* dateLabel() const { return m_date; }
    QLabel* folderCountLabel() const { return m_folderCount; }
    QLabel* fileCountLabel() const { return m_fileCount; }
    QLabel* folderText() const { return m_folderText; }
    QLabel* checkBox() const { return m_check; }
    QLabel* iconView() const { return m_icon; }
    QWidget* playedBar() const { return m_bar; }
    QLabel* playedFill() const { return m_fill; }
    QLabel* playedPoint() const { return m_point; }
    QPushButton* renameButton() const { return m_rename; }
    QPushButton* lockButton() const { return m_lock; }
    QWidget* markCover() const { return m_cover; }
    // Picture names are kept beside the pixmaps, because a pixmap cannot tell which picture it
    // came from.
    QString iconName() const { return m_iconName; }
    QString lockImageName() const { return m_lockImage; }
    // Empty while no played part is shown.
    QString fillImageName() const { return m_fillImage; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void layoutSubviews() override;

private:
    void setIcon(const QString& name);
    void setPoint(const QString& name, double x);
    void setTitleCss(const QString& css);

    // Holds a CellType value; setType() is what changes it.
    int m_celltype = File;
    bool m_isCheckEnable = false;
    bool m_isCheck = false;
    bool m_isLock = false;
    // The caller's permission, kept apart from the lock so that unlocking a folder can restore the
    // button to it.
    bool m_enableRename = true;
    bool m_hiddenRename = false, m_hiddenLock = false, m_hiddenCheck = false;
    // While set, edit mode has no effect on the row's layout, although isCheckEnable() still
    // reports it.
    bool m_checkRemoved = false;
    // May differ from the title, which loses a leading dot.
    QString m_orginalName;
    NormalCellDelegate* m_delegate = nullptr;
    int m_index = 0;
    // Track length used by the last setDuration() call, in points.
    double m_barLength = 112;

    QLabel* m_icon = nullptr;
    QLabel* m_check = nullptr;
    QLabel* m_title = nullptr;
    QLabel* m_backLabel = nullptr;
    QLabel* m_duration = nullptr;
    QLabel* m_sect1 = nullptr;
    QLabel* m_size = nullptr;
    QLabel* m_sect2 = nullptr;
    QLabel* m_resolution = nullptr;
    QWidget* m_bar = nullptr;
    QLabel* m_track = nullptr;
    QLabel* m_fill = nullptr;
    QLabel* m_point = nullptr;
    QWidget* m_folderDetail = nullptr;
    QLabel* m_date = nullptr;
    QLabel* m_folderCount = nullptr;
    QLabel* m_fileCount = nullptr;
    QLabel* m_folderText = nullptr;
    QLabel* m_next = nullptr;
    QPushButton* m_rename = nullptr;
    QPushButton* m_lock = nullptr;
    QWidget* m_cover = nullptr;
    platform::SwipeDelete* m_swipe = nullptr;
    QString m_iconName, m_lockImage, m_fillImage;

    std::function<void(NormalCell*)> m_onDelete;
};
