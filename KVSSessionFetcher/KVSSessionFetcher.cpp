/*
 * Builds fetchers and holds their plain state: the factory functions, body length, request edits,
 * response access, queue choices and properties. Most setters here are ignored once a fetch is
 * underway (begun and not stopped), so the request, authorizer and delegate queue stay fixed for a
 * running fetch. The destructor also clears this fetcher's slot in the process-wide background
 * session registry.
 */
#include "KVSSessionFetcher/KVSSessionFetcher.h"

#include "KVSSessionFetcher/KVSSessionFetcherInternal.h"

#include <QFileInfo>
#include <QRandomGenerator>

#include <cstdlib>
#include <cxxabi.h>
#include <typeinfo>

Q_LOGGING_CATEGORY(lcFetcher, "tavi.fetcher")

using namespace tavi::net;
using namespace tavi::net::detail;
using tavi::Error;

std::shared_ptr<KVSSessionFetcher> KVSSessionFetcher::create(std::optional<UrlRequest> request,
                                                             std::optional<UrlSessionConfiguration> configuration)
{
    // Built with new because the constructor is protected, which std::make_shared cannot reach.
    // The result must be a shared_ptr for shared_from_this to work.
    return std::shared_ptr<KVSSessionFetcher>(new KVSSessionFetcher(std::move(request), std::move(configuration)));
}

KVSSessionFetcher::KVSSessionFetcher(std::optional<UrlRequest> request,
                                     std::optional<UrlSessionConfiguration> configuration)
    : m_request(std::move(request)),
      m_configuration(std::move(configuration)),
      m_callbackQueue(mainQueue()),
      m_sessionDelegateQueue(mainQueue()),
      m_minRetryInterval(randomMinRetryInterval())
{
    // A body given with the request sets the length up front; otherwise bodyLength works it out
    // later.
    if (m_request && m_request->httpBody) {
        m_bodyLength = m_request->httpBody->size();
    }
}

KVSSessionFetcher::~KVSSessionFetcher()
{
    if (!m_sessionIdentifier.isEmpty()) {
        auto &sessions = backgroundSessions();
        std::lock_guard lock(sessions.lock);
        const auto found = sessions.fetchers.find(m_sessionIdentifier);
        // Only an entry whose fetcher is gone is erased, so an entry that a live fetcher holds
        // under the same identifier stays.
        if (found != sessions.fetchers.end() && found->expired()) {
            sessions.fetchers.erase(found);
        }
    }
}

std::shared_ptr<KVSSessionFetcher> KVSSessionFetcher::fetcherWithRequest(const std::optional<UrlRequest> &request)
{
    return create(request);
}

std::shared_ptr<KVSSessionFetcher> KVSSessionFetcher::fetcherWithURL(const QUrl &url)
{
    return create(UrlRequest(url));
}

std::shared_ptr<KVSSessionFetcher> KVSSessionFetcher::fetcherWithURLString(const QString &string)
{
    return fetcherWithURL(QUrl(string));
}

std::shared_ptr<KVSSessionCookieStorage> KVSSessionFetcher::staticCookieStorage()
{
    return KVSSessionCookieStorage::shared();
}

double KVSSessionFetcher::randomMinRetryInterval()
{
    // bounded(65535) yields 0 to 65534, so the interval lies in [1.0, 2.0). A draw of 0 gives 1.0
    // and 32767 gives about 1.5, which spreads out the first retries of many fetchers.
    return 1.0 + QRandomGenerator::global()->bounded(65535) / 65535.0;
}

QString KVSSessionFetcher::description() const
{
    QString what;
    if (m_request && !m_request->url.isEmpty()) {
        what = m_request->url.toString();
    } else if (m_wasCreatedFromBackgroundSession) {
        what = QStringLiteral("<from bg session>");
    } else {
        what = QStringLiteral("<no request>"); // there is no resume data to name here
    }
    // The dynamic class, so that a subclass names itself.
    const char *mangled = typeid(*this).name();
    int status = 0;
    // __cxa_demangle allocates the demangled buffer with malloc, hence std::free as the deleter;
    // on failure the mangled name is used.
    std::unique_ptr<char, void (*)(void *)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                      std::free);
    const QString className = QString::fromLatin1(status == 0 && demangled ? demangled.get() : mangled);
    return QStringLiteral("%1 0x%2 (%3)").arg(className).arg(quintptr(this), 0, 16).arg(what);
}

qint64 KVSSessionFetcher::bodyLength() const
{
    // Worked out on the first call after body data or a readable file exists, then kept in the
    // mutable cache.
    if (m_bodyLength == kTransferSizeUnknown) {
        if (m_bodyData) {
            m_bodyLength = m_bodyData->size();
        } else if (!m_bodyFileURL.isEmpty() && QFileInfo(m_bodyFileURL).isFile()) {
            m_bodyLength = QFileInfo(m_bodyFileURL).size();
        }
    }
    return m_bodyLength;
}

// ---- Request and results ----

void KVSSessionFetcher::setRequest(const std::optional<UrlRequest> &request)
{
    // Ignored while fetching, so a running attempt keeps the request it began with;
    // updateMutableRequest bypasses this.
    if (!isFetching()) {
        m_request = request;
    }
}

void KVSSessionFetcher::setRequestValue(const std::optional<QByteArray> &value, const QByteArray &field)
{
    if (!isFetching()) {
        updateRequestValue(value, field);
    }
}

void KVSSessionFetcher::updateRequestValue(const std::optional<QByteArray> &value, const QByteArray &field)
{
    if (!m_request) {
        m_request.emplace();
    }
    m_request->setValue(value, field);
}

std::optional<UrlResponse> KVSSessionFetcher::response() const
{
    // A live task's response wins; m_response covers the case of no task, or a task with no
    // response yet.
    if (m_sessionTask && m_sessionTask->response()) {
        return m_sessionTask->response();
    }
    return m_response;
}

int KVSSessionFetcher::statusCode() const
{
    const auto r = response();
    return r && r->isHttp ? r->statusCode : 0;
}

std::optional<QList<std::pair<QByteArray, QByteArray>>> KVSSessionFetcher::responseHeaders() const
{
    const auto r = response();
    if (!r || !r->isHttp) {
        return std::nullopt;
    }
    return r->headers;
}

void KVSSessionFetcher::setBodyData(const Data &data)
{
    m_bodyData = data;
    // Clearing the data makes the length unknown again, so the next bodyLength call may fall back
    // to the body file.
    m_bodyLength = data ? data->size() : kTransferSizeUnknown;
}

void KVSSessionFetcher::setCallbackQueue(QObject *queue)
{
    m_callbackQueue = queue ? queue : mainQueue();
    // A queue adopted earlier is released once a different queue replaces it; passing the same
    // queue again keeps it owned.
    if (m_ownedCallbackQueue.get() != queue) {
        m_ownedCallbackQueue.reset();
    }
}

void KVSSessionFetcher::adoptCallbackQueue(std::shared_ptr<QObject> queue)
{
    setCallbackQueue(queue.get());
    m_ownedCallbackQueue = std::move(queue);
}

void KVSSessionFetcher::setSessionDelegateQueue(QObject *queue)
{
    if (isFetching()) {
        return;
    }
    if (queue && queue->thread() != mainQueue()->thread()) {
        // Sessions and their network objects live on the main thread; their
        // delegate calls cannot be made anywhere else.
        qCWarning(lcFetcher, "a session delegate queue must live on the main thread; the main queue is used");
        queue = nullptr;
    }
    m_sessionDelegateQueue = queue ? queue : mainQueue();
}

QObject *KVSSessionFetcher::delegateQueue() const
{
    // m_sessionDelegateQueue is a QPointer, so a destroyed queue reads as null and the main queue
    // is used.
    return m_sessionDelegateQueue ? m_sessionDelegateQueue.data() : mainQueue();
}

void KVSSessionFetcher::setAuthorizer(std::shared_ptr<KVSFetcherAuthorizationProtocol> authorizer)
{
    if (!isFetching()) {
        m_authorizer = std::move(authorizer);
    }
}

void KVSSessionFetcher::setStopFetchingTriggersCompletionHandler(bool value)
{
    // Settable only before the first begin, so a running fetch's stop behaviour cannot change.
    if (!m_initialBeginFetchDate) {
        m_stopFetchingTriggersCompletionHandler = value;
    }
}

void KVSSessionFetcher::setProperty(const QString &key, const QVariant &value)
{
    // An invalid QVariant removes the key, so setProperty(key, QVariant()) deletes it.
    if (value.isValid()) {
        m_properties.insert(key, value);
    } else {
        m_properties.remove(key);
    }
}

bool KVSSessionFetcher::isFetching() const
{
    // A fetcher that was never begun, or one marked stopped, is not fetching.
    return m_initialBeginFetchDate.has_value() && !m_hasStoppedFetching;
}
