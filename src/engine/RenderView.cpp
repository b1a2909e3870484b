// The core's headers come before Qt's: Qt defines "slots" as a macro.
#include "engine/ks_decoder.h"

#include "engine/RenderView.h"

#include "platform/foundation/Teardown.h"
#include "platform/ui/Animate.h"
#include "shell/SettingValue.h"

#include <QGuiApplication>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QOpenGLFramebufferObject>
#include <QOpenGLWidget>
#include <QPaintEvent>
#include <QPainter>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#if __has_include(<QtGui/qguiapplication_platform.h>)
#include <QtGui/qguiapplication_platform.h>
#endif
#if __has_include(<xcb/xcb.h>)
#include <xcb/xcb.h>
#define KS_HAVE_XCB 1
#endif

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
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

// Loops built twice, for AVX2 and for any x86-64, the one to run chosen when the program is loaded. ThreadSanitizer
// instruments the choosing function, which the loader calls before the tool has set up its thread state (the program
// dies before main): its builds take the plain loop.
#if defined(__SANITIZE_THREAD__)
#define KESTREL_AVX2_CLONES
#else
#define KESTREL_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#endif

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

// One scaler context: src -> dst at the given sizes and flags, in bands over `threads` threads.
SwsContext* makeScaler(int srcW, int srcH, int srcFormat, int dstW, int dstH, int dstFormat, int flags, int threads) {
    SwsContext* sws = sws_alloc_context();
    if (!sws) return nullptr;
    av_opt_set_int(sws, "srcw", srcW, 0);
    av_opt_set_int(sws, "srch", srcH, 0);
    av_opt_set_int(sws, "src_format", srcFormat, 0);
    av_opt_set_int(sws, "dstw", dstW, 0);
    av_opt_set_int(sws, "dsth", dstH, 0);
    av_opt_set_int(sws, "dst_format", dstFormat, 0);
    av_opt_set_int(sws, "sws_flags", flags, 0);
    av_opt_set_int(sws, "threads", threads, 0);
    if (sws_init_context(sws, nullptr, nullptr) < 0) {
        sws_freeContext(sws);
        return nullptr;
    }
    return sws;
}

// YUV with full-size chroma (8 bits) to RGB32, with the picture's own matrix and range, in 14-bit fixed point rounded
// to the nearest code. The scaler's own path for this is a plain C loop several times slower.
struct RgbMatrix {
    int yOffset = 16, cy = 0, crR = 0, cbG = 0, crG = 0, cbB = 0;
    RgbMatrix(int colorspace, bool fullRange) {
        double kr, kb;
        ES2Renderer::matrixWeights(colorspace, &kr, &kb);
        const double kg = 1 - kr - kb;
        const double ys = fullRange ? 1.0 : 255.0 / 219.0, cs = fullRange ? 1.0 : 255.0 / 224.0;
        yOffset = fullRange ? 0 : 16;
        const double one = 1 << 14;
        cy = static_cast<int>(std::lround(ys * one));
        crR = static_cast<int>(std::lround(2 * (1 - kr) * cs * one));
        cbB = static_cast<int>(std::lround(2 * (1 - kb) * cs * one));
        cbG = static_cast<int>(std::lround(2 * (1 - kb) * kb / kg * cs * one));
        crG = static_cast<int>(std::lround(2 * (1 - kr) * kr / kg * cs * one));
    }
    void convert(const AVFrame* yuv, QImage* image) const {
        const int w = image->width(), h = image->height();
        for (int r = 0; r < h; ++r)
            row(yuv->data[0] + static_cast<ptrdiff_t>(r) * yuv->linesize[0],
                yuv->data[1] + static_cast<ptrdiff_t>(r) * yuv->linesize[1],
                yuv->data[2] + static_cast<ptrdiff_t>(r) * yuv->linesize[2],
                reinterpret_cast<uint32_t*>(image->scanLine(r)), w);
    }
    void row(const uint8_t* py, const uint8_t* pu, const uint8_t* pv, uint32_t* out, int w) const {
        convertRow(py, pu, pv, out, w, yOffset, cy, crR, cbG, crG, cbB);
    }

    // One row; built for AVX2 too (chosen at run time where the processor has it): the 32-bit products of the
    // matrix take eight pixels a step there, against a few without it.
    KESTREL_AVX2_CLONES static void convertRow(const uint8_t* py, const uint8_t* pu, const uint8_t* pv, uint32_t* out,
                                               int w, int yOffset, int cy, int crR, int cbG, int crG, int cbB) {
        for (int x = 0; x < w; ++x) {
            const int y = (py[x] - yOffset) * cy + (1 << 13), u = pu[x] - 128, v = pv[x] - 128;
            const int R = std::clamp((y + crR * v) >> 14, 0, 255);
            const int G = std::clamp((y - cbG * u - crG * v) >> 14, 0, 255);
            const int B = std::clamp((y + cbB * u) >> 14, 0, 255);
            out[x] =
                0xff000000u | static_cast<uint32_t>(R) << 16 | static_cast<uint32_t>(G) << 8 | static_cast<uint32_t>(B);
        }
    }
};

// A 4:2:0 picture (8 or 10 bits) drawn at its own size needs no scaler for its luma: the chroma is brought to full
// size with the same lanczos filter the scaler uses (chroma sited between the luma samples, as the scaler has it, so
// each luma sample lies a quarter of a chroma sample from its nearest one; six taps each way), and the matrix above
// is applied row by row. Cheaper than the scaler by several times, and without a full-size picture in between.
bool convertsAtOwnSize(int format) {
    return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUV420P10LE;
}

class OwnSizeConverter {
public:
    OwnSizeConverter() {
        // Weights of the six chroma samples around a point a quarter of a sample past the third of them, in 12 bits;
        // the point a quarter before the fourth takes them mirrored.
        auto sinc = [](double x) { return x == 0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x); };
        double w[6], sum = 0;
        for (int t = 0; t < 6; ++t) {
            const double d = 0.25 - (t - 2);
            w[t] = sinc(d) * sinc(d / 3);
            sum += w[t];
        }
        int total = 0;
        for (int t = 0; t < 6; ++t) {
            m_after[t] = static_cast<int>(std::lround(w[t] / sum * 4096));
            total += m_after[t];
        }
        m_after[2] += 4096 - total; // the rounding's remainder goes to the nearest sample
        for (int t = 0; t < 6; ++t)
            m_before[t] = m_after[5 - t];
    }

    void convert(const AVFrame* src, const RgbMatrix& matrix, QImage* image) {
        const int w = image->width(), h = image->height();
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        const bool deep = src->format == AV_PIX_FMT_YUV420P10LE;
        m_luma.resize(static_cast<size_t>(w));
        m_u.resize(static_cast<size_t>(w) + 1);
        m_v.resize(static_cast<size_t>(w) + 1);
        m_colU.resize(static_cast<size_t>(cw) + 2 * kPad);
        m_colV.resize(static_cast<size_t>(cw) + 2 * kPad);
        for (int y = 0; y < h; ++y) {
            // Even rows lie a quarter of a chroma row before chroma row y / 2, odd rows a quarter after it.
            const int c = y / 2;
            const int first = y % 2 ? c - 2 : c - 3;
            const int* weights = y % 2 ? m_after : m_before;
            int rows[6];
            for (int t = 0; t < 6; ++t)
                rows[t] = std::clamp(first + t, 0, ch - 1);
            verticalPass(src, 1, rows, weights, cw, deep, m_colU.data() + kPad);
            verticalPass(src, 2, rows, weights, cw, deep, m_colV.data() + kPad);
            horizontalPass(m_colU.data(), cw, deep, m_u.data());
            horizontalPass(m_colV.data(), cw, deep, m_v.data());
            const uint8_t* luma = src->data[0] + static_cast<ptrdiff_t>(y) * src->linesize[0];
            if (deep) {
                toEightBits(reinterpret_cast<const uint16_t*>(luma), w, m_luma.data());
                luma = m_luma.data();
            }
            matrix.row(luma, m_u.data(), m_v.data(), reinterpret_cast<uint32_t*>(image->scanLine(y)), w);
        }
    }

private:
    static constexpr int kPad = 3; // chroma samples repeated past each end of a row

    KESTREL_AVX2_CLONES static void toEightBits(const uint16_t* in, int n, uint8_t* out) {
        for (int x = 0; x < n; ++x)
            out[x] = static_cast<uint8_t>(std::min((in[x] + 2) >> 2, 255));
    }

    // One chroma row from six, in 6 fractional bits; the row's ends repeated kPad places out.
    void verticalPass(const AVFrame* src, int plane, const int rows[6], const int* weights, int cw, bool deep,
                      int32_t* out) {
        const uint8_t* p[6];
        for (int t = 0; t < 6; ++t)
            p[t] = src->data[plane] + static_cast<ptrdiff_t>(rows[t]) * src->linesize[plane];
        if (deep)
            vertical16(reinterpret_cast<const uint16_t* const*>(p), weights, cw, out);
        else
            vertical8(p, weights, cw, out);
        for (int i = 1; i <= kPad; ++i) {
            out[-i] = out[0];
            out[cw - 1 + i] = out[cw - 1];
        }
    }
    KESTREL_AVX2_CLONES static void vertical8(const uint8_t* const* p, const int* k, int n, int32_t* out) {
        for (int i = 0; i < n; ++i)
            out[i] = (k[0] * p[0][i] + k[1] * p[1][i] + k[2] * p[2][i] + k[3] * p[3][i] + k[4] * p[4][i] +
                      k[5] * p[5][i] + 32) >>
                     6;
    }
    KESTREL_AVX2_CLONES static void vertical16(const uint16_t* const* p, const int* k, int n, int32_t* out) {
        for (int i = 0; i < n; ++i)
            out[i] = (k[0] * p[0][i] + k[1] * p[1][i] + k[2] * p[2][i] + k[3] * p[3][i] + k[4] * p[4][i] +
                      k[5] * p[5][i] + 32) >>
                     6;
    }
    // Full-size chroma from one padded row: pixel 2i lies a quarter before sample i, pixel 2i + 1 a quarter after it.
    // Rounded to 8 bits. `out` has room for an even count.
    void horizontalPass(const int32_t* padded, int cw, bool deep, uint8_t* out) const {
        horizontal(padded + kPad, cw, m_before, m_after, deep ? 20 : 18, out);
    }
    KESTREL_AVX2_CLONES static void horizontal(const int32_t* c, int cw, const int* b, const int* a, int shift,
                                               uint8_t* out) {
        const int32_t half = 1 << (shift - 1);
        for (int i = 0; i < cw; ++i) {
            const int32_t even =
                b[0] * c[i - 3] + b[1] * c[i - 2] + b[2] * c[i - 1] + b[3] * c[i] + b[4] * c[i + 1] + b[5] * c[i + 2];
            const int32_t odd =
                a[0] * c[i - 2] + a[1] * c[i - 1] + a[2] * c[i] + a[3] * c[i + 1] + a[4] * c[i + 2] + a[5] * c[i + 3];
            out[2 * i] = static_cast<uint8_t>(std::clamp((even + half) >> shift, 0, 255));
            out[2 * i + 1] = static_cast<uint8_t>(std::clamp((odd + half) >> shift, 0, 255));
        }
    }

    int m_after[6] = {}, m_before[6] = {};
    std::vector<uint8_t> m_luma, m_u, m_v;
    std::vector<int32_t> m_colU, m_colV;
};

} // namespace

void RenderView::preferScalerWithoutGathers() {
    const int detected = av_get_cpu_flags();
    if ((detected & AV_CPU_FLAG_AVX2) && !(detected & AV_CPU_FLAG_SLOW_GATHER))
        av_force_cpu_flags(detected | AV_CPU_FLAG_SLOW_GATHER);
}

// The image output's conversion, on a thread of its own. The view hands it a reference to the picture and what to
// make of it; the newest request replaces one not yet started. The finished image goes back to the view on the main
// thread, which paints it.
//
// A picture is scaled in one pass from its decoded size to the drawn size: the scaler works on the YUV planes
// (lanczos up to HD sizes, bicubic above them, where lanczos would cost as much as decoding; accurate rounding: fine
// lines and sharp colour edges stay) and writes full-size chroma at the drawn size, so every RGB pixel gets its own
// chroma; the picture's matrix is then applied pixel for pixel. Samples of more than 8 bits are rounded to 8 on the
// way, as the RGB has 8. A 4:2:0 picture drawn at its own size skips the scaler (OwnSizeConverter).
class RenderView::Converter {
public:
    struct Job {
        AVFrame* source = nullptr; // a reference of the job's own
        ConvertKey key;
    };

    explicit Converter(RenderView* view)
        : m_view(view), m_threads(std::clamp(QThread::idealThreadCount() / 2, 1, 4)), m_thread([this] { run(); }) {}
    ~Converter() {
        stop();
        m_thread.join();
        av_frame_free(&m_job.source);
        sws_freeContext(m_scale);
        av_frame_free(&m_middle);
    }

    // Ends the thread's work: a conversion under way still finishes, and nothing goes back to the view any more.
    void stop() {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_stop = true;
        }
        m_wake.notify_all();
    }

    // Queues a job; one still waiting is dropped for it.
    void submit(Job job) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            av_frame_free(&m_job.source);
            m_job = job;
            m_hasJob = true;
        }
        m_wake.notify_all();
    }

    // The finished image, if there is one.
    bool take(QImage* image, ConvertKey* key) {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_hasResult) return false;
        *image = std::move(m_result);
        *key = m_resultKey;
        m_result = QImage();
        m_hasResult = false;
        return true;
    }

    // An image the view no longer paints, for the next conversion of the same size.
    void giveBack(QImage image) {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!image.isNull() && image.isDetached()) m_spare = std::move(image);
    }

    // Waits until nothing is waiting or under way (at most `ms`).
    void waitIdle(int ms) {
        std::unique_lock<std::mutex> guard(m_lock);
        m_idle.wait_for(guard, std::chrono::milliseconds(ms), [this] { return !m_hasJob && !m_busy; });
    }

private:
    void run() {
        pthread_setname_np(pthread_self(), "ks-convert"); // named for profilers and debuggers
        std::unique_lock<std::mutex> guard(m_lock);
        for (;;) {
            m_wake.wait(guard, [this] { return m_stop || m_hasJob; });
            if (m_stop) return;
            Job job = m_job;
            m_job = Job{};
            m_hasJob = false;
            m_busy = true;
            QImage image = std::move(m_spare);
            m_spare = QImage();
            guard.unlock();

            const bool ok = convert(job, &image);
            av_frame_free(&job.source);

            guard.lock();
            if (m_stop) return; // the view may be gone
            m_busy = false;
            // A failed conversion hands back no image, so that the view knows it is over.
            m_result = ok ? std::move(image) : QImage();
            m_resultKey = job.key;
            m_hasResult = true;
            // Queued to the view's thread; a call still queued when the view goes is dropped with it.
            QMetaObject::invokeMethod(
                m_view, [view = m_view] { view->adoptConverted(); }, Qt::QueuedConnection);
            if (!m_hasJob) m_idle.notify_all();
        }
    }

    bool convert(const Job& job, QImage* image) {
        const ConvertKey& k = job.key;
        const AVFrame* src = job.source;
        if (k.srcW == k.dstW && k.srcH == k.dstH && convertsAtOwnSize(k.srcFormat)) {
            // Drawn at its own size: no scaler, and none kept for it.
            sws_freeContext(m_scale);
            m_scale = nullptr;
            av_frame_free(&m_middle);
            std::fill(m_geometry, m_geometry + 5, 0);
            m_range = -1;
            if (image->width() != k.dstW || image->height() != k.dstH || image->format() != QImage::Format_RGB32)
                *image = QImage(k.dstW, k.dstH, QImage::Format_RGB32);
            if (image->isNull()) return false;
            m_ownSize.convert(src, RgbMatrix(k.colorspace, k.fullRange != 0), image);
            finish(k, image);
            return true;
        }
        const int geometry[5] = {k.srcW, k.srcH, k.srcFormat, k.dstW, k.dstH};
        if (!std::equal(geometry, geometry + 5, m_geometry) || !m_scale) {
            sws_freeContext(m_scale);
            m_scale = nullptr;
            av_frame_free(&m_middle);
            std::fill(m_geometry, m_geometry + 5, 0);
            m_range = -1;
            // Every source row passes the horizontal filter, whose taps grow with the reduction: above HD sizes
            // lanczos costs about as much as decoding the picture, and bicubic two thirds of that.
            const bool large = static_cast<int64_t>(k.srcW) * k.srcH > 1920 * 1080;
            m_scale = makeScaler(k.srcW, k.srcH, k.srcFormat, k.dstW, k.dstH, AV_PIX_FMT_YUV444P,
                                 (large ? SWS_BICUBIC : SWS_LANCZOS) | SWS_ACCURATE_RND, m_threads);
            m_middle = av_frame_alloc();
            if (m_middle) {
                m_middle->format = AV_PIX_FMT_YUV444P;
                m_middle->width = k.dstW;
                m_middle->height = k.dstH;
            }
            if (!m_scale || !m_middle || av_frame_get_buffer(m_middle, 0) < 0) return false;
            std::copy(geometry, geometry + 5, m_geometry);
        }
        if (m_range != k.fullRange) {
            // YUV stays in the picture's own range; the matrix below reads it.
            sws_setColorspaceDetails(m_scale, sws_getCoefficients(SWS_CS_DEFAULT), k.fullRange,
                                     sws_getCoefficients(SWS_CS_DEFAULT), k.fullRange, 0, 1 << 16, 1 << 16);
            m_range = k.fullRange;
        }
        if (image->width() != k.dstW || image->height() != k.dstH || image->format() != QImage::Format_RGB32)
            *image = QImage(k.dstW, k.dstH, QImage::Format_RGB32);
        if (image->isNull()) return false;
        // The frame call: it runs the scaler's slice threads, where the pointer call scales on this thread alone
        // (a 4K picture brought to a window took 7.8 ms that way, 4.0 ms in bands).
        if (sws_scale_frame(m_scale, m_middle, src) < 0) return false;
        RgbMatrix(k.colorspace, k.fullRange != 0).convert(m_middle, image);
        finish(k, image);
        return true;
    }

    // Colour adjustment, flips and the pixel density, on the converted picture.
    static void finish(const ConvertKey& k, QImage* image) {
        if (k.colour) adjustColours(image, k.values);
        if (k.flipX || k.flipY) image->mirror(k.flipX, k.flipY);
        image->setDevicePixelRatio(k.scale);
    }

    RenderView* const m_view;
    const int m_threads;
    std::mutex m_lock; // guards everything below up to m_spare
    std::condition_variable m_wake, m_idle;
    bool m_stop = false, m_hasJob = false, m_busy = false, m_hasResult = false;
    Job m_job;
    QImage m_result, m_spare;
    ConvertKey m_resultKey;
    // The converter thread's own: its scaler contexts and what they were made for.
    SwsContext* m_scale = nullptr; // the picture -> YUV with full-size chroma at the drawn size
    AVFrame* m_middle = nullptr;
    OwnSizeConverter m_ownSize; // pictures drawn at their own size
    int m_geometry[5] = {};
    int m_range = -1;
    std::thread m_thread; // last: starts once the fields above exist
};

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
    } else {
        m_converter = std::make_unique<Converter>(this);
    }
}

RenderView::~RenderView() {
    if (m_converter) {
        // Its thread may be in the middle of a 4K picture, and its scaler's threads end with it: they are waited for
        // off this thread, where the next file opens. From here on nothing comes back to the view.
        m_converter->stop();
        Converter* converter = m_converter.release();
        platform::tearDownInBackground("ks-convert-down", [converter] { delete converter; });
    }
    av_frame_free(&m_source);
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
    if (m_gl) m_gl->setFormat(w, h, pitch, m_aspect);
    m_width = w;
    m_height = h;
    m_pitch = pitch;
    m_placedWidth = w;
    m_placedHeight = h;
    ES2Renderer::placedPictureSize(&m_placedWidth, &m_placedHeight);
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
        keepFrame(f, p.fullRange); // the decoder's frame itself: one more reference, no copy
        return;
    }
    keepPlanes(p.data, p.linesize, p.format, p.colorspace, p.fullRange);
    ++m_sourceSerial;
}

void RenderView::keepFrame(const AVFrame* frame, bool fullRange) {
    if (!m_source) m_source = av_frame_alloc();
    if (!m_source) return;
    av_frame_unref(m_source);
    if (av_frame_ref(m_source, frame) < 0) return;
    // The picture's size as given to setFormat (a frame may carry a few rows of padding).
    m_source->width = std::min(m_source->width, std::max(m_width, 1));
    m_source->height = std::min(m_source->height, std::max(m_height, 1));
    m_sourceFullRange = fullRange;
    ++m_sourceSerial;
}

void RenderView::updateFrame(const AVFrame* frame, bool fullRange) {
    if (!frame || !frame->data[0] || m_width <= 0 || m_height <= 0) return;
    if (m_gl) {
        ks_picture_planes p{};
        for (int i = 0; i < 3; ++i) {
            p.data[i] = frame->data[i];
            p.linesize[i] = frame->linesize[i];
        }
        p.inFrame = true;
        p.format = frame->format;
        p.colorspace = frame->colorspace;
        p.fullRange = fullRange;
        m_gl->updatePicture(p, m_height);
        return;
    }
    keepFrame(frame, fullRange);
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
    ++m_sourceSerial;
}

void RenderView::render() {
    if (GetGlobalValue()->inBackground.load()) return;
    if (m_gl) {
        m_gl->update();
        return;
    }
    if (!isVisible()) return;
    ConvertKey key;
    if (!wantedKey(&key)) {
        repaint();
        notePresented();
        return;
    }
    if (key == m_imageKey && !m_image.isNull()) {
        // Nothing new to convert (a colour or setting check): painted and handed to the window system now.
        repaint();
        notePresented();
        return;
    }
    // Painted as soon as the converter has the image, which then reaches the screen.
    requestConversion(key, true);
}

void RenderView::clearTexture() {
    if (GetGlobalValue()->inBackground.load()) return;
    if (m_gl) {
        m_gl->clearTexture();
        m_gl->update();
        return;
    }
    av_frame_free(&m_source);
    ++m_sourceSerial;
    m_image = QImage();
    m_imageKey = ConvertKey{};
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
    update();
}

void RenderView::resizeEvent(QResizeEvent*) {
    if (m_gl) m_gl->setGeometry(rect());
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

bool RenderView::wantedKey(ConvertKey* key) const {
    if (!m_source || !m_source->data[0] || m_source->width <= 0 || m_source->height <= 0) return false;
    const qreal scale = pixelScale();
    const QRect r = pictureRect();
    GlobalValue* g = GetGlobalValue();
    key->srcW = m_source->width;
    key->srcH = m_source->height;
    key->srcFormat = m_source->format;
    key->dstW = std::max(1, static_cast<int>(std::lround(r.width() * scale)));
    key->dstH = std::max(1, static_cast<int>(std::lround(r.height() * scale)));
    key->colorspace = ks_picture_colorspace(m_source->colorspace, m_source->width, m_source->height);
    key->fullRange = m_sourceFullRange ? 1 : 0;
    key->colour = g->colorEnabled.load() ? 1 : 0;
    if (key->colour)
        for (int i = 0; i < 3; ++i)
            key->values[i] = g->colorValues[i].load();
    key->flipX = m_flipX;
    key->flipY = m_flipY;
    key->scale = scale;
    key->source = m_sourceSerial;
    return true;
}

void RenderView::requestConversion(const ConvertKey& key, bool announce) {
    if (announce) m_announce = true;
    if (m_requested && key == m_requestedKey) return;
    Converter::Job job;
    job.source = av_frame_clone(m_source);
    if (!job.source) return;
    job.key = key;
    m_requestedKey = key;
    m_requested = true;
    m_converter->submit(job);
}

void RenderView::adoptConverted() {
    QImage image;
    ConvertKey key;
    if (!m_converter || !m_converter->take(&image, &key)) return;
    if (key == m_requestedKey) m_requested = false;
    if (image.isNull()) return; // the conversion failed: the last picture stands
    m_converter->giveBack(std::move(m_image));
    m_image = std::move(image);
    m_imageKey = key;
    if (!isVisible()) return;
    repaint();
    if (m_announce) {
        // An older picture painted while a newer one is being converted reached the screen too.
        if (!m_requested) m_announce = false;
        notePresented();
    }
}

void RenderView::paintEvent(QPaintEvent* event) {
    if (m_gl) return;
    QPainter painter(this);
    const QRect r = pictureRect();
    ConvertKey key;
    if (!wantedKey(&key)) {
        painter.fillRect(event->rect(), Qt::black);
        return;
    }
    // A new size, flip or colour: the converter makes the picture again; until then the last image stands in.
    if (!(key == m_imageKey)) requestConversion(key, false);
    if (m_image.isNull()) {
        painter.fillRect(event->rect(), Qt::black);
        return;
    }
    if (r != rect()) {
        const QRegion around = QRegion(event->rect()).subtracted(r);
        for (const QRect& part : around)
            painter.fillRect(part, Qt::black);
    }
    const QSize logical = (QSizeF(m_image.size()) / m_image.devicePixelRatio()).toSize();
    if (logical == r.size()) {
        if (m_image.devicePixelRatio() != devicePixelRatioF()) painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(r.topLeft(), m_image);
    } else {
        painter.drawImage(r, m_image);
    }
}

QImage RenderView::grabPicture() {
    if (m_gl) return m_gl->grabFramebuffer();
    // A conversion under way is painted first: the grab shows what the view is about to show.
    if (m_converter && m_requested) {
        m_converter->waitIdle(5000);
        adoptConverted();
    }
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
    const double w = std::max(m_placedWidth, 1);
    const double hp = m_aspect > 0 ? m_placedHeight / m_aspect : 1.0;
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
    // The first placement has nothing to move from: the first picture appears where it stays.
    const bool atOnce = !m_placed || mode == m_fillMode;
    m_fillMode = mode;
    QWidget* parent = parentWidget();
    if (!parent) return;
    const QRect target = placement(parent->width(), parent->height());
    m_placed = true;
    if (atOnce || !isVisible()) {
        setGeometry(target); // the first placement, or the same mode again: placed at once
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
