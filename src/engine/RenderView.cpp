// The core's headers come before Qt's: Qt defines "slots" as a macro.
#include "engine/ks_decoder.h"

#include "engine/RenderView.h"

#include "platform/ui/Animate.h"
#include "shell/SettingValue.h"

#include <QOpenGLContext>
#include <algorithm>
#include <cstring>

RenderView::RenderView(QWidget* parent) : QOpenGLWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    connect(this, &QOpenGLWidget::frameSwapped, this, [this] { ++m_presented; });
}

RenderView::~RenderView() {
    // The renderer deletes its GL objects only with its own context current.
    if (context()) {
        makeCurrent();
        m_renderer.release();
        doneCurrent();
    }
}

void RenderView::initRenderer() {
    m_renderer.setParentController(parentWidget());
    if (parentWidget()) setGeometry(parentWidget()->rect());
}

void RenderView::initializeGL() {
    m_renderer.init();
    m_renderer.setFormat(m_width, m_height, m_pitch, m_aspect);
    uploadPending();
}

void RenderView::uploadPending() {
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

void RenderView::resizeGL(int w, int h) {
    const qreal scale = devicePixelRatioF();
    m_renderer.resizeFromLayer(static_cast<int>(w * scale), static_cast<int>(h * scale), defaultFramebufferObject());
}

void RenderView::paintGL() {
    m_renderer.resizeFromLayer(static_cast<int>(width() * devicePixelRatioF()),
                               static_cast<int>(height() * devicePixelRatioF()), defaultFramebufferObject());
    m_renderer.render();
}

void RenderView::setFormat(int w, int h, int pitch, float aspect) {
    m_width = w;
    m_height = h;
    m_pitch = pitch;
    m_aspect = aspect > 0 ? aspect : 1.0f;
    if (context() && m_renderer.isReady()) {
        makeCurrent();
        m_renderer.setFormat(w, h, pitch, m_aspect);
        doneCurrent();
    } else {
        m_renderer.setFormat(w, h, pitch, m_aspect);
    }
}

void RenderView::updateTexture(const ks_picture* picture) {
    if (!picture || m_pitch <= 0 || m_height <= 0) return;
    const ks_picture_planes p = ks_get_picture_planes(picture, m_pitch, m_height);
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
        const int rows = ks_plane_rows(p, m_height, i == 0 ? 0 : layout.chromaShiftH);
        m_pending.plane[i].assign(p.data[i], p.data[i] + static_cast<size_t>(rows) * p.linesize[i]);
        m_pending.linesize[i] = p.linesize[i];
    }
    m_pending.format = p.format;
    m_pending.colorspace = p.colorspace;
    m_pending.fullRange = p.fullRange;
    m_pending.inFrame = p.inFrame;
}

void RenderView::updateTextureYUV(const uint8_t* y, const uint8_t* u, const uint8_t* v) {
    updateTextureYUV(y, u, v, m_pitch, m_pitch / 2, m_pitch / 2);
}

void RenderView::updateTextureYUV(const uint8_t* y, const uint8_t* u, const uint8_t* v, int yWidth, int uWidth,
                                  int vWidth) {
    if (!context() || !m_renderer.isReady()) return;
    makeCurrent();
    m_renderer.updateTextureYUV(y, u, v, yWidth, uWidth, vWidth);
    doneCurrent();
}

void RenderView::render() {
    if (GetGlobalValue()->inBackground.load()) return;
    update();
}

void RenderView::clearTexture() {
    if (GetGlobalValue()->inBackground.load()) return;
    m_pending = Pending{};
    if (context() && m_renderer.isReady()) {
        makeCurrent();
        m_renderer.clearTexture();
        doneCurrent();
    }
    update();
}

void RenderView::setFlip(bool horizontal, bool vertical) {
    m_renderer.flipX = horizontal ? -1.0f : 1.0f;
    m_renderer.flipY = vertical ? -1.0f : 1.0f;
    update();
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
