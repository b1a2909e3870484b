// The core's headers come before Qt's: Qt defines "slots" as a macro.
#include "engine/ks_queue.h"

#include "engine/ES2Renderer.h"

#include "shell/SettingValue.h"

#include <QOpenGLContext>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavutil/pixfmt.h>
}

#ifndef GL_UNPACK_ROW_LENGTH
#define GL_UNPACK_ROW_LENGTH 0x0CF2
#endif
#ifndef GL_RED
#define GL_RED 0x1903
#endif
#ifndef GL_R16
#define GL_R16 0x822A
#endif

namespace {

// Process-wide and atomic, so it can be set from a different thread than the one drawing.
// updatePicture() reads it for each picture, so a change shows from the next upload on.
std::atomic<bool> g_sixteenBitTextures{true};

// render() gives the quad's corners at plus and minus 0.5; doubling x and y here takes them to the
// clip-space edges at plus and minus 1.
const char kVertex[] = "attribute vec4 position;\n"
                       "attribute vec2 texcoord;\n"
                       "varying vec2 v_texcoord;\n"
                       "void main(){\n"
                       "gl_Position = position;\n"
                       "gl_Position.xy = position.xy * 2.0;\n"
                       "v_texcoord = texcoord;}\n";

// Shared by the four programs. Each plane has a one-channel texture read through .r, which holds
// the sample for GL_LUMINANCE and for GL_RED textures alike, so one source serves 8-bit and 16-bit
// uploads.
#define KS_FRAGMENT_HEADER                                                                                             \
    "#ifdef GL_ES\n"                                                                                                   \
    "precision highp float;\n"                                                                                         \
    "#endif\n"                                                                                                         \
    "varying vec2 v_texcoord;\n"                                                                                       \
    "uniform sampler2D Y_texture;\n"                                                                                   \
    "uniform sampler2D U_texture;\n"                                                                                   \
    "uniform sampler2D V_texture;\n"                                                                                   \
    "uniform mat3 YuvMatrix;\n"                                                                                        \
    "uniform vec3 YuvOffset;\n"

// Opens main() and leaves it open, so the text that follows has to close the brace. After it, y, u
// and v are on the scale of 8-bit BT.601 limited-range codes divided by 255, whatever the
// picture's own coding.
#define KS_FRAGMENT_SAMPLES                                                                                            \
    "void main(){\n"                                                                                                   \
    "vec3 s = YuvMatrix*vec3(texture2D(Y_texture,v_texcoord).r,texture2D(U_texture,v_texcoord).r,"                     \
    "texture2D(V_texture,v_texcoord).r)+YuvOffset;\n"                                                                  \
    "float y = s.x;\n"                                                                                                 \
    "float u = s.y;\n"                                                                                                 \
    "float v = s.z;\n"                                                                                                 \
    "vec4 color = vec4(1,1,1,1);\n"

// These factors, with the 1.1643 luma gain, are repeated in the `program` matrix of
// sampleTransform(), which inverts them. Change one without the other and pictures that are not
// BT.601 limited range come out in the wrong colours.
#define KS_FRAGMENT_RGB                                                                                                \
    "color.r = y+1.5958*v;\n"                                                                                          \
    "color.g = y-0.39173*u-0.81290*v;\n"                                                                               \
    "color.b = y+2.017*u;\n"

// Contrast, Brightness and Saturation are neutral at 1. Contrast stretches luma around 0.5: at
// 1.5, a y of 0.8 becomes 0.8 + 0.3 * 0.5 = 0.95 and a y of 0.3 becomes 0.2. Saturation scales the
// centred chroma, so 0 gives grey, and Brightness multiplies the finished colour.
const char kShader1[] =
    KS_FRAGMENT_HEADER "uniform float Contrast;\n"
                       "uniform float Brightness;\n"
                       "uniform float Saturation;\n" KS_FRAGMENT_SAMPLES "y = 1.1643*(y-0.0625);\n"
                       "u = (u-0.5)*Saturation;\n"
                       "v = (v-0.5)*Saturation;\n"
                       "y = y+ (y-0.5)*(Contrast-1.0);\n" KS_FRAGMENT_RGB "color = color*Brightness;\n"
                       "gl_FragColor = color;\n"
                       "}\n";

// The same conversion as the first program without the three adjustments; render() picks it when
// the colour controls are off.
const char kShader2[] = KS_FRAGMENT_HEADER KS_FRAGMENT_SAMPLES "y = 1.1643*(y-0.0625);\n"
                                                               "u = u-0.5;\n"
                                                               "v = v-0.5;\n" KS_FRAGMENT_RGB "gl_FragColor = color;\n"
                                                               "}\n";

const char kShader3[] = KS_FRAGMENT_HEADER KS_FRAGMENT_SAMPLES "y = 1.1643*(y-0.0625);\n"
                                                               "y = (y*1.15)*(y*1.15);\n"
                                                               "gl_FragColor = vec4(y*2.0,y*1.2,y*1.2,y*1.2);\n"
                                                               "}\n";

// Lifts blue more than red and green, then bends each channel by 0.4c + 1.1c^2: 0.5 drops to
// 0.475, while 1.0 reaches 1.5 and is clamped to full on output.
const char kShader4[] =
    KS_FRAGMENT_HEADER KS_FRAGMENT_SAMPLES "y = 1.1643*(y-0.0625);\n"
                                           "u = u-0.5;\n"
                                           "v = v-0.5;\n" KS_FRAGMENT_RGB "color.r = color.r*1.05;\n"
                                           "color.g = color.g*1.05;\n"
                                           "color.b = color.b*1.20;\n"
                                           "gl_FragColor = color*0.4+1.1*color*color;\n"
                                           "}\n";

// Kr and Kb of the matrix a picture was coded with, as the scaler takes them from its colour space; anything it has no
// coefficients for is BT.601.
void lumaWeights(int colorspace, double* kr, double* kb) {
    switch (colorspace) {
    case AVCOL_SPC_BT709:
        *kr = 0.2126, *kb = 0.0722;
        return;
    case AVCOL_SPC_FCC:
        *kr = 0.30, *kb = 0.11;
        return;
    case AVCOL_SPC_SMPTE240M:
        *kr = 0.212, *kb = 0.087;
        return;
    case AVCOL_SPC_BT2020_NCL: // and constant luminance alike
    case AVCOL_SPC_BT2020_CL:
        *kr = 0.2627, *kb = 0.0593;
        return;
    default:
        *kr = 0.299, *kb = 0.114;
        return;
    }
}

bool isBt601(int colorspace) {
    double kr, kb;
    lumaWeights(colorspace, &kr, &kb);
    return kr == 0.299 && kb == 0.114;
}

using Mat3 = double[3][3];

// `out` must be a different matrix from `a` and `b`, as it is written while they are still being
// read.
void multiply(const Mat3 a, const Mat3 b, Mat3 out) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            out[r][c] = a[r][0] * b[0][c] + a[r][1] * b[1][c] + a[r][2] * b[2][c];
}

// Inverse by cofactors over the determinant. A singular matrix would divide by zero; the one
// passed in here, the programs' own, has a determinant of about 6.4.
void invert(const Mat3 m, Mat3 out) {
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            // Taking the minor's rows and columns cyclically builds the cofactor's sign in, and
            // swapping r and c transposes it. For r = 0, c = 1 the numerator is m[2][1]*m[0][2] -
            // m[2][2]*m[0][1], already negated.
            const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
            out[r][c] = (m[r1][c1] * m[r2][c2] - m[r1][c2] * m[r2][c1]) / det;
        }
}

// The sample transform (column-major matrix, offset) for texels that hold codes of `depth` bits as fractions of
// `textureMax`. The programs compute colour = P (s - c0) for s = 8-bit code / 255 of BT.601 limited-range video;
// the transform gives s = P^-1 M (Y', Cb, Cr) + c0, with (Y', Cb, Cr) the picture's own normalized values and M its
// matrix, so the programs' result is the picture's colour. Codes of more than 8 bits are 8-bit codes times
// 2^(depth - 8), so a 10-bit texel of a 16-bit texture scales by 65535 / 1020 (about 64).
void sampleTransform(int colorspace, bool fullRange, int depth, double textureMax, float matrix[9], float offset[3]) {
    // How many codes of this depth make up one 8-bit code: 1 for 8 bits, 4 for 10 bits.
    const double k = std::ldexp(1.0, depth - 8);
    if (!fullRange && isBt601(colorspace)) {
        // The programs already decode this coding, so only the texel scale is left to correct:
        // exactly 1 for 8-bit textures, which makes the matrix the identity. In a flat 3 x 3 array
        // the diagonal sits at indices 0, 4 and 8, hence i % 4.
        const double scale = textureMax / (255 * k);
        for (int i = 0; i < 9; ++i)
            matrix[i] = i % 4 == 0 ? static_cast<float>(scale) : 0.0f;
        offset[0] = offset[1] = offset[2] = 0;
        return;
    }
    // (Y', Cb, Cr) = d * texel + e, per channel.
    double dy, ey, dc, ec;
    if (fullRange) {
        // Full range spans 0 to the top code, 255 for 8 bits. Neutral chroma is the middle code,
        // so ec is -128/255 and code 128 comes out as exactly 0.
        const double top = std::ldexp(1.0, depth) - 1;
        dy = dc = textureMax / top;
        ey = 0;
        ec = -std::ldexp(1.0, depth - 1) / top;
    } else {
        // Limited range puts luma at codes 16 to 235 and chroma at 16 to 240 around 128, times k
        // for deeper samples. An 8-bit luma code of 16 gives 16/219 - 16/219 = 0, and 235 gives 1.
        dy = textureMax / (219 * k);
        ey = -16.0 / 219;
        dc = textureMax / (224 * k);
        ec = -128.0 / 224;
    }
    double kr, kb;
    lumaWeights(colorspace, &kr, &kb);
    const double kg = 1 - kr - kb;
    // Rows are R, G and B, columns Y', Cb and Cr. The green row follows from Y' = kr R + kg G + kb
    // B solved for G. With BT.709 weights the Cr factor of red is 2 * (1 - 0.2126) = 1.5748.
    const Mat3 m = {{1, 0, 2 * (1 - kr)}, {1, -2 * kb * (1 - kb) / kg, -2 * kr * (1 - kr) / kg}, {1, 2 * (1 - kb), 0}};
    // What the shader text computes after taking off c0; keep it equal to KS_FRAGMENT_RGB and the
    // 1.1643 gain.
    const Mat3 program = {{1.1643, 0, 1.5958}, {1.1643, -0.39173, -0.81290}, {1.1643, 2.017, 0}};
    Mat3 programInverse, a;
    invert(program, programInverse);
    multiply(programInverse, m, a);
    // With A = P^-1 M, expanding s = A (d * texel + e) + c0 leaves a matrix of A with each column
    // scaled by its d, and a constant offset of A e + c0. The loop fills in both, row by row.
    const double d[3] = {dy, dc, dc}, e[3] = {ey, ec, ec}, c0[3] = {0.0625, 0.5, 0.5};
    for (int r = 0; r < 3; ++r) {
        double b = c0[r];
        for (int c = 0; c < 3; ++c) {
            // Stored by columns, since render() uploads it with the transpose flag off, the form
            // GL ES 2 requires.
            matrix[c * 3 + r] = static_cast<float>(a[r][c] * d[c]);
            b += a[r][c] * e[c];
        }
        offset[r] = static_cast<float>(b);
    }
}

} // namespace

const char* vertexShaderSource() {
    return kVertex;
}
const char* Shader1() {
    return kShader1;
}
const char* Shader2() {
    return kShader2;
}
const char* Shader3() {
    return kShader3;
}
const char* Shader4() {
    return kShader4;
}
// Indices start at 0, so index 0 is Shader1(). Others give nullptr, which compileShaderWithChar()
// turns into a failure.
const char* pixelShaderSource(int index) {
    switch (index) {
    case 0:
        return Shader1();
    case 1:
        return Shader2();
    case 2:
        return Shader3();
    case 3:
        return Shader4();
    default:
        return nullptr;
    }
}

// On a failed compile the shader object is deleted and *shader set to 0. With a null source
// *shader is not touched, so callers start it at 0, as init() does.
bool compileShaderWithChar(QOpenGLFunctions* gl, GLuint* shader, GLenum type, const char* source) {
    if (!source) return false;
    *shader = gl->glCreateShader(type);
    gl->glShaderSource(*shader, 1, &source, nullptr);
    gl->glCompileShader(*shader);
    GLint ok = 0;
    gl->glGetShaderiv(*shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        GLint length = 0;
        gl->glGetShaderiv(*shader, GL_INFO_LOG_LENGTH, &length);
        // Zero-filled with at least two bytes, so a driver that reports no log still leaves a
        // terminated, empty string to print.
        std::vector<char> log(static_cast<size_t>(std::max(length, 1)) + 1, 0);
        gl->glGetShaderInfoLog(*shader, length, nullptr, log.data());
        std::fprintf(stderr, "Shader compile log:\n%s\n", log.data());
        gl->glDeleteShader(*shader);
        *shader = 0;
        return false;
    }
    return true;
}

bool linkProgram(QOpenGLFunctions* gl, GLuint program) {
    gl->glLinkProgram(program);
    GLint ok = 0;
    gl->glGetProgramiv(program, GL_LINK_STATUS, &ok);
    return ok != 0;
}

// Serves the failure paths of init(), where the shaders may not have been made yet and are still
// 0.
void destroyShaders(QOpenGLFunctions* gl, GLuint vertShader, GLuint fragShader, GLuint program) {
    if (vertShader) gl->glDeleteShader(vertShader);
    if (fragShader) gl->glDeleteShader(fragShader);
    if (program) gl->glDeleteProgram(program);
}

ES2Renderer::ES2Renderer() = default;

ES2Renderer::~ES2Renderer() {
    release();
}

void ES2Renderer::release() {
    // m_context is null after a finished release, so releasing again, as the destructor does, has
    // no effect.
    if (!m_context) return;
    QOpenGLContext* current = QOpenGLContext::currentContext();
    if (current != m_context) return; // the owner makes its context current before releasing us
    for (GLuint& p : program)
        if (p) {
            glDeleteProgram(p);
            p = 0;
        }
    glDeleteTextures(3, textureId);
    std::fill(std::begin(textureId), std::end(textureId), 0);
    m_ready = false;
    m_context = nullptr;
}

// Needs the target context current, and remembers it for release(). On failure it returns before
// m_ready is set, with m_context kept, so that release() can still delete the programs already
// linked.
bool ES2Renderer::init() {
    m_context = QOpenGLContext::currentContext();
    if (!m_context) return false;
    initializeOpenGLFunctions();
    for (int i = 0; i < 4; ++i) {
        GLuint vert = 0, frag = 0;
        program[i] = glCreateProgram();
        if (!compileShaderWithChar(this, &vert, GL_VERTEX_SHADER, vertexShaderSource()) ||
            !compileShaderWithChar(this, &frag, GL_FRAGMENT_SHADER, pixelShaderSource(i))) {
            destroyShaders(this, vert, frag, program[i]);
            program[i] = 0;
            return false;
        }
        glAttachShader(program[i], vert);
        glAttachShader(program[i], frag);
        // An attribute binding only takes effect at the next link, so this has to come before
        // linkProgram().
        glBindAttribLocation(program[i], 0, "position");
        if (!linkProgram(this, program[i])) {
            std::fprintf(stderr, "Failed to link program %d\n", static_cast<int>(program[i]));
            destroyShaders(this, vert, frag, program[i]);
            program[i] = 0;
            return false;
        }
        // The linked program keeps its attached shaders alive; GL frees them once the program
        // itself is deleted.
        glDeleteShader(vert);
        glDeleteShader(frag);
    }
    for (int i = 0; i < 4; ++i) {
        // A name that a program lacks, or that its compiler dropped, gives -1: Brightness, for
        // one, exists only in the first program. glUniform calls ignore location -1, so render()
        // can set the sampler uniforms without checking.
        positionLoc[i] = glGetAttribLocation(program[i], "position");
        texcoordLoc[i] = glGetAttribLocation(program[i], "texcoord");
        Y_texture[i] = glGetUniformLocation(program[i], "Y_texture");
        U_texture[i] = glGetUniformLocation(program[i], "U_texture");
        V_texture[i] = glGetUniformLocation(program[i], "V_texture");
        brightnessLoc[i] = glGetUniformLocation(program[i], "Brightness");
        contrastLoc[i] = glGetUniformLocation(program[i], "Contrast");
        saturationLoc[i] = glGetUniformLocation(program[i], "Saturation");
        yuvMatrixLoc[i] = glGetUniformLocation(program[i], "YuvMatrix");
        yuvOffsetLoc[i] = glGetUniformLocation(program[i], "YuvOffset");
    }
    // Rows of any length unpack on desktop GL and GL ES 3; 16-bit normalized textures need GL 3 (or texture_rg) on
    // the desktop and an extension on GL ES.
    const QSurfaceFormat f = m_context->format();
    const bool es = m_context->isOpenGLES();
    m_rowLength = !es || f.majorVersion() >= 3 || m_context->hasExtension("GL_EXT_unpack_subimage");
    m_norm16 = es ? f.majorVersion() >= 3 && m_context->hasExtension("GL_EXT_texture_norm16")
                  : f.majorVersion() >= 3 || m_context->hasExtension("GL_ARB_texture_rg");
    // Computed here directly, because setLayout() returns early when handed the layout it already
    // has, as clearTexture() does below, and would leave the matrix unset.
    m_layout = Layout{};
    sampleTransform(m_layout.colorspace, m_layout.fullRange, m_layout.depth, 255, m_yuvMatrix, m_yuvOffset);
    glGenTextures(3, textureId);
    for (int i = 0; i < 3; ++i) {
        glActiveTexture(GL_TEXTURE0 + i);
        glBindTexture(GL_TEXTURE_2D, textureId[i]);
        // The default minifying filter expects mipmaps, and without them the texture would count
        // as incomplete and sample as black. GL ES 2 also demands clamping for sizes that are not
        // powers of two.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        // Sizes of 0 match nothing ensureTextures() asks for, which forces it to allocate all
        // three planes.
        texWidth[i] = texHeight[i] = texBytes[i] = 0;
    }
    // Rows are packed to the byte. With the default alignment of 4, GL would read a 958-byte row
    // as 960 bytes and skew the picture.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // Has to precede the next two calls, which return at once while it is false.
    m_ready = true;
    ensureTextures();
    clearTexture();
    return true;
}

// Can come before init(): the size and framebuffer are kept for render(), and only the
// completeness check waits for m_ready. An incomplete framebuffer is logged and nothing else
// changes.
void ES2Renderer::resizeFromLayer(int w, int h, GLuint framebuffer) {
    backingWidth = w;
    backingHeight = h;
    defaultFramebuffer = framebuffer;
    if (m_ready) {
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
        if (status != GL_FRAMEBUFFER_COMPLETE)
            std::fprintf(stderr, "Failed to make complete framebuffer object %x %d %d\n", status, w, h);
    }
}

void ES2Renderer::matrixWeights(int colorspace, double* kr, double* kb) {
    lumaWeights(colorspace, kr, kb);
}

// Shrinks a size to fit 1920 x 1080, keeping its shape, and leaves smaller ones alone. The side
// that limits is set exactly and the other is rounded down to a multiple of 4: 3840 x 1606 gives
// 1920 x 800, from 803. The products are 64-bit so that large sizes don't overflow.
void ES2Renderer::placedPictureSize(int* w, int* h) {
    if (*w <= 1920 && *h <= 1080) return;
    if (static_cast<int64_t>(*w) * 1080 >= static_cast<int64_t>(*h) * 1920) {
        *h = static_cast<int>(static_cast<int64_t>(*h) * 1920 / *w) & ~3;
        *w = 1920;
    } else {
        *w = static_cast<int>(static_cast<int64_t>(*w) * 1080 / *h) & ~3;
        *h = 1080;
    }
}

// The pitch is in samples, not bytes, as texture widths are taken from it. An aspect of zero or
// less is replaced by 1. Before init() the values are only stored, and init() sizes the textures
// from them.
void ES2Renderer::setFormat(int w, int h, int p, float a) {
    width = w;
    height = h;
    pitch = p;
    aspect = a > 0 ? a : 1.0f;
    if (m_ready) ensureTextures();
}

void ES2Renderer::setSixteenBitTextures(bool on) {
    g_sixteenBitTextures.store(on);
}

void ES2Renderer::setLayout(const Layout& layout) {
    // Runs for each picture, so an unchanged layout costs just this comparison. Chroma shifts are
    // left out of the transform test below, as they alter texture sizes but not colours.
    if (layout == m_layout) return;
    const bool transform = layout.colorspace != m_layout.colorspace || layout.fullRange != m_layout.fullRange ||
                           layout.depth != m_layout.depth || layout.bytesPerTexel != m_layout.bytesPerTexel;
    m_layout = layout;
    if (transform)
        sampleTransform(layout.colorspace, layout.fullRange, layout.depth, layout.bytesPerTexel == 2 ? 65535 : 255,
                        m_yuvMatrix, m_yuvOffset);
    ensureTextures();
}

// Textures take the picture's own size: Y pitch x height, U and V that divided by the chroma subsampling (rounded
// up), of 1- or 2-byte texels.
void ES2Renderer::ensureTextures() {
    if (!m_ready) return;
    const int sw = m_layout.chromaShiftW, sh = m_layout.chromaShiftH;
    // Negating around the shift rounds chroma rows up: a height of 1081 with a shift of 1 gives
    // 541. Columns are shifted plainly and round down. The lower limits keep the textures valid
    // when no size has been set.
    const int cw = std::max(pitch >> sw, 1), ch = std::max(-((-height) >> sh), 1);
    const int w[3] = {std::max(pitch, 2), cw, cw};
    const int h[3] = {std::max(height, 2), ch, ch};
    const int bytes = m_layout.bytesPerTexel;
    for (int i = 0; i < 3; ++i) {
        // Reallocates only the planes whose size or texel width changed; this is called for each
        // picture, and the others keep their storage and contents.
        if (texWidth[i] == w[i] && texHeight[i] == h[i] && texBytes[i] == bytes) continue;
        glActiveTexture(GL_TEXTURE0 + i);
        glBindTexture(GL_TEXTURE_2D, textureId[i]);
        if (bytes == 2) {
            // Black: the lowest luma code and mid chroma of the picture's depth.
            const uint16_t value = static_cast<uint16_t>(i == 0 ? 0 : 1 << (m_layout.depth - 1));
            // New storage is filled at once, as glTexImage2D without data leaves its contents
            // undefined. For 10-bit samples the neutral chroma is 1 << 9 = 512.
            std::vector<uint16_t> fill(static_cast<size_t>(w[i]) * h[i], value);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_R16, w[i], h[i], 0, GL_RED, GL_UNSIGNED_SHORT, fill.data());
        } else {
            std::vector<uint8_t> fill(static_cast<size_t>(w[i]) * h[i], i == 0 ? 0 : 128);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, w[i], h[i], 0, GL_LUMINANCE, GL_UNSIGNED_BYTE, fill.data());
        }
        texWidth[i] = w[i];
        texHeight[i] = h[i];
        texBytes[i] = bytes;
    }
    // Runs even when no texture had to change, so a value set elsewhere lasts at most until the
    // next picture.
    GetGlobalValue()->cropY = 0;
}

// Copies one plane into its texture. rowBytes is the source stride, padding included, and
// shiftDown above 0 means 2-byte samples going into an 8-bit texture. A null plane or a stride of
// zero or less leaves the old contents in place.
void ES2Renderer::uploadPlane(int index, const uint8_t* data, int rowBytes, int rows, int shiftDown) {
    if (!data || rowBytes <= 0) return;
    const int srcBytes = shiftDown > 0 ? 2 : texBytes[index];
    // A stride of 3840 bytes holds 1920 two-byte samples. Clipping to the texture matters in both
    // directions, since glTexSubImage2D rejects a region that goes past its edge.
    const int columns = std::min(rowBytes / srcBytes, texWidth[index]);
    rows = std::min(rows, texHeight[index]);
    if (columns <= 0 || rows <= 0) return;
    glActiveTexture(GL_TEXTURE0 + index);
    glBindTexture(GL_TEXTURE_2D, textureId[index]);
    const GLenum format = texBytes[index] == 2 ? GL_RED : GL_LUMINANCE;
    const GLenum type = texBytes[index] == 2 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_BYTE;
    auto upload = [&](int y, int count, const uint8_t* from, int fromBytes) {
        // Tightly packed rows can go up as they are, and so can a single row, for which the stride
        // plays no part.
        if (fromBytes == columns * texBytes[index] || count == 1) {
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, y, columns, count, format, type, from);
        } else if (m_rowLength) {
            // GL counts the row length in pixels, so 2048 bytes of 2-byte texels are 1024. It goes
            // back to 0 straight after, or later uploads with tight rows would be read with this
            // stride.
            glPixelStorei(GL_UNPACK_ROW_LENGTH, fromBytes / texBytes[index]);
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, y, columns, count, format, type, from);
            glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        } else {
            // GL ES 2 has no row length for unpacking: pack the rows first.
            const size_t rowSize = static_cast<size_t>(columns) * texBytes[index];
            m_rowScratch.resize(rowSize * count);
            for (int r = 0; r < count; ++r)
                std::memcpy(m_rowScratch.data() + r * rowSize, from + static_cast<ptrdiff_t>(r) * fromBytes, rowSize);
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, y, columns, count, format, type, m_rowScratch.data());
        }
    };
    if (shiftDown > 0) {
        // No 16-bit textures: the samples are cut to 8 bits on the way.
        m_rowScratch.resize(static_cast<size_t>(columns) * rows);
        for (int r = 0; r < rows; ++r) {
            const uint8_t* row = data + static_cast<ptrdiff_t>(r) * rowBytes;
            uint8_t* out = m_rowScratch.data() + static_cast<size_t>(r) * columns;
            for (int c = 0; c < columns; ++c) {
                uint16_t v;
                // Copied bytewise, so the row need not be aligned for 16-bit reads.
                std::memcpy(&v, row + 2 * c, 2);
                // A 10-bit 940 shifted by 2 becomes 235, its 8-bit counterpart. The limit catches
                // stray samples above the declared depth: 4096 >> 2 is 1024, which the cast would
                // otherwise wrap to 0.
                out[c] = static_cast<uint8_t>(std::min(v >> shiftDown, 255));
            }
        }
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, columns, rows, format, type, m_rowScratch.data());
        // Repeats the last row into the one below it, as the unshifted path does, so that linear
        // filtering at the bottom edge doesn't mix in stale texels.
        if (rows < texHeight[index])
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, rows, columns, 1, format, type,
                            m_rowScratch.data() + static_cast<size_t>(rows - 1) * columns);
        return;
    }
    upload(0, rows, data, rowBytes);
    // A chroma row short of the texture (odd heights of packed pictures) repeats the last one.
    if (rows < texHeight[index]) upload(rows, 1, data + static_cast<ptrdiff_t>(rows - 1) * rowBytes, rowBytes);
}

// Takes one decoded picture to the textures; setFormat() must have given its size first. The
// layout is settled before any upload, because uploadPlane() reads the texel size that
// ensureTextures() recorded. Clearing isRendering lets the next render() draw. A format
// ks_surface_layout() doesn't accept keeps the previous picture.
void ES2Renderer::updatePicture(const ks_picture_planes& planes) {
    isRendering = false;
    if (!m_ready || !planes.data[0] || pitch <= 0 || height <= 0) return;
    ks_plane_layout source{};
    if (!ks_surface_layout(planes.format, &source)) return;
    Layout layout;
    layout.chromaShiftW = source.chromaShiftW;
    layout.chromaShiftH = source.chromaShiftH;
    const bool wide = source.bytesPerSample == 2 && m_norm16 && g_sixteenBitTextures.load();
    layout.bytesPerTexel = wide ? 2 : 1;
    // A 10-bit picture without 16-bit textures is shifted by 2 and from then on treated as 8 bits
    // deep, so the sample transform matches what is really in the texture.
    const int shiftDown = source.bytesPerSample == 2 && !wide ? source.depth - 8 : 0;
    layout.depth = source.depth - shiftDown;
    layout.colorspace = ks_picture_colorspace(planes.colorspace, width, height);
    layout.fullRange = planes.fullRange;
    setLayout(layout);
    ensureTextures(); // the size may have changed without the layout
    const int chromaRows = ks_plane_rows(planes, height, layout.chromaShiftH);
    uploadPlane(0, planes.data[0], planes.linesize[0], height, shiftDown);
    uploadPlane(1, planes.data[1], planes.linesize[1], chromaRows, shiftDown);
    uploadPlane(2, planes.data[2], planes.linesize[2], chromaRows, shiftDown);
}

namespace {

// Describes 8-bit 4:2:0 planes with no stated matrix. It only borrows the pointers;
// glTexSubImage2D reads the data before it returns, so the buffers need to last just for the
// update call.
ks_picture_planes packedPlanes(const uint8_t* y, const uint8_t* u, const uint8_t* v, int yWidth, int uWidth,
                               int vWidth) {
    ks_picture_planes p{};
    p.data[0] = y;
    p.data[1] = u;
    p.data[2] = v;
    p.linesize[0] = yWidth;
    p.linesize[1] = uWidth;
    p.linesize[2] = vWidth;
    p.format = AV_PIX_FMT_YUV420P;
    p.colorspace = AVCOL_SPC_UNSPECIFIED;
    return p;
}

} // namespace

void ES2Renderer::updateTexture(const uint8_t* planes) {
    if (!planes || pitch <= 0 || height <= 0) {
        isRendering = false;
        return;
    }
    // The planes lie back to back in one buffer. At 1920 x 1080 luma takes 2073600 bytes and each
    // chroma plane 960 * 540 = 518400, so V starts at byte 2592000.
    const size_t ySize = static_cast<size_t>(pitch) * height;
    const size_t cSize = static_cast<size_t>(pitch / 2) * (height / 2);
    updatePicture(packedPlanes(planes, planes + ySize, planes + ySize + cSize, pitch, pitch / 2, pitch / 2));
}

void ES2Renderer::updateTextureYUV(const uint8_t* y, const uint8_t* u, const uint8_t* v) {
    updateTextureYUV(y, u, v, pitch, pitch / 2, pitch / 2);
}

void ES2Renderer::updateTextureYUV(const uint8_t* y, const uint8_t* u, const uint8_t* v, int yWidth, int uWidth,
                                   int vWidth) {
    if (!m_ready || height <= 0) return;
    // updatePicture() clears isRendering; putting the old value back leaves the flag to whoever
    // set it, unlike updateTexture().
    const bool rendering = isRendering;
    updatePicture(packedPlanes(y, u, v, yWidth, uWidth, vWidth));
    isRendering = rendering;
}

void ES2Renderer::clearTexture() {
    if (!m_ready) return;
    // Black in the plain layout: luma 0, chroma 128 of 8-bit textures.
    setLayout(Layout{});
    // Needed besides setLayout(), which reallocates nothing, and so keeps the old picture, when
    // the layout and sizes are unchanged. The 8-bit layout has to be in force first, as this
    // upload is in bytes. Luma 0 decodes to 1.1643 * -0.0625, below zero, which shows as black.
    for (int i = 0; i < 3; ++i) {
        if (texWidth[i] <= 0 || texHeight[i] <= 0) continue;
        std::vector<uint8_t> fill(static_cast<size_t>(texWidth[i]) * texHeight[i], i == 0 ? 0 : 128);
        glActiveTexture(GL_TEXTURE0 + i);
        glBindTexture(GL_TEXTURE_2D, textureId[i]);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, texWidth[i], texHeight[i], GL_LUMINANCE, GL_UNSIGNED_BYTE, fill.data());
    }
}

// Draws the current textures into the framebuffer given to resizeFromLayer(), without presenting
// it. It draws nothing in the background, and isRendering keeps it from being entered again while
// it runs.
void ES2Renderer::render() {
    GlobalValue* g = GetGlobalValue();
    if (!m_context || !m_ready || g->inBackground.load() || isRendering) return;
    isRendering = true;
    // The picture's columns and rows within the textures; a texel-exact mapping, since the textures are the
    // picture's own size.
    const float u0 = 0, u1 = texWidth[0] > 0 ? static_cast<float>(width) / texWidth[0] : 1.0f;
    // Columns beyond the width are padding of the pitch and stay hidden: 1912 of 1920 gives u1 =
    // 0.9958, leaving out the last 8.
    const float v0 = 0, v1 = texHeight[0] > 0 ? std::min(static_cast<float>(height) / texHeight[0], 1.0f) : 1.0f;
    // Negative flip factors mirror the quad. The external display's scales multiply them, with a
    // scale of 0 taken as 1 so the picture cannot vanish.
    float sx = flipX, sy = flipY;
    if (g->externalDisplayOn.load()) {
        sx *= g->renderScaleX.load() != 0 ? g->renderScaleX.load() : 1.0f;
        sy *= g->renderScaleY.load() != 0 ? g->renderScaleY.load() : 1.0f;
    }
    // Corners run top left, bottom left, bottom right, top right, each as x, y, z, u, v. The first
    // uploaded row is the picture's top, so v0 goes with the upper edge.
    const GLfloat quad[20] = {-0.5f * sx, 0.5f * sy,  0, u0, v0, -0.5f * sx, -0.5f * sy, 0, u0, v1,
                              0.5f * sx,  -0.5f * sy, 0, u1, v1, 0.5f * sx,  0.5f * sy,  0, u1, v0};
    static const GLushort indices[6] = {0, 1, 2, 0, 2, 3};

    glBindFramebuffer(GL_FRAMEBUFFER, defaultFramebuffer);
    glViewport(0, 0, backingWidth, backingHeight);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    const int p = g->colorEnabled.load() ? 0 : 1;
    glUseProgram(program[p]);
    if (p == 0) {
        // Stored values are centred on 0: 0 gives the neutral 1, -0.5 gives 0 and 0.5 gives 2.
        glUniform1f(brightnessLoc[0], (g->colorValues[0].load() + 0.5f) * 2);
        glUniform1f(contrastLoc[0], (g->colorValues[1].load() + 0.5f) * 2);
        glUniform1f(saturationLoc[0], (g->colorValues[2].load() + 0.5f) * 2);
    }
    // Unit i must hold plane i, to agree with the sampler values 0, 1 and 2 set below.
    for (int i = 0; i < 3; ++i) {
        glActiveTexture(GL_TEXTURE0 + i);
        glBindTexture(GL_TEXTURE_2D, textureId[i]);
    }
    // Uniforms belong to a program, so they are set at each draw; otherwise switching the colour
    // controls could bring back a transform from an earlier picture.
    glUniformMatrix3fv(yuvMatrixLoc[p], 1, GL_FALSE, m_yuvMatrix);
    glUniform3fv(yuvOffsetLoc[p], 1, m_yuvOffset);
    glUniform1i(Y_texture[p], 0);
    glUniform1i(U_texture[p], 1);
    glUniform1i(V_texture[p], 2);
    // Points into client memory, so no array buffer may be bound and `quad` must live until the
    // draw call. A vertex is 5 floats, or 20 bytes, with the texture coordinates 3 floats in.
    glVertexAttribPointer(positionLoc[p], 3, GL_FLOAT, GL_FALSE, 20, quad);
    glEnableVertexAttribArray(positionLoc[p]);
    glVertexAttribPointer(texcoordLoc[p], 2, GL_FLOAT, GL_FALSE, 20, quad + 3);
    glEnableVertexAttribArray(texcoordLoc[p]);
    glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_SHORT, indices);
    // Left enabled, the arrays would still point at `quad` after it is gone, and a later draw in
    // this context could read them.
    glDisableVertexAttribArray(positionLoc[p]);
    glDisableVertexAttribArray(texcoordLoc[p]);
    isRendering = false;
}
