/*
 * Supports HTTP server tests with a threaded server, raw and TLS clients, a captured Qt message
 * log, a generated certificate chain and small polling and request helpers. ServerThread starts an
 * HttpListener on its own thread with an event loop, and its constructor blocks on a Semaphore
 * until the bound port is known. The plain and TLS clients each append received bytes to a shared
 * buffer through their own fill method. Client's readers consume that buffer one reply at a time,
 * framing the body by Content-Length, by chunked encoding or by connection close. MessageLog
 * installs one process-wide Qt message handler whose lines are guarded by a mutex and read by
 * count and waitFor. tlsMaterial builds a root, intermediate and leaf chain with the openssl tool
 * on first use and keeps it for the rest of the process.
 */
#include "webserver-test-support.h"

#include "tessaly-listener.h"
#include "test-support.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTemporaryFile>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace wstest {

void Semaphore::release(int n) {
    // Notified under the lock: a waiter that returns may destroy the semaphore.
    std::lock_guard<std::mutex> locker(mutex);
    // notify_all rather than notify_one, because waiters may ask for different counts and each
    // must recheck its own predicate against the new total.
    available += n;
    changed.notify_all();
}

// Blocks with no timeout until at least n units are available. The predicate form of wait absorbs
// spurious wakeups, and the count is only lowered once the whole n can be taken.
void Semaphore::acquire(int n) {
    std::unique_lock<std::mutex> locker(mutex);
    changed.wait(locker, [&]() { return available >= n; });
    available -= n;
}

// Returns false and takes nothing if the count is still below n when timeoutMs expires. For
// example, with 1 available, tryAcquire(2, 100) returns false after about 100 ms and leaves the 1
// in place.
bool Semaphore::tryAcquire(int n, int timeoutMs) {
    std::unique_lock<std::mutex> locker(mutex);
    if (!changed.wait_for(locker, std::chrono::milliseconds(timeoutMs), [&]() { return available >= n; })) {
        return false;
    }
    available -= n;
    return true;
}

// Port 0 lets the system pick a free port, which is read back later as ServerThread's boundPort.
// The request limit of 16000 bytes and the multipart limit of 100000 bytes are small, so payloads
// of modest size can cross them.
tessaly::HttpServerSettings smallSettings() {
    tessaly::HttpServerSettings s;
    s.host = "127.0.0.1";
    s.port = 0;
    s.minThreads = 1;
    s.maxThreads = 10;
    s.cleanupInterval = 60000;
    s.readTimeout = 5000;
    s.maxRequestSize = 16000;
    s.maxMultiPartSize = 100000;
    return s;
}

// ---- echo ------------------------------------------------------------------

void EchoHandler::service(tessaly::HttpRequest& request, tessaly::HttpResponse& response) {
    // Latin-1 maps each byte to one code point, so arbitrary request bytes, including invalid
    // UTF-8, survive into the JSON strings one-to-one.
    auto text = [](const QByteArray& b) { return QString::fromLatin1(b); };
    QJsonObject o;
    o["method"] = text(request.getMethod());
    o["path"] = text(request.getPath());
    o["rawPath"] = text(request.getRawPath());
    o["version"] = text(request.getVersion());
    o["peer"] = request.getPeerAddress().toString();
    o["body"] = text(request.getBody());
    // Headers are kept as an array of [name, value] pairs rather than as an object, so every entry
    // the map yields appears, including repeated names.
    QJsonArray headers;
    const auto headerMap = request.getHeaderMap();
    for (auto it = headerMap.constBegin(); it != headerMap.constEnd(); ++it) {
        headers.append(QJsonArray{text(it.key()), text(it.value())});
    }
    o["headers"] = headers;
    QJsonArray parameters;
    QJsonObject files;
    const auto parameterMap = request.getParameterMap();
    for (auto it = parameterMap.constBegin(); it != parameterMap.constEnd(); ++it) {
        parameters.append(QJsonArray{text(it.key()), text(it.value())});
        // getUploadedFile returns null for plain form fields. Only uploads land in "files", keyed
        // by their parameter name, and their whole content is read.
        if (QFile* file = request.getUploadedFile(it.key())) {
            files[text(it.key())] = text(file->readAll());
        }
    }
    o["params"] = parameters;
    o["files"] = files;
    // Cookies go into a JSON object, so a name that appears twice keeps only the last value
    // written.
    QJsonObject cookies;
    for (auto it = request.getCookieMap().constBegin(); it != request.getCookieMap().constEnd(); ++it) {
        cookies[text(it.key())] = text(it.value());
    }
    o["cookies"] = cookies;
    response.setHeader("Content-Type", "application/json");
    response.write(QJsonDocument(o).toJson(QJsonDocument::Compact), true);
}

// ---- server thread ---------------------------------------------------------

ServerThread::ServerThread(const tessaly::HttpServerSettings& settings, tessaly::HttpRequestHandler* handler)
    : settings(settings), handler(handler) {
    MessageLog::instance();   // capture from the first message on
    // start() must come before acquire(), or the constructor would wait forever. Once acquire
    // returns, run() has created the listener and set boundPort, so the port can be read as soon
    // as the object exists.
    start();
    started.acquire();
}

// quit() ends exec() in run(). wait() then joins the thread, after run() has destroyed the
// listener and stopped OpenSSL's per-thread state.
ServerThread::~ServerThread() {
    quit();
    wait();
}

void ServerThread::run() {
    {
        // The inner scope destroys the listener on the thread that created it, before
        // OPENSSL_thread_stop runs.
        tessaly::HttpListener listener(settings, handler);
        // A boundPort of 0 means the listener failed to listen, which callers can test for instead
        // of connecting to nothing.
        boundPort = listener.isListening() ? listener.serverPort() : 0;
        // Released before exec() so the constructor can return while this thread goes on to run
        // its event loop until quit().
        started.release();
        exec();
    }
    // A TLS listener leaves OpenSSL state in this thread. Left to the
    // thread-exit hook, it would be freed after wait() has returned, and the
    // test process may be exiting by then, freeing it too.
    OPENSSL_thread_stop();
}

// ---- replies ---------------------------------------------------------------

QByteArray Reply::header(const QByteArray& name) const {
    // Names match case-insensitively and the first match wins. An absent header yields an empty
    // array, so hasHeader is needed to tell "missing" apart from "present but empty".
    for (const auto& h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) return h.second;
    }
    return QByteArray();
}

bool Reply::hasHeader(const QByteArray& name) const {
    for (const auto& h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) return true;
    }
    return false;
}

namespace {
using Clock = std::chrono::steady_clock;
// Clamped at zero, so once the deadline has passed, poll and waitForReadyRead get a zero timeout
// and only check without blocking.
int msLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}
}  // namespace

// Reads one reply off the front of the buffer. On a timeout, a closed stream or a malformed chunk
// it returns early with complete left false and raw holding everything buffered, and it consumes
// nothing. On success it removes only this reply's bytes, so a following pipelined reply stays
// buffered for the next call.
Reply Client::readReply(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    Reply reply;
    int headerEnd;
    while ((headerEnd = buffer.indexOf("\r\n\r\n")) < 0) {
        if (!fill(msLeft(deadline))) {
            reply.raw = buffer;
            return reply;
        }
    }
    // Lines are split on '\n' and trimmed to drop the '\r'. The status is the second
    // space-separated token: "HTTP/1.1 200 OK" gives 200, and a status line with no space gives 0.
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    reply.statusLine = lines.value(0).trimmed();
    reply.status = reply.statusLine.split(' ').value(1).toInt();
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const int colon = line.indexOf(':');
        reply.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
    }
    // Adding 4 skips the "\r\n\r\n" that ends the header block.
    int pos = headerEnd + 4;
    // Content-Length is checked first, so it decides the framing even when Transfer-Encoding is
    // also present.
    if (reply.hasHeader("Content-Length")) {
        const int length = reply.header("Content-Length").toInt();
        // Waits until the whole body is buffered. For example, with headerEnd 40 and
        // Content-Length 10, bytes 44 to 53 form the body, and any bytes past 54 stay for the next
        // reply.
        while (buffer.size() < pos + length) {
            if (!fill(msLeft(deadline))) {
                reply.raw = buffer;
                return reply;
            }
        }
        reply.body = buffer.mid(pos, length);
        pos += length;
        reply.complete = true;
    } else if (reply.header("Transfer-Encoding") == "chunked") {
        reply.chunked = true;
        for (;;) {
            int lineEnd;
            while ((lineEnd = buffer.indexOf("\r\n", pos)) < 0) {
                if (!fill(msLeft(deadline))) {
                    reply.raw = buffer;
                    return reply;
                }
            }
            bool ok = false;
            // The size line is parsed as hexadecimal, so "1a" gives 26. A line carrying extensions
            // after ';' fails to parse and the reply comes back incomplete.
            const int size = buffer.mid(pos, lineEnd - pos).toInt(&ok, 16);
            if (!ok) {
                reply.raw = buffer;
                return reply;
            }
            const int dataStart = lineEnd + 2;
            // Waits for the chunk data plus its trailing CRLF. The next check refuses the reply if
            // those two bytes are anything else.
            while (buffer.size() < dataStart + size + 2) {
                if (!fill(msLeft(deadline))) {
                    reply.raw = buffer;
                    return reply;
                }
            }
            if (buffer.mid(dataStart + size, 2) != "\r\n") {
                reply.raw = buffer;
                return reply;
            }
            reply.body.append(buffer.mid(dataStart, size));
            pos = dataStart + size + 2;
            // The zero-size chunk ends the body. Since its CRLF is checked right after the size
            // line, "0\r\n\r\n" completes the reply and trailer fields are not accepted.
            if (size == 0) break;
        }
        reply.complete = true;
    } else {
        // With no length framing, the body is everything up to the server closing the connection.
        // complete is true only if that close was seen before the deadline.
        while (!eof && fill(msLeft(deadline))) {
        }
        reply.body = buffer.mid(pos);
        pos = buffer.size();
        reply.complete = eof;
    }
    // raw holds exactly this reply's bytes. Removing them leaves the buffer starting at the next
    // reply.
    reply.raw = buffer.left(pos);
    buffer.remove(0, pos);
    return reply;
}

// Drains until the server closes or the deadline passes. It returns and clears everything
// buffered, including bytes left over by an earlier readReply.
QByteArray Client::readUntilClosed(int timeoutMs, bool* closed) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!eof && msLeft(deadline) > 0) fill(msLeft(deadline));
    if (closed) *closed = eof;
    QByteArray all = buffer;
    buffer.clear();
    return all;
}

// True only if end of stream was seen within timeoutMs. Any bytes that arrive in the meantime are
// read and discarded.
bool Client::waitClosed(int timeoutMs) {
    bool closed = false;
    readUntilClosed(timeoutMs, &closed);
    return closed;
}

// ---- plain client ------------------------------------------------------------

RawClient::RawClient(quint16 port, bool noDelay) {
    // SOCK_CLOEXEC keeps the descriptor out of child processes that this process starts.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // On socket or connect failure fd stays at -1, and send, readable and fill then all return
    // false.
    if (fd < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        fd = -1;
        return;
    }
    // TCP_NODELAY turns off Nagle's algorithm, so each send goes out at once instead of being
    // merged with later writes. The setsockopt result is not checked.
    if (noDelay) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
}

RawClient::~RawClient() { closeNow(); }

// Safe to call more than once, because fd is set to -1 after the first close.
void RawClient::closeNow() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool RawClient::send(const QByteArray& data) {
    if (fd < 0) return false;
    qint64 sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL makes a write to a connection the peer has closed fail with an error
        // instead of raising SIGPIPE. The loop resends after partial writes and retries on EINTR.
        const ssize_t n = ::send(fd, data.constData() + sent, size_t(data.size() - sent), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        sent += n;
    }
    return true;
}

// Only polls and does not read. It is also true when end of stream or a reset is pending, since
// poll reports those as readable.
bool RawClient::readable(int timeoutMs) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) > 0;
}

bool RawClient::fill(int timeoutMs) {
    // Once eof is set, fill never reads again, so callers looping on fill stop.
    if (fd < 0 || eof) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeoutMs);
    if (ready <= 0) return false;
    // One recv of at most 64 KiB per call. Callers loop on fill until they have enough bytes.
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
        eof = true;   // end of stream, or reset: either way the server has closed
        return false;
    }
    buffer.append(chunk, int(n));
    return true;
}

// ---- TLS client --------------------------------------------------------------

TlsClient::TlsClient(quint16 port, const QList<QSslCertificate>& ca) : socket(new QSslSocket) {
    // With an empty ca list, certificates are not verified at all. Otherwise the peer must chain
    // to the given CAs only.
    QSslConfiguration configuration = socket->sslConfiguration();
    if (ca.isEmpty()) {
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    } else {
        configuration.setCaCertificates(ca);
        configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    }
    socket->setSslConfiguration(configuration);
    // Waits up to 15 seconds for the handshake. On failure, error holds the socket error followed
    // by each handshake error, joined with " / ".
    socket->connectToHostEncrypted("127.0.0.1", port);
    if (!socket->waitForEncrypted(15000)) {
        error = socket->errorString();
        for (const QSslError& e : socket->sslHandshakeErrors()) error += " / " + e.errorString();
    }
}

// abort() drops the connection at once without flushing pending writes.
TlsClient::~TlsClient() { socket->abort(); }

bool TlsClient::encrypted() const { return socket->isEncrypted(); }

// write() only queues data. The loop waits, up to 10 seconds per step, until both the plaintext
// and the encrypted write buffers are empty, so the bytes have reached the socket when this
// returns true.
bool TlsClient::send(const QByteArray& data) {
    if (socket->write(data) != data.size()) return false;
    while (socket->bytesToWrite() > 0 || socket->encryptedBytesToWrite() > 0) {
        if (!socket->waitForBytesWritten(10000)) return false;
    }
    return true;
}

bool TlsClient::fill(int timeoutMs) {
    if (eof) return false;
    // Data may already be decrypted and buffered, from the handshake or an earlier read, so the
    // code only waits when nothing is available.
    if (socket->bytesAvailable() == 0) {
        const bool ready = socket->waitForReadyRead(timeoutMs);
        if (!ready && socket->bytesAvailable() == 0) {
            // A timeout while still connected only returns false. eof is set only when the socket
            // has left the connected state.
            if (socket->state() != QAbstractSocket::ConnectedState) eof = true;
            return false;
        }
    }
    buffer.append(socket->readAll());
    return true;
}

// ---- message log ---------------------------------------------------------------

namespace {
// Shared between captureMessage, which may run on any thread, and the MessageLog readers. Every
// access goes through logMutex.
std::mutex logMutex;
QStringList logLines;

void captureMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
    {
        std::lock_guard<std::mutex> locker(logMutex);
        logLines.append(message);
    }
    // Every message is captured. Warnings and more severe messages are also echoed to stderr,
    // while debug and info messages are not.
    if (type != QtDebugMsg && type != QtInfoMsg) {
        std::fprintf(stderr, "%s\n", qPrintable(message));
    }
}
}  // namespace

// Installs the capture handler without keeping the previous one, so Qt's default output is
// replaced rather than chained.
MessageLog::MessageLog() { qInstallMessageHandler(captureMessage); }

MessageLog& MessageLog::instance() {
    // A function-local static is constructed once and without races. ServerThread calls this
    // before starting, so the handler is in place before the server thread logs anything.
    static MessageLog log;
    return log;
}

void MessageLog::clear() {
    std::lock_guard<std::mutex> locker(logMutex);
    logLines.clear();
}

QStringList MessageLog::messages() const {
    std::lock_guard<std::mutex> locker(logMutex);
    return logLines;
}

// Counts lines that contain part as a substring, not occurrences inside a line: a line holding
// part twice counts once.
int MessageLog::count(const QString& part) const {
    std::lock_guard<std::mutex> locker(logMutex);
    int n = 0;
    for (const QString& line : qAsConst(logLines)) {
        if (line.contains(part)) ++n;
    }
    return n;
}

// Polls count(part) every 10 ms, through eventually, until at least times matching lines exist or
// timeoutMs passes.
bool MessageLog::waitFor(const QString& part, int timeoutMs, int times) const {
    return eventually([&]() { return count(part) >= times; }, timeoutMs);
}

// ---- TLS material ----------------------------------------------------------------

namespace {
// Fails on a non-zero exit, or if the process does not finish within 60 seconds, which includes
// openssl not being found. The merged stdout and stderr are printed with the arguments.
bool runOpenssl(const QString& folder, const QStringList& arguments) {
    QProcess process;
    process.setWorkingDirectory(folder);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start("openssl", arguments);
    if (!process.waitForFinished(60000) || process.exitCode() != 0) {
        std::fprintf(stderr, "openssl %s failed: %s\n", qPrintable(arguments.join(' ')),
                     process.readAll().constData());
        return false;
    }
    return true;
}

bool writeText(const QString& path, const QByteArray& text) {
    QFile file(path);
    // A short write counts as failure, as does a failed open.
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    // A missing or unreadable file yields an empty array, which later makes TlsMaterial::ok false.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TlsMaterial makeTlsMaterial() {
    TlsMaterial m;
    m.folder = corvane::test::privateFolder() + "/tls";
    QDir().mkpath(m.folder);
    const QString& f = m.folder;
    bool ok = writeText(f + "/ca.ext", "basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign\n") &&
              writeText(f + "/leaf.ext",
                        "basicConstraints=critical,CA:false\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                        "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1\n");
    ok = ok && runOpenssl(f, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "root.key", "-out",
                              "root.pem", "-subj", "/CN=Webserver Test Root", "-days", "2", "-addext",
                              "basicConstraints=critical,CA:true", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    ok = ok && runOpenssl(f, {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "interm.key", "-out", "interm.csr",
                              "-subj", "/CN=Webserver Test Intermediate"});
    ok = ok && runOpenssl(f, {"x509", "-req", "-in", "interm.csr", "-CA", "root.pem", "-CAkey", "root.key",
                              "-set_serial", "2", "-days", "2", "-extfile", "ca.ext", "-out", "interm.pem"});
    // -traditional writes the leaf key in PKCS#1 form ("BEGIN RSA PRIVATE KEY") rather than
    // PKCS#8.
    ok = ok && runOpenssl(f, {"genrsa", "-traditional", "-out", "leaf.key", "2048"});
    ok = ok && runOpenssl(f, {"req", "-new", "-key", "leaf.key", "-out", "leaf.csr", "-subj", "/CN=127.0.0.1"});
    ok = ok && runOpenssl(f, {"x509", "-req", "-in", "leaf.csr", "-CA", "interm.pem", "-CAkey", "interm.key",
                              "-set_serial", "3", "-days", "2", "-extfile", "leaf.ext", "-out", "leaf.pem"});
    if (!ok) return m;
    m.rootPem = readFile(f + "/root.pem");
    m.intermPem = readFile(f + "/interm.pem");
    m.leafPem = readFile(f + "/leaf.pem");
    m.leafKeyPem = readFile(f + "/leaf.key");
    // ok requires all four PEM files to have been read with non-empty content.
    m.ok = !m.rootPem.isEmpty() && !m.intermPem.isEmpty() && !m.leafPem.isEmpty() && !m.leafKeyPem.isEmpty();
    return m;
}
}  // namespace

// Parsed on each call. This is the CA list to hand to TlsClient so that it verifies the server.
QList<QSslCertificate> TlsMaterial::root() const { return QSslCertificate::fromData(rootPem, QSsl::Pem); }

const TlsMaterial& tlsMaterial() {
    // Generated once per process on first use. Later calls reuse the result, including a failed
    // one with ok false.
    static const TlsMaterial material = makeTlsMaterial();
    return material;
}

// ---- helpers ---------------------------------------------------------------------

bool eventually(const std::function<bool()>& condition, int timeoutMs) {
    // The condition is checked before the deadline, so it runs at least once and a timeout of 0
    // still gives it one try.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (condition()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

QByteArray get(const QByteArray& path, const QByteArray& extraHeaders, const QByteArray& version) {
    return "GET " + path + " " + version + "\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n";
}

}  // namespace wstest
