#pragma once
// The folder picker: a modal tree of every folder of the library, indented by depth, that hands the chosen folder's
// full path back to its delegate together with the caller's list, untouched.
#include "platform/ui/TableView.h"
#include "platform/ui/ViewController.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVariant>
#include <optional>

class FolderSelectDelegate {
public:
    virtual ~FolderSelectDelegate() = default;
    virtual void folderSelectDoSomethingWithList(const QVariant& list, const QString& directory) = 0;
    virtual void folderSelectBeforeDoSomething() {}
    virtual void folderSelectAfterDoSomething() {}
};

class FolderSelectCell : public platform::TableViewCell {
    Q_OBJECT
public:
    explicit FolderSelectCell(const QString& reuseIdentifier, QWidget* parent = nullptr);
    void setTitle(const QString& title, int depth);
    QLabel* titleLabel() const { return m_title; }
    QLabel* icon() const { return m_icon; }
    int depth() const { return m_depth; }

protected:
    void layoutSubviews() override;

private:
    QWidget* m_background = nullptr;
    QLabel* m_icon = nullptr;
    QLabel* m_title = nullptr;
    int m_depth = 0;
};

class FolderSelect : public platform::ViewController,
                     public platform::TableViewDataSource,
                     public platform::TableViewDelegate {
    Q_OBJECT
public:
    explicit FolderSelect(const QString& nibName = QStringLiteral("FolderSelect"));
    ~FolderSelect() override;

    // What the caller moves or downloads (handed back untouched) and its current folder; both must be set.
    void setMoveList(const QVariant& list, const QString& current);
    FolderSelectDelegate* delegate() const { return m_delegate; }
    void setDelegate(FolderSelectDelegate* delegate) { m_delegate = delegate; }
    void back();
    // Adds a folder and its subtree to the folder list (paths inside the library; the root is "").
    void makeFolderList(const QString& path);
    // The rows of `path` and its subtree inside the library `root`, as makeFolderList() adds them (any thread).
    static QStringList folderTree(const QString& path, const QString& root);
    QStringList folderList() const { return m_folderList; }
    // The tree is read off the main thread when the picker loads; until it arrives there are no rows and the
    // activity indicator shows.
    bool isListing() const { return m_listing; }
    QLabel* activityIndicator() const { return m_activityIndicator; }
    platform::TableView* tableView() const { return m_table; }
    // Chooses a row as a tap does.
    void chooseRow(int row);

    int numberOfRows(platform::TableView* table, int section) override;
    platform::TableViewCell* cellForRow(platform::TableView* table, const platform::IndexPath& indexPath) override;
    double heightForRow(platform::TableView*, const platform::IndexPath&) override { return 67; }
    void didSelectRow(platform::TableView* table, const platform::IndexPath& indexPath) override;
    int supportedInterfaceOrientations() const override;

protected:
    void loadView() override;
    void viewDidLoad() override;
    void viewDidLayoutSubviews() override;

private:
    static void makeFolderList(const QString& path, const QString& root, int depth, QSet<QPair<quint64, quint64>>& seen,
                               QStringList& out);

    QStringList m_folderList;
    bool m_listing = false;
    QLabel* m_activityIndicator = nullptr;
    QTimer* m_activityDelay = nullptr;
    QWidget* m_topView = nullptr;
    QPushButton* m_backButton = nullptr;
    std::optional<QVariant> m_moveList;
    std::optional<QString> m_current;
    FolderSelectDelegate* m_delegate = nullptr;
    platform::TableView* m_table = nullptr;
    QLabel* m_explain = nullptr;
    QLabel* m_titleLabel = nullptr;
};
