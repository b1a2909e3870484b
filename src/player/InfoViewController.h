#pragma once
// The media information popup: what is playing (file, video codec and size, the audio streams), the audio stream
// and audio delay choice, and the switch between software decoding and the system player for the file.
#include "player/PopupViewController.h"

#include <QString>
#include <QVector>

struct ks_decoder_ctx;
class KSMainPlayer;

// The texts of the information rows, made from an open decoder context without any view.
namespace mediainfo {

// "%d CH" up to two channels, "%d.1 Ch" with one channel less above (6 channels: "5.1 Ch").
QString channelText(int channels);
// The upper-cased short codec name and the channel text, E-AC-3 and AC-3 named as Dolby Digital (Plus); DTS and
// TrueHD streams (which play as silence) marked with " (Unsupported)".
QString audioCodecText(const QString& shortName, int channels, const QString& unsupported);
// "%d :" with the stream's position when there are two or more audio streams, then " %s " with its language.
QString audioStreamText(int position, int count, const QString& language, const QString& defaultText);
// "%3.1f"
QString delayText(float seconds);

struct VideoRows {
    bool hasVideo = false;
    QString codec;      // the decoder's long name, "no video channel" without video
    QString resolution; // "%d x %d PIXFMT"
    QString details;    // container, frame rate and bit rate
};
// `systemMode`: the system player or the hybrid mode plays the picture (a missing codec name reads "H.264").
VideoRows videoRows(ks_decoder_ctx* ctx, bool systemMode);

struct AudioRow {
    int streamIndex = -1;
    QString label;   // audioStreamText
    QString codec;   // audioCodecText
    QString details; // sample rate and bit rate
    int channels = 0;
    int sampleRate = 0;
    qint64 bitRate = 0;
    QString shortName;
};
// One row per audio stream, in stream order.
QVector<AudioRow> audioRows(ks_decoder_ctx* ctx);

} // namespace mediainfo

class InfoViewController : public PopupViewController {
    Q_OBJECT
public:
    explicit InfoViewController(PlayerHost* parent);

    void showVideo();
    void showAudio();
    void nextAudioStream();
    void prevAudioStream();
    void delayMinus() { updateAudioDelay(-0.1f); }
    void delayPlus() { updateAudioDelay(0.1f); }
    void resetDelay() { updateAudioDelay(0); }
    void decodingModeChanged();
    void done() override;
    void showCurrentAudio();
    void updateAudioDelay(float step);

    int currentAudioStream() const { return m_currentAudioStream; }
    QLabel* label(const char* name) const;
    platform::Switch* decodingSwitch() const { return m_decodingSwitch; }
    QWidget* audioView() const { return m_audioView; }
    QWidget* videoView() const { return m_videoView; }
    QPushButton* audioButton() const { return m_audioButton; }
    QPushButton* videoButton() const { return m_videoButton; }

protected:
    QWidget* buildContent(QWidget* view) override;
    void viewDidLoad() override;

private:
    KSMainPlayer* player() const;
    // Whether the switch may be used for the open file.
    bool switchAvailable() const;

    QPointer<platform::Switch> m_decodingSwitch;
    QPointer<QLabel> m_decodingMethodLabel, m_filenameLabel, m_videoCodecName, m_videoResolution, m_videoDetails;
    QPointer<QLabel> m_currentAudioLabel, m_audioCodecLabel, m_audioDetails, m_delayLabel;
    QPointer<QPushButton> m_videoButton, m_audioButton, m_audioNext, m_audioPrev;
    QPointer<QWidget> m_audioView, m_videoView;
    int m_currentAudioStream = 0;
};
