#pragma once
// The player's subtitle popup: steps through the choices of the first and the second subtitle, moves each one's
// timing in half-second steps, and on closing applies the choice to the playback object and keeps it in the file's
// record.
//
// The first subtitle counts the external languages first (0 … L − 1), then the embedded subtitle streams
// (L … L + S − 1); the second subtitle is an external language only. −1 is off.
#include "player/PopupViewController.h"

#include <QStringList>

class KSMainPlayer;

// What the choice texts are made of: the external languages' names and the embedded streams' language tags.
struct SubtitleChoices {
    bool hasDecoder = false;
    bool hasParser = false;
    QStringList external; // names of the external languages
    QStringList embedded; // language tag of each embedded subtitle stream ("" when it has none)
    QString defaultText;  // the name of an embedded stream without a tag

    int sub1Count() const { return static_cast<int>(external.size() + embedded.size()); }
    int sub2Count() const { return static_cast<int>(external.size()); }
    // The choices of an open playback object (none without one).
    static SubtitleChoices of(KSMainPlayer* player);
};

// "OFF", "(E) NAME" / "%d:(E) NAME" for an external language, "(I) TAG" / "%d : (I) TAG" for an embedded stream.
QString subtitle1ChoiceText(const SubtitleChoices& choices, int index);
// "OFF", or "(E) NAME" / "%d : (E) NAME"; empty without external subtitles.
QString subtitle2ChoiceText(const SubtitleChoices& choices, int index);
// A delay as the popup shows it ("%2.1f").
QString subtitleDelayText(float seconds);

class SubtitleViewController : public PopupViewController {
    Q_OBJECT
public:
    explicit SubtitleViewController(PlayerHost* parent);

    void sub1Prev();
    void sub1Next();
    void sub2Prev();
    void sub2Next();
    void sub1DelayAdd();
    void sub1DelaySubtract();
    void sub1DelayReset();
    void sub2DelayAdd();
    void sub2DelaySubtract();
    void sub2DelayReset();
    void done() override;

    QString getSub1Text() const;
    QString getSub2Text() const;
    int getSub1Count() const { return m_choices.sub1Count(); }
    int getSub2Count() const { return m_choices.sub2Count(); }
    void showContent();

    bool isDualPanel() const { return m_dual; }
    int extSubtitle() const { return m_extSubtitle; }
    QLabel* sub1Text() const { return m_sub1Text; }
    QLabel* sub2Text() const { return m_sub2Text; }
    QLabel* sub1DelayNum() const { return m_sub1DelayNum; }
    QLabel* sub2DelayNum() const { return m_sub2DelayNum; }
    QWidget* singleSubView() const { return m_singleSubView; }
    QWidget* dualSubView() const { return m_dualSubView; }

protected:
    QWidget* buildContent(QWidget* view) override;
    void viewDidLoad() override;

private:
    KSMainPlayer* player() const;
    // One choice row: a heading, prev/next around the choice text, and the delay row; returns its bottom.
    int buildRow(QWidget* panel, int y, int which, bool dual, QLabel** text, QLabel** delay);
    void setDelay(int which, float seconds, bool reset);

    SubtitleChoices m_choices;
    FileInfo m_savedFileInfo{};
    bool m_haveRecord = false;
    int m_extSubtitle = 0;
    bool m_dual = false;
    QPointer<QWidget> m_singleSubView, m_dualSubView;
    QPointer<QLabel> m_sub1NameLabel1, m_sub1DelayText1;
    QPointer<QLabel> m_sub1NameLabel, m_sub2NameLabel, m_sub1DelayText, m_sub2DelayText;
    QPointer<QLabel> m_sub1Text, m_sub2Text, m_sub1DelayNum, m_sub2DelayNum;
};
