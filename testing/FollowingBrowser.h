#pragma once

#include "Odavu/ODRExternalBrowser.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <QList>

#include <functional>

namespace tavi::testing {

// Plays the user's browser: follows an authorization address to the provider and
// hands the provider's redirect to the app, as the desktop's URL handler would. Told
// to abandon, it opens nothing, like a tab the user walked away from.
class FollowingBrowser : public ODRExternalBrowser {
public:
    std::function<bool(const QUrl &)> deliver;
    bool abandon = false;
    // Answers that no browser could be started.
    bool fail = false;
    int opened = 0;
    QList<QUrl> openedURLs;

    bool openURL(const QUrl &url) override
    {
        if (fail)
            return false;
        ++opened;
        openedURLs.append(url);
        if (abandon)
            return true;
        follow(url);
        return true;
    }

    // Goes to `url` as the user would, later on: to finish an abandoned tab.
    void follow(const QUrl &url)
    {
        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        QNetworkReply *reply = m_network.get(request);
        QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply] {
            reply->deleteLater();
            const QUrl location(QString::fromUtf8(reply->rawHeader("Location")));
            if (location.isValid() && deliver)
                deliver(location);
        });
    }

private:
    QNetworkAccessManager m_network;
};

} // namespace tavi::testing
