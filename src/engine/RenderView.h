#pragma once
// The software video surface: shows the decoded pictures and places itself in its parent by the scaling mode (0 fit,
// 1 stretch, 2 fill, anything else native size).
//
// Two outputs, one behaviour:
//  - GL: a GL widget draws through ES2Renderer (YUV to RGB in the shaders), for a GL that runs on graphics hardware;
//  - image: the picture is converted to RGB at the view's size with the scaler (the same matrix, range and colour
//    adjustment) and painted as an image, which the window system takes through its shared-memory path. Under a
//    software GL renderer this costs a fraction of the GL output, whose drawing and window composition all run on the
//    CPU, and it needs no GL at all. The conversion runs on the view's own converter thread: the main thread, which
//    also takes the user's input and drives the frame loop, only hands the picture over and paints the finished
//    image.
// Either way a picture is scaled once, from its decoded size to the size it is drawn at, and presented once, when
// render() is called after its upload (the image output: as soon as its conversion is done). The view is an ordinary
// widget of its parent: captions and bars stack over it.
#include "engine/ES2Renderer.h"

#include <QImage>
#include <QRect>
#include <QWidget>
#include <memory>
#include <vector>

struct ks_picture;
struct AVFrame;

class RenderView : public QWidget {
    Q_OBJECT
public:
    enum Output { ImageOutput, GLOutput };
    // The image output when the GL renderer would be a software one (or there is no GL), else GL.
    // KESTREL_VIDEO_OUTPUT=image or gl decides instead.
    static Output defaultOutput();
    // The scaler's horizontal filter without gathers. Its AVX2 routine reads each tap with a gather; the other one
    // gives the same samples and, bringing a 4K picture to a window, took 5.0 ms where the gathering one took 7.2 on
    // an AMD EPYC (no difference from HD sizes). The choice is process-wide and read as each scaler is made, so this
    // runs once at start-up, before any thread makes one.
    static void preferScalerWithoutGathers();

    explicit RenderView(QWidget* parent = nullptr, Output output = defaultOutput());
    ~RenderView() override;

    Output output() const { return m_output; }
    // Sets up the surface (the GL part follows when the widget first gets its context).
    void initRenderer();
    void setFormat(int w, int h, int pitch, float aspect);
    // Takes a picture now, so its queue slot may be reused as soon as this returns.
    void updateTexture(const ks_picture* picture);
    void updateTextureYUV(const uint8_t* y, const uint8_t* u, const uint8_t* v);
    void updateTextureYUV(const uint8_t* y, const uint8_t* u, const uint8_t* v, int yWidth, int uWidth, int vWidth);
    // Takes a decoded picture held in a frame (its planes, format and AVColorSpace; `fullRange` its range), keeping a
    // reference to it rather than a copy. The size is the one given to setFormat.
    void updateFrame(const AVFrame* frame, bool fullRange);
    // Presents the picture taken last (with the current colour values), unless the application is in the background.
    void render();
    void clearTexture();
    void setScalingMode(int mode);
    // Mirrors the picture left-right and/or upside down.
    void setFlip(bool horizontal, bool vertical);
    int fillMode() const { return m_fillMode; }
    void setFillMode(int mode) { m_fillMode = mode; }
    // Re-places the view in its parent with the stored mode.
    void layoutSubviews();
    // The frame the view takes in its parent after a rotation (parent width and height exchanged).
    QRect getRotateFrame() const;

    // The GL output's renderer (nullptr for the image output).
    ES2Renderer* renderer();
    int pictureWidth() const { return m_width; }
    int pictureHeight() const { return m_height; }
    int picturePitch() const { return m_pitch; }
    float aspect() const { return m_aspect; }
    // Pictures presented since creation (tests, the probe).
    int presentedCount() const { return m_presented; }
    // What the view shows, at its size in device pixels (after a conversion under way has been painted).
    QImage grabPicture();
    // The size in pixels the picture was last drawn at (before the window system scales it to the view).
    QSize drawnSize() const;

signals:
    // A picture reached the screen.
    void presented();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    class GLSurface;
    class Converter;
    struct ConvertKey {
        int srcW = 0, srcH = 0, srcFormat = -1, dstW = 0, dstH = 0;
        int colorspace = -1, fullRange = -1, colour = 0;
        float values[3] = {0, 0, 0};
        bool flipX = false, flipY = false;
        qreal scale = 1;
        uint64_t source = 0; // which picture (each upload is a new one)
        bool operator==(const ConvertKey&) const = default;
    };
    QRect placement(int W, int H) const;
    // Pixels per point the picture is drawn at: the screen's own with full pixel density set, else one.
    qreal pixelScale() const;
    void notePresented();
    // Image output: what the picture is to be converted to now; false without a picture.
    bool wantedKey(ConvertKey* key) const;
    // Image output: has the converter make the image for `key`, unless it is shown or under way. `announce`: its
    // painting counts as a presentation.
    void requestConversion(const ConvertKey& key, bool announce);
    // Image output: takes the converter's finished image and paints it.
    void adoptConverted();
    QRect pictureRect() const;
    void keepPlanes(const uint8_t* const data[3], const int linesize[3], int format, int colorspace, bool fullRange);
    // Image output: keeps a reference to the frame as the picture to show.
    void keepFrame(const AVFrame* frame, bool fullRange);

    const Output m_output;
    GLSurface* m_gl = nullptr; // the GL output's widget, a child filling the view
    int m_width = 0, m_height = 0, m_pitch = 0;
    int m_placedWidth = 0, m_placedHeight = 0; // the size the picture takes at its native size
    float m_aspect = 1.0f;
    int m_fillMode = 0;
    bool m_placed = false;
    int m_presented = 0;
    bool m_flipX = false, m_flipY = false;

    // Image output: the picture shown last (a reference to the decoder's frame, or a copy of planes that live in a
    // queue slot) and its colours; the image painted, what it was made from, and what the converter is making.
    AVFrame* m_source = nullptr;
    bool m_sourceFullRange = false;
    uint64_t m_sourceSerial = 0;
    std::unique_ptr<Converter> m_converter;
    QImage m_image;
    ConvertKey m_imageKey, m_requestedKey;
    bool m_requested = false; // a conversion is under way
    bool m_announce = false;  // its painting counts as a presentation
};
