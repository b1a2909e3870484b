#pragma once
// A caption area over the picture: it places itself near the bottom of its parent (or near the top when
// "inverted"), sizes the font from the caption settings and shows the text in an outlined, centred label.
#include "platform/ui/ViewController.h"
#include "player/UICaptionView.h"
#include "player/VerticallyAlignedLabel.h"

#include <QPointer>
#include <QRectF>

// The picture's rectangle inside a view's bounds: scaled by the render factors while an external screen is on.
QRectF CenterRect(const QRectF& rect);

class CaptionView : public platform::ViewController {
    Q_OBJECT
public:
    CaptionView();
    ~CaptionView() override;

    // Creates a caption view over `parent` styled from the subtitle profile of the settings (on the main thread,
    // later, when called from another thread). It and its view go with the parent widget.
    static CaptionView* allocCaptionView(QWidget* parent, bool invert);

    // Outline mode (0 = outlined), size in points, colour (0 = white text).
    void initMode(int outline, float size, int white);
    void setMode(int mode);
    void setColor(int value);
    void setSize(float size);
    void setInvert(int invert);
    void setPosition(float position);
    void reposition();
    void setText(const QString& text);
    void clearSubtitle();
    void setMultipleAndBitmapMode(int mode);
    // Draws the bitmap cue due at time t (the view then covers its whole parent).
    void drawSubtitle(float t);
    void freeBuffer();
    // The settings preview: shows text also while picture in picture is on.
    void settingMode();
    // Shows the captions mirrored about the caption area's centre, left-right and/or upside down.
    void setFlip(bool horizontal, bool vertical);

    VerticallyAlignedLabel* center() const { return m_center; }
    QWidget* subView() const { return m_subView; }
    UICaptionView* captionView() const { return m_captionView; }
    float viewOffset() const { return m_viewOffset; }
    int invertPosition() const { return m_invertPosition; }
    int outLine() const { return m_outLine; }
    int whiteColor() const { return m_whiteColor; }
    bool isSettingMode() const { return m_settingMode != 0; }
    // The font size the label draws at, in points.
    double labelPointSize() const;

    // The caption text after mark-up cleaning: leading line breaks skipped, "&nbsp" as a space, CR dropped, at most
    // 1023 bytes kept (cut at a character boundary).
    static QString cleanPlainText(const QString& text);
    // The caption text of SAMI/SubRip mark-up ("font" with its attributes, "b", "i", "br", "srt" and the entities
    // "&nbsp" and "&#N;"), with its colour and bold/italic runs in UTF-16 positions of that text.
    static QString parseMarkup(const QString& text, QVector<QVariantMap>* runs);

protected:
    void loadView() override;

private:
    // Places the inner view and the bitmap view (raised by `raise` points) at their frames, mirrored as flipped.
    void placeChildren(double raise);

    QPointer<QWidget> m_subView;
    QPointer<VerticallyAlignedLabel> m_center;
    QPointer<UICaptionView> m_captionView;
    float m_viewOffset = 0;
    int m_settingMode = 0;
    int m_invertPosition = 0;
    int m_centerAlign = 0;
    int m_outLine = 0;
    int m_whiteColor = 0;
    bool m_flipX = false, m_flipY = false;
    double m_bitmapRaise = 0;
};
