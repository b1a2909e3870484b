#pragma once
// The settings screen (tab 3): five category buttons over three pages of rows (Playback, Folder, Gesture), the
// choice lists that open inside its panel, the gesture page's two-level lists, the confirmations of the reset and
// clear actions, and the doors to the subtitle settings and the help page. It edits the process-wide SettingValue
// in memory; only the menu button (and the root controller on entering the background) saves it.
#include "platform/ui/Alert.h"
#include "platform/ui/TableView.h"
#include "shell/SettingMenu.h"
#include "shell/TabScreens.h"

#include <QLabel>
#include <QList>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStringList>
#include <cstdint>

// The file view's thumbnail window (0 means 12). Process-wide, never saved.
extern int32_t g_nThumbnailCount;

namespace shell {

// The label of a gesture action: "GestureMenu<v>" for a plain value, else the item <group text><index>.
QString GetGestureLastString(int32_t value);

class SettingView : public BaseViewController,
                    public SettingMenuItemDelegate,
                    public platform::TableViewDataSource,
                    public platform::TableViewDelegate,
                    public platform::ActionSheetDelegate {
    Q_OBJECT
public:
    // Attached to the parent's screen host with the nib name "SettingView".
    explicit SettingView(platform::ViewController* parent);
    ~SettingView() override;

    // --- category and bar buttons -----------------------------------------------------------------------------
    void pressedPlayerSetting(QObject* sender);
    void pressedSubtitleSetting(QObject* sender);
    void pressedFolderMSetting(QObject* sender);
    void pressedGestureSetting(QObject* sender);
    void pressedHelp(QObject* sender);
    void pressedBack(QObject* sender);
    void pressedReset(QObject* sender);
    // Saves the settings, then lets the root menu slide in.
    void showRootMenu(QObject* sender) override;

    // --- rows -------------------------------------------------------------------------------------------------
    void pressedSettingMenuItem(SettingMenuItem* item) override;
    void updateSetting();
    void setItemSwitch(SettingMenuItem* item, bool isCheck);
    // The row with a tag, or none (rows of the three pages).
    SettingMenuItem* itemWithTag(int tag) const;

    // --- lists ------------------------------------------------------------------------------------------------
    void pushSubController(const QString& key, int32_t* indexPtr);
    void pushMidController(const QString& key, int32_t* indexPtr);
    void setSubMenu(const QString& key, int32_t* result);
    void setMidMenu(const QString& title, const QString& key, int32_t* result);
    void touchThumbnailCount(QObject* sender);
    void touchAspect(QObject* sender);

    // Switches without a row of their own: each inverts its field (0 becomes 1, anything else 0) and shows the new
    // value on the row that sent it, if any.
    void toggleUseQuickTime(SettingMenuItem* sender);      // decodeMode between 0 and 1
    void toggleUseHybrid(SettingMenuItem* sender);         // useHybrid
    void toggleUseGestureMessage(SettingMenuItem* sender); // the gesture page's row (tag 29)
    void toggleGestureMessage(SettingMenuItem* sender);    // the same as toggleUseGestureMessage

    int numberOfRows(platform::TableView* table, int section) override;
    platform::TableViewCell* cellForRow(platform::TableView* table, const platform::IndexPath& indexPath) override;
    void didSelectRow(platform::TableView* table, const platform::IndexPath& indexPath) override;

    void actionSheetDidDismissWithButtonIndex(platform::ActionSheet* sheet, int index) override;

    // --- state (tests read it) --------------------------------------------------------------------------------
    QWidget* playerPage() const { return m_player; }
    QWidget* folderPage() const { return m_folder; }
    QWidget* gesturePage() const { return m_gesture; }
    QScrollArea* playerScroll() const { return m_playerScroll; }
    QScrollArea* folderScroll() const { return m_folderScroll; }
    QScrollArea* gestureScroll() const { return m_gestureScroll; }
    QWidget* menu() const { return m_menu; }
    platform::TableView* subTable() const { return m_subTable; }
    platform::TableView* midTable() const { return m_midTable; }
    QLabel* topTitle() const { return m_topTitle; }
    QPushButton* menuButton() const { return m_menuButton; }
    QPushButton* backButton() const { return m_backButton; }
    QPushButton* resetButton() const { return m_resetButton; }
    QPushButton* categoryButton(int index) const { return (index >= 0 && index < 5) ? m_category[index] : nullptr; }
    int playerHeight() const { return m_playerHeight; }
    int gestureGroup() const { return m_gestureGroup; }
    const QList<QPointer<QWidget>>& menuStack() const { return m_menuStack; }

protected:
    void loadView() override;
    void viewDidLoad() override;
    void viewDidLayoutSubviews() override;

private:
    SettingMenuItem* addRow(QWidget* page, int y, const QString& key, int tag, bool isSwitch, const QString& icon = {});
    SettingMenuTitle* addTitle(QWidget* page, int y, int height, const QString& key);
    void buildPlayerPage();
    void buildFolderPage();
    void buildGesturePage();
    void openPage(QScrollArea* page, QPushButton* button);
    void toggle(int32_t& field, SettingMenuItem* item);
    void confirm(int tag, const QString& destructiveKey);
    // Modal, through the root controller when that is the parent.
    void presentFromParent(platform::ViewController* page);
    void layoutPages();
    QString tvResolutionKey() const;
    bool isPad() const;

    QWidget* m_player = nullptr;
    QWidget* m_folder = nullptr;
    QWidget* m_gesture = nullptr;
    QScrollArea* m_playerScroll = nullptr;
    QScrollArea* m_folderScroll = nullptr;
    QScrollArea* m_gestureScroll = nullptr;
    QWidget* m_menu = nullptr;
    QWidget* m_subtap = nullptr;        // tablet: the category column
    QScrollArea* m_tapScroll = nullptr; // phone: the category list
    QWidget* m_topBar = nullptr;
    QLabel* m_topTitle = nullptr;
    QPushButton* m_menuButton = nullptr;
    QPushButton* m_backButton = nullptr;
    QPushButton* m_resetButton = nullptr;
    QPushButton* m_category[5] = {};
    QPushButton* m_selectedButton = nullptr;
    QLabel* m_background = nullptr;

    QList<QPointer<QWidget>> m_menuStack;
    QStringList m_titleStack;
    QPointer<SettingMenuItem> m_lastSelectedItem;
    QList<SettingMenuItem*> m_items;
    QList<QWidget*> m_titles;
    int m_playerHeight = 0;
    bool m_hasLandscapeRow = true;

    // lists
    platform::TableView* m_subTable = nullptr;
    platform::TableView* m_midTable = nullptr;
    QWidget* m_subView = nullptr;
    QWidget* m_midView = nullptr;
    QLabel* m_subTitle = nullptr;
    QLabel* m_midTitle = nullptr;
    QStringList m_subArray;
    QStringList m_midArray;
    QString m_subMenuName;
    QString m_midMenuName;
    int32_t* m_itemSubPtr = nullptr;
    int32_t* m_itemMidPtr = nullptr;
    int32_t m_gestureGroup = 0;
    bool m_thumbnailList = false;
};

} // namespace shell
