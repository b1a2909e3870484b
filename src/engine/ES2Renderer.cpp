#include "engine/ES2Renderer.h"

#include "shell/SettingValue.h"

#include <QOpenGLContext>
#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

const char kVertex[] = "attribute vec4 position;\n"
                       "attribute vec2 texcoord;\n"
                       "varying vec2 v_texcoord;\n"
                       "void main(){\n"
                       "gl_Position = position;\n"
                       "gl_Position.xy = position.xy * 2.0;\n"
                       "v_texcoord = texcoord;}\n";

#define KS_FRAGMENT_HEADER                                                                                             \
    "#ifdef GL_ES\n"                                                                                                   \
    "precision highp float;\n"                                                                                         \
    "#endif\n"                                                                                                         \
    "varying vec2 v_texcoord;\n"                                                                                       \
    "uniform sampler2D Y_texture;\n"                                                                                   \
    "uniform sampler2D U_texture;\n"                                                                                   \
    "uniform sampler2D V_texture;\n"

#define KS_FRAGMENT_SAMPLES                                                                                            \
    "void main(){\n"                                                                                                   \
    "float y = texture2D(Y_texture,v_texcoord).r;\n"                                                                   \
    "float u = texture2D(U_texture,v_texcoord).r;\n"                                                                   \
    "float v = texture2D(V_texture,v_texcoord).r;\n"                                                                   \
    "vec4 color = vec4(1,1,1,1);\n"

#define KS_FRAGMENT_RGB                                                                                                \
    "color.r = y+1.5958*v;\n"                                                                                          \
    "color.g = y-0.39173*u-0.81290*v;\n"                                                                               \
    "color.b = y+2.017*u;\n"

const char kShader1[] =
    KS_FRAGMENT_HEADER "uniform float Contrast;\n"
                       "uniform float Brightness;\n"
                       "uniform float Saturation;\n" KS_FRAGMENT_SAMPLES "y = 1.1643*(y-0.0625);\n"
                       "u = (u-0.5)*Saturation;\n"
                       "v = (v-0.5)*Saturation;\n"
                       "y = y+ (y-0.5)*(Contrast-1.0);\n" KS_FRAGMENT_RGB "color = color*Brightness;\n"
                       "gl_FragColor = color;\n"
                       "}\n";

const char kShader2[] = KS_FRAGMENT_HEADER KS_FRAGMENT_SAMPLES "y = 1.1643*(y-0.0625);\n"
                                                               "u = u-0.5;\n"
                                                               "v = v-0.5;\n" KS_FRAGMENT_RGB "gl_FragColor = color;\n"
                                                               "}\n";

const char kShader3[] = KS_FRAGMENT_HEADER KS_FRAGMENT_SAMPLES "y = 1.1643*(y-0.0625);\n"
                                                               "y = (y*1.15)*(y*1.15);\n"
                                                               "gl_FragColor = vec4(y*2.0,y*1.2,y*1.2,y*1.2);\n"
                                                               "}\n";

const char kShader4[] =
    KS_FRAGMENT_HEADER KS_FRAGMENT_SAMPLES "y = 1.1643*(y-0.0625);\n"
                                           "u = u-0.5;\n"
                                           "v = v-0.5;\n" KS_FRAGMENT_RGB "color.r = color.r*1.05;\n"
                                           "color.g = color.g*1.05;\n"
                                           "color.b = color.b*1.20;\n"
                                           "gl_FragColor = color*0.4+1.1*color*color;\n"
                                           "}\n";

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
        glBindAttribLocation(program[i], 0, "position");
        if (!linkProgram(this, program[i])) {
            std::fprintf(stderr, "Failed to link program %d\n", static_cast<int>(program[i]));
            destroyShaders(this, vert, frag, program[i]);
            program[i] = 0;
            return false;
        }
        glDeleteShader(vert);
        glDeleteShader(frag);
    }
    for (int i = 0; i < 4; ++i) {
        positionLoc[i] = glGetAttribLocation(program[i], "position");
        texcoordLoc[i] = glGetAttribLocation(program[i], "texcoord");
        Y_texture[i] = glGetUniformLocation(program[i], "Y_texture");
        U_texture[i] = glGetUniformLocation(program[i], "U_texture");
        V_texture[i] = glGetUniformLocation(program[i], "V_texture");
        brightnessLoc[i] = glGetUniformLocation(program[i], "Brightness");
        contrastLoc[i] = glGetUniformLocation(program[i], "Contrast");
        saturationLoc[i] = glGetUniformLocation(program[i], "Saturation");
    }
    glGenTextures(3, textureId);
    for (int i = 0; i < 3; ++i) {
        glActiveTexture(GL_TEXTURE0 + i);
        glBindTexture(GL_TEXTURE_2D, textureId[i]);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        texWidth[i] = texHeight[i] = 0;
    }
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    m_ready = true;
    ensureTextures();
    clearTexture();
    return true;
}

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

void ES2Renderer::setFormat(int w, int h, int p, float a) {
    if (w > 1920 || h > 1080) {
        // The video thread scales such pictures down to fit 1920 × 1080 in whole multiples of 4.
        if (static_cast<int64_t>(w) * 1080 >= static_cast<int64_t>(h) * 1920) {
            h = static_cast<int>(static_cast<int64_t>(h) * 1920 / w) & ~3;
            w = 1920;
        } else {
            w = static_cast<int>(static_cast<int64_t>(w) * 1080 / h) & ~3;
            h = 1080;
        }
    }
    width = w;
    height = h;
    pitch = p;
    aspect = a > 0 ? a : 1.0f;
    if (m_ready) ensureTextures();
}

// Textures take the picture's own size: Y pitch × height, U and V half of each.
void ES2Renderer::ensureTextures() {
    if (!m_ready) return;
    const int w[3] = {std::max(pitch, 2), std::max(pitch / 2, 1), std::max(pitch / 2, 1)};
    const int h[3] = {std::max(height, 2), std::max(height / 2, 1), std::max(height / 2, 1)};
    for (int i = 0; i < 3; ++i) {
        if (texWidth[i] == w[i] && texHeight[i] == h[i]) continue;
        glActiveTexture(GL_TEXTURE0 + i);
        glBindTexture(GL_TEXTURE_2D, textureId[i]);
        std::vector<uint8_t> fill(static_cast<size_t>(w[i]) * h[i], i == 0 ? 0 : 128);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, w[i], h[i], 0, GL_LUMINANCE, GL_UNSIGNED_BYTE, fill.data());
        texWidth[i] = w[i];
        texHeight[i] = h[i];
    }
    GetGlobalValue()->cropY = 0;
}

void ES2Renderer::uploadPlane(int index, const uint8_t* data, int rowBytes, int columns, int rows) {
    if (!data) return;
    columns = std::min(columns, texWidth[index]);
    rows = std::min(rows, texHeight[index]);
    if (columns <= 0 || rows <= 0) return;
    glActiveTexture(GL_TEXTURE0 + index);
    glBindTexture(GL_TEXTURE_2D, textureId[index]);
    if (rowBytes == columns) {
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, columns, rows, GL_LUMINANCE, GL_UNSIGNED_BYTE, data);
        return;
    }
    // ES 2 has no row length for unpacking: pack the rows first.
    m_rowScratch.resize(static_cast<size_t>(columns) * rows);
    for (int y = 0; y < rows; ++y)
        std::memcpy(m_rowScratch.data() + static_cast<size_t>(y) * columns, data + static_cast<size_t>(y) * rowBytes,
                    static_cast<size_t>(columns));
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, columns, rows, GL_LUMINANCE, GL_UNSIGNED_BYTE, m_rowScratch.data());
}

void ES2Renderer::updateTexture(const uint8_t* planes) {
    if (!m_ready || !planes || pitch <= 0 || height <= 0) {
        isRendering = false;
        return;
    }
    ensureTextures();
    GetGlobalValue()->cropY = 0;
    const size_t ySize = static_cast<size_t>(pitch) * height;
    const size_t cSize = static_cast<size_t>(pitch / 2) * (height / 2);
    uploadPlane(0, planes, pitch, pitch, height);
    uploadPlane(1, planes + ySize, pitch / 2, pitch / 2, height / 2);
    uploadPlane(2, planes + ySize + cSize, pitch / 2, pitch / 2, height / 2);
    isRendering = false;
}

void ES2Renderer::updateTextureYUV(const uint8_t* y, const uint8_t* u, const uint8_t* v) {
    updateTextureYUV(y, u, v, pitch, pitch / 2, pitch / 2);
}

void ES2Renderer::updateTextureYUV(const uint8_t* y, const uint8_t* u, const uint8_t* v, int yWidth, int uWidth,
                                   int vWidth) {
    if (!m_ready || height <= 0) return;
    ensureTextures();
    uploadPlane(0, y, yWidth, std::min(yWidth, texWidth[0]), height);
    uploadPlane(1, u, uWidth, std::min(uWidth, texWidth[1]), height / 2);
    uploadPlane(2, v, vWidth, std::min(vWidth, texWidth[2]), height / 2);
}

void ES2Renderer::clearTexture() {
    if (!m_ready) return;
    for (int i = 0; i < 3; ++i) {
        if (texWidth[i] <= 0 || texHeight[i] <= 0) continue;
        std::vector<uint8_t> fill(static_cast<size_t>(texWidth[i]) * texHeight[i], i == 0 ? 0 : 128);
        glActiveTexture(GL_TEXTURE0 + i);
        glBindTexture(GL_TEXTURE_2D, textureId[i]);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, texWidth[i], texHeight[i], GL_LUMINANCE, GL_UNSIGNED_BYTE, fill.data());
    }
}

void ES2Renderer::render() {
    GlobalValue* g = GetGlobalValue();
    if (!m_context || !m_ready || g->inBackground.load() || isRendering) return;
    isRendering = true;
    // The picture's columns and rows within the textures; a texel-exact mapping, since the textures are the
    // picture's own size.
    const float u0 = 0, u1 = texWidth[0] > 0 ? static_cast<float>(width) / texWidth[0] : 1.0f;
    const float v0 = 0, v1 = texHeight[0] > 0 ? std::min(static_cast<float>(height) / texHeight[0], 1.0f) : 1.0f;
    float sx = flipX, sy = flipY;
    if (g->externalDisplayOn.load()) {
        sx *= g->renderScaleX.load() != 0 ? g->renderScaleX.load() : 1.0f;
        sy *= g->renderScaleY.load() != 0 ? g->renderScaleY.load() : 1.0f;
    }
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
        glUniform1f(brightnessLoc[0], (g->colorValues[0].load() + 0.5f) * 2);
        glUniform1f(contrastLoc[0], (g->colorValues[1].load() + 0.5f) * 2);
        glUniform1f(saturationLoc[0], (g->colorValues[2].load() + 0.5f) * 2);
    }
    for (int i = 0; i < 3; ++i) {
        glActiveTexture(GL_TEXTURE0 + i);
        glBindTexture(GL_TEXTURE_2D, textureId[i]);
    }
    glUniform1i(Y_texture[p], 0);
    glUniform1i(U_texture[p], 1);
    glUniform1i(V_texture[p], 2);
    glVertexAttribPointer(positionLoc[p], 3, GL_FLOAT, GL_FALSE, 20, quad);
    glEnableVertexAttribArray(positionLoc[p]);
    glVertexAttribPointer(texcoordLoc[p], 2, GL_FLOAT, GL_FALSE, 20, quad + 3);
    glEnableVertexAttribArray(texcoordLoc[p]);
    glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_SHORT, indices);
    glDisableVertexAttribArray(positionLoc[p]);
    glDisableVertexAttribArray(texcoordLoc[p]);
    isRendering = false;
}
