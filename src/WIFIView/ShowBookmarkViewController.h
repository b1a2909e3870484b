/*
 * Declares a controller that is both data source and delegate of its own table and reports outward
 * through a small delegate. The Bookmark and the delegate are raw pointers, not owned, and either
 * may be null. The widget pointers stay null until loadView() has run.
 */
#pragma once
// The bookmark list: opens a bookmark, and in editing mode moves (drag a row by its grip) and deletes rows.
#include "platform/ui/TableView.h"
#include "platform/ui/ViewController.h"

class Bookmark;
class QLabel;
class QPushButton;

// Both calls have to be implemented. The controller does not dismiss itself after either of them,
// so closing the screen is up to the receiver.
class ShowBookmarkViewControllerDelegate {
public:
    virtual ~ShowBookmarkViewControllerDelegate() = default;
    virtual void showBookmarkViewDidDone() = 0;
    // Passes the address and not the row, so the receiver needs no access to the Bookmark.
    virtual void showBookmarkViewDidSelect(const QString& url) = 0;
};

class ShowBookmarkViewController : public platform::ViewController,
                                   public platform::TableViewDataSource,
                                   public platform::TableViewDelegate {
    Q_OBJECT
public:
    ShowBookmarkViewController();

    Bookmark* bookmark() const { return m_bookmark; }
    // Null empties the list. Setting the same pointer again is also useful: it makes a loaded
    // table reread the data.
    void setBookmark(Bookmark* bookmark);
    ShowBookmarkViewControllerDelegate* delegate() const { return m_delegate; }
    void setDelegate(ShowBookmarkViewControllerDelegate* delegate) { m_delegate = delegate; }

    // The sender is not looked at here or in touchDoneButton(), so null will do.
    void touchEdit(QObject* sender);
    void touchDoneButton(QObject* sender);
    void localizeUIString();
    // A row dragged by its grip was dropped on another row.
    void moveRow(int from, int to);

    // This and the other widget accessors return null before the view is loaded.
    platform::TableView* tableView() const { return m_tableView; }
    QPushButton* doneButton() const { return m_doneButton; }
    QPushButton* editButton() const { return m_editButton; }
    QWidget* contentView() const { return m_contentView; }
    QLabel* titleLabel() const { return m_titleLabel; }
    int supportedInterfaceOrientations() const override { return platform::MaskAll; }

    // table
    int numberOfRows(platform::TableView* table, int section) override;
    platform::TableViewCell* cellForRow(platform::TableView* table, const platform::IndexPath& indexPath) override;
    // No row is exempt from deletion.
    bool canEditRow(platform::TableView*, const platform::IndexPath&) override { return true; }
    void commitEditingStyle(platform::TableView* table, platform::CellEditingStyle style,
                            const platform::IndexPath& indexPath) override;
    void didSelectRow(platform::TableView* table, const platform::IndexPath& indexPath) override;
    void willDisplayCell(platform::TableView* table, platform::TableViewCell* cell,
                         const platform::IndexPath& indexPath) override;

protected:
    void loadView() override;
    void viewDidLoad() override;
    void viewDidLayoutSubviews() override;

private:
    // Has to stay valid as long as the table may ask for rows.
    Bookmark* m_bookmark = nullptr;
    ShowBookmarkViewControllerDelegate* m_delegate = nullptr;
    platform::TableView* m_tableView = nullptr;
    QPushButton* m_doneButton = nullptr;
    QPushButton* m_editButton = nullptr;
    QWidget* m_contentView = nullptr;
    QLabel* m_titleLabel = nullptr;
};
