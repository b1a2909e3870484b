#pragma once
// The folder list of every remote source: the media library's folder browser with its own bottom bars, handing
// navigation, downloads and plays to its requestor (the network hub), which holds the browsing handle.
#include "FolderView/FolderView.h"
#include "WIFIView/HubRules.h"

#include <QPointer>
#include <memory>

class SubtitleParser;

class NetDriveHandler;
class NetFolderExplorer;

class NetFolderExplorerDelegate {
public:
    virtual ~NetFolderExplorerDelegate() = default;
    virtual void requestListInfoFromExplorer(const QString& path) = 0;
    virtual void requestDownloadWithList_folder(const QVariantList& entries, const QString& folder) = 0;
    virtual void exitFolderExplorer(NetFolderExplorer* explorer) = 0;
    // The browsing handle the explorer plays and previews through (the hub's `driver`).
    virtual NetDriveHandler* driver() const = 0;
};

class NetFolderExplorer : public FolderView, public FolderViewDelegate {
    Q_OBJECT
public:
    // Made inside `parent`'s view (the hub); `requestor` is not owned.
    NetFolderExplorer(platform::ViewController* parent, NetFolderExplorerDelegate* requestor);
    ~NetFolderExplorer() override;

    NetFolderExplorerDelegate* requestor() const { return m_requestor; }
    void setRequestor(NetFolderExplorerDelegate* r) { m_requestor = r; }

    // FolderViewDelegate.
    void setControlMenu(QWidget* normalBar, QWidget* selectBar, QPushButton* topButton) override;
    void updateControlMenu() override;
    void requestNavigateInit() override;
    void requestNavigatePath(const QString& path) override;
    void requestPlaySubtitle(const QString& name) override;
    void requestPlayMediaFile(const QString& name) override;
    void requestDoFileList(const FolderList& entries, const QString& folder) override;

    void pressedSort() { changeSort(); }
    void pressedRefresh();
    void pressedExit();
    void pressedSelectAll() { selectAll(); }
    void pressedDownload() { activeSelectFolder(); }
    void pressedTopButton();
    void pressedHome();
    void pressedBottomBack() { traverseBack(); }

    // Controls (tests).
    QPushButton* btnSort() const { return m_btnSort; }
    QPushButton* btnRefresh() const { return m_btnRefresh; }
    QPushButton* btnExit() const { return m_btnExit; }
    QPushButton* btnBackbottom() const { return m_btnBackbottom; }
    QPushButton* btnHome() const { return m_btnHome; }
    QPushButton* btnSelectAll() const { return m_btnSelectAll; }
    QPushButton* btnDownload() const { return m_btnDownload; }
    static QString imageOf(QPushButton* button);

    // The subtitle bytes of a remote entry as the preview fetches them (any thread; empty when nothing came).
    static QByteArray fetchSubtitle(const hub::HandleFacts& facts, const QString& name);

protected:
    void viewDidLoad() override;
    void viewDidLayoutSubviews() override;

private:
    QPushButton* makeButton(QWidget* bar, const char* name, const QString& image, int tag);
    static void setImage(QPushButton* button, const QString& image);
    void showSubtitlePicker(const QString& name, std::unique_ptr<SubtitleParser> parser);
    void afterReceiveSubtitleURL(const QString& name);
    void fetchAndShowSubtitle(const QString& name);

    NetFolderExplorerDelegate* m_requestor = nullptr;
    QPushButton* m_btnSort = nullptr;
    QPushButton* m_btnRefresh = nullptr;
    QPushButton* m_btnExit = nullptr;
    QPushButton* m_btnBackbottom = nullptr;
    QPushButton* m_btnHome = nullptr;
    QPushButton* m_btnSelectAll = nullptr;
    QPushButton* m_btnDownload = nullptr;
    QPushButton* m_topButtonLink = nullptr;
};
