#pragma once
// The small popups over the player screen (picture colour, media information, subtitle tracks, speed).
// The player screen and the transport bar open them through the class functions below; each popup keeps itself
// alive until it closes and then tells its parent (PlayerHost::popupViewEnd).
//
// A popup's view covers its parent's view: a transparent full-size back button lies behind the content panel, so a
// touch anywhere outside the panel closes the popup. Showing and closing fade over 0.3 s.
#include "platform/ui/Switch.h"
#include "platform/ui/ViewController.h"
#include "shell/FileInfo.h"

#include <QLabel>
#include <QPointF>
#include <QPointer>
#include <QPushButton>
#include <QSlider>

class PlayerHost;

class PopupViewController : public platform::ViewController {
    Q_OBJECT
public:
    static PopupViewController* colorView(PlayerHost* parent);
    static PopupViewController* infoView(PlayerHost* parent);
    static PopupViewController* subtitleView(PlayerHost* parent);
    // Attached to `connect` (the button that opened it), moved by `offset` points.
    static PopupViewController* speedView(PlayerHost* parent, QWidget* connect, QPointF offset);
    static PopupViewController* speedView(PlayerHost* parent);
    static PopupViewController* speedBottomView(PlayerHost* parent);

    // Shows the popup over the parent's view (fading in) and puts the back button behind the panel.
    PopupViewController(const QString& nibName, PlayerHost* parent);
    ~PopupViewController() override;

    void popupMenu();
    void createBackButton();
    // Closes the popup: tells the parent, fades out and lets go of itself. Subclasses save first, then call this.
    virtual void done();
    bool isClosing() const { return m_closing; }

    QWidget* contentView() const { return m_contentView; }
    void setContentView(QWidget* view) { m_contentView = view; }
    QPushButton* backButton() const { return m_newButton; }
    PlayerHost* parentHost() const { return m_parent; }
    void colorMenu(QObject*) {}
    void subtitleMenu(QObject*) {}

protected:
    // Builds the content panel inside `view` (the popup's full-size view); called once while the view loads.
    virtual QWidget* buildContent(QWidget* view) = 0;
    void loadView() override;
    void viewDidLayoutSubviews() override;
    // The panel's x as the popup host places it (tablet: 50 points from the right edge; phone: centred upright,
    // 50 points from the right edge on its side).
    virtual void placeContent();
    bool eventFilter(QObject* watched, QEvent* event) override;

    // A push button of the popups' look.
    static QPushButton* makeButton(const char* name, const QString& text, QWidget* parent, bool checkable = false);
    static QLabel* makeLabel(const char* name, const QString& text, QWidget* parent, int pointSize = 13);

private:
    QPointer<PlayerHost> m_parent;
    QPointer<QWidget> m_contentView;
    QPointer<QPushButton> m_newButton;
    bool m_closing = false;
};

// The picture colour popup: brightness, contrast, saturation and backlight on one slider, a switch that turns the
// colour control on or off for the file. The values are kept in the file's record when the popup closes.
class ColorViewController : public PopupViewController {
    Q_OBJECT
public:
    explicit ColorViewController(PlayerHost* parent, const QString& nibName = QStringLiteral("ColorViewController"));

    void brightness() { selectButton(0); }
    void contrast() { selectButton(1); }
    void saturation() { selectButton(2); }
    void backlight() { selectButton(3); }
    void selectButton(int index);
    void sliderValueChanged();
    void clickLabelButton();
    void switchChanged();
    void updateEnable();
    void done() override;

    // The value text of a slider position (0 … 1): the integer part of (position − 0.5) × 100, "+%d" from 0 up.
    static QString valueText(double position);

    QSlider* slider() const { return m_slider; }
    double sliderPosition() const;
    void setSliderPosition(double position);
    QLabel* label() const { return m_label; }
    QLabel* selectLabel() const { return m_selectLabel; }
    platform::Switch* colorEnableSwitch() const { return m_switch; }
    QPushButton* button(int index) const { return m_button[index]; }
    QPushButton* labelButton() const { return m_labelButton; }
    QWidget* controlView() const { return m_controlView; }
    int selected() const { return m_selected; }
    const FileInfo& tempFileInfo() const { return m_tempFileInfo; }

protected:
    QWidget* buildContent(QWidget* view) override;
    void viewDidLoad() override;

private:
    QPointer<QSlider> m_slider;
    QPointer<QPushButton> m_button[4];
    QPointer<QPushButton> m_labelButton;
    QPointer<QLabel> m_label;
    QPointer<QLabel> m_selectLabel;
    QPointer<QWidget> m_controlView;
    QPointer<platform::Switch> m_switch;
    FileInfo m_tempFileInfo{};
    FileInfo* m_fileInfo = &m_tempFileInfo;
    bool m_haveRecord = false;
    int m_selected = 0;
};

// The playback speed popup: −0.1, reset to 1.0, +0.1, with the speed the clock runs at.
class SpeedViewController : public PopupViewController {
    Q_OBJECT
public:
    explicit SpeedViewController(PlayerHost* parent, const QString& nibName = QStringLiteral("SpeedViewController"));

    void speedDecrease();
    void speedReset();
    void speedIncrease();
    // "%01.2fx"
    static QString speedText(float speed);

    void setConnectView(QWidget* view, QPointF offset);
    QLabel* label() const { return m_label; }
    QPushButton* speedLabel() const { return m_speedLabel; }

protected:
    QWidget* buildContent(QWidget* view) override;
    void viewDidLoad() override;
    void placeContent() override;

private:
    void showSpeed(float speed);
    QPointer<QLabel> m_label;
    QPointer<QPushButton> m_speedLabel;
    QPointer<QWidget> m_connectView;
    QPointF m_offset;
};

// The same popup in the bottom bar's place (the tablet's music panel).
class SpeedViewBottomController : public SpeedViewController {
    Q_OBJECT
public:
    explicit SpeedViewBottomController(PlayerHost* parent)
        : SpeedViewController(parent, QStringLiteral("SpeedViewBottomController")) {}

protected:
    void placeContent() override;
};
