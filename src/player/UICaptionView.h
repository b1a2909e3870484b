#pragma once
// The bitmap half of a caption view: draws the embedded bitmap cues (DVD and other picture subtitles) of the
// playback core's cue ring over the picture. Redraw requests are coalesced; the last drawn cue stays on screen
// until the next one or a clear.
#include <QImage>
#include <QWidget>
#include <atomic>

struct AVSubtitle;

class UICaptionView : public QWidget {
    Q_OBJECT
public:
    explicit UICaptionView(QWidget* parent = nullptr);
    ~UICaptionView() override;

    // Draws the bitmap cue due at `time` (later, on the main thread).
    void drawSubtitle(float time);
    // Clears the view at the next redraw.
    void setClear();
    // Clears the view now.
    void clear();
    void setMode(int mode);
    int getMode() const { return m_mode; }
    int mode() const { return m_mode; }
    void freeBuffer();
    void removeLabel(QWidget* label);

    // Draws the cue due at the view's stored time from the cue ring; false when there was nothing to draw.
    static bool DrawSubtitle(UICaptionView* view);
    // Draws one cue into the view's picture (the part of DrawSubtitle after the ring).
    bool drawCue(const AVSubtitle* cue);

    int allocatedSize() const { return m_allocatedSize; }
    float elaspedTime() const { return m_elaspedTime; }
    int needClear() const { return m_needClear; }
    int needDrawBitmap() const { return m_needDrawBitmap; }
    // What the view shows now (its own coordinates; transparent where nothing is drawn).
    const QImage& shown() const { return m_shown; }
    // Where the last bitmap rectangle was drawn, in view coordinates (tests).
    QRect lastDrawnRect() const { return m_lastRect; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void redraw();
    void ensureShown();

    int m_allocatedSize = 0;
    uint8_t* m_drawBuffer = nullptr;
    int m_needClear = 0;
    float m_elaspedTime = 0;
    int m_mode = 0;
    int m_needDrawBitmap = 0;
    QImage m_shown;
    QRect m_lastRect;
};
