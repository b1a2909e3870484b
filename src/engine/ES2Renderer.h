#pragma once
// The software video surface's renderer: three luminance textures (Y, U, V), YUV to RGB in a fragment shader
// (optionally with brightness, contrast and saturation), one quad per draw.
//
// Runs inside the GL context of RenderView's GL output: init and the draw are called with that context current.
// The textures are sized to the picture, so no picture is ever cut.
//
// Pictures come in any planar YUV layout the core passes on (see ks_surface_layout): chroma at half or full size,
// 8 bits per sample in byte textures, 9 to 16 bits in 16-bit textures. A 3x3 matrix and an offset applied to the
// samples first turn them into what the programs' own conversion expects (8-bit BT.601 video in its limited range),
// so every picture is drawn with its own matrix and range; for 8-bit BT.601 limited-range pictures they are the
// identity.
#include <QOpenGLFunctions>
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <vector>

class QOpenGLContext;
struct ks_picture_planes;

// Shader sources and building (free functions).
const char* vertexShaderSource();
const char* pixelShaderSource(int index); // fragment source of program 0-3
const char* Shader1();                    // program 0: colour adjustment
const char* Shader2();                    // program 1: plain
const char* Shader3();                    // program 2: tinted
const char* Shader4();                    // program 3: tinted
bool compileShaderWithChar(QOpenGLFunctions* gl, GLuint* shader, GLenum type, const char* source);
bool linkProgram(QOpenGLFunctions* gl, GLuint program);
void destroyShaders(QOpenGLFunctions* gl, GLuint vertShader, GLuint fragShader, GLuint program);

class ES2Renderer : protected QOpenGLFunctions {
public:
    ES2Renderer();
    ~ES2Renderer();
    ES2Renderer(const ES2Renderer&) = delete;
    ES2Renderer& operator=(const ES2Renderer&) = delete;

    // Builds the programs and the textures; the context must be current. False when a program failed.
    bool init();
    bool isReady() const { return m_ready; }
    // The drawable's size in pixels and the framebuffer the draw goes to.
    void resizeFromLayer(int backingWidth, int backingHeight, GLuint framebuffer);
    void setFormat(int w, int h, int pitch, float aspect);
    // The size a picture of w x h takes at its native size: larger than 1920 x 1080, it is fitted into that, in whole
    // multiples of 4. The picture itself keeps every pixel, and is scaled once, to the size it is drawn at.
    static void placedPictureSize(int* w, int* h);
    // Kr and Kb of the matrix a picture of this AVColorSpace is drawn with (BT.601 for any the programs do not know).
    static void matrixWeights(int colorspace, double* kr, double* kb);
    // Uploads a picture record's planes (the payload after the time): Y pitch × height, then U and V.
    void updateTexture(const uint8_t* planes);
    // Three separate planes at the picture's pitch.
    void updateTextureYUV(const uint8_t* y, const uint8_t* u, const uint8_t* v);
    // Three planes with their own row widths.
    void updateTextureYUV(const uint8_t* y, const uint8_t* u, const uint8_t* v, int yWidth, int uWidth, int vWidth);
    // A picture's planes where they are (ks_get_picture_planes): its layout, matrix and range come with it.
    void updatePicture(const ks_picture_planes& planes);
    // 16-bit textures for samples of more than 8 bits when the GL has them (the default); off, such samples are cut
    // to 8 bits on upload, as on a GL without them.
    static void setSixteenBitTextures(bool on);
    void clearTexture();
    // Deletes the programs and textures; only with the renderer's own context current (else nothing).
    void release();
    // Draws the quad into the framebuffer (the caller presents it). Nothing without a working program.
    void render();
    QOpenGLContext* getContext() const { return m_context; }
    void setParentController(QWidget* parent) { parentView = parent; }

    int width = 0, height = 0, pitch = 0;
    float aspect = 1.0f;
    bool isRendering = false;
    // Mirroring of the quad: -1 flips left-right (x) or upside down (y).
    float flipX = 1.0f, flipY = 1.0f;

private:
    // How the textures hold the picture: chroma subsampling, 1 or 2 bytes per texel, and the sample transform.
    struct Layout {
        int chromaShiftW = 1, chromaShiftH = 1;
        int bytesPerTexel = 1;
        int depth = 8;      // bits per sample as uploaded
        int colorspace = 2; // AVCOL_SPC_UNSPECIFIED
        bool fullRange = false;
        bool operator==(const Layout&) const = default;
    };
    void setLayout(const Layout& layout);
    void ensureTextures();
    // Uploads `rows` rows of a plane (rowBytes apart) at the texture's width; rows of the texture below them repeat
    // the last one.
    void uploadPlane(int index, const uint8_t* data, int rowBytes, int rows, int shiftDown);

    QOpenGLContext* m_context = nullptr;
    int backingWidth = 0, backingHeight = 0;
    GLuint defaultFramebuffer = 0;
    GLuint program[4] = {0, 0, 0, 0};
    QPointer<QWidget> parentView;
    GLuint textureId[3] = {0, 0, 0};
    int texWidth[3] = {0, 0, 0}, texHeight[3] = {0, 0, 0};
    GLint positionLoc[4] = {}, texcoordLoc[4] = {};
    GLint Y_texture[4] = {}, U_texture[4] = {}, V_texture[4] = {};
    GLint brightnessLoc[4] = {}, contrastLoc[4] = {}, saturationLoc[4] = {};
    GLint yuvMatrixLoc[4] = {}, yuvOffsetLoc[4] = {};
    bool m_ready = false;
    bool m_rowLength = false; // the GL unpacks rows of any length (no packing copy)
    bool m_norm16 = false;    // the GL has normalized 16-bit textures
    Layout m_layout;
    int texBytes[3] = {0, 0, 0};
    float m_yuvMatrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    float m_yuvOffset[3] = {0, 0, 0};
    std::vector<uint8_t> m_rowScratch;
};
