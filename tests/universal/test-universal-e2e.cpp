// corvane-universal as pages meet it: the real binary (with corvane-service
// beside it) in a private program folder, and once straight from the build's
// bin/ as the run command starts it; a Qt WebSocket client over wss with the
// build's root, node's ws for peers from another loopback address, and
// simulated cards in the test rig's pcscd.
#include "agent-process.h"
#include "card-simulator.h"
#include "card-swap-scenario.h"
#include "pin-scenario.h"
#include "rig-readers.h"
#include "wss-client.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <gtest/gtest.h>
#include <functional>
#include <memory>
#include <signal.h>
#include <sys/resource.h>

using namespace corvane::test;

namespace {

constexpr quint16 kWsPort = 16356;
constexpr quint16 kJsonpPort = 16357;

bool pcscdRunning() { return QFile::exists("/run/pcscd/pcscd.comm"); }


QByteArray b64text(const QJsonValue& v) { return QByteArray::fromBase64(v.toString().toLatin1()); }

int runTool(const QString& program, const QStringList& args, QByteArray* output = nullptr, int timeoutMs = 60000) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(timeoutMs)) return -1;
    if (output) *output = p.readAll();
    return p.exitCode();
}

// PIDs of processes whose executable lies in `folder`.
QList<qint64> processesIn(const QString& folder) {
    QList<qint64> pids;
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (!ok) continue;
        const QString exe = QFile::symLinkTarget("/proc/" + entry + "/exe");
        if (exe.startsWith(folder + "/")) pids << pid;
    }
    return pids;
}

// Polls `condition` every 100 ms until it holds or `timeoutMs` passes.
bool waitFor(const std::function<bool()>& condition, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs) return false;
        QThread::msleep(100);
    }
    return true;
}

// What a program's log holds: its previous file (NAME.1), then the file
// itself. When the file reaches its size limit it becomes the previous file,
// the line that filled it included, so a line stays in the two until 10 KB
// more have been logged. The file is read first: a line that is in it then
// is found even if it rolls over before the previous file is read.
QByteArray logWithPrevious(const QString& path) {
    QFile current(path);
    QFile previous(path + ".1");
    const QByteArray now = current.open(QIODevice::ReadOnly) ? current.readAll() : QByteArray();
    const QByteArray before = previous.open(QIODevice::ReadOnly) ? previous.readAll() : QByteArray();
    return before + now;
}

class UniversalE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Memory figures of the agent must not count the freed blocks that
        // AddressSanitizer keeps back to catch late use (256 MB by default);
        // a small quarantine still catches it. No effect on other builds.
        qputenv("ASAN_OPTIONS", qgetenv("ASAN_OPTIONS") + ":quarantine_size_mb=16");
        ASSERT_FALSE(portAcceptsConnections(kWsPort)) << "port 16356 is taken by another program";
        ASSERT_FALSE(portAcceptsConnections(kJsonpPort)) << "port 16357 is taken by another program";
        agent = new AgentProcess("bin/corvane-universal", {"bin/corvane-service"});
        ASSERT_TRUE(agent->start(kWsPort));
        ASSERT_TRUE(waitForPort(kJsonpPort, true, 20000)) << "corvane-service was not started beside";
    }
    static void TearDownTestSuite() {
        const QString folder = agent->programFolder();
        delete agent;  // ends corvane-universal only
        // End the corvane-service this test started (and nothing else).
        for (qint64 pid : processesIn(folder)) kill(static_cast<pid_t>(pid), SIGTERM);
        agent = nullptr;
    }
    static AgentProcess* agent;
};
AgentProcess* UniversalE2E::agent = nullptr;

}  // namespace

TEST_F(UniversalE2E, StartUpLogAndTheServiceBeside) {
    // The port takes connections a moment before the line that says so is
    // written.
    QByteArray text;
    waitFor([&] {
        text = logWithPrevious(agent->logFile("corvane-universal.log"));
        return text.contains("Universal: Zu Universal Ondrel App started on port 16356");
    }, 10000);
    const int main1 = text.indexOf("CorvaneUniversal Main Starting CorvaneConn.exe application");
    const int main2 = text.indexOf("CorvaneUniversal Main Corvane Path: " + agent->programFolder().toUtf8());
    const int banner = text.indexOf("Universal: CorvaneService Started Successfully");
    const int cert = text.indexOf("Universal: The certificate is loaded: true");
    EXPECT_GE(main1, 0);
    EXPECT_GT(main2, main1);
    EXPECT_GT(banner, main2);
    EXPECT_GT(cert, banner);
    EXPECT_TRUE(text.contains("Universal: The key is loaded: true"));
    EXPECT_TRUE(text.contains("Universal: The intermediate certificate is loaded: true"));
    EXPECT_TRUE(text.contains("Universal: Zu Universal Ondrel App started on port 16356"));
    EXPECT_TRUE(agent->standardOutput().isEmpty());
    EXPECT_EQ(processesIn(agent->programFolder()).size(), 2);
}

TEST_F(UniversalE2E, FramesAreAnsweredOneEachAndBadFramesAnswer12) {
    WsClient client;
    ASSERT_TRUE(client.open());
    const QJsonArray init = client.request(R"({"action":"initialize","transactionUUID":"w1"})");
    ASSERT_EQ(init.size(), 1);
    EXPECT_EQ(init[0].toObject()["responseCode"].toString(), "0");
    EXPECT_EQ(init[0].toObject()["transactionUUID"].toString(), "w1");

    client.socket.sendTextMessage("%%% not base64 %%%");
    EXPECT_EQ(client.next(), R"([{"responseCode":"12"}])");
    // A binary frame gets no answer: the next answer belongs to the next text frame.
    client.socket.sendBinaryMessage(QByteArray(R"({"action":"initialize"})").toBase64());
    const QJsonArray monitor = client.request(R"({"action":"monitorSmartCardActivity","duration":"5","transactionUUID":"m"})");
    ASSERT_EQ(monitor.size(), 1);
    EXPECT_EQ(monitor[0].toObject()["transactionUUID"].toString(), "m");
    EXPECT_EQ(b64text(monitor[0].toObject()["monitoringResult"]), "0");
    EXPECT_EQ(client.request(R"({"action":"monitorSmartCardActivity","duration":"soon"})")[0].toObject()["responseCode"].toString(), "30");
    EXPECT_EQ(client.request(R"({"action":"nothing"})"), QJsonDocument::fromJson(R"([{"responseCode":"12"}])").array());
    EXPECT_TRUE(client.next(300).isEmpty()) << "an extra frame arrived";
}

TEST_F(UniversalE2E, AnOversizedMessageClosesOnlyItsOwnConnection) {
    WsClient big, other;
    ASSERT_TRUE(big.open());
    ASSERT_TRUE(other.open());
    // A 12 MB document still passes.
    const QByteArray xml = "<doc>" + QByteArray(12 * 1024 * 1024, 'a') + "</doc>";
    const QJsonArray answer = big.request(R"({"action":"monitorSmartCardActivity","duration":"1","pad":")" + xml + "\"}");
    EXPECT_EQ(answer.size(), 1);
    QEventLoop loop;
    QObject::connect(&big.socket, &QWebSocket::disconnected, &loop, &QEventLoop::quit);
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    big.socket.sendTextMessage(QString(70 * 1024 * 1024, 'A'));
    loop.exec();
    EXPECT_NE(big.socket.state(), QAbstractSocket::ConnectedState);
    EXPECT_EQ(other.request(R"({"action":"initialize"})").size(), 1);
}

// Two dozen connections each sending a 50 MiB message in 1 MiB frames, all
// under way at once (any web page can do this), while another connection asks
// for "initialize" twice a second.
TEST_F(UniversalE2E, MessagesBeyondTheProcessBudgetCloseTheirConnections) {
    const qint64 pid = agent->process().processId();
    WsClient warm;
    ASSERT_TRUE(warm.open());
    ASSERT_EQ(warm.request(R"({"action":"initialize"})").size(), 1);
    const qint64 idle = residentKiB(pid);
    ASSERT_TRUE(resetPeakResident(pid));

    QByteArray output;
    const int rc = runTool("node", {QString(CORVANE_SOURCE_DIR) + "/tests/universal/message-flood.js",
                                    rootCertificatePath(), "24", "50", "1"}, &output, 300000);
    ASSERT_EQ(rc, 0) << output.toStdString();
    auto figure = [&output](const char* name) {
        const QRegularExpressionMatch m = QRegularExpression(QString("\\b%1=(\\d+)").arg(name)).match(QString(output));
        return m.hasMatch() ? m.captured(1).toInt() : -1;
    };
    EXPECT_EQ(figure("closed"), 24) << output.toStdString();
    EXPECT_EQ(figure("answered"), 0) << output.toStdString();
    EXPECT_GT(figure("smallAsked"), 0) << output.toStdString();
    EXPECT_EQ(figure("smallAnswered"), figure("smallAsked")) << output.toStdString();

    // The budget counts message bytes; Qt holds text as UTF-16 (twice the
    // bytes), lets a growing message take up to twice its size, and for a
    // moment holds a regrown buffer twice: eight times the budget at most,
    // besides the sockets and their TLS state. Without a budget the same
    // flood holds gigabytes.
    const qint64 budgetKiB = 48 * 1024;
    const qint64 peak = peakResidentKiB(pid) - idle;
    EXPECT_LE(peak, 8 * budgetKiB + 64 * 1024) << output.toStdString();
    // Once the messages are gone their memory is handed back.
    EXPECT_TRUE(waitFor([&] { return residentKiB(pid) - idle <= 4 * budgetKiB; }, 15000))
        << "resident " << residentKiB(pid) << " KiB, idle " << idle << " KiB";
    EXPECT_EQ(warm.request(R"({"action":"initialize"})").size(), 1);
}

// Traffic that keeps message bytes in the agent: two dozen connections each
// sending one 31 MiB message at once; 32 connections each stalling a 31 MiB
// frame 4 KiB before its end and then trickling a byte every 2 s; two
// connections keeping the whole budget in fragments of messages that never
// end, alive with pings. Meanwhile a document sent on a fresh connection (12 MB,
// 1 MB for the fragments) is answered, retried while it is refused.
TEST_F(UniversalE2E, HeldMessageBytesStayWithinTheBudget) {
    const qint64 pid = agent->process().processId();
    WsClient warm;
    ASSERT_TRUE(warm.open());
    ASSERT_EQ(warm.request(R"({"action":"initialize"})").size(), 1);
    const qint64 idle = residentKiB(pid);
    // Bytes held over all connections; an unfinished message has 10 s from
    // its first byte.
    const qint64 budgetKiB = 48 * 1024;
    const struct { const char* mode; const char* connections; int answerWithinMs; } runs[] = {
        {"whole", "24", 60000}, {"stalled", "32", 30000}, {"fragments", "2", 25000}};
    for (const auto& run : runs) {
        SCOPED_TRACE(run.mode);
        ASSERT_TRUE(resetPeakResident(pid));
        QByteArray output;
        const int rc = runTool("node", {QString(CORVANE_SOURCE_DIR) + "/tests/universal/held-messages.js",
                                        rootCertificatePath(), run.mode, run.connections}, &output, 300000);
        ASSERT_EQ(rc, 0) << output.toStdString();
        const QRegularExpressionMatch answered = QRegularExpression("documentMs=(-?\\d+)").match(QString(output));
        ASSERT_TRUE(answered.hasMatch()) << output.toStdString();
        EXPECT_GE(answered.captured(1).toInt(), 0) << "the document was never answered: " << output.toStdString();
        EXPECT_LE(answered.captured(1).toInt(), run.answerWithinMs) << output.toStdString();
        // Qt holds a whole text message as UTF-16 and copies it on the way:
        // the bytes of the budget take a few times their size in memory. Any
        // bound below the gigabytes such traffic holds when bytes still
        // arriving go uncharged would do; this one holds under AddressSanitizer
        // too (the figures there are about a third higher).
        const qint64 peak = peakResidentKiB(pid) - idle;
        EXPECT_LE(peak, 8 * budgetKiB) << output.toStdString();
        EXPECT_TRUE(waitFor([&] { return residentKiB(pid) - idle <= 4 * budgetKiB; }, 15000))
            << "resident " << residentKiB(pid) << " KiB, idle " << idle << " KiB";
        EXPECT_EQ(warm.request(R"({"action":"initialize"})").size(), 1);
    }
}

// An Origin holding control characters that readers and terminals take for
// line breaks or commands (VT, FF, ESC), which the log shows. (Qt's
// handshake reader itself ends a header line at a bare CR.)
TEST_F(UniversalE2E, AnOriginWithLineBreaksWritesNoExtraLogLine) {
    const QByteArray forged = "1999-01-01 00:00:00,000 INFO [default] Universal: forged";
    auto socket = openTls(kWsPort);
    ASSERT_TRUE(socket);
    socket->write("GET / HTTP/1.1\r\nHost: 127.0.0.1:16356\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                  "Origin: https://o\x0b\x0c\x1b[2K" + forged + "\r\n\r\n");
    QByteArray answer;
    for (int i = 0; i < 50 && !answer.contains("\r\n\r\n"); ++i) {
        socket->waitForReadyRead(200);
        answer += socket->readAll();
    }
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 101")) << answer.toStdString();
    socket->abort();

    QByteArray text;
    EXPECT_TRUE(waitFor([&] {
        text = logWithPrevious(agent->logFile("corvane-universal.log"));
        return text.contains("Client connected origin: https://o\\x0b\\x0c\\x1b[2K" + forged);
    }, 10000)) << text.right(600).toStdString();
    for (const char c : text) EXPECT_TRUE(c == '\n' || uchar(c) >= 0x20) << "control character " << int(uchar(c));
    WsClient client;
    ASSERT_TRUE(client.open());
    EXPECT_EQ(client.request(R"({"action":"initialize"})").size(), 1);
}

// Bytes that are not UTF-8 where a page sends them: a WebSocket message and
// a JSONP "parameters" value that decode to such bytes, and a JSONP callback.
// Both programs log them escaped, and their logs stay valid UTF-8.
TEST_F(UniversalE2E, BytesThatAreNotUtf8ReachBothLogsEscaped) {
    const QByteArray message = "\xff\xfe{\"usedUrl\":\"caf\xe9 \xc3( \xed\xa0\x80 \xf4\x90\x80\x80 \xc3\xa7\"";
    const QByteArray shown = "The incoming message: \\xff\\xfe{\"usedUrl\":\"caf\\xe9 \\xc3( \\xed\\xa0\\x80 "
                             "\\xf4\\x90\\x80\\x80 \xc3\xa7\"\n";
    WsClient client;
    ASSERT_TRUE(client.open());
    client.socket.sendTextMessage(QString::fromLatin1(message.toBase64()));
    EXPECT_EQ(client.next(), R"([{"responseCode":"12"}])");
    EXPECT_EQ(curlGet(kJsonpPort, jsonpQuery("cb", message)).body, R"(cb([{"responseCode":"12"}]))");
    // Refused, as a callback must be an identifier, and logged first.
    EXPECT_EQ(curlGet(kJsonpPort, jsonpQuery("cb%FFz", R"({"action":"initialize"})")).status, 200);

    const struct {
        QString log;
        QList<QByteArray> lines;
    } programs[] = {
        {agent->logFile("corvane-universal.log"), {"Universal: " + shown}},
        {agent->logFile("corvane-service.log"), {"Zu Service: Callback: cb\\xffz\n", "Zu Service: " + shown}},
    };
    for (const auto& program : programs) {
        SCOPED_TRACE(program.log.toStdString());
        QByteArray text;
        EXPECT_TRUE(waitFor([&] {
            text = logWithPrevious(program.log);
            for (const QByteArray& line : program.lines) {
                if (!text.contains(" [default] " + line)) return false;
            }
            return true;
        }, 10000)) << text.right(600).toStdString();
        EXPECT_TRUE(QString::fromUtf8(text).toUtf8() == text) << "not valid UTF-8";
    }
}

TEST_F(UniversalE2E, PeersFromOtherLoopbackAddressesAreRefusedWithoutLeaks) {
    const QList<qint64> pids = processesIn(agent->programFolder());
    qint64 universalPid = agent->process().processId();
    ASSERT_TRUE(pids.contains(universalPid));
    const int before = openDescriptors(universalPid);
    QByteArray output;
    const int rc = runTool("node", {QString(CORVANE_SOURCE_DIR) + "/tests/universal/refused-peers.js",
                                    rootCertificatePath(), "500"}, &output);
    ASSERT_EQ(rc, 0) << output.toStdString();
    EXPECT_TRUE(output.contains("answered=0")) << output.toStdString();

    // A line handed to the log may still wait for the thread that writes the
    // queue out, so the refusal is waited for, in the log and its previous
    // file: the two hold the latest 10 KB of lines at least, the last
    // refusals among them.
    QByteArray text;
    EXPECT_TRUE(waitFor([&] {
        text = logWithPrevious(agent->logFile("corvane-universal.log"));
        return text.contains("Universal: Address 127.0.0.2 is not allowed");
    }, 20000)) << text.right(600).toStdString();

    // Give the event loop a moment to free what the refused peers left.
    WsClient client;
    ASSERT_TRUE(client.open());
    EXPECT_EQ(client.request(R"({"action":"initialize"})").size(), 1);
    const int after = openDescriptors(universalPid);
    EXPECT_LE(after, before + 5) << "descriptors before " << before << " after " << after;
}

TEST_F(UniversalE2E, AllCardActionsOnTheRigsVirtualCards) {
    if (!pcscdRunning()) GTEST_SKIP() << "pcscd with the test readers is not running";
    cardsim::Card akis(cardsim::Profile::Akis1);
    akis.insertInto(rig::kReaderAkisPort);
    cardsim::Card identity(cardsim::Profile::IdentityCard);
    identity.insertInto(rig::kReaderIdentityPort);
    QTemporaryDir material;
    akis.writeMaterial(material.path().toStdString());
    const QString ca = material.path() + "/ca.pem";

    WsClient client;
    ASSERT_TRUE(client.open());
    const QJsonArray cards = client.request(R"({"action":"listCardTypeAndSlots","transactionUUID":"c"})");
    bool listed = false;
    for (const auto& v : cards) {
        listed |= b64text(v.toObject()["library"]) == "akisp11" && b64text(v.toObject()["slotId"]) == "1";
    }
    ASSERT_TRUE(listed) << QJsonDocument(cards).toJson().toStdString();

    const QJsonArray certs = client.request(R"({"action":"listSignerCertificatesAsJSON","library":"akisp11","slotId":"1"})");
    ASSERT_GE(certs.size(), 1);
    ASSERT_EQ(certs[0].toObject()["responseCode"].toString(), "0") << QJsonDocument(certs).toJson().toStdString();
    const QByteArray serial = b64text(certs[0].toObject()["serialNumber"]);
    const QByteArray common = R"("library":"akisp11","slotId":"1","certSerialNumber":")" + serial +
                              R"(","pincode":")" + QByteArray::fromStdString(akis.pin()) + "\"";

    // CAdES-BES, attached, verified by OpenSSL.
    const QByteArray data = "WebSocket ile imzalanan belge\n";
    const QJsonArray cades = client.request(R"({"action":"signCAdES_BES",)" + common + R"(,"dataBase64":")" +
                                            data.toBase64() + R"(","isAttached":true})");
    ASSERT_EQ(cades[0].toObject()["responseCode"].toString(), "0") << QJsonDocument(cades).toJson().toStdString();
    QFile sig(material.path() + "/cades.der");
    ASSERT_TRUE(sig.open(QIODevice::WriteOnly));
    sig.write(QByteArray::fromBase64(cades[0].toObject()["signature"].toString().toLatin1()));
    sig.close();
    QByteArray out;
    EXPECT_EQ(runTool("openssl", {"cms", "-verify", "-cades", "-binary", "-inform", "DER", "-in", sig.fileName(),
                                  "-CAfile", ca, "-out", material.path() + "/cades.out"}, &out), 0) << out.toStdString();

    // CAdES-BES over a ready digest.
    const QByteArray digest = QCryptographicHash::hash(data, QCryptographicHash::Sha256);
    const QJsonArray cadesDigest = client.request(R"({"action":"signCAdES_BES_Digest",)" + common +
                                                  R"(,"dataBase64":")" + digest.toBase64() + "\"}");
    EXPECT_EQ(cadesDigest[0].toObject()["responseCode"].toString(), "0") << QJsonDocument(cadesDigest).toJson().toStdString();

    // Raw PKCS#1 v1.5 over a SHA-256 digest.
    const QJsonArray pkcs1 = client.request(R"({"action":"signPKCS1Padding1.5",)" + common + R"(,"dataBase64":")" +
                                            digest.toBase64() + "\"}");
    EXPECT_EQ(pkcs1[0].toObject()["responseCode"].toString(), "0") << QJsonDocument(pkcs1).toJson().toStdString();
    EXPECT_FALSE(pkcs1[0].toObject()["signature"].toString().isEmpty());

    // XAdES-BES enveloping and enveloped, verified by xmlsec1.
    const QJsonArray enveloping = client.request(R"({"action":"signXaDES_BES_Enveloping",)" + common +
                                                 R"(,"dataBase64":")" + data.toBase64() + "\"}");
    ASSERT_EQ(enveloping[0].toObject()["responseCode"].toString(), "0") << QJsonDocument(enveloping).toJson().toStdString();
    const QByteArray doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><fatura xmlns=\"urn:ornek\"><tutar>10</tutar></fatura>";
    const QJsonArray enveloped = client.request(R"({"action":"signXaDES_BES_Enveloped",)" + common +
                                                R"(,"signatureNodeXPath":"/*","nodeToSignXPath":"","dataBase64":")" +
                                                doc.toBase64() + "\"}");
    ASSERT_EQ(enveloped[0].toObject()["responseCode"].toString(), "0") << QJsonDocument(enveloped).toJson().toStdString();
    for (const auto& [name, answer] : {std::pair<const char*, QJsonArray>{"enveloping.xml", enveloping},
                                       std::pair<const char*, QJsonArray>{"enveloped.xml", enveloped}}) {
        QFile xml(material.path() + "/" + name);
        ASSERT_TRUE(xml.open(QIODevice::WriteOnly));
        xml.write(QByteArray::fromBase64(answer[0].toObject()["signature"].toString().toLatin1()));
        xml.close();
        EXPECT_EQ(runTool("xmlsec1", {"--verify", "--trusted-pem", ca, "--id-attr:Id",
                                      "http://uri.etsi.org/01903/v1.3.2#:SignedProperties", xml.fileName()}, &out), 0)
            << name << ": " << out.toStdString();
    }

    // The identity card's three actions.
    const QJsonArray readers = client.request(R"({"action":"listTCKKReaders"})");
    ASSERT_GE(readers.size(), 1);
    ASSERT_EQ(readers[0].toObject()["responseCode"].toString(), "0") << QJsonDocument(readers).toJson().toStdString();
    const QByteArray tckkSlot = b64text(readers[0].toObject()["slotId"]);
    EXPECT_EQ(tckkSlot, QByteArray::number(rig::kReaderIdentity.slot));
    const QJsonArray tckkCert = client.request(R"({"action":"retrieveTCKKCertificate","slotId":")" + tckkSlot + "\"}");
    ASSERT_EQ(tckkCert[0].toObject()["responseCode"].toString(), "0") << QJsonDocument(tckkCert).toJson().toStdString();
    EXPECT_FALSE(tckkCert[0].toObject()["certificateHex"].toString().isEmpty());
    const QJsonArray tckkSig = client.request(R"({"action":"sign_with_TCKK_Certificate","slotId":")" + tckkSlot +
                                              R"(","pincode":")" + QByteArray::fromStdString(identity.pin()) +
                                              R"(","algorithmID":1,"dataBase64":")" + digest.toBase64() + "\"}");
    EXPECT_EQ(tckkSig[0].toObject()["responseCode"].toString(), "0") << QJsonDocument(tckkSig).toJson().toStdString();
    EXPECT_FALSE(tckkSig[0].toObject()["signature"].toString().isEmpty());

    QFile log(agent->logFile("corvane-universal.log"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray logText = log.readAll();
    EXPECT_FALSE(logText.contains(QByteArray::fromStdString("\"" + akis.pin() + "\"")));
}

TEST_F(UniversalE2E, CardsSignOnlyWithTheRequestsOwnPin) {
    if (!pcscdRunning()) GTEST_SKIP() << "pcscd with the test readers is not running";
    WsClient client;
    ASSERT_TRUE(client.open());
    expectNoSignatureWithoutPin([&client](const QByteArray& json) { return client.request(json); }, true);
}

TEST_F(UniversalE2E, EveryAkisSignatureCarriesTheCertificateOfTheCardInTheReader) {
    if (!pcscdRunning()) GTEST_SKIP() << "pcscd with the test readers is not running";
    WsClient client;
    ASSERT_TRUE(client.open());
    expectEverySignatureFromTheCardInTheReader([&client](const QByteArray& json) { return client.request(json); });
}

namespace {

// A member as a hostile page fills it: 100,000 bytes, `start` and then
// `letter`, with "é" across byte 256 (where the log cuts a caller's text)
// and byte 1024 (where it cuts a line), and "é" all the way after that.
QByteArray hugeCallerText(char letter, const QByteArray& start = QByteArray()) {
    const QByteArray e = "\xc3\xa9";
    QByteArray text = start + QByteArray(255 - start.size(), letter) + e;
    text += QByteArray(1023 - text.size(), letter) + e;
    while (text.size() < 99999) text += e;
    return text + QByteArray(100000 - text.size(), letter);
}

// The text as a log line shows it.
QByteArray shownCallerText(const QByteArray& text) {
    return text.left(255) + "... (" + QByteArray::number(text.size()) + " bytes)";
}

bool isValidUtf8(const QByteArray& bytes) { return QString::fromUtf8(bytes).toUtf8() == bytes; }

// `lines` in this order after the last `opening` line of the log.
bool loggedAfterOpening(const QByteArray& log, const QByteArray& opening, const QList<QByteArray>& lines) {
    int at = log.lastIndexOf(" [default] " + opening + "\n");
    if (at < 0) return false;
    for (const QByteArray& line : lines) {
        at = log.indexOf(" [default] " + line + "\n", at);
        if (at < 0) return false;
    }
    return true;
}

}  // namespace

// Every member that the two requests log holds 100 KB (a text of 10 KB
// used to empty the 10,000-byte log by itself, the request's opening line
// with it). Over the WebSocket and over JSONP, the opening line stays, each
// text is shown by its start and length, cut before the "é", and the logs
// stay UTF-8 in lines of about a kilobyte at most.
TEST_F(UniversalE2E, HugeCallerTextsLeaveTheRequestsOpeningLineInTheLog) {
    const QByteArray url = hugeCallerText('u');
    const QByteArray serial = hugeCallerText('s');
    const QByteArray library = hugeCallerText('l');
    const QByteArray signatureNode = hugeCallerText('x', "/");
    const QByteArray nodeToSign = hugeCallerText('y', "/");
    const QByteArray role = hugeCallerText('r');
    const QJsonObject initialize{{"action", "initialize"}, {"usedUrl", QString::fromUtf8(url)}};
    const QJsonObject sign{{"action", "signXaDES_BES_Enveloped"},
                           {"certSerialNumber", QString::fromUtf8(serial)},
                           {"library", QString::fromUtf8(library)},
                           {"slotId", "1"},
                           {"pincode", "1234"},
                           {"dataBase64", QString::fromLatin1(QByteArray("<r/>").toBase64())},
                           {"signatureNodeXPath", QString::fromUtf8(signatureNode)},
                           {"nodeToSignXPath", QString::fromUtf8(nodeToSign)},
                           {"signerClaimedRole", QString::fromUtf8(role)}};
    struct Request {
        QJsonObject json;
        QByteArray opening;
        QList<QByteArray> lines;
    };
    const QList<Request> requests = {
        {initialize, "Quessel : Executing method initialize", {"Quessel : Web Application URL: " + shownCallerText(url)}},
        {sign,
         "Quessel : Executing method signXadesBesAsJSON",
         {"Quessel : Certificate Serial Number: " + shownCallerText(serial),
          "Quessel : Driver: " + shownCallerText(library),
          "SmartCard : No driver path is defined for " + shownCallerText(library),
          "Quessel : Signature Node XPath: " + shownCallerText(signatureNode),
          "Quessel : Node To Sign XPath: " + shownCallerText(nodeToSign),
          "Quessel : Signer Claimed Role: " + shownCallerText(role)}},
    };

    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    WsClient client;
    ASSERT_TRUE(client.open());
    // Too large for GET: posted as a form, as pages send large requests.
    auto overJsonp = [&folder](const QByteArray& json) {
        QFile parameters(folder.filePath("parameters"));
        if (!parameters.open(QIODevice::WriteOnly) || parameters.write(json.toBase64()) < 0) return false;
        parameters.close();
        const HttpAnswer answer = curlGet(kJsonpPort, "", {"-X", "POST", "-H", "Expect:", "-F", "callback=cb", "-F",
                                                           "parameters=<" + parameters.fileName()});
        return answer.body.startsWith("cb([{");
    };
    auto overWebSocket = [&client](const QByteArray& json) { return client.request(json).size() == 1; };
    struct Transport {
        const char* name;
        QString logPath;
        std::function<bool(const QByteArray&)> send;
    };
    const QList<Transport> transports = {
        {"WebSocket", agent->logFile("corvane-universal.log"), overWebSocket},
        {"JSONP", agent->logFile("corvane-service.log"), overJsonp},
    };
    for (const Transport& transport : transports) {
        const QString logPath = transport.logPath;
        for (const Request& request : requests) {
            SCOPED_TRACE(std::string(transport.name) + ": " + request.opening.toStdString());
            const QByteArray json = QJsonDocument(request.json).toJson(QJsonDocument::Compact);
            // The log is emptied when it reaches its size, maybe in the middle
            // of the request: a second try starts with room for all of it.
            bool logged = false;
            QByteArray log;
            for (int attempt = 0; attempt < 2 && !logged; ++attempt) {
                ASSERT_TRUE(transport.send(json)) << "not answered";
                logged = waitFor([&] {
                    QFile file(logPath);
                    log = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
                    return loggedAfterOpening(log, request.opening, request.lines);
                }, 3000);
            }
            EXPECT_TRUE(logged) << log.right(1500).toStdString();
            EXPECT_TRUE(isValidUtf8(log));
            for (const QByteArray& line : log.split('\n')) EXPECT_LE(line.size(), 1100) << line.left(100).toStdString();
        }
    }
}

// Kept last: ends corvane-universal and checks that its corvane-service lives on.
TEST_F(UniversalE2E, ZServiceOutlivesTheWebSocketProgram) {
    const qint64 universalPid = agent->process().processId();
    agent->stop();
    ASSERT_TRUE(waitForPort(kWsPort, false, 10000));
    const QList<qint64> left = processesIn(agent->programFolder());
    EXPECT_FALSE(left.contains(universalPid));
    ASSERT_EQ(left.size(), 1) << "corvane-service did not outlive corvane-universal";
    const HttpAnswer answer = curlGet(kJsonpPort, jsonpQuery("cb", R"({"action":"initialize"})"));
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(answer.body.startsWith("cb([{\"responseCode\": \"0\"")) << answer.body.left(80).toStdString();
}

// The agent started with the usual desktop limit of 1024 open files (hard
// limit 4096): 1,100 idle WebSockets and 20 TCP connections that never start
// TLS leave a new connection answered at once and the agent idle; connections
// beyond its limit of 1,500 are refused at once, and a slot freed is taken
// again.
TEST(ManyConnections, IdleConnectionsNeitherLockOutPagesNorSpin) {
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max < 4096) GTEST_SKIP() << "the hard limit on open files is below 4096";
    own.rlim_cur = own.rlim_max;   // for the node client, which inherits it
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
    ASSERT_TRUE(waitForPort(kWsPort, false, 10000)) << "port 16356 is taken by another program";
    ASSERT_TRUE(waitForPort(kJsonpPort, false, 10000)) << "port 16357 is taken by another program";

    AgentProcess agent("bin/corvane-universal", {"bin/corvane-service"});
    const QString folder = agent.programFolder();
    agent.process().setProgram("prlimit");
    agent.process().setArguments({"--nofile=1024:4096", folder + "/corvane-universal"});
    struct EndService {
        QString folder;
        ~EndService() {
            for (qint64 pid : processesIn(folder)) kill(static_cast<pid_t>(pid), SIGTERM);
        }
    } endService{folder};
    ASSERT_TRUE(agent.start(kWsPort));
    const qint64 pid = agent.process().processId();

    QByteArray output;
    const int rc = runTool("node", {QString(CORVANE_SOURCE_DIR) + "/tests/universal/idle-connections.js",
                                    rootCertificatePath(), "1100", QString::number(pid), "450"}, &output, 600000);
    ASSERT_EQ(rc, 0) << output.toStdString();
    auto figure = [&output](const char* name) {
        const QRegularExpressionMatch m = QRegularExpression(QString("\\b%1=(-?\\d+)").arg(name)).match(QString(output));
        return m.hasMatch() ? m.captured(1).toInt() : -2;
    };
    const std::string figures = output.toStdString();
    EXPECT_EQ(figure("opened"), 1100) << figures;
    EXPECT_GE(figure("probeMs"), 0) << figures;
    EXPECT_LE(figure("probeMs"), 10000) << figures;
    // Three idle seconds: a spinning accept burns all three.
    EXPECT_LE(figure("idleCpuMs"), 500) << figures;
    // At the limit: up to 1,500 open at once (the silent ones and the first
    // probe may still hold a few slots), the rest refused right after accept.
    EXPECT_LE(figure("opened") + figure("extraOpened"), 1500) << figures;
    EXPECT_GE(figure("opened") + figure("extraOpened"), 1500 - 21) << figures;
    EXPECT_GE(figure("extraRefused"), 450 - 400) << figures;
    EXPECT_LE(figure("refuseMaxMs"), 5000) << figures;
    EXPECT_GE(figure("probeAgainMs"), 0) << figures;
    // Connections that never finish their handshake are dropped.
    EXPECT_EQ(figure("silentClosed"), 20) << figures;
    EXPECT_EQ(figure("stillOpen"), figure("opened") + figure("extraOpened") - 10) << figures;

    WsClient client;
    ASSERT_TRUE(client.open());
    EXPECT_EQ(client.request(R"({"action":"initialize"})").size(), 1);
    EXPECT_TRUE(waitFor([&] { return openDescriptors(pid) < 64; }, 15000)) << openDescriptors(pid) << " descriptors open";
}

// The agent as the run command lays it out: <build>/bin/corvane-universal run
// straight from the build tree (no staging copy), which starts the
// corvane-service beside it; settings go to a private HOME.
TEST(BuildTreeLayout, UniversalStartsTheServiceBesideItAndBothAnswerInitialize) {
    // The staged agent of the tests above may still be giving up its ports.
    ASSERT_TRUE(waitForPort(kWsPort, false, 10000)) << "port 16356 is taken by another program";
    ASSERT_TRUE(waitForPort(kJsonpPort, false, 10000)) << "port 16357 is taken by another program";
    const QString bin = binaryDir() + "/bin";
    ASSERT_TRUE(processesIn(bin).isEmpty()) << "an agent from " << bin.toStdString() << " is already running";

    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("XDG_CONFIG_HOME", home.path() + "/.config");
    QProcess universal;
    universal.setProcessEnvironment(env);
    universal.setWorkingDirectory(QString(CORVANE_SOURCE_DIR));
    universal.setProgram(bin + "/corvane-universal");
    universal.start();
    ASSERT_TRUE(universal.waitForStarted(5000)) << universal.errorString().toStdString();
    const qint64 universalPid = universal.processId();
    qint64 servicePid = 0;
    // Both processes end by their PIDs, whatever the checks below find.
    struct EndBoth {
        QProcess& universal;
        qint64& servicePid;
        QString bin;
        ~EndBoth() {
            if (servicePid == 0) {
                for (qint64 pid : processesIn(bin)) {
                    if (pid != universal.processId()) servicePid = pid;
                }
            }
            if (servicePid > 0) kill(static_cast<pid_t>(servicePid), SIGTERM);
            universal.terminate();
            if (!universal.waitForFinished(5000)) universal.kill();
        }
    } endBoth{universal, servicePid, bin};

    ASSERT_TRUE(waitForPort(kWsPort, true, 20000)) << "corvane-universal does not listen";
    ASSERT_TRUE(waitForPort(kJsonpPort, true, 20000)) << "no corvane-service was started beside " << bin.toStdString();
    for (qint64 pid : processesIn(bin)) {
        if (QFile::symLinkTarget(QString("/proc/%1/exe").arg(pid)) == bin + "/corvane-service") servicePid = pid;
    }
    ASSERT_NE(servicePid, 0) << "the JSONP port is not served from " << bin.toStdString();
    EXPECT_NE(servicePid, universalPid);

    WsClient client;
    ASSERT_TRUE(client.open());
    const QJsonArray init = client.request(R"({"action":"initialize","transactionUUID":"layout"})");
    ASSERT_EQ(init.size(), 1);
    EXPECT_EQ(init[0].toObject()["responseCode"].toString(), "0");
    EXPECT_EQ(init[0].toObject()["transactionUUID"].toString(), "layout");
    const HttpAnswer answer = curlGet(kJsonpPort, jsonpQuery("cb", R"({"action":"initialize"})"));
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(answer.body.startsWith("cb([{\"responseCode\": \"0\"")) << answer.body.left(80).toStdString();
    EXPECT_TRUE(QFile::exists(home.path() + "/.config/Corvane/CorvaneJSONPService.conf"))
        << "corvane-service did not keep its settings in the HOME it was given";

    ASSERT_EQ(kill(static_cast<pid_t>(servicePid), SIGTERM), 0);
    servicePid = -1;  // ended: not to be signalled again
    universal.terminate();
    EXPECT_TRUE(universal.waitForFinished(10000));
    EXPECT_TRUE(waitForPort(kJsonpPort, false, 10000));
    EXPECT_TRUE(waitForPort(kWsPort, false, 10000));
    EXPECT_TRUE(processesIn(bin).isEmpty());
}
