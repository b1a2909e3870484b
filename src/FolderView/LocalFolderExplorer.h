#pragma once
// The media library's screen: a folder browser over the Documents folder that is its own delegate. It supplies the
// bottom-bar buttons, lists local folders, changes them on disk with their thumbnails and locks, and hands a
// tapped file with its folder to the player screen.
#include "FolderView/FolderView.h"

#include <functional>

namespace shell {
class MainViewController;
}

class LocalFolderExplorer : public FolderView, public FolderViewDelegate {
    Q_OBJECT
public:
    explicit LocalFolderExplorer(platform::ViewController* parent);
    ~LocalFolderExplorer() override;

    void update(const QString& path);
    void pressedTopButton();
    void requestSort();

    // The subtitle encoding screen for a tapped subtitle file (full path); none yet: the tap is only reported.
    static std::function<void(LocalFolderExplorer* explorer, const QString& path)>& subtitleEncodingScreen();

    // FolderViewDelegate.
    void setControlMenu(QWidget* normalBar, QWidget* selectBar, QPushButton* topButton) override;
    void updateControlMenu() override;
    void requestNavigateInit() override;
    void requestNavigatePath(const QString& path) override;
    void requestPlaySubtitle(const QString& name) override;
    void requestPlayMediaFile(const QString& name) override;
    std::optional<FolderLockList> requestGetPasswordList() override;
    void requestSavePasswordList(const FolderLockList& list) override;
    void requestDeleteFile(const QString& name) override;
    void requestAddFolder(const QString& fullPath) override;
    void requestRenameFile(const QString& source, const QString& destination) override;
    void requestDoFileList(const FolderList& entries, const QString& folder) override;

    // Controls (tests).
    QPushButton* btnBottomBack() const { return m_btnBottomBack; }
    QPushButton* btnToggleDisplayMode() const { return m_btnToggleDisplayMode; }
    QPushButton* btnSort() const { return m_btnSort; }
    QPushButton* btnRefresh() const { return m_btnRefresh; }
    QPushButton* btnAddFolder() const { return m_btnAddFolder; }
    QPushButton* btnSelectAll() const { return m_btnSelectAll; }
    QPushButton* btnMove() const { return m_btnMove; }
    QPushButton* btnDeleteFile() const { return m_btnDeleteFile; }
    QLabel* labelMoveTo() const { return m_labelMoveTo; }
    QString imageOf(QPushButton* button) const;

protected:
    void viewDidLoad() override;

private:
    QPushButton* makeButton(QWidget* bar, const char* name, const QString& image, int tag, bool glow = true);
    void setImage(QPushButton* button, const QString& image);
    void showListing(const QString& path, const FolderList& list, const FolderList& grid, uint8_t mode);

    QPushButton* m_btnBottomBack = nullptr;
    QPushButton* m_btnToggleDisplayMode = nullptr;
    QPushButton* m_btnSort = nullptr;
    QPushButton* m_btnRefresh = nullptr;
    QPushButton* m_btnAddFolder = nullptr;
    QPushButton* m_btnSelectAll = nullptr;
    QPushButton* m_btnMove = nullptr;
    QPushButton* m_btnDeleteFile = nullptr;
    QLabel* m_labelMoveTo = nullptr;
    QPushButton* m_localTopButton = nullptr;
    // The folder whose listing is on screen.
    QString m_shownPath;
};
