#pragma once

#include "browser/BrowserEngine.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>

class QAuthenticator;
class QUrl;
class QWebEngineLoadingInfo;
class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineView;

// A QWebEngineView that behaves as the user's own browser: a persistent profile, UTF-8 for pages that
// declare nothing, one login dialog at a time, certificate errors refused, and one completion for every
// navigation, failed ones included.
class WebEngineBrowser : public QObject, public BrowserEngine
{
    Q_OBJECT

public:
    WebEngineBrowser(QWidget* parent, std::function<void()> documentComplete);
    ~WebEngineBrowser() override;

    QWidget* widget() override;
    void navigate(const QString& address) override;
    QString title() const override;

private:
    void usePage(QWebEnginePage* page);
    void onLoadingChanged(const QWebEngineLoadingInfo& info);
    void complete();
    void onLoadTimeout();
    void onRenderProcessTerminated();
    void onAuthenticationRequired(const QUrl& url, QAuthenticator* authenticator);

    QWebEngineProfile* m_profile = nullptr;
    QPointer<QWebEngineView> m_view;
    QWebEnginePage* m_page = nullptr;
    std::function<void()> m_documentComplete;
    bool m_loginOpen = false;
    int m_loadsOnPage = 0;
    bool m_pending = false; // a navigation has not completed yet
    QString m_address;
    QTimer m_loadTimeout;

    static constexpr int kLoadsPerPage = 25;
    static constexpr int kLoadTimeoutMs = 60000;
};
