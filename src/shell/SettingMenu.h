#pragma once
// The settings screens' building blocks: a row (title, optional icon, sub text, arrow or switch) that reports
// touches, a section title, a check-mark cell for choice lists, and a stand-alone choice list that edits one
// integer.
#include "platform/ui/Switch.h"
#include "platform/ui/TableView.h"
#include "platform/ui/ViewController.h"

#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QStringList>
#include <cstdint>
#include <functional>

namespace shell {

class SettingMenuItem;
class SubSettings;

class SettingMenuItemDelegate {
public:
    virtual ~SettingMenuItemDelegate() = default;
    virtual void pressedSettingMenuItem(SettingMenuItem* item) {}
};

class SettingMenuItem : public QWidget {
    Q_OBJECT
public:
    // A row of the given frame (46 points high on the settings screens).
    explicit SettingMenuItem(const QRect& frame, QWidget* parent = nullptr);

    // With an icon the title starts 40 points from the left, else 10; it keeps 110 points free on the right.
    // The flags show the arrow and the switch; neither is hidden again.
    void setStyle(const QString& title, const QPixmap& icon, bool haveMore, bool isChoose);
    void setSubText(const QString& text);
    void setSwitch(bool on);
    void pressedButton(QObject* sender);

    SettingMenuItemDelegate* delegate() const { return m_delegate; }
    void setDelegate(SettingMenuItemDelegate* delegate) { m_delegate = delegate; }

    QPushButton* button() const { return m_button; }
    QLabel* titleLabel() const { return m_title; }
    QWidget* underline() const { return m_underline; }
    QLabel* mainIcon() const { return m_mainIcon; }
    QLabel* subText() const { return m_subText; }
    QLabel* moreIcon() const { return m_moreIcon; }
    platform::Switch* switchView() const { return m_switch; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void layoutRow();

    QPushButton* m_button = nullptr;
    QLabel* m_title = nullptr;
    QWidget* m_underline = nullptr;
    QLabel* m_mainIcon = nullptr;
    QLabel* m_subText = nullptr;
    QLabel* m_moreIcon = nullptr;
    platform::Switch* m_switch = nullptr;
    SettingMenuItemDelegate* m_delegate = nullptr;
    int m_titleLeft = 10;
    int m_subWidth = 0; // fixed when the row is built; a wider row only moves it
};

class SettingMenuTitle : public QWidget {
    Q_OBJECT
public:
    explicit SettingMenuTitle(const QRect& frame, QWidget* parent = nullptr);
    void setTitle(const QString& title);
    QLabel* title() const { return m_title; }
    QWidget* underline() const { return m_underline; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QLabel* m_title = nullptr;
    QWidget* m_underline = nullptr;
};

class SettingMenuCheck : public platform::TableViewCell {
    Q_OBJECT
public:
    explicit SettingMenuCheck(const QString& reuseIdentifier, QWidget* parent = nullptr);
    void setMenuText(const QString& text);
    void setCheck(bool on);
    void setSelected(bool selected, bool animated) override;
    QLabel* menuText() const { return m_menuText; }
    QLabel* underLine() const { return m_underLine; }
    QLabel* checkImage() const { return m_checkImage; }

protected:
    void layoutSubviews() override;

private:
    QLabel* m_menuText = nullptr;
    QLabel* m_underLine = nullptr;
    QLabel* m_checkImage = nullptr;
};

class SubSettingDelegate {
public:
    virtual ~SubSettingDelegate() = default;
    // The list's back button; the delegate removes the list.
    virtual void exitSubSetting(SubSettings* list) {}
};

class SubSettings : public platform::ViewController,
                    public platform::TableViewDataSource,
                    public platform::TableViewDelegate {
    Q_OBJECT
public:
    // Loaded from the nib "SubSettings".
    SubSettings();
    ~SubSettings() override;

    // The list of the "custom" texts key0, key1, … (up to the first empty or missing one), editing *result: the
    // integer must outlive the list.
    void setMenu(const QString& key, int32_t* result);
    // The same over accessors, for an integer whose owner may go away first.
    void setMenu(const QString& key, std::function<int32_t()> get, std::function<void(int32_t)> set);
    void btnBackClicked(QObject* sender);

    SubSettingDelegate* delegate() const { return m_delegate; }
    void setDelegate(SubSettingDelegate* delegate) { m_delegate = delegate; }
    QString menuName() const { return m_menuName; }
    const QStringList& items() const { return m_array; }
    platform::TableView* tableView() const { return m_table; }
    QLabel* labelViewTitle() const { return m_labelViewTitle; }

    int numberOfRows(platform::TableView* table, int section) override;
    platform::TableViewCell* cellForRow(platform::TableView* table, const platform::IndexPath& indexPath) override;
    void didSelectRow(platform::TableView* table, const platform::IndexPath& indexPath) override;

    int supportedInterfaceOrientations() const override;
    bool shouldAutorotateToInterfaceOrientation(int orientation) const override;

protected:
    void viewDidLoad() override;
    void viewDidLayoutSubviews() override;
    // The item texts of a list key: the "custom" texts key0, key1, … up to the first empty or missing one.
    virtual QStringList itemsForKey(const QString& key) const;

private:
    QString m_menuName;
    std::function<int32_t()> m_get;
    std::function<void(int32_t)> m_set;
    QStringList m_array;
    SubSettingDelegate* m_delegate = nullptr;
    platform::TableView* m_table = nullptr;
    QLabel* m_labelViewTitle = nullptr;
    QPushButton* m_btnBack = nullptr;
};

} // namespace shell
