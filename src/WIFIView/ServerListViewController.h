/*
 * Declares a table screen that serves as data source and delegate of its own table and draws on a
 * shared ClientInfo, plus the cell type used for its rows. Events from a cell travel upward in two
 * ways: HistoryDelegate, which the controller implements itself, and a delete callback stored in
 * the cell. The controller then has its own ServerListDelegate for what happens outside the list.
 * Both delegates are raw pointers that start null, while the ClientInfo is kept alive by a shared
 * pointer.
 */
#pragma once
// The saved servers of one ClientInfo, newest first: a tap connects (through the delegate), the detail button opens
// a server for editing, a swipe deletes it, the add button asks for a new one.
#include "WIFIView/ClientInfo.h"
#include "platform/ui/TableView.h"
#include "shell/BaseViewController.h"

#include <QLabel>
#include <QPushButton>
#include <memory>

class ServerListViewController;
class HistoryCell;
namespace platform {
class SwipeDelete;
}

// Only closing has to be implemented. Each call passes the list itself, so one object can serve
// several lists, tell them apart by pointer and reach the data through info().
class ServerListDelegate {
public:
    virtual ~ServerListDelegate() = default;
    virtual void closeServerList(ServerListViewController* list) = 0;
    // Optional: false when not answered.
    virtual bool selectServerList(ServerListViewController* list) { return false; }
    virtual bool viewInfoServerList(ServerListViewController* list) { return false; }
    virtual bool createNewServer(ServerListViewController* list) { return false; }
};

// The cell passes itself rather than a row number; its index() tells the receiver which row is
// meant.
class HistoryDelegate {
public:
    virtual ~HistoryDelegate() = default;
    virtual void pressedDetailInfo(HistoryCell* cell) = 0;
};

class HistoryCell : public platform::TableViewCell {
    Q_OBJECT
public:
    explicit HistoryCell(const QString& reuseIdentifier);
    // A recycled cell still carries the index of its former row, so this has to be set again
    // whenever the cell is given another one.
    void setIndex(int index);
    int index() const { return m_index; }
    void setIconType(const QString& tag);
    QLabel* labelAddress() const { return m_labelAddress; }
    QLabel* labelInfo() const { return m_labelInfo; }
    QPushButton* detailButton() const { return m_detailButton; }
    HistoryDelegate* delegate() const { return m_delegate; }
    void setDelegate(HistoryDelegate* d) { m_delegate = d; }
    // The callback receives the cell instead of capturing a row, so it can read index() at the
    // moment of deletion and stays right after the cell is reused.
    void setOnDelete(std::function<void(HistoryCell*)> f) { m_onDelete = std::move(f); }
    void prepareForReuse() override;

protected:
    void layoutSubviews() override;

private:
    QWidget* m_pre = nullptr;
    QLabel* m_urlAddress = nullptr;
    QWidget* m_line = nullptr;
    QLabel* m_labelAddress = nullptr;
    QLabel* m_labelInfo = nullptr;
    QLabel* m_iconView = nullptr;
    QPushButton* m_detailButton = nullptr;
    platform::SwipeDelete* m_swipe = nullptr;
    int m_index = 0;
    HistoryDelegate* m_delegate = nullptr;
    std::function<void(HistoryCell*)> m_onDelete;
};

// BaseViewController has to stay first in this list: Qt's moc expects the QObject base before the
// plain interfaces.
class ServerListViewController : public shell::BaseViewController,
                                 public platform::TableViewDataSource,
                                 public platform::TableViewDelegate,
                                 public HistoryDelegate {
    Q_OBJECT
public:
    // Shown over `parent`'s whole view; nib "ServerListViewController" (hub) or "FTPClientServerListViewController"
    // (a form's own list).
    ServerListViewController(platform::ViewController* parent, const QString& nib, QWidget* host);
    ~ServerListViewController() override;

    // Stores the pointer and nothing more, so a list already on screen needs a separate reload to
    // show the new data.
    void setInfo(std::shared_ptr<ClientInfo> info) { m_info = std::move(info); }
    // A borrowed pointer, null until setInfo() was given something. Do not keep it across another
    // setInfo(), which may release the object.
    ClientInfo* info() const { return m_info.get(); }
    // Not owned: the delegate has to outlive this list or be set back to null first.
    void setDelegate(ServerListDelegate* d) { m_delegate = d; }
    ServerListDelegate* delegate() const { return m_delegate; }
    void updateTitle(const QString& text);
    void refresh();
    void btnBackClicked();
    void addNewServer();
    // The row's line is removed and saved, without asking.
    void deleteRow(int row);

    platform::TableView* tableFTPServer() const { return m_table; }
    QLabel* labelViewTitle() const { return m_labelViewTitle; }

    int numberOfRows(platform::TableView* table, int section) override;
    platform::TableViewCell* cellForRow(platform::TableView* table, const platform::IndexPath& indexPath) override;
    bool canEditRow(platform::TableView*, const platform::IndexPath&) override { return true; }
    void commitEditingStyle(platform::TableView* table, platform::CellEditingStyle style,
                            const platform::IndexPath& indexPath) override;
    // The same height for each row whatever it holds, so the cell's layout has to fit into 75.
    double heightForRow(platform::TableView*, const platform::IndexPath&) override { return 75; }
    void didSelectRow(platform::TableView* table, const platform::IndexPath& indexPath) override;
    void pressedDetailInfo(HistoryCell* cell) override;
    int supportedInterfaceOrientations() const override;

    // The details line of a saved line ("Port: 21   User: anonymous   Encoding: UTF-8"; no encoding for WebDAV).
    static QString detailsText(const QString& line, const QString& tag);

protected:
    void loadView() override;
    void viewDidLayoutSubviews() override;

private:
    std::shared_ptr<ClientInfo> m_info;
    ServerListDelegate* m_delegate = nullptr;
    QString m_titleText;
    // The widget pointers start null, and the accessors above return them as they are, so callers
    // have to allow for null before the view is built.
    QLabel* m_labelViewTitle = nullptr;
    QPushButton* m_btnBack = nullptr;
    QPushButton* m_btnAdd = nullptr;
    QWidget* m_topBar = nullptr;
    platform::TableView* m_table = nullptr;
};
