/*
 * Draws caption text centred across the label and at its top, middle or bottom, with optional
 * outline, bold or italic runs and coloured runs. The text comes through setText() and the runs
 * through setAttribute(); paintEvent() combines them afresh on each paint. Run positions count
 * characters of the current text, and setText() keeps the old runs, so clearInfo() has to be
 * called when the text they belong to goes. Adding or clearing runs doesn't request a repaint,
 * while the setters for text, colour, outline and alignment do.
 */
#include "player/VerticallyAlignedLabel.h"

#include "platform/ui/Mirror.h"

#include <QHash>
#include <QPainter>
#include <QTextLayout>
#include <algorithm>
#include <cmath>

namespace {

constexpr double kLineHeightMultiple = 0.94;
constexpr double kOutlineWidth = 0.12; // of the point size: stroke and fill

// A finished layout with the bottom edge of its last line. The pointer is needed because a
// QTextLayout can't be copied out of the function that builds it.
struct Laid {
    std::unique_ptr<QTextLayout> layout;
    double height = 0;
};

QColor rgb(double r, double g, double b) {
    return QColor::fromRgbF(float(r), float(g), float(b));
}

} // namespace

VerticallyAlignedLabel::VerticallyAlignedLabel(QWidget* parent) : QLabel(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    setWordWrap(true);
}

void VerticallyAlignedLabel::setText(const QString& text) {
    QLabel::setText(text);
    update();
}

// Sorts runs by name into colour and font lists; a run with another name is dropped.
void VerticallyAlignedLabel::setAttribute(const QVariantMap& run) {
    const QString name = run.value(QStringLiteral("name")).toString();
    if (name == QLatin1String("font"))
        m_colorArray.push_back(run);
    else if (name == QLatin1String("bold_italic"))
        m_fontArray.push_back(run);
}

void VerticallyAlignedLabel::clearInfo() {
    m_colorArray.clear();
    m_fontArray.clear();
}

void VerticallyAlignedLabel::setIsOutline(bool on) {
    m_isOutLine = on;
    update();
}

void VerticallyAlignedLabel::setVerticalAlignment(int alignment) {
    m_verticalAlignment = alignment;
    update();
}

void VerticallyAlignedLabel::setTextColor(const QColor& color) {
    m_textColor = color;
    update();
}

// Only exact black gets a white outline; a nearly black text colour gets a black one. Coloured
// runs have no influence on this.
QColor VerticallyAlignedLabel::outlineColor() const {
    return m_textColor == QColor(Qt::black) ? QColor(Qt::white) : QColor(Qt::black);
}

// True for an empty string, so callers must check the length themselves.
bool VerticallyAlignedLabel::isHexString(const QString& text) {
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'A' && u <= 'F') || (u >= 'a' && u <= 'f'))) return false;
    }
    return true;
}

// Names are matched case-sensitively, while hex digits may be in either case and the leading # is
// optional. "#FF8000" gives 255, 128, 0; "Red" and "#F80" give no colour, and the run then keeps
// the label's text colour.
std::optional<QColor> VerticallyAlignedLabel::colorForName(const QString& name) {
    static const QHash<QString, QColor> table = {
        {QStringLiteral("black"), rgb(0, 0, 0)},
        {QStringLiteral("darkgray"), rgb(1.0 / 3, 1.0 / 3, 1.0 / 3)},
        {QStringLiteral("lightgray"), rgb(2.0 / 3, 2.0 / 3, 2.0 / 3)},
        {QStringLiteral("white"), rgb(1, 1, 1)},
        {QStringLiteral("gray"), rgb(0.5, 0.5, 0.5)},
        {QStringLiteral("red"), rgb(1, 0, 0)},
        {QStringLiteral("green"), rgb(0, 1, 0)},
        {QStringLiteral("lime"), rgb(0, 1, 0)},
        {QStringLiteral("blue"), rgb(0, 0, 1)},
        {QStringLiteral("cyan"), rgb(0, 1, 1)},
        {QStringLiteral("yellow"), rgb(1, 1, 0)},
        {QStringLiteral("magenta"), rgb(1, 0, 1)},
        {QStringLiteral("orange"), rgb(1, 0.5, 0)},
        {QStringLiteral("purple"), rgb(0.5, 0, 0.5)},
        {QStringLiteral("brown"), rgb(0.6, 0.4, 0.2)},
        {QStringLiteral("tomato"), QColor(255, 99, 71)},
        {QStringLiteral("pink"), QColor(255, 192, 203)},
        {QStringLiteral("gold"), QColor(255, 215, 0)},
        {QStringLiteral("lightblue"), QColor(173, 216, 230)},
        {QStringLiteral("lightgreen"), QColor(144, 238, 144)},
        {QStringLiteral("violet"), QColor(238, 130, 238)},
        {QStringLiteral("skyblue"), QColor(135, 206, 235)},
    };
    auto it = table.constFind(name);
    if (it != table.constEnd()) return *it;
    QString hex = name.startsWith(QLatin1Char('#')) ? name.mid(1) : name;
    // Exactly six hex digits are let through, so the conversion below can neither fail nor
    // overflow.
    if (hex.size() != 6 || !isHexString(hex)) return std::nullopt;
    const uint v = hex.toUInt(nullptr, 16);
    return QColor((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
}

void VerticallyAlignedLabel::paintEvent(QPaintEvent*) {
    QString str = text();
    if (str.isEmpty()) return;
    // One character replaces one, so the run positions still fit.
    str.replace(QLatin1Char('\n'), QChar::LineSeparator); // the layout breaks lines only at this character
    const int length = static_cast<int>(str.size());
    const QFont base = font();

    // Range formats shared by both passes: the bold/italic runs, then (second pass only) the colour runs.
    auto clampRange = [length](const QVariantMap& run, int& start, int& end) {
        start = std::min(run.value(QStringLiteral("startPos")).toInt(), length);
        end = std::min(run.value(QStringLiteral("endPos")).toInt(), length);
        return run.contains(QStringLiteral("text")) && start >= 0 && end > start;
    };
    // Bold and italic go into both passes because they change glyph widths: without them in one
    // pass, line breaks would differ and the outline would miss the fill. Colour doesn't affect
    // the layout and would be hidden under the fill.
    auto buildLayout = [&](bool outlinePass) {
        auto layout = std::make_unique<QTextLayout>(str, base);
        QTextOption option(Qt::AlignHCenter);
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout->setTextOption(option);
        QList<QTextLayout::FormatRange> formats;
        QTextLayout::FormatRange all;
        all.start = 0;
        all.length = length;
        all.format.setForeground(m_textColor);
        if (outlinePass)
            all.format.setTextOutline(
                QPen(outlineColor(), kOutlineWidth * base.pointSizeF(), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        // This must come first, as later formats override the properties they share with it.
        formats.push_back(all);
        for (const QVariantMap& run : m_fontArray) {
            int s, e;
            if (!clampRange(run, s, e)) continue;
            QTextLayout::FormatRange r;
            r.start = s;
            r.length = e - s;
            if (run.value(QStringLiteral("bold")).toBool()) r.format.setFontWeight(QFont::Bold);
            if (run.value(QStringLiteral("italic")).toBool()) r.format.setFontItalic(true);
            formats.push_back(r);
        }
        if (!outlinePass) {
            for (const QVariantMap& run : m_colorArray) {
                int s, e;
                if (!clampRange(run, s, e)) continue;
                auto color = colorForName(run.value(QStringLiteral("color")).toString());
                if (!color) continue;
                QTextLayout::FormatRange r;
                r.start = s;
                r.length = e - s;
                r.format.setForeground(*color);
                formats.push_back(r);
            }
        }
        layout->setFormats(formats);
        // Lines at 0.94 of the font's line spacing, each centred in the label's width.
        layout->beginLayout();
        double y = 0;
        // The step comes from the base font, so a bold run doesn't change the spacing. With a line
        // spacing of 20, lines start at 0, 18.8 and 37.6, and the total height is the last start
        // plus that line's own height.
        const double step = QFontMetricsF(base).lineSpacing() * kLineHeightMultiple;
        double last = 0;
        for (;;) {
            QTextLine line = layout->createLine();
            if (!line.isValid()) break;
            line.setLineWidth(width());
            line.setPosition(QPointF(0, y));
            last = y + line.height();
            y += step;
        }
        layout->endLayout();
        return Laid{std::move(layout), last};
    };

    // Built even when an outline is drawn first, because its height sets the top for both passes.
    // In a label 100 high, text 40 high starts at 60 for bottom alignment and at 30 for the
    // middle, which any other value selects. Text taller than the label gets a negative top there
    // and loses its first lines.
    Laid fill = buildLayout(false);
    double top = 0;
    if (m_verticalAlignment == VerticalAlignmentTop)
        top = 0;
    else if (m_verticalAlignment == VerticalAlignmentBottom)
        top = height() - fill.height;
    else
        top = (height() - fill.height) / 2;

    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setTransform(platform::mirrorTransform(this), true);
    // The outline goes underneath: its stroke is centred on the glyph edge, and the fill drawn
    // afterwards covers the inner half.
    if (m_isOutLine) buildLayout(true).layout->draw(&p, QPointF(0, top));
    fill.layout->draw(&p, QPointF(0, top));
}
