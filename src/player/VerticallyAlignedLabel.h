#pragma once
// A caption label: centred lines at 0.94 line height, aligned to the top, middle or bottom of its bounds, with an
// optional outline around the glyphs and colour and bold/italic runs over parts of the text.
#include <QColor>
#include <QFont>
#include <QLabel>
#include <QVariantMap>
#include <QVector>
#include <optional>

class VerticallyAlignedLabel : public QLabel {
    Q_OBJECT
public:
    enum VerticalAlignment { VerticalAlignmentTop = 0, VerticalAlignmentMiddle = 1, VerticalAlignmentBottom = 2 };

    explicit VerticallyAlignedLabel(QWidget* parent = nullptr);

    void setText(const QString& text);
    // Adds a run: "name" = "font" (a colour run) or "bold_italic"; "startPos"/"endPos" in UTF-16 units; a run
    // without "text" is kept but not drawn.
    void setAttribute(const QVariantMap& run);
    using QLabel::setAttribute; // the widget attributes stay reachable
    void clearInfo();
    void setIsOutline(bool on);
    bool isOutline() const { return m_isOutLine; }
    void setVerticalAlignment(int alignment);
    int verticalAlignment() const { return m_verticalAlignment; }
    void setTextColor(const QColor& color);
    QColor textColor() const { return m_textColor; }

    const QVector<QVariantMap>& colorArray() const { return m_colorArray; }
    const QVector<QVariantMap>& fontArray() const { return m_fontArray; }

    static bool isHexString(const QString& text);
    // A run's "color" value: a colour name of the caption table or RRGGBB (with or without "#"); none otherwise.
    static std::optional<QColor> colorForName(const QString& name);
    // The outline's colour for a text colour: black, or white around black text.
    QColor outlineColor() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVector<QVariantMap> m_colorArray; // colour runs
    QVector<QVariantMap> m_fontArray;  // bold/italic runs
    bool m_isOutLine = false;
    int m_verticalAlignment = VerticalAlignmentBottom;
    QColor m_textColor = Qt::white;
};
