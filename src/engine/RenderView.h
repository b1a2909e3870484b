#pragma once
// The software video surface: shows the decoded pictures and places itself in its parent by the scaling mode (0 fit,
// 1 stretch, 2 fill, anything else native size).
//
// Two outputs, one behaviour:
//  - GL: a GL widget draws through ES2Renderer (YUV to RGB in the shaders), for a GL that runs on graphics hardware;
//  - image: the picture is converted to RGB at the view's size with the scaler (the same matrix, range and colour
//    adjustment) and painted as an image, which the window system takes through its shared-memory path. Under a
//    software GL renderer this costs a fraction of the GL output, whose drawing and window composition all run on the
//    CPU, and it needs no GL at all.
// Either way a picture is presented once, when render() is called after its upload, and the view is an ordinary
// widget of its parent: captions and bars stack over it.
#include "engine/ES2Renderer.h"

#include <QImage>
#include <QRect>
#include <QWidget>
#include <memory>
#include <vector>

struct ks_picture;
struct AVFrame;
struct SwsContext;

class RenderView : public QWidget {
    Q_OBJECT
public:
    enum Output { ImageOutput, GLOutput };
    // The image output when the GL renderer would be a software one (or there is no GL), else GL.
    // KESTREL_VIDEO_OUTPUT=image or gl decides instead.
    static Output defaultOutput();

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
    // What the view shows, at its size in device pixels.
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
    QRect placement(int W, int H) const;
    // Pixels per point the picture is drawn at: the screen's own with full pixel density set, else one.
    qreal pixelScale() const;
    void notePresented();
    // Image output: the picture as RGB at the view's size (converted again when the picture, the size or the colour
    // values changed); false without a picture.
    bool convert();
    QRect pictureRect() const;
    void keepPlanes(const uint8_t* const data[3], const int linesize[3], int format, int colorspace, bool fullRange);

    const Output m_output;
    GLSurface* m_gl = nullptr; // the GL output's widget, a child filling the view
    int m_width = 0, m_height = 0, m_pitch = 0;
    float m_aspect = 1.0f;
    int m_fillMode = 0;
    bool m_placed = false;
    int m_presented = 0;
    bool m_flipX = false, m_flipY = false;

    // Image output: the picture shown last (a reference to the decoder's frame, or a copy of planes that live in a
    // queue slot), its colours, and what it was converted to.
    AVFrame* m_source = nullptr;
    bool m_sourceFullRange = false;
    SwsContext* m_sws = nullptr;
    QImage m_image;
    bool m_dirty = true;
    struct ConvertKey {
        int srcW = 0, srcH = 0, srcFormat = -1, dstW = 0, dstH = 0;
        int colorspace = -1, fullRange = -1, colour = 0;
        float values[3] = {0, 0, 0};
        bool operator==(const ConvertKey&) const = default;
    } m_key;
};
