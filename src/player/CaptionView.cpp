/*
 * Shows subtitles over a parent widget, as text in a label or as pictures in a bitmap view, both
 * created by loadView in one area that lets mouse events through. setMultipleAndBitmapMode picks
 * the kind, and setPosition reads that mode to place either a strip for text or the whole parent
 * for pictures. Text passes through setText, which sends mark-up to parseMarkup and the rest to
 * cleanPlainText before the label gets it. The setters call view() before they touch the children.
 * Setup and flipping are posted to the main thread when called from another one.
 */
#include "player/CaptionView.h"

#include "platform/foundation/Device.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Mirror.h"
#include "shell/ScreenFacts.h"
#include "shell/SettingValue.h"

#include <QCoreApplication>
#include <QEvent>
#include <algorithm>

namespace {

constexpr float kMinimumFontSize = 6.0f;
// Counted in UTF-8 bytes, not characters. parseMarkup applies it to the whole caption and,
// separately, to the text of each run.
constexpr int kMaxCaptionBytes = 1023;

bool isPad() {
    return platform::Device::current().isPad();
}

// Keeps the caption area in step with its parent's size.
class ParentWatcher : public QObject {
public:
    // The parent widget owns the watcher, so it needs no deleting and may outlive the caption.
    ParentWatcher(CaptionView* caption, QWidget* parent) : QObject(parent), m_caption(caption) {
        parent->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Resize && m_caption) {
            // A reshaped window is this desktop's turn of the device: a picture cue drawn for the old shape goes.
            if (m_caption->captionView()) m_caption->captionView()->setClear();
            // Qt sends the resize event after the widget has its new size, so setPosition already
            // reads the new parent rectangle here.
            m_caption->reposition();
        }
        // False lets the parent still handle its own event.
        return false;
    }

private:
    QPointer<CaptionView> m_caption;
};

} // namespace

// The offset is relative to the bounds' own top-left corner, so callers pass a rectangle that
// starts at 0,0. With both factors 0.9, bounds of 1000 by 500 give a rectangle of 900 by 450 at
// 50,25.
QRectF CenterRect(const QRectF& rect) {
    GlobalValue* g = GetGlobalValue();
    if (!g->externalDisplayOn.load()) return rect;
    const double w = rect.width() * g->renderScaleX.load();
    const double h = rect.height() * g->renderScaleY.load();
    return QRectF((rect.width() - w) / 2, (rect.height() - h) / 2, w, h);
}

CaptionView::CaptionView() : platform::ViewController(QStringLiteral("CaptionView")) {}

CaptionView::~CaptionView() = default;

void CaptionView::loadView() {
    auto* v = new QWidget;
    v->setObjectName(QStringLiteral("CaptionView"));
    v->setAttribute(Qt::WA_TranslucentBackground);
    v->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_subView = new QWidget(v);
    m_subView->setObjectName(QStringLiteral("subView"));
    m_subView->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_center = new VerticallyAlignedLabel(m_subView);
    m_center->setObjectName(QStringLiteral("center"));
    m_center->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Created after m_subView, so it is stacked above the text.
    m_captionView = new UICaptionView(v);
    setView(v);
    auto layoutInner = [this] { placeChildren(m_bitmapRaise); };
    struct Resizer : QObject {
        std::function<void()> fn;
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Resize) fn();
            return false;
        }
    };
    auto* r = new Resizer;
    r->setParent(v);
    // Whenever the area changes size, the children are placed again with the last raise, so code
    // that sets the area's geometry need not do it.
    r->fn = layoutInner;
    v->installEventFilter(r);
    m_viewOffset = 0;
}

// Off the main thread this returns before the view is parented and styled. The object is first
// moved to the application's thread, because Qt allows a parent only in the same thread.
CaptionView* CaptionView::allocCaptionView(QWidget* parent, bool invert) {
    auto* caption = new CaptionView;
    if (QCoreApplication::instance()) caption->moveToThread(QCoreApplication::instance()->thread());
    QPointer<QWidget> target = parent;
    QPointer<CaptionView> self = caption;
    auto setup = [self, target, invert] {
        // The queued setup can run after either the caption or the parent has been deleted.
        if (!self || !target) return;
        QWidget* v = self->view();
        // The parent must be set before the styling below: without one, setPosition only stores
        // the offset and places nothing.
        v->setParent(target);
        v->setGeometry(target->rect());
        self->setParent(target); // goes with the parent widget, beside its own view
        new ParentWatcher(self, target);
        const SettingValue* s = GetSettingValue();
        // The order matters: initMode resets the inversion to 0, so setInvert follows it, and
        // setPosition comes last because it chooses the font size and the edge by the inversion.
        self->initMode(s->captionOutline, s->captionSize, s->captionColor);
        self->setInvert(invert ? 1 : 0);
        self->setPosition(s->captionPosition);
        // A child added to a parent that is already visible stays hidden until it is shown.
        v->show();
    };
    if (platform::isMainThread())
        setup();
    else
        platform::dispatchMain(setup);
    return caption;
}

void CaptionView::placeChildren(double raise) {
    QWidget* v = view();
    if (!m_subView || !m_captionView) return;
    // Kept so that a later resize or flip places the bitmap view at the same height.
    m_bitmapRaise = raise;
    // The inner view sits below the 20-point status strip, as on systems from 7 on; the label fills it.
    m_subView->setGeometry(platform::mirroredRect(QRect(0, 20, v->width(), std::max(0, v->height() - 20)), v->size(),
                                                  m_flipX, m_flipY));
    m_center->setGeometry(m_subView->rect());
    // In text mode the bitmap view keeps its old frame. In bitmap mode a raise of 30 in a 640 by
    // 360 area gives a frame at 0,-30 of the same size, before any mirroring.
    if (m_captionView->mode() != 0)
        m_captionView->setGeometry(platform::mirroredRect(QRectF(0, -raise, v->width(), v->height()).toRect(),
                                                          v->size(), m_flipX, m_flipY));
}

void CaptionView::setFlip(bool horizontal, bool vertical) {
    QPointer<CaptionView> self(this);
    auto apply = [self, horizontal, vertical] {
        if (!self) return;
        self->m_flipX = horizontal;
        self->m_flipY = vertical;
        self->view();
        platform::setMirror(self->m_center, horizontal, vertical);
        platform::setMirror(self->m_captionView, horizontal, vertical);
        // The children's frames depend on the flip flags as well, so mirroring the drawing alone
        // would leave them at their old places.
        self->placeChildren(self->m_bitmapRaise);
    };
    if (platform::isMainThread())
        apply();
    else
        platform::dispatchMain(apply);
}

// The size is set last because switching to text mode runs reposition, which, once there is a
// parent, sets the font from the settings and would override the argument.
void CaptionView::initMode(int outline, float size, int white) {
    view();
    m_invertPosition = 0;
    m_centerAlign = 0;
    setMode(outline);
    setColor(white);
    setMultipleAndBitmapMode(0);
    setSize(size);
}

void CaptionView::setMode(int mode) {
    view();
    m_outLine = mode;
    m_center->show();
    m_center->setIsOutline(mode == 0);
}

void CaptionView::setColor(int value) {
    view();
    // The stored flag is 1 for black text and 0 for white text, and any non-zero value counts as
    // 1.
    m_whiteColor = value != 0 ? 1 : 0;
    m_center->setTextColor(value != 0 ? QColor(Qt::black) : QColor(Qt::white));
}

void CaptionView::setSize(float size) {
    view();
    double points = std::max(size, kMinimumFontSize);
    // The minimum is applied before the tablet factor, so a size of 4 becomes 6 and then 9 on a
    // tablet. With an external display on, setPosition has already scaled the size by the
    // display's width, so the factor is left out.
    if (isPad() && !GetGlobalValue()->externalDisplayOn.load()) points *= 1.5;
    QFont f = m_center->font();
    f.setPointSizeF(points);
    m_center->setFont(f);
    m_center->update();
}

double CaptionView::labelPointSize() const {
    return m_center ? m_center->font().pointSizeF() : 0;
}

// Changes the alignment inside the label but does not move the area; a call to setPosition or
// reposition must follow for that.
void CaptionView::setInvert(int invert) {
    view();
    m_invertPosition = invert;
    m_center->setVerticalAlignment(invert ? VerticallyAlignedLabel::VerticalAlignmentTop
                                          : VerticallyAlignedLabel::VerticalAlignmentBottom);
}

// In text mode this also sets the font size again from the settings, so a size given to setSize
// lasts until the next placement.
void CaptionView::setPosition(float position) {
    QWidget* v = view();
    QWidget* parent = v->parentWidget();
    if (!parent) {
        // Without a parent there is nothing to measure against; reposition applies the stored
        // offset later.
        m_viewOffset = position;
        return;
    }
    // For pictures the position becomes a raise of the bitmap view inside the full parent.
    // m_viewOffset stays untouched, so the text offset is still there when text mode returns.
    if (m_captionView->mode() != 0) {
        v->setGeometry(parent->rect());
        GlobalValue* g = GetGlobalValue();
        const double p = g->externalDisplayOn.load() ? position * g->externalWidth.load() / 640.0 : position;
        placeChildren(p);
        return;
    }
    m_viewOffset = position;
    const QRectF r = CenterRect(QRectF(parent->rect()));
    const SettingValue* s = GetSettingValue();
    const float size = m_invertPosition ? s->closedCaptionSize : s->captionSize;
    GlobalValue* g = GetGlobalValue();
    double p = position;
    double areaHeight;
    if (g->externalDisplayOn.load()) {
        // Sizes are based on a width of 640: an external width of 1280 gives 2, which doubles the
        // font size, the offset and the area height.
        const double k = g->externalWidth.load() / 640.0;
        setSize(static_cast<float>(size * k));
        p *= k;
        areaHeight = 250 * k;
    } else {
        setSize(size);
        // The tablet height is 1.5 times the other one, the same factor setSize applies to the
        // font.
        areaHeight = isPad() ? 375 : 250;
    }
    // Inverted, the offset is measured down from the parent's top, otherwise up from the bottom of
    // the picture. In a parent 600 high with no external display, not on a tablet, an offset of 20
    // gives 600 - 250 - 20 = 330.
    const double y = m_invertPosition ? p : r.y() + r.height() - areaHeight - p;
    v->setGeometry(QRectF(r.x(), y, r.width(), areaHeight).toRect());
}

void CaptionView::reposition() {
    setPosition(m_viewOffset);
}

// Only line breaks at the start are skipped; later line feeds stay and separate the caption's
// lines.
QString CaptionView::cleanPlainText(const QString& text) {
    qsizetype i = 0;
    while (i < text.size() && (text[i] == QLatin1Char('\r') || text[i] == QLatin1Char('\n')))
        ++i;
    QString out;
    out.reserve(text.size() - i);
    for (; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == QLatin1Char('\r')) continue;
        if (c == QLatin1Char('&') && QStringView(text).mid(i, 5) == QLatin1String("&nbsp")) {
            out += QLatin1Char(' ');
            // Stops on the "p", or on the ";" when there is one, and the loop's own step moves
            // past it.
            i += 4;
            if (i + 1 < text.size() && text[i + 1] == QLatin1Char(';')) ++i;
            continue;
        }
        out += c;
    }
    // At most 1023 bytes of UTF-8, never cutting a character in two.
    if (out.toUtf8().size() > kMaxCaptionBytes) {
        int bytes = 0;
        qsizetype keep = 0;
        while (keep < out.size()) {
            // A surrogate pair is measured and kept as one unit. With characters of 3 bytes each,
            // 341 are kept, exactly 1023 bytes.
            const qsizetype step = (out[keep].isHighSurrogate() && keep + 1 < out.size()) ? 2 : 1;
            const int n = QStringView(out).mid(keep, step).toUtf8().size();
            if (bytes + n > kMaxCaptionBytes) break;
            bytes += n;
            keep += step;
        }
        out.truncate(keep);
    }
    return out;
}

namespace {

// Appends up to the 1023-byte limit of a caption text, never cutting a character.
void appendCapped(QString& text, int& bytes, QStringView add) {
    const int n = static_cast<int>(add.toUtf8().size());
    // An addition that does not fit is dropped whole and the count stays as it was.
    if (bytes + n > kMaxCaptionBytes) return;
    text += add;
    bytes += n;
}

// An open tag: its attributes and start position, the text gathered since that start, and that
// text's UTF-8 size for the limit.
struct MarkupRun {
    QVariantMap run;
    QString text;
    int bytes = 0;
};

} // namespace

// Fonts and styles are kept on two separate stacks, so a font run and a bold or italic run may
// overlap. Positions count UTF-16 units of the cleaned text, and endPos is exclusive: "a<b>b</b>c"
// returns "abc" with one run from 1 to 2.
QString CaptionView::parseMarkup(const QString& in, QVector<QVariantMap>* runs) {
    QString whole;
    int wholeBytes = 0;
    QVector<MarkupRun> fonts, styles;
    bool bold = false, italic = false, keepBreaks = false;
    auto length = [&] { return static_cast<int>(whole.size()); };
    auto emitRun = [&](MarkupRun& r) {
        QVariantMap out = r.run;
        out[QStringLiteral("text")] = r.text;
        out[QStringLiteral("endPos")] = length();
        if (runs) runs->push_back(out);
    };
    // An open run that has text is emitted up to here and goes on as a new stretch.
    auto split = [&](QVector<MarkupRun>& stack) {
        if (stack.isEmpty() || stack.last().text.isEmpty()) return;
        emitRun(stack.last());
        stack.last().run[QStringLiteral("startPos")] = length();
        stack.last().text.clear();
        stack.last().bytes = 0;
    };
    // After the inner run is emitted, the outer one starts afresh at the current end. Nested red
    // and blue fonts around "a", "b" and "c", with blue on "b" only, give red 0 to 1, blue 1 to 2
    // and red 2 to 3.
    auto close = [&](QVector<MarkupRun>& stack) {
        if (stack.isEmpty()) return;
        if (!stack.last().text.isEmpty()) emitRun(stack.last());
        stack.removeLast();
        if (!stack.isEmpty()) {
            stack.last().run[QStringLiteral("startPos")] = length();
            stack.last().text.clear();
            stack.last().bytes = 0;
        }
    };
    auto append = [&](QStringView s) {
        appendCapped(whole, wholeBytes, s);
        // Only the innermost run of each stack collects text, which keeps the runs of one stack
        // from overlapping.
        if (!fonts.isEmpty()) appendCapped(fonts.last().text, fonts.last().bytes, s);
        if (!styles.isEmpty()) appendCapped(styles.last().text, styles.last().bytes, s);
    };

    const qsizetype n = in.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = in[i];
        if (c == QLatin1Char('&')) {
            if (QStringView(in).mid(i, 5) == QLatin1String("&nbsp")) {
                append(u" ");
                i += 4;
                if (i + 1 < n && in[i + 1] == QLatin1Char(';')) ++i;
                continue;
            }
            if (i + 2 < n && in[i + 1] == QLatin1Char('#') && in[i + 2].isDigit()) {
                // A full code point (at most 7 digits); surrogates and values past U+10FFFF stay literal text.
                qsizetype j = i + 2;
                // Reading up to 8 digits is enough to see that a number is longer than 7, and 8
                // digits still fit an unsigned int.
                while (j < n && in[j].isDigit() && j - (i + 2) < 8)
                    ++j;
                const uint code = QStringView(in).mid(i + 2, j - (i + 2)).toUInt();
                if (j < n && in[j] == QLatin1Char(';') && j - (i + 2) <= 7 && code > 0 && code <= 0x10FFFF &&
                    !(code >= 0xD800 && code <= 0xDFFF)) {
                    const char32_t cp = code;
                    append(QString::fromUcs4(&cp, 1));
                    i = j;
                    continue;
                }
            }
            // An ampersand that starts no accepted entity is kept, and the characters after it are
            // read as ordinary text.
            append(QStringView(&in.constData()[i], 1));
            continue;
        }
        if (c == QLatin1Char('<')) {
            const qsizetype end = in.indexOf(QLatin1Char('>'), i + 1);
            if (end < 0) break; // a tag that never closes is dropped with the rest
            qsizetype s = i + 1;
            while (s < end && in[s] == QLatin1Char(' '))
                ++s;
            const QString tag = in.mid(s, end - s);
            // Moves to the ">" now, so that each path below can simply continue with the loop.
            i = end;
            if (tag.startsWith(QLatin1Char('/'))) {
                const QString name = tag.mid(1);
                if (name.left(4).compare(QLatin1String("font"), Qt::CaseInsensitive) == 0) {
                    close(fonts);
                } else if (name.startsWith(QLatin1Char('b'), Qt::CaseInsensitive) ||
                           name.startsWith(QLatin1Char('i'), Qt::CaseInsensitive)) {
                    close(styles);
                    if (name.startsWith(QLatin1Char('b'), Qt::CaseInsensitive))
                        bold = false;
                    else
                        italic = false;
                }
                continue;
            }
            if (tag.left(4).compare(QLatin1String("font"), Qt::CaseInsensitive) == 0) {
                MarkupRun r;
                r.run[QStringLiteral("name")] = QStringLiteral("font");
                r.run[QStringLiteral("startPos")] = length();
                // Attributes are lower-cased and split at spaces, so a value ends at the first
                // space. A part without "=" or without a name before it is ignored.
                for (const QString& attr : tag.mid(4).toLower().split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
                    const qsizetype eq = attr.indexOf(QLatin1Char('='));
                    if (eq <= 0) continue;
                    QString value = attr.mid(eq + 1);
                    value.remove(QLatin1Char('"'));
                    if (!value.isEmpty()) r.run[attr.left(eq)] = value;
                }
                split(fonts);
                fonts.push_back(r);
            } else if (tag.compare(QLatin1String("b"), Qt::CaseInsensitive) == 0 ||
                       tag.compare(QLatin1String("i"), Qt::CaseInsensitive) == 0) {
                const bool isBold = tag.compare(QLatin1String("b"), Qt::CaseInsensitive) == 0;
                MarkupRun r;
                r.run[QStringLiteral("name")] = QStringLiteral("bold_italic");
                r.run[QStringLiteral("startPos")] = length();
                // A nested tag inherits the other style: an "i" opened inside a "b" makes a run
                // that is both bold and italic.
                if (isBold || bold) r.run[QStringLiteral("bold")] = true;
                if (!isBold || italic) r.run[QStringLiteral("italic")] = true;
                split(styles);
                styles.push_back(r);
                (isBold ? bold : italic) = true;
            } else if (tag.compare(QLatin1String("br"), Qt::CaseInsensitive) == 0) {
                append(u"\n");
            } else if (tag == QLatin1String("srt")) {
                // From here on raw line breaks are kept; before this tag they are dropped and "br"
                // is what makes a new line.
                keepBreaks = true;
            }
            continue;
        }
        if ((c == QLatin1Char('\r') || c == QLatin1Char('\n')) && !keepBreaks) continue;
        // Both halves are appended together, so the byte limit cannot split the pair.
        if (c.isHighSurrogate() && i + 1 < n) {
            append(QStringView(&in.constData()[i], 2));
            ++i;
            continue;
        }
        append(QStringView(&in.constData()[i], 1));
    }
    // For runs still open at the end, the innermost of each stack is enough: outer ones were
    // emitted when the inner one opened.
    if (!fonts.isEmpty() && !fonts.last().text.isEmpty()) emitRun(fonts.last());
    if (!styles.isEmpty() && !styles.last().text.isEmpty()) emitRun(styles.last());
    return whole;
}

void CaptionView::setText(const QString& text) {
    // A null string leaves the current caption as it is.
    if (text.isNull()) return;
    view();
    QString shown = text;
    // The real text is not stored here, so it does not come back by itself when picture in picture
    // ends.
    if (GetGlobalValue()->pipActive.load() && !m_settingMode) shown.clear();
    m_center->clearInfo();
    // A single "<" selects the mark-up reader. Without one, numeric entities such as "&#233;" stay
    // literal and inner line feeds are kept.
    if (shown.contains(QLatin1Char('<'))) {
        QVector<QVariantMap> runs;
        const QString caption = parseMarkup(shown, &runs);
        for (const QVariantMap& run : runs)
            m_center->setAttribute(run);
        m_center->setText(caption);
    } else {
        m_center->setText(cleanPlainText(shown));
    }
}

void CaptionView::clearSubtitle() {
    view();
    // Both kinds are cleared, so this works in either mode.
    m_captionView->setClear();
    setText(QStringLiteral(""));
}

void CaptionView::setMultipleAndBitmapMode(int mode) {
    QWidget* v = view();
    // The bitmap view's mode first, so the text-mode placement below is the one that runs.
    m_captionView->setMode(mode);
    if (mode) {
        // Bitmap mode starts with no raise, so a position for pictures has to be set after this
        // call.
        if (v->parentWidget()) v->setGeometry(v->parentWidget()->rect());
        placeChildren(0);
    } else {
        reposition();
    }
}

void CaptionView::drawSubtitle(float t) {
    setMultipleAndBitmapMode(1);
    m_captionView->drawSubtitle(t);
}

void CaptionView::freeBuffer() {
    view();
    m_captionView->freeBuffer();
}

void CaptionView::settingMode() {
    // Nothing in this class sets it back, so the preview state lasts as long as the object.
    m_settingMode = 1;
}
