#pragma once
// A table of rows in sections on plain widgets: a data source gives the counts and the cells, a delegate the
// heights and the reactions. Only the rows in sight have cells; cells that scroll away wait for reuse under their
// reuse identifier.
#include <QElapsedTimer>
#include <QHash>
#include <QLabel>
#include <QList>
#include <QPointer>
#include <QScrollArea>
#include <QString>
#include <QWidget>

namespace platform {

class TableView;

struct IndexPath {
    int section = 0;
    int row = 0;
    bool operator==(const IndexPath& o) const { return section == o.section && row == o.row; }
    bool operator!=(const IndexPath& o) const { return !(*this == o); }
    bool isValid() const { return section >= 0 && row >= 0; }
};

enum class CellAccessory { None, DisclosureIndicator, Checkmark };
enum class CellSelectionStyle { None, Default };
enum class CellEditingStyle { None, Delete, Insert };

class TableViewCell : public QWidget {
    Q_OBJECT
public:
    explicit TableViewCell(const QString& reuseIdentifier, QWidget* parent = nullptr);

    QString reuseIdentifier() const { return m_reuseIdentifier; }
    // The plain cell's text; subclasses may hide it and draw their own.
    QLabel* textLabel() const { return m_textLabel; }
    CellAccessory accessoryType() const { return m_accessory; }
    void setAccessoryType(CellAccessory accessory);
    CellSelectionStyle selectionStyle() const { return m_selectionStyle; }
    void setSelectionStyle(CellSelectionStyle style) { m_selectionStyle = style; }
    bool isSelected() const { return m_selected; }
    virtual void setSelected(bool selected, bool animated);
    bool isEditing() const { return m_editing; }
    virtual void setEditing(bool editing, bool animated);
    // Called before a cell is handed out again by dequeueReusableCell().
    virtual void prepareForReuse() {}

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    virtual void layoutSubviews();

private:
    QString m_reuseIdentifier;
    QLabel* m_textLabel = nullptr;
    CellAccessory m_accessory = CellAccessory::None;
    CellSelectionStyle m_selectionStyle = CellSelectionStyle::Default;
    bool m_selected = false;
    bool m_editing = false;
};

class TableViewDataSource {
public:
    virtual ~TableViewDataSource() = default;
    virtual int numberOfSections(TableView* table) { return 1; }
    virtual int numberOfRows(TableView* table, int section) = 0;
    // Get cells from table->dequeueReusableCell(identifier) or make new ones (the table takes them over).
    virtual TableViewCell* cellForRow(TableView* table, const IndexPath& indexPath) = 0;
    virtual QString titleForHeader(TableView* table, int section) { return QString(); }
    virtual bool canEditRow(TableView* table, const IndexPath& indexPath) { return false; }
    virtual void commitEditingStyle(TableView* table, CellEditingStyle style, const IndexPath& indexPath) {}
};

class TableViewDelegate {
public:
    virtual ~TableViewDelegate() = default;
    // A negative answer means "the table's rowHeight()".
    virtual double heightForRow(TableView* table, const IndexPath& indexPath) { return -1; }
    // A negative answer means 22 when the section has a title, else 0.
    virtual double heightForHeader(TableView* table, int section) { return -1; }
    // nullptr: a plain header with the data source's title. The table takes the view over.
    virtual QWidget* viewForHeader(TableView* table, int section) { return nullptr; }
    virtual void willDisplayCell(TableView* table, TableViewCell* cell, const IndexPath& indexPath) {}
    virtual void didSelectRow(TableView* table, const IndexPath& indexPath) {}
    virtual CellEditingStyle editingStyleForRow(TableView* table, const IndexPath& indexPath) {
        return CellEditingStyle::Delete;
    }
};

class TableView : public QScrollArea {
    Q_OBJECT
public:
    explicit TableView(QWidget* parent = nullptr);
    ~TableView() override;

    void setDataSource(TableViewDataSource* dataSource) { m_dataSource = dataSource; }
    TableViewDataSource* dataSource() const { return m_dataSource; }
    void setDelegate(TableViewDelegate* delegate) { m_delegate = delegate; }
    TableViewDelegate* delegate() const { return m_delegate; }

    double rowHeight() const { return m_rowHeight; }
    void setRowHeight(double height) { m_rowHeight = height; }

    // Asks the data source again for everything.
    void reloadData();
    // A cell waiting for reuse under the identifier, or nullptr.
    TableViewCell* dequeueReusableCell(const QString& identifier);
    // The cell of a row in sight, or nullptr.
    TableViewCell* cellForRow(const IndexPath& indexPath) const;
    QList<TableViewCell*> visibleCells() const;
    int numberOfSections() const { return static_cast<int>(m_sections.size()); }
    int numberOfRows(int section) const;

    // Frame of a row in the content's coordinates.
    QRect rectForRow(const IndexPath& indexPath) const;
    // The row under a point of the viewport; invalid (-1, -1) when none.
    IndexPath indexPathForRowAt(const QPoint& viewportPoint) const;
    void scrollToRow(const IndexPath& indexPath, bool animated = false);
    QSize contentSize() const;
    QPoint contentOffset() const;
    void setContentOffset(const QPoint& offset);

    void selectRow(const IndexPath& indexPath, bool animated = false);
    void deselectRow(const IndexPath& indexPath, bool animated = false);
    IndexPath indexPathForSelectedRow() const { return m_selected; }
    bool allowsSelection() const { return m_allowsSelection; }
    void setAllowsSelection(bool on) { m_allowsSelection = on; }

    // Editing: editable rows show a delete button; touching it commits the deletion to the data source.
    bool isEditing() const { return m_editing; }
    void setEditing(bool editing, bool animated = false);

    // How long one turn of the event loop may spend placing rows that come into sight, in milliseconds (0, the
    // default: no limit). Rows whose cells are costly to build or to show (each shown cell under the pointer asks
    // the X server where the pointer is) then appear over a few turns instead of holding up one; the passes of one
    // turn (a new list laid out, then resized) share the budget, and a turn always places at least one row.
    void setRowBudget(double milliseconds) { m_rowBudgetMs = milliseconds; }
    double rowBudget() const { return m_rowBudgetMs; }

    // Simulates a touch on a row (tests and keyboard use): the delegate's didSelectRow.
    void tapRow(const IndexPath& indexPath);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    struct Section {
        double headerHeight = 0;
        QString title;
        QList<double> rowTops; // relative to the section's first row
        QList<double> heights;
        double top = 0; // of the header
        double height() const;
        // The row at content height y: the last that starts at or above it (0 when none does).
        int rowAt(double y) const;
    };
    void layoutRows();
    void recycle(TableViewCell* cell);
    double rowHeightFor(const IndexPath& indexPath);

    TableViewDataSource* m_dataSource = nullptr;
    TableViewDelegate* m_delegate = nullptr;
    QWidget* m_content = nullptr;
    double m_rowHeight = 44;
    QList<Section> m_sections;
    QHash<QString, QList<TableViewCell*>> m_reuse;
    QList<QPair<IndexPath, TableViewCell*>> m_visible;
    QList<QWidget*> m_headers;
    IndexPath m_selected{-1, -1};
    bool m_allowsSelection = true;
    bool m_editing = false;
    QPoint m_pressPos;
    bool m_pressMoved = false;
    double m_rowBudgetMs = 0;
    bool m_layoutPending = false;
    // The turn the budget is counted in: from its first pass, until the event loop comes round again.
    bool m_turnOpen = false;
    bool m_placedThisTurn = false;
    QElapsedTimer m_turnClock;
};

} // namespace platform
