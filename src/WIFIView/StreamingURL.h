/*
 * Declares the screen that lists saved streaming URLs, the cell for its rows and the interface
 * through which it hands work to its owner. The screen is its table's data source and delegate and
 * also receives the answer of the folder chooser. Its lines live in a shared ClientInfo, which the
 * owner sets and loads before calling reload() and showing the screen. Playing, downloading and
 * closing are left to the delegate, so the screen needs no knowledge of the player or the download
 * queue.
 */
#pragma once
// The saved streaming URLs, newest first: a tap plays one (with every URL as the play list), the entry bar adds one,
// edit mode ticks URLs to delete them or download them into a library folder.
#include "FolderView/FolderSelect.h"
#include "WIFIView/ClientInfo.h"
#include "platform/ui/TableView.h"
#include "shell/BaseViewController.h"

#include <QLineEdit>
#include <QPushButton>
#include <memory>

namespace platform {
// A forward declaration is enough because the cell holds only a pointer; code that uses the object
// needs the full type.
class SwipeDelete;
}

class StreamingURLDelegate {
public:
    virtual ~StreamingURLDelegate() = default;
    virtual void closeStreamingURL() = 0;
    // The hub reads getList() back from the screen to build the play list, so the screen must
    // still be open when this is called.
    virtual void playStreamingURL(const QString& url) = 0;
    virtual void downloadSteamingURL_download(const QStringList& urls, const QString& folder) = 0;
};

// A cell is reused for other rows, so index, tick and edit state must be set again for each row it
// shows.
class StreamingCell : public platform::TableViewCell {
    Q_OBJECT
public:
    explicit StreamingCell(const QString& reuseIdentifier);
    void setIndex(int index);
    int index() const { return m_index; }
    void setMainText(const QString& text);
    void setIsCheck(bool on);
    bool isCheck() const { return m_isCheck; }
    void setIsEdit(bool on);
    bool isEdit() const { return m_isEdit; }
    // The handler receives the cell itself and can read index() when it runs, instead of keeping a
    // row number that reuse would make stale.
    void setOnDelete(std::function<void(StreamingCell*)> f) { m_onDelete = std::move(f); }
    void prepareForReuse() override;

protected:
    void layoutSubviews() override;

private:
    QWidget* m_background = nullptr;
    QLabel* m_check = nullptr;
    QLabel* m_icon = nullptr;
    QLabel* m_text = nullptr;
    QWidget* m_cover = nullptr;
    platform::SwipeDelete* m_swipe = nullptr;
    int m_index = 0;
    bool m_isCheck = false;
    bool m_isEdit = false;
    std::function<void(StreamingCell*)> m_onDelete;
};

class StreamingURL : public shell::BaseViewController,
                     public platform::TableViewDataSource,
                     public platform::TableViewDelegate,
                     public FolderSelectDelegate {
    Q_OBJECT
public:
    StreamingURL(platform::ViewController* parent, const QString& nib, StreamingURLDelegate* delegate);
    ~StreamingURL() override;

    void setInfo(std::shared_ptr<ClientInfo> info) { m_info = std::move(info); }
    // Null until setInfo() has been called, so set the info before loading or reloading through
    // this pointer.
    ClientInfo* info() const { return m_info.get(); }
    StreamingURLDelegate* delegate() const { return m_delegate; }
    void setDelegate(StreamingURLDelegate* d) { m_delegate = d; }

    void setEditUI(bool on);
    bool isEdit() const { return m_isEdit; }
    QStringList getList() const;
    int getCheckCount() const;
    // Returns a reference to the live list: later changes show through it, so copy it before
    // looping over code that may edit the rows.
    const QList<bool>& checkInfo() const { return m_checkInfo; }
    void reload();

    void clickedBack();
    void clickedEdit();
    void clickedNew();
    void clickedAddComplete();
    void clickedSelectAll();
    void clickedDownload();
    void clickedDelete();
    void deleteRow(int row);

    // The URL a line stands for (its first field).
    static QString urlOf(const QString& line);

    int numberOfRows(platform::TableView* table, int section) override;
    platform::TableViewCell* cellForRow(platform::TableView* table, const platform::IndexPath& indexPath) override;
    bool canEditRow(platform::TableView*, const platform::IndexPath&) override { return true; }
    void commitEditingStyle(platform::TableView* table, platform::CellEditingStyle style,
                            const platform::IndexPath& indexPath) override;
    // A fixed height, so the table never has to build or measure a cell to learn it.
    double heightForRow(platform::TableView*, const platform::IndexPath&) override { return 67; }
    void didSelectRow(platform::TableView* table, const platform::IndexPath& indexPath) override;
    void folderSelectDoSomethingWithList(const QVariant& list, const QString& directory) override;

    platform::TableView* table() const { return m_table; }
    QLineEdit* inputTextField() const { return m_inputTextField; }
    QPushButton* btnDownload() const { return m_btnDownload; }
    QPushButton* btnSelectAll() const { return m_btnSelectAll; }

protected:
    void loadView() override;
    void viewDidLoad() override;
    void viewDidLayoutSubviews() override;

private:
    void updateCheckButtons();
    QPushButton* makeButton(QWidget* bar, const char* name, const QString& text);

    // Not owned. The delegate must outlive the screen or be replaced through setDelegate(); the
    // hub meets this by deleting the screen in its own destructor.
    StreamingURLDelegate* m_delegate = nullptr;
    std::shared_ptr<ClientInfo> m_info;
    bool m_isEdit = false;
    QList<bool> m_checkInfo;
    QWidget* m_topBar = nullptr;
    QLabel* m_title = nullptr;
    platform::TableView* m_table = nullptr;
    QWidget* m_inputText = nullptr;
    QLineEdit* m_inputTextField = nullptr;
    QWidget* m_bottomBar = nullptr;
    QPushButton* m_btnSelectAll = nullptr;
    QPushButton* m_btnDownload = nullptr;
    QPushButton* m_btnDelete = nullptr;
    QPushButton* m_btnNew = nullptr;
    QPushButton* m_btnBottomBack = nullptr;
    QPushButton* m_btnEdit = nullptr;
};
