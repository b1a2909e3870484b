/*
 * Declares a form controller that takes part in three delegate relations. It implements the
 * callbacks of the saved-server list and of the sub-setting list, and it reports connecting and
 * disappearing to its own ClientViewDelegate. Those two calls hand over the form itself, so the
 * receiver can read the server data through info() or sharedInfo(). The type and mode are plain
 * integers that start at 0, and the type also picks the port hint.
 */
#pragma once
// The connection form of an FTP (type 0) or WebDAV (type 1) server: add a server and connect, or edit, delete and
// connect a saved one. Its ClientInfo holds the current server and the saved list; the hub connects with it.
#include "WIFIView/ClientInfo.h"
#include "WIFIView/ServerListViewController.h"
#include "shell/BaseViewController.h"
#include "shell/SettingMenu.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <memory>

namespace platform {
class Switch;
}
// Declared ahead because ClientViewDelegate names the form in its signatures before the class is
// defined.
class ClientView;

// The form is passed in both calls, so one object can serve several forms and tell them apart by
// clientType().
class ClientViewDelegate {
public:
    virtual ~ClientViewDelegate() = default;
    virtual void requestConnect(ClientView* form) = 0;
    virtual void requestDisappear(ClientView* form) = 0;
};

// BaseViewController has to stay the first base: Qt's moc expects the QObject branch there, with
// plain interfaces after it.
class ClientView : public shell::BaseViewController, public ServerListDelegate, public shell::SubSettingDelegate {
    Q_OBJECT
public:
    // Shown over `parent`'s whole view (the hub's).
    ClientView(platform::ViewController* parent, const QString& nib);
    ~ClientView() override;

    void setClientType(int type);
    int clientType() const { return m_clientType; }
    void setClientMode(int mode);
    int clientMode() const { return m_clientMode; }
    // Borrowed pointer, null while no ClientInfo is set. It stays valid as long as the form or a
    // holder of sharedInfo() keeps the object.
    ClientInfo* info() const { return m_info.get(); }
    // Adds an owner, so the server data can outlive the form while a caller still works with it.
    std::shared_ptr<ClientInfo> sharedInfo() const { return m_info; }
    // Swaps the pointer and nothing more: the text fields are not refilled by this call.
    void setInfo(std::shared_ptr<ClientInfo> info) { m_info = std::move(info); }
    ClientViewDelegate* delegate() const { return m_delegate; }
    // Kept as a bare pointer and not owned. The delegate has to outlive the form or be reset to
    // null before it goes.
    void setDelegate(ClientViewDelegate* d) { m_delegate = d; }

    void updateSettings();
    void updateBackTitle(const QString& text);
    void updateScroll();
    // Deliberately empty body: calling it changes nothing.
    void updateSize() {}
    void clearAllSettings();
    // Saves the fields as a new line (add) or over the selected line (edit): 1, or -1 when the address is empty.
    int addHistoryFromTextFiled();
    int editHistoryFromTextFiled();

    void pressedBtnConnect();
    void pressedActionAddConnect();
    void pressedActionEditConnect();
    void pressedActionDelete();
    void pressedBack();
    void pressedClear();
    void pressedBtnEncoding();
    void pressedAppearList();

    // ServerListDelegate, SubSettingDelegate.
    void closeServerList(ServerListViewController* list) override;
    void exitSubSetting(shell::SubSettings* list) override;

    // Parts (tests).
    QLineEdit* tfAddress() const { return m_tfAddress; }
    QLineEdit* tfPort() const { return m_tfPort; }
    QLineEdit* tfUserID() const { return m_tfUserID; }
    QLineEdit* tfPassword() const { return m_tfPassword; }
    QLineEdit* tfPrefix() const { return m_tfPrefix; }
    platform::Switch* swPassive() const { return m_swPassive; }
    QPushButton* btnEncoding() const { return m_btnEncoding; }
    QPushButton* btnAddConnect() const { return m_btnAddConnect; }
    QPushButton* btnEditConnect() const { return m_btnEditConnect; }
    QPushButton* btnDelete() const { return m_btnDelete; }
    QPushButton* btnTopBack() const { return m_btnTopBack; }
    QLabel* labelTitle() const { return m_labelTitle; }
    int nEncoding() const { return m_nEncoding; }
    ServerListViewController* serverList() const { return m_serverList; }

protected:
    void loadView() override;
    void viewDidLoad() override;
    void viewDidLayoutSubviews() override;

private:
    int saveFromFields(bool edit);
    QString encodingLabel(int index) const;
    // Type 1 gives 80; any other value, not just 0, falls to 21. The result is text because it
    // serves as a line edit's hint.
    QString placeholderPort() const { return m_clientType == 1 ? QStringLiteral("80") : QStringLiteral("21"); }
    void applyType();

    int m_clientType = 0;
    int m_clientMode = 0;
    int32_t m_nEncoding = 0;
    int m_nPassive = 2;
    // Shared with callers of sharedInfo(); setInfo() drops the form's share of the previous
    // object.
    std::shared_ptr<ClientInfo> m_info;
    ClientViewDelegate* m_delegate = nullptr;
    ServerListViewController* m_serverList = nullptr;
    shell::SubSettings* m_subSetting = nullptr;

    QWidget* m_topBar = nullptr;
    QLabel* m_labelTitle = nullptr;
    QPushButton* m_btnTopBack = nullptr;
    QScrollArea* m_bodyScroll = nullptr;
    QWidget* m_contentView = nullptr;
    QLabel* m_labelServerInformation = nullptr;
    QLabel* m_labelAddress = nullptr;
    QLabel* m_labelPort = nullptr;
    QLabel* m_labelUserID = nullptr;
    QLabel* m_labelPassword = nullptr;
    QLabel* m_labelEncoding = nullptr;
    QLabel* m_labelPassiveMode = nullptr;
    QLabel* m_labelPrefix = nullptr;
    QLineEdit* m_tfAddress = nullptr;
    QLineEdit* m_tfPort = nullptr;
    QLineEdit* m_tfUserID = nullptr;
    QLineEdit* m_tfPassword = nullptr;
    QLineEdit* m_tfPrefix = nullptr;
    QPushButton* m_btnEncoding = nullptr;
    platform::Switch* m_swPassive = nullptr;
    QWidget* m_categoryFTP = nullptr;
    QWidget* m_categoryWEBDAV = nullptr;
    QLabel* m_description = nullptr;
    QPushButton* m_btnOk = nullptr;
    QPushButton* m_btnAddConnect = nullptr;
    QPushButton* m_btnEditConnect = nullptr;
    QPushButton* m_btnDelete = nullptr;
    QPushButton* m_btnClear = nullptr;
    QPushButton* m_btnAppearList = nullptr;
};
