#pragma once
// The subtitle style page: size, colour, outline and position of the two caption profiles (the first subtitle at
// the bottom, the second at the top), edited straight in SettingValue with a live caption preview.
#include "platform/ui/ViewController.h"
#include "player/CaptionView.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>

class SubtitleSetting : public platform::ViewController {
    Q_OBJECT
public:
    // `nibName`: "SubtitleSetting", or "SubtitleSetting_iPad" on a tablet (both built in code).
    explicit SubtitleSetting(const QString& nibName = QStringLiteral("SubtitleSetting"));
    ~SubtitleSetting() override;

    void subtitle1Switch(QObject* sender);
    void subtitle2Switch(QObject* sender);
    void colorChange(QObject* sender);
    void outlineChange(QObject* sender);
    void fontSizeUp(QObject* sender);
    void fontSizeDown(QObject* sender);
    void posUp(QObject* sender);
    void posDown(QObject* sender);
    void pressedBackButton(QObject* sender);

    void selectCaption(int n);
    void selectWhite(bool flag);
    void selectOutline(bool flag);
    void setBackground(int orientation);

    QWidget* topBar() const { return m_topBar; }
    CaptionView* captionView() const { return m_captionView; }
    int selectedCaption() const { return m_selectedCaption; }
    float fontSize() const { return m_fontSize; }
    QPushButton* captionButton1() const { return m_captionButton1; }
    QPushButton* captionButton2() const { return m_captionButton2; }
    QPushButton* colorButton() const { return m_colorButton; }
    QPushButton* borderButton() const { return m_borderButton; }
    QPushButton* button(const char* name) const;
    QLabel* backgroundImage() const { return m_backgroundImage; }
    // The picture the colour and outline buttons show (for tests and the widget map).
    QString colorImage() const { return m_colorImage; }
    QString borderImage() const { return m_borderImage; }

    int supportedInterfaceOrientations() const override;
    void willRotateToInterfaceOrientation(int orientation, double duration) override;

protected:
    void loadView() override;
    void viewDidLoad() override;
    void viewDidLayoutSubviews() override;

private:
    bool isPadPage() const;
    // The selected profile's fields.
    float& sizeField() const;
    int32_t& outlineField() const;
    int32_t& colorField() const;
    float& positionField() const;
    QPushButton* makeButton(const char* name, const QString& text, QWidget* parent);

    QPointer<QLabel> m_topTitle;
    QPointer<QWidget> m_topBar;
    QPointer<QPushButton> m_backButton;
    QPointer<QWidget> m_subView;
    QPointer<QLabel> m_backgroundImage;
    QPointer<QWidget> m_panel;
    QPointer<QPushButton> m_captionButton1;
    QPointer<QPushButton> m_captionButton2;
    QPointer<QPushButton> m_colorButton;
    QPointer<QPushButton> m_borderButton;
    QPointer<QPushButton> m_sizeUp, m_sizeDown, m_posUp, m_posDown;
    QPointer<QLabel> m_sizeLabel, m_posLabel;
    CaptionView* m_captionView = nullptr;
    float m_fontSize = 21;
    int m_selectedCaption = 0;
    QString m_colorImage;
    QString m_borderImage;
};
