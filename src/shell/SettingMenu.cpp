/*
 * Builds the pieces of the settings screens: a tappable row, a section heading, a cell with a
 * check mark, and a controller that lists the choices of one setting. Rows and the choice list
 * report to their delegates and leave navigation to them. The choice list keeps no selection of
 * its own: it reads the current value through a getter, writes a tapped row's index through a
 * setter, and reloads the table so the check mark follows. Children are placed by hand, so each
 * widget repeats its layout when its size changes.
 */
#include "shell/SettingMenu.h"

#include "platform/foundation/Bundle.h"
#include "platform/ui/Graphics.h"
#include "shell/ScreenFacts.h"

#include <QResizeEvent>
#include <cmath>

namespace shell {

namespace {

const QString kFont = QStringLiteral("Helvetica-Light");

QString colour(const QColor& c) {
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF());
}

// The rule has no selector and would also apply to child widgets; the thin lines painted with it
// have none.
void paintFlat(QWidget* w, const QColor& c) {
    w->setAttribute(Qt::WA_StyledBackground, true);
    w->setStyleSheet(QStringLiteral("background-color: %1;").arg(colour(c)));
}

// Mouse events pass through the label, so a click on a row's title still reaches the button that
// holds it. The line count only switches word wrap on when above 1; it does not limit the number
// of lines.
QLabel* plainLabel(QWidget* parent, double white, int size, int lines) {
    auto* l = new QLabel(parent);
    l->setFont(platform::fontNamed(kFont, size));
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(colour(platform::whiteColor(white))));
    l->setWordWrap(lines > 1);
    l->setAttribute(Qt::WA_TransparentForMouseEvents);
    return l;
}

} // namespace

// --- row ------------------------------------------------------------------------------------------------------
SettingMenuItem::SettingMenuItem(const QRect& frame, QWidget* parent) : QWidget(parent) {
    // The widget is still hidden, so Qt holds the resize event back until it is shown. That
    // matters because layoutRow needs all the children, which are made below.
    setGeometry(frame);
    const int w = frame.width(), h = frame.height();
    // Stacked bottom to top: underline, icon, sub text, arrow, switch, button.
    m_underline = new QWidget(this);
    m_underline->setObjectName(QStringLiteral("underline"));
    paintFlat(m_underline, platform::whiteColor(0.79, 0.5));
    m_underline->setGeometry(0, h - 1, w, 1);

    m_mainIcon = new QLabel(this);
    m_mainIcon->setObjectName(QStringLiteral("mainIcon"));
    m_mainIcon->setAlignment(Qt::AlignCenter);
    // Placed once here; layoutRow does not move the icon, so it stays in a 46 high box whatever
    // the row's height.
    m_mainIcon->setGeometry(10, 0, 22, 46);
    m_mainIcon->hide();

    m_subText = plainLabel(this, 0.855, 14, 2);
    m_subText->setObjectName(QStringLiteral("subText"));
    m_subText->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    m_moreIcon = new QLabel(this);
    m_moreIcon->setObjectName(QStringLiteral("moreIcon"));
    m_moreIcon->setAlignment(Qt::AlignCenter);
    m_moreIcon->setPixmap(platform::imageNamed(QStringLiteral("003_wifi_setting_button_more_iphone.png")));
    m_moreIcon->hide();

    m_switch = new platform::Switch(this);
    m_switch->setObjectName(QStringLiteral("switch"));
    m_switch->setOnTintColor(QColor(224, 67, 58));
    // The size must be settled before layoutRow, which aligns the switch to the right edge by its
    // width.
    m_switch->resize(m_switch->sizeHint());
    m_switch->hide();

    // Made last and stretched over the whole row, the button lies above the switch. A click there
    // therefore presses the row and does not toggle the switch; the delegate decides what happens.
    m_button = new QPushButton(this);
    m_button->setObjectName(QStringLiteral("button"));
    m_button->setFlat(true);
    m_button->setFocusPolicy(Qt::NoFocus);
    m_button->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; }"
                                           "QPushButton:pressed { background-color: rgba(255,255,255,20); }"));
    m_title = plainLabel(m_button, 0.857, 14, 2);
    m_title->setObjectName(QStringLiteral("title"));
    m_title->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    connect(m_button, &QPushButton::clicked, this, [this] { pressedButton(m_button); });
    layoutRow();
}

void SettingMenuItem::layoutRow() {
    const int w = width(), h = height();
    m_button->setGeometry(0, 0, w, h);
    // For a row 320 wide with an icon, the title starts at 40 and gets 320 - 40 - 110 = 170. The
    // lower limit of 0 keeps a very narrow row from giving a negative width.
    m_title->setGeometry(m_titleLeft, 0, std::max(0, w - m_titleLeft - 110), h);
    m_underline->setGeometry(0, h - 1, w, 1);
    m_moreIcon->setGeometry(w - 22, 0, 22, h);
    m_switch->move(w - m_switch->width(), (h - m_switch->height()) / 2);
    // Worked out only while it is still 0, so later resizes move the sub text but keep its width.
    // On a phone row 320 wide it is 106, which puts the text at 320 - 22 - 106 = 192, right up to
    // the arrow.
    if (m_subWidth == 0) m_subWidth = isPadScreen() ? 200 : static_cast<int>(std::floor(w / 3.0));
    m_subText->setGeometry(w - 22 - m_subWidth, 0, m_subWidth, h);
}

void SettingMenuItem::resizeEvent(QResizeEvent*) {
    layoutRow();
}

void SettingMenuItem::setStyle(const QString& title, const QPixmap& icon, bool haveMore, bool isChoose) {
    m_title->setText(title);
    if (!icon.isNull()) {
        m_mainIcon->setPixmap(icon);
        m_mainIcon->show();
        // The icon ends at 32, so the title begins 8 beyond it; without an icon the title takes
        // the icon's left edge.
        m_titleLeft = 40;
    } else {
        m_mainIcon->hide();
        m_titleLeft = 10;
    }
    // The arrow and the switch start hidden and are only ever shown here; passing false leaves
    // them as they are.
    if (haveMore) m_moreIcon->show();
    if (isChoose) m_switch->show();
    // The title's left edge may have changed without any resize event, so the row is laid out
    // again.
    layoutRow();
}

void SettingMenuItem::setSubText(const QString& text) {
    m_subText->setText(text);
}

void SettingMenuItem::setSwitch(bool on) {
    m_switch->setOn(on, true);
}

void SettingMenuItem::pressedButton(QObject*) {
    // The delegate receives the row itself, not the button. Without a delegate a click has no
    // effect.
    if (m_delegate) m_delegate->pressedSettingMenuItem(this);
}

// --- section title --------------------------------------------------------------------------------------------
SettingMenuTitle::SettingMenuTitle(const QRect& frame, QWidget* parent) : QWidget(parent) {
    setGeometry(frame);
    m_title = plainLabel(this, 1.0, 16, 1);
    m_title->setObjectName(QStringLiteral("title"));
    m_underline = new QWidget(this);
    m_underline->setObjectName(QStringLiteral("underline"));
    paintFlat(m_underline, platform::whiteColor(0.79, 1.0));
    // Does the first layout directly; the null event is fine because the handler does not use its
    // argument.
    resizeEvent(nullptr);
}

void SettingMenuTitle::setTitle(const QString& title) {
    m_title->setText(title);
}

void SettingMenuTitle::resizeEvent(QResizeEvent*) {
    m_title->setGeometry(rect());
    // The line was created after the title, so it is drawn over the bottom two pixels of the
    // label, which fills the whole heading.
    m_underline->setGeometry(0, height() - 2, width(), 2);
}

// --- check cell -----------------------------------------------------------------------------------------------
SettingMenuCheck::SettingMenuCheck(const QString& reuseIdentifier, QWidget* parent)
    : platform::TableViewCell(reuseIdentifier, parent) {
    // The cell's built-in label gives way to one with its own position and wrapping.
    textLabel()->hide();
    m_menuText = plainLabel(this, 0.857, 14, 2);
    m_menuText->setObjectName(QStringLiteral("menuText"));
    m_underLine = new QLabel(this);
    m_underLine->setObjectName(QStringLiteral("underLine"));
    paintFlat(m_underLine, platform::whiteColor(0.79, 0.5));
    m_checkImage = new QLabel(this);
    m_checkImage->setObjectName(QStringLiteral("checkImage"));
    m_checkImage->setAlignment(Qt::AlignCenter);
    m_checkImage->setPixmap(platform::imageNamed(QStringLiteral("004_setting_menu_content_icon_check.png")));
    m_checkImage->hide();
    layoutSubviews();
}

void SettingMenuCheck::setMenuText(const QString& text) {
    m_menuText->setText(text);
}

void SettingMenuCheck::setCheck(bool on) {
    m_checkImage->setVisible(on);
}

// Selecting a cell does not touch the check mark, which follows setCheck alone.
void SettingMenuCheck::setSelected(bool selected, bool animated) {
    platform::TableViewCell::setSelected(selected, animated);
}

void SettingMenuCheck::layoutSubviews() {
    platform::TableViewCell::layoutSubviews();
    // A layout pass that comes before the constructor has made the text label ends after the base
    // class's part.
    if (!m_menuText) return;
    const int w = width(), h = height();
    // At a width of 320 the text runs from 10 to 280, exactly where the 40 wide check mark column
    // begins.
    m_menuText->setGeometry(10, 0, std::max(0, w - 50), 46);
    m_underLine->setGeometry(10, h - 1, std::max(0, w - 20), 1);
    m_checkImage->setGeometry(w - 40, 0, 40, h);
}

// --- choice list ----------------------------------------------------------------------------------------------
SubSettings::SubSettings() : platform::ViewController(QStringLiteral("SubSettings")) {}

SubSettings::~SubSettings() = default;

void SubSettings::viewDidLoad() {
    QWidget* v = view();
    v->setAttribute(Qt::WA_StyledBackground, true);
    m_table = outlet<platform::TableView>("tableView");
    // The table is the one part the controller cannot do without, so it is made here if the view
    // has none. The title label and the back button are optional and are tested before each use.
    if (!m_table) {
        m_table = new platform::TableView(v);
        m_table->setObjectName(QStringLiteral("tableView"));
    }
    m_labelViewTitle = outlet<QLabel>("labelViewTitle");
    m_btnBack = outlet<QPushButton>("btnBack");
    m_table->setRowHeight(46);
    m_table->setDataSource(this);
    m_table->setDelegate(this);
    if (m_btnBack) connect(m_btnBack, &QPushButton::clicked, this, [this] { btnBackClicked(m_btnBack); });
    // setMenu may have been called before the view was loaded, when there was no label to fill;
    // the stored name is shown now, and the reload below does the same for the items.
    if (m_labelViewTitle && !m_menuName.isEmpty()) m_labelViewTitle->setText(platform::localized(m_menuName));
    m_table->reloadData();
}

void SubSettings::viewDidLayoutSubviews() {
    if (!m_table) return;
    QWidget* v = view();
    int top = m_table->y();
    // Keeps the table's top and stretches it to the bottom edge: with a top of 44 in a view 480
    // high, it becomes 436 high.
    m_table->setGeometry(0, top, v->width(), std::max(0, v->height() - top));
    if (QWidget* bar = outlet("topBar")) bar->resize(v->width(), bar->height());
    if (m_labelViewTitle)
        m_labelViewTitle->setGeometry(60, m_labelViewTitle->y(), std::max(0, v->width() - 120),
                                      m_labelViewTitle->height());
}

// The pointer is kept inside the two functions, so the integer must live as long as this menu can
// be read or tapped. A null pointer reads as -1, which matches no row, and writes to it are
// dropped.
void SubSettings::setMenu(const QString& key, int32_t* result) {
    setMenu(
        key, [result] { return result ? *result : -1; },
        [result](int32_t value) {
            if (result) *result = value;
        });
}

// The key names both the title and the list of items. Before the view is loaded this only stores
// the state; afterwards the title and the table change at once.
void SubSettings::setMenu(const QString& key, std::function<int32_t()> get, std::function<void(int32_t)> set) {
    m_menuName = key;
    m_get = std::move(get);
    m_set = std::move(set);
    m_array = itemsForKey(key);
    if (m_labelViewTitle) m_labelViewTitle->setText(platform::localized(key));
    if (m_table) m_table->reloadData();
}

QStringList SubSettings::itemsForKey(const QString& key) const {
    return platform::localizedList(key);
}

void SubSettings::btnBackClicked(QObject*) {
    // The controller does not close itself; leaving the screen is up to the delegate.
    if (m_delegate) m_delegate->exitSubSetting(this);
}

int SubSettings::numberOfRows(platform::TableView*, int) {
    return static_cast<int>(m_array.size());
}

platform::TableViewCell* SubSettings::cellForRow(platform::TableView* table, const platform::IndexPath& ip) {
    platform::TableViewCell* cell = table->dequeueReusableCell(QStringLiteral("Cell"));
    if (!cell) cell = new platform::TableViewCell(QStringLiteral("Cell"));
    // A reused cell still carries another row's content, so the text, style and accessory are set
    // every time, including the absence of a check mark.
    cell->textLabel()->setText(m_array.value(ip.row));
    cell->setSelectionStyle(platform::CellSelectionStyle::None);
    // The value is the zero-based row index: a getter that returns 2 marks the third row. Without
    // a getter no row is marked.
    bool checked = m_get && m_get() == ip.row;
    cell->setAccessoryType(checked ? platform::CellAccessory::Checkmark : platform::CellAccessory::None);
    return cell;
}

void SubSettings::didSelectRow(platform::TableView* table, const platform::IndexPath& ip) {
    // The value is written before the reload, because cellForRow asks the getter again and would
    // otherwise mark the old row.
    if (m_set) m_set(ip.row);
    table->reloadData();
}

int SubSettings::supportedInterfaceOrientations() const {
    // With the landscape lock on, only the landscape orientations are offered; without it, all but
    // upside down.
    return useLandscape() ? platform::MaskLandscape : platform::MaskAllButUpsideDown;
}

bool SubSettings::shouldAutorotateToInterfaceOrientation(int orientation) const {
    return !useLandscape() || platform::isLandscape(orientation);
}

} // namespace shell
