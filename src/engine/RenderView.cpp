// The core's headers come before Qt's: Qt defines "slots" as a macro.
#include "engine/ks_decoder.h"

#include "engine/RenderView.h"

#include "platform/ui/Animate.h"
#include "shell/SettingValue.h"

#include <QGuiApplication>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QOpenGLFramebufferObject>
#include <QOpenGLWidget>
#include <QPaintEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if __has_include(<QtGui/qguiapplication_platform.h>)
#include <QtGui/qguiapplication_platform.h>
#endif
#if __has_include(<xcb/xcb.h>)
#include <xcb/xcb.h>
#define KS_HAVE_XCB 1
#endif

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

// ---------------------------------------------------------------------------------------------------------------
// The GL output: a GL widget that draws through ES2Renderer.

class RenderView::GLSurface : public QOpenGLWidget {
public:
    explicit GLSurface(RenderView* view) : QOpenGLWidget(view), m_view(view) {
        setAttribute(Qt::WA_OpaquePaintEvent);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        connect(this, &QOpenGLWidget::frameSwapped, view, [view] { view->notePresented(); });
    }
    ~GLSurface() override {
        // The renderer deletes its GL objects only with its own context current.
        if (context()) {
            makeCurrent();
            m_lowDensity.reset();
            m_renderer.release();
            doneCurrent();
        }
    }
    ES2Renderer m_renderer;
    QSize m_drawn; // the drawable's size in pixels at the last draw

    void setFormat(int w, int h, int pitch, float aspect) {
        if (context() && m_renderer.isReady()) {
            makeCurrent();
            m_renderer.setFormat(w, h, pitch, aspect);
            doneCurrent();
        } else {
            m_renderer.setFormat(w, h, pitch, aspect);
        }
    }
    void updatePicture(const ks_picture_planes& p, int height) {
        if (context() && m_renderer.isReady()) {
            makeCurrent();
            m_renderer.updatePicture(p);
            doneCurrent();
            return;
        }
        // Kept until the context exists: the slot may be reused as soon as this returns.
        ks_plane_layout layout{};
        if (!ks_surface_layout(p.format, &layout)) return;
        m_pending = Pending{};
        for (int i = 0; i < 3; ++i) {
            const int rows = ks_plane_rows(p, height, i == 0 ? 0 : layout.chromaShiftH);
            m_pending.plane[i].assign(p.data[i], p.data[i] + static_cast<size_t>(rows) * p.linesize[i]);
            m_pending.linesize[i] = p.linesize[i];
        }
        m_pending.format = p.format;
        m_pending.colorspace = p.colorspace;
        m_pending.fullRange = p.fullRange;
        m_pending.inFrame = p.inFrame;
    }
    void updateTextureYUV(const uint8_t* y, const uint8_t* u, const uint8_t* v, int yWidth, int uWidth, int vWidth) {
        if (!context() || !m_renderer.isReady()) return;
        makeCurrent();
        m_renderer.updateTextureYUV(y, u, v, yWidth, uWidth, vWidth);
        doneCurrent();
    }
    void clearTexture() {
        m_pending = Pending{};
        if (context() && m_renderer.isReady()) {
            makeCurrent();
            m_renderer.clearTexture();
            doneCurrent();
        }
    }

protected:
    void initializeGL() override {
        m_renderer.init();
        m_renderer.setFormat(m_view->m_width, m_view->m_height, m_view->m_pitch, m_view->m_aspect);
        uploadPending();
    }
    void resizeGL(int w, int h) override {
        const qreal scale = devicePixelRatioF();
        m_renderer.resizeFromLayer(static_cast<int>(w * scale), static_cast<int>(h * scale),
                                   defaultFramebufferObject());
    }
    void paintGL() override {
        const qreal dpr = devicePixelRatioF(), scale = m_view->pixelScale();
        if (scale == dpr || !QOpenGLFramebufferObject::hasOpenGLFramebufferBlit()) {
            m_lowDensity.reset();
            m_drawn = QSize(static_cast<int>(width() * dpr), static_cast<int>(height() * dpr));
            m_renderer.resizeFromLayer(m_drawn.width(), m_drawn.height(), defaultFramebufferObject());
            m_renderer.render();
            return;
        }
        // Fewer pixels than the screen has: drawn into a framebuffer of that size, then stretched over the widget's
        // (a GL that cannot blit draws at the screen's density).
        m_drawn = QSize(std::max(1, static_cast<int>(std::lround(width() * scale))),
                        std::max(1, static_cast<int>(std::lround(height() * scale))));
        if (!m_lowDensity || m_lowDensity->size() != m_drawn)
            m_lowDensity = std::make_unique<QOpenGLFramebufferObject>(m_drawn);
        m_renderer.resizeFromLayer(m_drawn.width(), m_drawn.height(), m_lowDensity->handle());
        m_renderer.render();
        QOpenGLExtraFunctions* gl = context()->extraFunctions();
        gl->glBindFramebuffer(GL_READ_FRAMEBUFFER, m_lowDensity->handle());
        gl->glBindFramebuffer(GL_DRAW_FRAMEBUFFER, defaultFramebufferObject());
        gl->glBlitFramebuffer(0, 0, m_drawn.width(), m_drawn.height(), 0, 0, static_cast<int>(width() * dpr),
                              static_cast<int>(height() * dpr), GL_COLOR_BUFFER_BIT, GL_LINEAR);
        gl->glBindFramebuffer(GL_FRAMEBUFFER, defaultFramebufferObject());
    }

private:
    void uploadPending() {
        if (m_pending.format < 0) return;
        ks_picture_planes p{};
        for (int i = 0; i < 3; ++i) {
            p.data[i] = m_pending.plane[i].data();
            p.linesize[i] = m_pending.linesize[i];
        }
        p.format = m_pending.format;
        p.colorspace = m_pending.colorspace;
        p.fullRange = m_pending.fullRange;
        p.inFrame = m_pending.inFrame;
        m_renderer.updatePicture(p);
        m_pending = Pending{};
    }

    RenderView* m_view;
    std::unique_ptr<QOpenGLFramebufferObject> m_lowDensity; // the drawable below full pixel density
    // A picture that arrived before the GL context existed: its planes copied, with their layout and colours.
    struct Pending {
        std::vector<uint8_t> plane[3];
        int linesize[3] = {0, 0, 0};
        int format = -1, colorspace = 2;
        bool fullRange = false, inFrame = false;
    } m_pending;
};

// ---------------------------------------------------------------------------------------------------------------

namespace {

// Whether a GL context here would be drawn by the CPU: Mesa renders in software when asked to, and on an X server
// that offers no direct rendering (neither DRI3 nor DRI2, as Xvfb and remote displays).
bool softwareGL() {
    const char* forced = std::getenv("LIBGL_ALWAYS_SOFTWARE");
    if (forced && *forced && std::strcmp(forced, "0") != 0 && std::strcmp(forced, "false") != 0) return true;
#if defined(KS_HAVE_XCB) && QT_CONFIG(xcb)
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
        xcb_connection_t* c = x11 ? x11->connection() : nullptr;
        if (!c) return false;
        auto present = [c](const char* name) {
            xcb_query_extension_cookie_t cookie =
                xcb_query_extension(c, static_cast<uint16_t>(std::strlen(name)), name);
            xcb_query_extension_reply_t* reply = xcb_query_extension_reply(c, cookie, nullptr);
            const bool ok = reply && reply->present;
            std::free(reply);
            return ok;
        };
        return !present("DRI3") && !present("DRI2");
    }
#endif
    return false;
}

// Colour adjustment as the GL programs apply it: luma scaled by contrast about mid-grey, chroma by saturation, then
// everything by brightness (values from -0.5 to 0.5, 0 neutral). The programs work on the picture's luma and chroma;
// both are linear in the plain RGB (luma is its BT.601 weighting, chroma what is left), so the adjustment is one
// affine map of each RGB pixel.
void adjustColours(QImage* image, const float values[3]) {
    const double b = (values[0] + 0.5) * 2, c = (values[1] + 0.5) * 2, s = (values[2] + 0.5) * 2;
    if (b == 1 && c == 1 && s == 1) return;
    const double w[3] = {0.299, 0.587, 0.114}; // R, G, B
    // out_i = b s in_i + b (c - s) luma - b (c - 1) / 2, in 16.16 fixed point over 8-bit codes.
    int m[3][3], offset;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            m[i][j] = static_cast<int>(std::lround(((i == j ? b * s : 0) + b * (c - s) * w[j]) * 65536));
    offset = static_cast<int>(std::lround((-0.5 * b * (c - 1) * 255 + 0.5) * 65536));
    for (int y = 0; y < image->height(); ++y) {
        auto* px = reinterpret_cast<uint32_t*>(image->scanLine(y));
        for (int x = 0; x < image->width(); ++x) {
            const int in[3] = {static_cast<int>(px[x] >> 16 & 0xff), static_cast<int>(px[x] >> 8 & 0xff),
                               static_cast<int>(px[x] & 0xff)};
            uint32_t out = 0xff000000u;
            for (int i = 0; i < 3; ++i) {
                const int v = (m[i][0] * in[0] + m[i][1] * in[1] + m[i][2] * in[2] + offset) >> 16;
                out |= static_cast<uint32_t>(std::clamp(v, 0, 255)) << (16 - 8 * i);
            }
            px[x] = out;
        }
    }
}

} // namespace

RenderView::Output RenderView::defaultOutput() {
    if (const char* v = std::getenv("KESTREL_VIDEO_OUTPUT")) {
        if (std::strcmp(v, "image") == 0) return ImageOutput;
        if (std::strcmp(v, "gl") == 0) return GLOutput;
    }
    static const Output chosen = softwareGL() ? ImageOutput : GLOutput;
    return chosen;
}

RenderView::RenderView(QWidget* parent, Output output) : QWidget(parent), m_output(output) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    if (m_output == GLOutput) {
        m_gl = new GLSurface(this);
        m_gl->setGeometry(rect());
    }
}

RenderView::~RenderView() {
    av_frame_free(&m_source);
    sws_freeContext(m_sws);
}

ES2Renderer* RenderView::renderer() {
    return m_gl ? &m_gl->m_renderer : nullptr;
}

void RenderView::initRenderer() {
    if (m_gl) m_gl->m_renderer.setParentController(parentWidget());
    if (parentWidget()) setGeometry(parentWidget()->rect());
}

void RenderView::notePresented() {
    ++m_presented;
    emit presented();
}

void RenderView::setFormat(int w, int h, int pitch, float aspect) {
    m_aspect = aspect > 0 ? aspect : 1.0f;
    if (m_gl) {
        m_gl->setFormat(w, h, pitch, m_aspect);
        // The renderer takes a picture larger than 1920 x 1080 at the size the video thread scales it to.
        w = m_gl->m_renderer.width;
        h = m_gl->m_renderer.height;
    } else {
        ES2Renderer::storedPictureSize(&w, &h);
    }
    m_width = w;
    m_height = h;
    m_pitch = pitch;
}

void RenderView::keepPlanes(const uint8_t* const data[3], const int linesize[3], int format, int colorspace,
                            bool fullRange) {
    if (!m_source) m_source = av_frame_alloc();
    if (!m_source) return;
    if (m_source->format != format || m_source->width != m_width || m_source->height != m_height || !m_source->buf[0] ||
        av_frame_is_writable(m_source) == 0) {
        av_frame_unref(m_source);
        m_source->format = format;
        m_source->width = m_width;
        m_source->height = m_height;
        if (av_frame_get_buffer(m_source, 0) < 0) {
            av_frame_unref(m_source);
            return;
        }
    }
    av_image_copy(m_source->data, m_source->linesize, const_cast<const uint8_t**>(data), linesize,
                  static_cast<AVPixelFormat>(format), m_width, m_height);
    m_source->colorspace = static_cast<AVColorSpace>(colorspace);
    m_sourceFullRange = fullRange;
}

void RenderView::updateTexture(const ks_picture* picture) {
    if (!picture || m_pitch <= 0 || m_height <= 0) return;
    const ks_picture_planes p = ks_get_picture_planes(picture, m_pitch, m_height);
    if (m_gl) {
        m_gl->updatePicture(p, m_height);
        return;
    }
    if (!p.data[0]) return;
    if (const AVFrame* f = ks_picture_frame(picture)) {
        // The decoder's frame itself: one more reference, no copy.
        if (!m_source) m_source = av_frame_alloc();
        if (!m_source) return;
        av_frame_unref(m_source);
        if (av_frame_ref(m_source, f) < 0) return;
        // The picture's size as the core gives it (a frame may carry a few rows of padding).
        m_source->width = std::min(m_source->width, std::max(m_width, 1));
        m_source->height = std::min(m_source->height, std::max(m_height, 1));
        m_sourceFullRange = p.fullRange;
    } else {
        keepPlanes(p.data, p.linesize, p.format, p.colorspace, p.fullRange);
    }
    m_dirty = true;
}

void RenderView::updateTextureYUV(const uint8_t* y, const uint8_t* u, const uint8_t* v) {
    updateTextureYUV(y, u, v, m_pitch, m_pitch / 2, m_pitch / 2);
}

void RenderView::updateTextureYUV(const uint8_t* y, const uint8_t* u, const uint8_t* v, int yWidth, int uWidth,
                                  int vWidth) {
    if (m_gl) {
        m_gl->updateTextureYUV(y, u, v, yWidth, uWidth, vWidth);
        return;
    }
    if (!y || !u || !v || m_width <= 0 || m_height <= 0) return;
    const uint8_t* data[3] = {y, u, v};
    const int linesize[3] = {yWidth, uWidth, vWidth};
    keepPlanes(data, linesize, AV_PIX_FMT_YUV420P, AVCOL_SPC_UNSPECIFIED, false);
    m_dirty = true;
}

void RenderView::render() {
    if (GetGlobalValue()->inBackground.load()) return;
    if (m_gl) {
        m_gl->update();
        return;
    }
    if (!isVisible()) return;
    // Painted and handed to the window system now, so the picture reaches the screen at this tick.
    repaint();
    notePresented();
}

void RenderView::clearTexture() {
    if (GetGlobalValue()->inBackground.load()) return;
    if (m_gl) {
        m_gl->clearTexture();
        m_gl->update();
        return;
    }
    av_frame_free(&m_source);
    m_image = QImage();
    m_dirty = true;
    update();
}

void RenderView::setFlip(bool horizontal, bool vertical) {
    if (m_gl) {
        m_gl->m_renderer.flipX = horizontal ? -1.0f : 1.0f;
        m_gl->m_renderer.flipY = vertical ? -1.0f : 1.0f;
        m_gl->update();
        return;
    }
    if (horizontal == m_flipX && vertical == m_flipY) return;
    m_flipX = horizontal;
    m_flipY = vertical;
    m_dirty = true;
    update();
}

void RenderView::resizeEvent(QResizeEvent*) {
    if (m_gl) m_gl->setGeometry(rect());
    m_dirty = true;
}

// The part of the view the picture covers: all of it, or with an external display on, the render scale about the
// centre (as the GL output scales its quad).
QRect RenderView::pictureRect() const {
    GlobalValue* g = GetGlobalValue();
    if (!g->externalDisplayOn.load()) return rect();
    const float sx = g->renderScaleX.load() != 0 ? std::fabs(g->renderScaleX.load()) : 1.0f;
    const float sy = g->renderScaleY.load() != 0 ? std::fabs(g->renderScaleY.load()) : 1.0f;
    const int w = std::max(1, static_cast<int>(width() * sx + 0.5f)),
              h = std::max(1, static_cast<int>(height() * sy + 0.5f));
    return QRect((width() - w) / 2, (height() - h) / 2, w, h);
}

bool RenderView::convert() {
    if (!m_source || !m_source->data[0] || m_source->width <= 0 || m_source->height <= 0) return false;
    const qreal scale = pixelScale();
    const QRect r = pictureRect();
    GlobalValue* g = GetGlobalValue();
    ConvertKey key;
    key.srcW = m_source->width;
    key.srcH = m_source->height;
    key.srcFormat = m_source->format;
    key.dstW = std::max(1, static_cast<int>(std::lround(r.width() * scale)));
    key.dstH = std::max(1, static_cast<int>(std::lround(r.height() * scale)));
    key.colorspace = m_source->colorspace;
    key.fullRange = m_sourceFullRange ? 1 : 0;
    key.colour = g->colorEnabled.load() ? 1 : 0;
    if (key.colour)
        for (int i = 0; i < 3; ++i)
            key.values[i] = g->colorValues[i].load();
    if (!m_dirty && key == m_key && !m_image.isNull()) return true;

    const bool geometry = !m_sws || key.srcW != m_key.srcW || key.srcH != m_key.srcH ||
                          key.srcFormat != m_key.srcFormat || key.dstW != m_key.dstW || key.dstH != m_key.dstH;
    if (geometry) {
        sws_freeContext(m_sws);
        m_sws = sws_getContext(key.srcW, key.srcH, static_cast<AVPixelFormat>(key.srcFormat), key.dstW, key.dstH,
                               AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!m_sws) {
            m_key = ConvertKey{};
            return false;
        }
    }
    if (geometry || key.colorspace != m_key.colorspace || key.fullRange != m_key.fullRange) {
        // The picture's own matrix and range, to full-range RGB.
        const int cs = key.colorspace >= 0 && key.colorspace <= 10 ? key.colorspace : SWS_CS_DEFAULT;
        sws_setColorspaceDetails(m_sws, sws_getCoefficients(cs), key.fullRange, sws_getCoefficients(SWS_CS_DEFAULT), 1,
                                 0, 1 << 16, 1 << 16);
    }
    if (m_image.width() != key.dstW || m_image.height() != key.dstH)
        m_image = QImage(key.dstW, key.dstH, QImage::Format_RGB32);
    uint8_t* dst[4] = {m_image.bits(), nullptr, nullptr, nullptr};
    const int dstStride[4] = {static_cast<int>(m_image.bytesPerLine()), 0, 0, 0};
    sws_scale(m_sws, m_source->data, m_source->linesize, 0, key.srcH, dst, dstStride);
    if (key.colour) adjustColours(&m_image, key.values);
    if (m_flipX || m_flipY) m_image.mirror(m_flipX, m_flipY);
    m_image.setDevicePixelRatio(scale);
    m_key = key;
    m_dirty = false;
    return true;
}

void RenderView::paintEvent(QPaintEvent* event) {
    if (m_gl) return;
    QPainter painter(this);
    const QRect r = pictureRect();
    if (!convert()) {
        painter.fillRect(event->rect(), Qt::black);
        return;
    }
    if (r != rect()) {
        const QRegion around = QRegion(event->rect()).subtracted(r);
        for (const QRect& part : around)
            painter.fillRect(part, Qt::black);
    }
    if (m_image.devicePixelRatio() != devicePixelRatioF()) painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(r.topLeft(), m_image);
}

QImage RenderView::grabPicture() {
    if (m_gl) return m_gl->grabFramebuffer();
    return grab().toImage();
}

qreal RenderView::pixelScale() const {
    return GetSettingValue()->useRetina ? devicePixelRatioF() : 1.0;
}

QSize RenderView::drawnSize() const {
    if (m_gl) return m_gl->m_drawn;
    return m_image.size();
}

QRect RenderView::placement(int W, int H) const {
    if (W <= 0 || H <= 0) return QRect(0, 0, std::max(W, 0), std::max(H, 0));
    const double w = std::max(m_width, 1);
    const double hp = m_aspect > 0 ? m_height / m_aspect : 1.0;
    double s = 1;
    switch (m_fillMode) {
    case 0:
        s = static_cast<double>(W) / H < w / hp ? w / W : hp / H;
        break;
    case 2:
        s = static_cast<double>(W) / H > w / hp ? w / W : hp / H;
        break;
    case 1:
        return QRect(0, 0, W, H);
    default:
        s = 1;
        break;
    }
    if (s <= 0) s = 1;
    const int vw = static_cast<int>(w / s + 0.5), vh = static_cast<int>(hp / s + 0.5);
    return QRect(W / 2 - vw / 2, H / 2 - vh / 2, vw, vh);
}

void RenderView::setScalingMode(int mode) {
    const bool same = m_placed && mode == m_fillMode;
    m_fillMode = mode;
    QWidget* parent = parentWidget();
    if (!parent) return;
    const QRect target = placement(parent->width(), parent->height());
    m_placed = true;
    if (same || !isVisible()) {
        setGeometry(target); // the same mode again: placed at once
        return;
    }
    platform::animate(0.3, [this, target] { setGeometry(target); });
}

void RenderView::layoutSubviews() {
    QWidget* parent = parentWidget();
    if (!parent) return;
    m_placed = true;
    setGeometry(placement(parent->width(), parent->height()));
}

QRect RenderView::getRotateFrame() const {
    QWidget* parent = parentWidget();
    if (!parent) return geometry();
    return placement(parent->height(), parent->width());
}
