#pragma once
// The help page: a modal web page showing the online manual at the configured address, falling back to the manual
// bundled with the program when that address cannot be loaded.
#include "platform/ui/ViewController.h"

#include <QLabel>
#include <QPointer>
#include <QUrl>

class QWebEngineView;
class QProgressBar;
class QPushButton;

namespace shell {

class HelpView : public platform::ViewController {
    Q_OBJECT
public:
    // Loaded from the nib "HelpView" (built in code).
    HelpView();
    ~HelpView() override;

    // The address (UTF-8; at most 1023 bytes are kept); isFile: a file name in the library's current folder.
    void setFilename(const char* filename, bool isFile);
    QString filename() const { return QString::fromUtf8(m_filename); }
    bool isFile() const { return m_isFile; }

    // Stops a running load; without one, closes the page.
    void back(QObject* sender);

    void webViewDidStartLoad();
    void webViewDidFinishLoad();
    void webViewDidFailLoadWithError();

    QWebEngineView* webViewObject() const { return m_web; }
    QLabel* label() const { return m_label; }
    bool isIndicatorAnimating() const { return m_loading; }
    // The page loaded last (the bundled manual after a failure).
    QUrl currentUrl() const;

    int supportedInterfaceOrientations() const override;
    bool shouldAutorotateToInterfaceOrientation(int orientation) const override;

    // Where the bundled manual is unpacked to be shown (a folder of the user's cache).
    static QUrl localManualUrl(const QString& name);

protected:
    void loadView() override;
    void viewDidLoad() override;
    void viewDidLayoutSubviews() override;

private:
    char m_filename[1024] = {};
    bool m_isFile = false;
    bool m_loading = false;
    bool m_showingManual = false;
    QWebEngineView* m_web = nullptr;
    QLabel* m_label = nullptr;
    QProgressBar* m_indicator = nullptr;
    QPushButton* m_backButton = nullptr;
    QWidget* m_topBar = nullptr;
};

} // namespace shell
