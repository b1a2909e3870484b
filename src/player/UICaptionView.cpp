// The core's headers before Qt's: Qt defines "slots" as a macro.
#include "engine/subtitle_stream.h"
extern "C" {
#include <libavcodec/avcodec.h>
}

#include "player/UICaptionView.h"

#include "platform/foundation/RunLoop.h"
#include "platform/ui/Mirror.h"
#include "player/ASSParser.h"
#include "shell/SettingValue.h"

#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QStyle>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Limit for one rectangle at four bytes a pixel. A 960 by 540 picture is exactly 2073600 bytes and
// is still drawn; 1920 by 1080 needs 8294400 and is skipped.
constexpr int64_t kMaxBitmapBytes = 2073600;

// The dialogue line of a text rectangle in a picture cue; drawn mirrored while its caption view is.
class CueLabel : public QLabel {
public:
    using QLabel::QLabel;

protected:
    // Unmirrored text takes QLabel's own painting. Otherwise the text is drawn by hand, since the
    // mirror has to be on the painter before the text is drawn.
    void paintEvent(QPaintEvent* event) override {
        const QTransform mirror = platform::mirrorTransform(this);
        if (mirror.isIdentity()) return QLabel::paintEvent(event);
        QPainter p(this);
        p.setTransform(mirror, true);
        style()->drawItemText(&p, contentsRect(), alignment(), palette(), isEnabled(), text(), foregroundRole());
    }
};

} // namespace

UICaptionView::UICaptionView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("captionView"));
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

UICaptionView::~UICaptionView() {
    freeBuffer();
}

// Resetting the size along with the pointer makes the next drawCue() allocate afresh. Calling this
// twice does no harm, as free() accepts null.
void UICaptionView::freeBuffer() {
    std::free(m_drawBuffer);
    m_drawBuffer = nullptr;
    m_allocatedSize = 0;
}

// Mode 0 keeps redraw() from drawing cues. A change of mode also fits the view to its parent;
// setting the same mode again does not. Because it moves a widget, it belongs on the GUI thread.
void UICaptionView::setMode(int mode) {
    if (mode == m_mode) return;
    m_mode = mode;
    if (parentWidget()) setGeometry(parentWidget()->rect());
}

// Three calls before the main loop runs give one redraw, with the third call's time. A clear still
// waiting is cancelled, so whichever of drawSubtitle() and setClear() came last wins.
void UICaptionView::drawSubtitle(float time) {
    m_needClear = 0;
    m_elaspedTime = time;
    if (m_mode == 0) setMode(1);
    if (m_needDrawBitmap) return; // a redraw is on its way; it takes the newest time
    m_needDrawBitmap = 1;
    // The view may be destroyed before the posted call runs; the guarded pointer is null by then.
    QPointer<UICaptionView> self(this);
    platform::dispatchMain([self] {
        if (self) self->redraw();
    });
}

void UICaptionView::setClear() {
    m_needClear = 1;
    QPointer<UICaptionView> self(this);
    platform::dispatchMain([self] {
        if (self) self->redraw();
    });
}

void UICaptionView::clear() {
    if (!m_shown.isNull()) m_shown.fill(Qt::transparent);
    m_needClear = 0;
    update();
}

void UICaptionView::removeLabel(QWidget* label) {
    delete label;
}

void UICaptionView::ensureShown() {
    const QSize size = this->size().expandedTo(QSize(1, 1));
    if (m_shown.size() != size) m_shown = QImage(size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels and a reused one the previous cue, so both need the
    // fill. The minimum size of 1 by 1 keeps the image valid for a view without an area.
    m_shown.fill(Qt::transparent);
}

// A clear takes precedence over a waiting draw and drops it. A draw that finds no cue blanks the
// view too. The draw flag is lowered at the end in every case, otherwise drawSubtitle() would post
// no further redraws.
void UICaptionView::redraw() {
    if (m_needClear) {
        clear();
    } else if (m_needDrawBitmap && m_mode) {
        if (!DrawSubtitle(this)) clear();
    }
    m_needDrawBitmap = 0;
    update();
}

bool UICaptionView::DrawSubtitle(UICaptionView* view) {
    const float t = view->m_elaspedTime;
    AVSubtitle* cue = GetSubTitleBitmap(nullptr, t);
    if (!cue) {
        if (t > 0) RemoveLastSubtitleBitmap(nullptr);
        return false;
    }
    // The cue is drawn before it is removed from the ring, as the pointer isn't used after that.
    // True means a cue was taken, even if drawCue() skipped all its rectangles.
    view->m_elaspedTime = 0;
    view->drawCue(cue);
    RemoveLastSubtitleBitmap(nullptr);
    return true;
}

bool UICaptionView::drawCue(const AVSubtitle* cue) {
    // Done before the null test, so a null cue leaves an empty picture and not the last one.
    ensureShown();
    if (!cue) return false;
    if (cue->num_rects > 1) qInfo("Multiline %d", cue->num_rects);
    const SettingValue* s = GetSettingValue();
    const GlobalValue* g = GetGlobalValue();
    QPainter painter(&m_shown);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    for (unsigned i = 0; i < cue->num_rects; ++i) {
        const AVSubtitleRect* r = cue->rects[i];
        if (!r) continue;
        if (r->type == SUBTITLE_BITMAP) {
            if (r->w <= 0 || r->h <= 0 || !r->data[0]) continue;
            // Widened to 64 bits before multiplying, so huge sizes can't overflow. Passing this
            // test also ensures that the int product below fits.
            if (int64_t(r->w) * r->h * 4 > kMaxBitmapBytes) continue;
            // The picture's size places the cue; before it is known (or without one) the cue's own extent does.
            double vw = g->videoWidth.load(), vh = g->videoHeight.load();
            if (vw <= 0 || vh <= 0) {
                vw = vh = 0;
                for (unsigned k = 0; k < cue->num_rects; ++k) {
                    vw = std::max(vw, double(cue->rects[k]->x + cue->rects[k]->w));
                    vh = std::max(vh, double(cue->rects[k]->y + cue->rects[k]->h));
                }
            }
            // In a view 1000 wide with caption size 21, W is 850. For a video 1700 wide the scale
            // is then 2, so a rectangle at x = 100 and 200 wide lands at 50 + 75 = 125 and is 100
            // wide. Caption size 42 would double W.
            const double W = width() * (s->captionSize / 21.0) * 0.85;
            if (W <= 0 || vw <= 0 || vh <= 0) continue;
            const double H = W * vh / vw;
            const double scale = vw / W;
            const int bytes = r->w * r->h * 4;
            if (bytes > m_allocatedSize) {
                // The result goes into a separate pointer because a failed realloc leaves the old
                // block allocated; m_drawBuffer still owns it and just this rectangle is skipped.
                auto* grown = static_cast<uint8_t*>(std::realloc(m_drawBuffer, static_cast<size_t>(bytes)));
                if (!grown) continue;
                m_drawBuffer = grown;
                m_allocatedSize = bytes;
            }
            // DVD cues (four colours) take the fixed caption palette, whose white and dark grey swap for black
            // captions; cues with a palette of their own keep it.
            uint32_t palette[256] = {};
            const bool fixed = r->nb_colors <= 4;
            // Entry 0 stays transparent in the fixed palette, and pixel values above 3 are made
            // transparent below. A larger cue without a palette keeps all entries at 0 and so
            // draws nothing visible.
            if (fixed) {
                const uint32_t white = 0xffffffffu, grey = 0xff7f7f7fu, dark = 0xff1f1f1fu;
                palette[1] = s->captionColor ? dark : white;
                palette[2] = grey;
                palette[3] = s->captionColor ? white : dark;
            } else if (r->data[1]) {
                std::memcpy(palette, r->data[1], sizeof(uint32_t) * std::min(r->nb_colors, 256));
            }
            // The image uses m_drawBuffer without copying it, so it must be painted before the
            // next rectangle reuses or moves the buffer.
            QImage image(m_drawBuffer, r->w, r->h, r->w * 4, QImage::Format_ARGB32);
            for (int y = 0; y < r->h; ++y) {
                const uint8_t* src = r->data[0] + static_cast<ptrdiff_t>(y) * r->linesize[0];
                auto* dst = reinterpret_cast<uint32_t*>(image.scanLine(y));
                for (int x = 0; x < r->w; ++x)
                    dst[x] = (fixed && src[x] > 3) ? 0u : palette[src[x]];
            }
            // A larger captionPosition moves the cue up.
            QRectF target(r->x / scale + (width() - W) / 2, (height() - H) / 2 - s->captionPosition + r->y / scale,
                          r->w / scale, r->h / scale);
            // A rectangle reaching below the view is moved up whole, not cut or shrunk.
            if (target.bottom() > height()) target.moveBottom(height());
            painter.drawImage(target, image);
            m_lastRect = target.toRect();
        } else {
            const char* dialogue = r->ass ? r->ass : r->text;
            if (!dialogue) continue;
            ASSDialogue d;
            ASSParser(dialogue, &d);
            // The view is the parent, so a label whose timer hasn't fired is deleted with it.
            auto* label = new CueLabel(QString::fromUtf8(d.text), this);
            label->setObjectName(QStringLiteral("cueLabel"));
            label->setStyleSheet(QStringLiteral("color: white;"));
            const bool h = platform::isMirroredHorizontally(this), v = platform::isMirroredVertically(this);
            label->setGeometry(platform::mirroredRect(QRect(0, 40, 300, 40), size(), h, v));
            platform::setMirror(label, h, v);
            label->show();
            // A cue of 0.2 seconds stays for 0.5, and one of 12 seconds goes after 5.
            const double shown = std::clamp(static_cast<double>(d.end - d.start), 0.5, 5.0);
            QPointer<QLabel> target = label;
            QPointer<UICaptionView> self(this);
            QTimer::singleShot(static_cast<int>(shown * 1000), this, [self, target] {
                if (self && target) self->removeLabel(target);
            });
        }
    }
    return true;
}

void UICaptionView::paintEvent(QPaintEvent*) {
    // Nothing has been drawn yet, so there is no picture to show.
    if (m_shown.isNull()) return;
    QPainter p(this);
    p.setTransform(platform::mirrorTransform(this), true);
    p.drawImage(0, 0, m_shown);
}
