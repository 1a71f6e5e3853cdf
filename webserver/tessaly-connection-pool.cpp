/*
 * Keeps a list of connection handlers, each running its own thread, and hands out an idle one for
 * each new connection, adding handlers up to maxThreads. A repeating timer runs cleanup, which
 * deletes at most one surplus idle handler per tick. The TLS configuration is built once at
 * construction, from PEM bytes in the settings or from certificate and key files, and every
 * handler gets the same pointer to it. getConnectionHandler and cleanup both hold the mutex while
 * they read or change the list.
 */
#include "tessaly-connection-pool.h"

#include "tessaly-connection-handler.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>

namespace tessaly {

HttpConnectionHandlerPool::HttpConnectionHandlerPool(const HttpServerSettings& settings,
                                                     HttpRequestHandler* requestHandler)
    : QObject(), settings(settings), requestHandler(requestHandler) {
    loadSslConfig();
    connect(&cleanupTimer, &QTimer::timeout, this, &HttpConnectionHandlerPool::cleanup);
    cleanupTimer.start(settings.cleanupInterval);
}

HttpConnectionHandlerPool::HttpConnectionHandlerPool(QSettings* settings, HttpRequestHandler* requestHandler)
    : HttpConnectionHandlerPool(HttpServerSettings::fromSettings(settings), requestHandler) {}

HttpConnectionHandlerPool::~HttpConnectionHandlerPool() {
    cleanupTimer.stop();
    for (HttpConnectionHandler* handler : qAsConst(pool)) delete handler;   // each ends and awaits its thread
    pool.clear();
    // Freed only after every handler is gone, because each handler keeps a pointer to this
    // configuration.
    delete sslConfiguration;
    qDebug("HttpConnectionHandlerPool (%p): destroyed", static_cast<void*>(this));
}

HttpConnectionHandler* HttpConnectionHandlerPool::getConnectionHandler() {
    std::lock_guard<std::mutex> locker(mutex);
    for (HttpConnectionHandler* handler : qAsConst(pool)) {
        // Only this thread turns an idle handler busy, so testing and then
        // setting under the mutex cannot hand one handler out twice.
        if (!handler->isBusy()) {
            handler->setBusy();
            return handler;
        }
    }
    // When all handlers are busy and the pool is full, the caller gets nullptr and must cope with
    // it.
    if (pool.count() < settings.maxThreads) {
        auto* handler = new HttpConnectionHandler(settings, requestHandler, sslConfiguration);
        // Marked busy before the mutex is released, so a concurrent call cannot also pick it up as
        // idle.
        handler->setBusy();
        pool.append(handler);
        return handler;
    }
    return nullptr;
}

void HttpConnectionHandlerPool::cleanup() {
    // minThreads counts the idle handlers that survive a cleanup pass.
    const int maxIdleHandlers = settings.minThreads;
    std::lock_guard<std::mutex> locker(mutex);
    int idleCounter = 0;
    // The loop runs over a copy because it removes from pool. Example: minThreads 2 and four idle
    // handlers: the third idle one is deleted, the pool drops from 4 to 3, and the next tick
    // removes one more.
    const QList<HttpConnectionHandler*> handlers = pool;
    for (HttpConnectionHandler* handler : handlers) {
        if (handler->isBusy()) continue;
        if (++idleCounter > maxIdleHandlers) {
            // Deleting a handler ends its thread and waits for it, so this holds the mutex for
            // that long.
            delete handler;
            pool.removeOne(handler);
            qDebug("HttpConnectionHandlerPool: Removed connection handler (%p), pool size is now %i",
                   static_cast<void*>(handler), int(pool.size()));
            break;
        }
    }
}

void HttpConnectionHandlerPool::loadSslConfig() {
    // PEM bytes held in the settings take precedence over file paths, but only when both the
    // certificate and the key are non-empty.
    const bool inMemory = !settings.certBA.isEmpty() && !settings.keyBA.isEmpty();
    // Plain TCP touches no TLS class: the first one used sets OpenSSL up, which
    // leaves state of its own in the thread that builds the pool.
    if (!inMemory && (settings.sslKeyFile.isEmpty() || settings.sslCertFile.isEmpty())) return;
    QSslCertificate certificate;
    QSslKey key;
    QList<QSslCertificate> caCertificates;
    bool fromFiles = false;
    if (inMemory) {
        certificate = QSslCertificate(settings.certBA, QSsl::Pem);
        // The key is read as an unencrypted RSA PEM key; any other kind comes out null.
        key = QSslKey(settings.keyBA, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey, QByteArray());
        const QSslCertificate intermediate(settings.intermCertificateBA, QSsl::Pem);
        // An intermediate certificate that cannot be read is left out without a message.
        if (!intermediate.isNull()) caCertificates.append(intermediate);
        if (certificate.isNull() || key.isNull()) {
            // Kept as TLS all the same: a server meant for TLS must not fall
            // back to plain text; its handshakes fail instead.
            qCritical("HttpConnectionHandlerPool: certBA or keyBA holds no readable PEM certificate or RSA key");
        }
    } else {
        // Relative paths are taken relative to settingsFolder.
        auto resolve = [this](const QString& path) {
            return QFileInfo(path).isRelative() ? QDir(settings.settingsFolder).absoluteFilePath(path) : path;
        };
        const QString certFileName = resolve(settings.sslCertFile);
        const QString keyFileName = resolve(settings.sslKeyFile);
        QFile certFile(certFileName);
        if (!certFile.open(QIODevice::ReadOnly)) {
            qCritical("HttpConnectionHandlerPool: cannot open sslCertFile %s", qPrintable(certFileName));
            // An unopenable file returns before a configuration is built, unlike unreadable
            // contents, which still build one.
            return;
        }
        certificate = QSslCertificate(&certFile, QSsl::Pem);
        certFile.close();
        QFile keyFile(keyFileName);
        if (!keyFile.open(QIODevice::ReadOnly)) {
            qCritical("HttpConnectionHandlerPool: cannot open sslKeyFile %s", qPrintable(keyFileName));
            return;
        }
        key = QSslKey(&keyFile, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey, QByteArray());
        keyFile.close();
        fromFiles = true;
        if (certificate.isNull() || key.isNull()) {
            qCritical("HttpConnectionHandlerPool: sslCertFile or sslKeyFile holds no readable PEM certificate or RSA key");
        }
    }
    sslConfiguration = new QSslConfiguration();
    sslConfiguration->setLocalCertificate(certificate);
    sslConfiguration->setPrivateKey(key);
    sslConfiguration->setCaCertificates(caCertificates);
    // Clients are never asked for a certificate.
    sslConfiguration->setPeerVerifyMode(QSslSocket::VerifyNone);
    sslConfiguration->setProtocol(QSsl::TlsV1SslV3);
    if (fromFiles) qDebug("HttpConnectionHandlerPool: SSL settings loaded");
}

}  // namespace tessaly
