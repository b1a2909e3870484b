#pragma once
// The welcome screen: it stands over the root controller's view at launch and after the home button, with four
// large buttons that open the first four tabs (library, network, browser, settings).
#include "platform/ui/ViewController.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

namespace shell {

// The root controller's four tab actions, which the welcome buttons run.
class TabActions {
public:
    virtual ~TabActions() = default;
    virtual void touchExplorer(QObject* sender) = 0;
    virtual void touchWIFI(QObject* sender) = 0;
    virtual void touchWeb(QObject* sender) = 0;
    virtual void touchSetting(QObject* sender) = 0;
};

// A view that hands its layout pass (its resize) to its controller's layoutSubviews().
class LayoutView : public QWidget {
    Q_OBJECT
public:
    explicit LayoutView(QWidget* parent = nullptr);
    void setParent(QObject* controller) { m_parent = controller; }
    QObject* parent() const { return m_parent; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QPointer<QObject> m_parent;
};

class SplashViewController : public platform::ViewController {
    Q_OBJECT
public:
    // Loads "Splash" (or "Splash_iPad" on a tablet), fills the parent's view with it on top, and is then shown.
    // `parent` should implement TabActions (the root controller does); it is not owned. A welcome screen deletes
    // itself after a button ran its action; keep it in a QPointer.
    explicit SplashViewController(platform::ViewController* parent);
    ~SplashViewController() override;

    void initExplorer(QObject* sender);
    void initWifi(QObject* sender);
    void initWeb(QObject* sender);
    void initSetting(QObject* sender);

    // Phone layout.
    void buttonLayout();
    // Chooses the phone or the tablet layout.
    void viewDidLayoutSubviews() override;
    // LayoutView's hook; the layout itself runs in viewDidLayoutSubviews.
    Q_INVOKABLE void layoutSubviews() {}

    int supportedInterfaceOrientations() const override;
    bool shouldAutorotateToInterfaceOrientation(int orientation) const override;

    platform::ViewController* parent() const { return m_parent; }
    QLabel* imageView() const { return m_imageView; }
    QLabel* captionView() const { return m_caption; }
    QWidget* buttonGroup() const { return m_buttonGroup; }
    QPushButton* btnFolderView() const { return m_btnFolderView; }
    QPushButton* btnWifiView() const { return m_btnWifiView; }
    QPushButton* btnBrowserView() const { return m_btnBrowserView; }
    QPushButton* btnSettingView() const { return m_btnSettingView; }

private:
    void loadView() override;
    void viewDidLoad() override;
    void runAction(void (TabActions::*action)(QObject*), QObject* sender);
    void setPicture(const QString& name);

    QPointer<platform::ViewController> m_parent;
    QLabel* m_imageView = nullptr;
    QLabel* m_caption = nullptr;
    QWidget* m_buttonGroup = nullptr;
    QPushButton* m_btnFolderView = nullptr;
    QPushButton* m_btnWifiView = nullptr;
    QPushButton* m_btnBrowserView = nullptr;
    QPushButton* m_btnSettingView = nullptr;
    QString m_picture;
    bool m_closing = false;
};

} // namespace shell
