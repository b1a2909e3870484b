#pragma once
// The software video surface: a GL widget that shows the decoded pictures through ES2Renderer and places itself in
// its parent by the scaling mode (0 fit, 1 stretch, 2 fill, anything else native size).
#include "engine/ES2Renderer.h"

#include <QOpenGLWidget>
#include <QRect>
#include <memory>
#include <vector>

struct ks_picture;

class RenderView : public QOpenGLWidget {
    Q_OBJECT
public:
    explicit RenderView(QWidget* parent = nullptr);
    ~RenderView() override;

    // Sets up the surface (the GL part follows when the widget first gets its context).
    void initRenderer();
    void setFormat(int w, int h, int pitch, float aspect);
    // Uploads a picture now, so its queue slot may be reused as soon as this returns.
    void updateTexture(const ks_picture* picture);
    void updateTextureYUV(const uint8_t* y, const uint8_t* u, const uint8_t* v);
    void updateTextureYUV(const uint8_t* y, const uint8_t* u, const uint8_t* v, int yWidth, int uWidth, int vWidth);
    // Draws (presents on the next paint), unless the application is in the background.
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

    ES2Renderer* renderer() { return &m_renderer; }
    int pictureWidth() const { return m_width; }
    int pictureHeight() const { return m_height; }
    int picturePitch() const { return m_pitch; }
    float aspect() const { return m_aspect; }
    // Pictures presented since creation (tests, the probe).
    int presentedCount() const { return m_presented; }

protected:
    void initializeGL() override;
    void resizeGL(int w, int h) override;
    void paintGL() override;

private:
    QRect placement(int W, int H) const;

    ES2Renderer m_renderer;
    int m_width = 0, m_height = 0, m_pitch = 0;
    float m_aspect = 1.0f;
    int m_fillMode = 0;
    bool m_placed = false;
    int m_presented = 0;
    // A picture that arrived before the GL context existed: its planes copied, with their layout and colours.
    struct Pending {
        std::vector<uint8_t> plane[3];
        int linesize[3] = {0, 0, 0};
        int format = -1, colorspace = 2;
        bool fullRange = false, inFrame = false;
    } m_pending;
    void uploadPending();
};
