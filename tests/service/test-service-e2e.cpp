// corvane-service as users meet it: the real binary from its own program
// folder, curl over HTTPS with the build's root, and a simulated AKIS card in
// the test rig's pcscd.
#include "agent-process.h"
#include "card-simulator.h"
#include "card-swap-scenario.h"
#include "pin-scenario.h"
#include "rig-readers.h"
#include "xml-generator.h"
#include "xml-verdict-scenario.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScopeGuard>
#include <QRegularExpression>
#include <QSslSocket>
#include <QUrl>
#include <QSettings>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <thread>
#include <vector>
#include <sys/types.h>

using namespace corvane::test;

namespace {

constexpr quint16 kPort = 16357;

bool pcscdRunning() { return QFile::exists("/run/pcscd/pcscd.comm"); }

// The JSON answer inside "cb(...)".
QJsonArray answerOf(const HttpAnswer& answer, const QByteArray& callback = "cb") {
    QByteArray body = answer.body;
    if (!body.startsWith(callback + "(") || !body.endsWith(")")) return {};
    body = body.mid(callback.size() + 1, body.size() - callback.size() - 2);
    return QJsonDocument::fromJson(body).array();
}

// Polls `condition` until it holds or `timeoutMs` has passed.
bool eventuallyTrue(const std::function<bool()>& condition, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

QByteArray fileText(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray b64text(const QJsonValue& v) { return QByteArray::fromBase64(v.toString().toLatin1()); }

class ServiceE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_FALSE(portAcceptsConnections(kPort)) << "port 16357 is taken by another program";
        agent = new AgentProcess("bin/corvane-service");
        ASSERT_TRUE(agent->start(kPort)) << agent->standardOutput().toStdString();
    }
    static void TearDownTestSuite() {
        delete agent;
        agent = nullptr;
    }
    static AgentProcess* agent;
};
AgentProcess* ServiceE2E::agent = nullptr;

}  // namespace

TEST_F(ServiceE2E, StartUpOutputSettingsAndLog) {
    const QByteArray out = agent->standardOutput();
    const QString folder = agent->programFolder();
    EXPECT_TRUE(out.startsWith(("Starting CorvaneService at path: " + folder + "\n").toUtf8())) << out.toStdString();
    EXPECT_TRUE(out.contains(("Log file path: " + folder + "/logs/corvane-service.log\n\n").toUtf8()))
        << out.toStdString();

    QSettings settings(agent->homeFolder() + "/.config/Corvane/CorvaneJSONPService.conf", QSettings::IniFormat);
    settings.beginGroup("listener");
    EXPECT_EQ(settings.value("port").toInt(), 16357);
    EXPECT_EQ(settings.value("host").toString(), "127.0.0.1");
    EXPECT_EQ(settings.value("minThreads").toString(), "4");
    EXPECT_EQ(settings.value("maxThreads").toString(), "100");
    EXPECT_EQ(settings.value("cleanupInterval").toString(), "60000");
    EXPECT_EQ(settings.value("readTimeout").toString(), "60000");
    EXPECT_EQ(settings.value("maxRequestSize").toString(), "16000");
    EXPECT_EQ(settings.value("maxMultiPartSize").toString(), "10000000");
    EXPECT_TRUE(settings.value("certBA").toByteArray().startsWith("-----BEGIN CERTIFICATE-----"));
    EXPECT_TRUE(settings.value("intermCertificateBA").toByteArray().startsWith("-----BEGIN CERTIFICATE-----"));
    EXPECT_TRUE(settings.value("keyBA").toByteArray().startsWith("-----BEGIN RSA PRIVATE KEY-----"));

    QFile log(agent->logFile("corvane-service.log"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    const int atr = text.indexOf("SmartCard : ");
    const int banner = text.indexOf("JSONP Service: CorvaneService Started Successfully");
    EXPECT_GE(atr, 0);
    EXPECT_GT(banner, atr);
    EXPECT_TRUE(text.contains("JSONP Service: " + QByteArray(131, '-')));
}

TEST_F(ServiceE2E, InitializeIsAnsweredAsChunkedJsonpWithCors) {
    const HttpAnswer answer = curlGet(kPort, jsonpQuery("cb", R"({"action":"initialize","transactionUUID":"t-1"})"));
    ASSERT_EQ(answer.exitCode, 0);
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(answer.headers.contains("Access-Control-Allow-Origin: *\r\n")) << answer.headers.toStdString();
    EXPECT_TRUE(answer.headers.contains("Transfer-Encoding: chunked\r\n")) << answer.headers.toStdString();
    const QJsonArray array = answerOf(answer);
    ASSERT_EQ(array.size(), 1) << answer.body.left(300).toStdString();
    const QJsonObject o = array[0].toObject();
    EXPECT_EQ(o.keys().size(), 5);
    EXPECT_EQ(o["responseCode"].toString(), "0");
    EXPECT_EQ(o["transactionUUID"].toString(), "t-1");
    EXPECT_EQ(o["clientVersion"].toString(), "34");
    EXPECT_EQ(o["nonce"].toString().size(), 141);
    EXPECT_GT(o["nonce2"].toString().size(), 100);
}

TEST_F(ServiceE2E, BadCallbacksUnknownActionsAndGarbageAnswer12) {
    // A callback that is not an identifier path is never echoed.
    const HttpAnswer bad = curlGet(kPort, jsonpQuery("alert(1)%3Bcb", R"({"action":"initialize"})"));
    EXPECT_EQ(bad.status, 200);
    EXPECT_EQ(bad.body, R"([{"responseCode":"12"}])");

    for (const QByteArray& json : {QByteArray(R"({"action":"INITIALIZE"})"), QByteArray(R"({"action":"listTCKKReaders"})"),
                                  QByteArray(R"({"action":"monitorSmartCardActivity"})"), QByteArray("[1,2]"),
                                  QByteArray("not json"), QByteArray(R"({"pincode":"5511"})")}) {
        const HttpAnswer answer = curlGet(kPort, jsonpQuery("cb", json));
        EXPECT_EQ(answer.body, R"(cb([{"responseCode":"12"}]))") << json.toStdString();
    }
    // No "parameters" at all, and no callback: "(" directly.
    EXPECT_EQ(curlGet(kPort, "x=1").body, R"(([{"responseCode":"12"}]))");

    QFile log(agent->logFile("corvane-service.log"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_FALSE(log.readAll().contains("5511")) << "a PIN reached the log";
}

TEST_F(ServiceE2E, FiftyParallelRequestsAreAllAnswered) {
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 50; ++i) {
        threads.emplace_back([i, &good] {
            const QByteArray uuid = "par-" + QByteArray::number(i);
            const HttpAnswer answer =
                curlGet(kPort, jsonpQuery("cb", R"({"action":"initialize","transactionUUID":")" + uuid + "\"}"));
            const QJsonArray array = answerOf(answer);
            if (answer.status == 200 && array.size() == 1 &&
                array[0].toObject()["transactionUUID"].toString() == QString::fromLatin1(uuid) &&
                array[0].toObject()["responseCode"].toString() == "0") {
                ++good;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 50);
    // And it still serves afterwards.
    EXPECT_EQ(answerOf(curlGet(kPort, jsonpQuery("cb", R"({"action":"initialize"})"))).size(), 1);
}

// Hostile requests from any local process: what they may cost the service.
TEST_F(ServiceE2E, FoldedHeaderLinesAreRefusedWithoutHoldingMemory) {
    const qint64 pid = agent->process().processId();
    constexpr int kConnections = 100;
    // Give the handler pool its threads first, so that only what the requests
    // hold shows in the figures.
    {
        std::vector<std::unique_ptr<QSslSocket>> warm;
        for (int i = 0; i < kConnections; ++i) {
            warm.push_back(openTls(kPort));
            ASSERT_TRUE(warm.back()) << "connection " << i;
        }
        for (auto& socket : warm) socket->write("GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
        for (auto& socket : warm) EXPECT_TRUE(readUntilClosed(*socket, 30000).startsWith("HTTP/1.1 200"));
    }
    // Sends `request` on kConnections connections, ten at a time, waits until
    // the service has refused and closed each, and returns how much its
    // resident memory grew. Stops early once it grew beyond `stopKiB`.
    auto growthFor = [&](const QByteArray& request, qint64 stopKiB) {
        const qint64 before = residentKiB(pid);
        std::vector<std::unique_ptr<QSslSocket>> held;
        int refused = 0;
        qint64 grown = 0;
        for (int batch = 0; batch < kConnections / 10 && grown <= stopKiB; ++batch) {
            std::vector<QSslSocket*> sockets;
            for (int i = 0; i < 10; ++i) {
                held.push_back(openTls(kPort));
                if (!held.back()) return qint64(-1);
                held.back()->write(request);
                held.back()->flush();
                sockets.push_back(held.back().get());
            }
            for (QSslSocket* socket : sockets) {
                const QByteArray answer = readUntilClosed(*socket, 20000);
                // The answer may be lost when the refusal cuts our sending
                // short, but the connection must end.
                if (socket->state() != QAbstractSocket::ConnectedState) ++refused;
                if (!answer.isEmpty()) {
                    EXPECT_TRUE(answer.startsWith("HTTP/1.1 413")) << answer.left(100).toStdString();
                }
            }
            grown = residentKiB(pid) - before;
        }
        EXPECT_EQ(refused, kConnections);
        return grown;
    };

    // The same 16,000 bytes as plain header lines (and one byte more, which
    // the limit refuses) and as one header with one-byte continuation lines,
    // without the blank line that would end the block. Stored naively, every
    // fold keeps the whole joined value again: about 64 MB for one request.
    QByteArray plain = "GET / HTTP/1.1\r\n";
    while (plain.size() <= 16000) plain += "X-Pad: " + QByteArray(40, 'a') + "\r\n";
    plain.truncate(16001);
    QByteArray folded = "GET / HTTP/1.1\r\nX-A: a\r\n";
    while (folded.size() < 16000) folded += "b\n";
    folded.truncate(16000);

    // Compared with the plain lines, so that what connections and TLS cost
    // (and what a sanitizer keeps of freed memory) cancels out.
    const qint64 plainKiB = growthFor(plain, 1024 * 1024);
    ASSERT_GE(plainKiB, -64 * 1024) << "connections failed";
    const qint64 allowedKiB = std::max<qint64>(plainKiB, 0) + 16 * 1024;
    const qint64 foldedKiB = growthFor(folded, allowedKiB);
    EXPECT_LE(foldedKiB, allowedKiB) << "plain lines grew the service by " << plainKiB << " KiB";
    EXPECT_EQ(answerOf(curlGet(kPort, jsonpQuery("cb", R"({"action":"initialize"})"))).size(), 1);
}

TEST_F(ServiceE2E, ManyFilePartsHoldNoDescriptorEach) {
    const qint64 pid = agent->process().processId();
    constexpr int kParts = 3000;
    QByteArray body = "--B\r\nContent-Disposition: form-data; name=\"callback\"\r\n\r\ncb\r\n";
    body += "--B\r\nContent-Disposition: form-data; name=\"parameters\"\r\n\r\n" +
            QByteArray(R"({"action":"initialize"})").toBase64() + "\r\n";
    for (int i = 0; i < kParts; ++i) {
        body += "--B\r\nContent-Disposition: form-data; name=\"f" + QByteArray::number(i) + "\"; filename=\"x\"\r\n\r\n" +
                QByteArray::number(i) + "\r\n";
    }
    body += "--B--\r\n";
    QTemporaryDir dir;
    QFile file(dir.filePath("body"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(body);
    file.close();

    const int before = openDescriptors(pid);
    std::atomic<bool> done{false};
    int most = before;
    std::thread sampler([&] {
        while (!done) {
            most = std::max(most, openDescriptors(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const HttpAnswer answer = curlGet(kPort, "", {"-X", "POST", "-H", "Content-Type: multipart/form-data; boundary=B",
                                                  "--data-binary", "@" + file.fileName()});
    done = true;
    sampler.join();
    // The fields came through the multipart body, the files were all written.
    EXPECT_EQ(answerOf(answer).size(), 1) << answer.body.left(200).toStdString();
    // The connection, the raw body and the part being written: never one per part.
    EXPECT_LE(most, before + 16) << "descriptors before " << before << ", at most " << most;
    EXPECT_EQ(answerOf(curlGet(kPort, jsonpQuery("cb", R"({"action":"initialize"})"))).size(), 1);
}

// The largest multipart body the service takes (one byte under its limit),
// made of one-byte form fields: what it holds while serving and once it has
// answered grows with the body, not with a fixed block per field.
TEST_F(ServiceE2E, ManySmallFormFieldsCostMemoryInProportionToTheBody) {
    const qint64 pid = agent->process().processId();
    constexpr int kBodySize = 10000000 - 1;   // "maxMultiPartSize" refuses 10,000,000
    const QByteArray head = "--B\r\nContent-Disposition: form-data; name=\"callback\"\r\n\r\ncb\r\n"
                            "--B\r\nContent-Disposition: form-data; name=\"parameters\"\r\n\r\n" +
                            QByteArray(R"({"action":"initialize"})").toBase64() + "\r\n";
    const QByteArray tail = "--B--\r\n";
    QByteArray fields;
    int count = 0;
    for (;;) {
        const QByteArray part = "--B\r\nContent-Disposition: form-data; name=\"f" + QByteArray::number(count) +
                                "\"\r\n\r\nx\r\n";
        if (head.size() + fields.size() + part.size() + tail.size() > kBodySize) break;
        fields += part;
        ++count;
    }
    fields.insert(fields.size() - 2, QByteArray(kBodySize - head.size() - fields.size() - tail.size(), 'x'));
    const QByteArray body = head + fields + tail;
    ASSERT_EQ(body.size(), kBodySize);
    QTemporaryDir dir;
    QFile file(dir.filePath("body"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(body);
    file.close();

    // Per field the service keeps a map entry and two short arrays, a few
    // hundred bytes: eight times the body leaves room (it takes about three).
    // A 64 KiB block kept per field would be gigabytes here. Freed blocks that
    // AddressSanitizer keeps resident (its quarantine, 256 MB unless
    // ASAN_OPTIONS says otherwise) are part of the allowance.
#if defined(__SANITIZE_ADDRESS__)
    constexpr qint64 kFreedHeldKiB = 256 * 1024;
#else
    constexpr qint64 kFreedHeldKiB = 0;
#endif
    const qint64 allowedKiB = kFreedHeldKiB + 8 * qint64(kBodySize) / 1024;
    const qint64 before = residentKiB(pid);
    ASSERT_TRUE(resetPeakResident(pid));
    // curl would wait a second for a "100 Continue" before a body over 1 MiB.
    const HttpAnswer answer = curlGet(kPort, "", {"-H", "Content-Type: multipart/form-data; boundary=B", "-H",
                                                  "Expect:", "--data-binary", "@" + file.fileName()});
    const qint64 peak = peakResidentKiB(pid);
    const qint64 after = residentKiB(pid);
    const QJsonArray array = answerOf(answer);
    ASSERT_EQ(array.size(), 1) << answer.body.left(200).toStdString();
    EXPECT_EQ(array[0].toObject()["responseCode"].toString(), "0");
    EXPECT_LE(peak - before, allowedKiB) << count << " fields; resident before " << before << " KiB, peak " << peak;
    EXPECT_LE(after - before, allowedKiB) << count << " fields; resident before " << before << " KiB, after " << after;
}

TEST_F(ServiceE2E, RequestTextsCannotWriteLogLines) {
    const QByteArray forged = "1999-01-01 00:00:00,000 INFO [default] Zu Service: forged";
    QFile log(agent->logFile("corvane-service.log"));
    auto logText = [&log]() {
        log.open(QIODevice::ReadOnly);
        const QByteArray text = log.readAll();
        log.close();
        return text;
    };
    auto exchange = [](const QByteArray& request) {
        auto socket = openTls(kPort);
        if (!socket) return QByteArray();
        socket->write(request);
        return readUntilClosed(*socket, 30000);
    };
    auto query = [](const QByteArray& callback, const QByteArray& text) {
        return "/?callback=" + QUrl::toPercentEncoding(QString::fromLatin1(callback)) + "&parameters=" +
               QUrl::toPercentEncoding(QString::fromLatin1(text.toBase64()));
    };
    // Each request with the text its escaped form leaves in the log. The log
    // is emptied now and then, so a request whose lines went with it is sent again.
    const QByteArray refusedCallback = "GET " + query("cb\r\n" + forged, R"({"action":"initialize"})") +
                                       " HTTP/1.1\r\nReferer: https://r\r" + forged +
                                       "\r\nConnection: close\r\n\r\n";
    const QList<QPair<QByteArray, QByteArray>> requests = {
        // A callback with a line break (refused, and still logged) and a
        // Referer with a bare CR.
        {refusedCallback, "Zu Service: Callback: cb\\r\\n" + forged},
        {refusedCallback, "User URL: https://r\\r" + forged},
        // A request member that a command logs.
        {"GET " + query("cb", R"({"action":"initialize","usedUrl":"https://p\r\n)" + forged + "\"}") +
             " HTTP/1.1\r\nConnection: close\r\n\r\n",
         "Web Application URL: https://p\\r\\n" + forged},
        // A request that does not parse: logged whole.
        {"GET " + query("cb", "{\n" + forged) + " HTTP/1.1\r\nConnection: close\r\n\r\n",
         "The incoming message: {\\n" + forged},
    };
    for (const auto& request : requests) {
        bool logged = false;
        for (int attempt = 0; attempt < 3 && !logged; ++attempt) {
            EXPECT_TRUE(exchange(request.first).startsWith("HTTP/1.1 200"));
            logged = logText().contains(request.second);
        }
        EXPECT_TRUE(logged) << request.second.toStdString();
    }
    const QByteArray text = logText();
    EXPECT_FALSE(text.contains('\r'));
    const QRegularExpression entry(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} [A-Z]+ \[default\] )");
    for (const QByteArray& line : text.split('\n')) {
        if (line.isEmpty()) continue;
        EXPECT_TRUE(entry.match(QString::fromUtf8(line)).hasMatch()) << line.left(120).toStdString();
        EXPECT_FALSE(line.startsWith("1999-")) << line.toStdString();
    }
    EXPECT_EQ(answerOf(curlGet(kPort, jsonpQuery("cb", R"({"action":"initialize"})"))).size(), 1);
}

TEST_F(ServiceE2E, AkisCardIsListedAndSignsCadesThatOpenSslVerifies) {
    if (!pcscdRunning()) GTEST_SKIP() << "pcscd with the test readers is not running";
    cardsim::Card card(cardsim::Profile::Akis1);
    card.insertInto(rig::kReaderAkisPort);
    QTemporaryDir material;
    card.writeMaterial(material.path().toStdString());

    const QJsonArray cards = answerOf(curlGet(kPort, jsonpQuery("cb", R"({"action":"listCardTypeAndSlots","transactionUUID":"c"})")));
    ASSERT_GE(cards.size(), 1);
    QJsonObject akis;
    for (const auto& v : cards) {
        if (b64text(v.toObject()["library"]) == "akisp11" && b64text(v.toObject()["slotId"]) == "1") akis = v.toObject();
    }
    ASSERT_FALSE(akis.isEmpty()) << QJsonDocument(cards).toJson().toStdString();
    EXPECT_EQ(akis["responseCode"].toString(), "0");
    EXPECT_EQ(b64text(akis["terminal"]), rig::kReaderAkis.name);

    const QJsonArray certs = answerOf(curlGet(kPort, jsonpQuery("cb",
        R"({"action":"listSignerCertificatesAsJSON","library":"akisp11","slotId":"1","transactionUUID":"l"})")));
    ASSERT_GE(certs.size(), 1) << QJsonDocument(certs).toJson().toStdString();
    const QJsonObject first = certs[0].toObject();
    ASSERT_EQ(first["responseCode"].toString(), "0");
    const QByteArray serial = b64text(first["serialNumber"]);
    ASSERT_FALSE(serial.isEmpty());

    const QByteArray data = "Belge: imza denemesi\n";
    const QByteArray request = R"({"action":"signCAdES_BES","library":"akisp11","slotId":"1","certSerialNumber":")" +
                               serial + R"(","pincode":")" + QByteArray::fromStdString(card.pin()) +
                               R"(","dataBase64":")" + data.toBase64() +
                               R"(","isAttached":true,"addSigningTime":true,"transactionUUID":"s"})";
    const QJsonArray signedAnswer = answerOf(curlGet(kPort, jsonpQuery("cb", request)));
    ASSERT_EQ(signedAnswer.size(), 1);
    const QJsonObject result = signedAnswer[0].toObject();
    ASSERT_EQ(result["responseCode"].toString(), "0") << QJsonDocument(signedAnswer).toJson().toStdString();
    const QByteArray cms = QByteArray::fromBase64(result["signature"].toString().toLatin1());
    ASSERT_FALSE(cms.isEmpty());

    QFile sig(material.path() + "/sig.der");
    ASSERT_TRUE(sig.open(QIODevice::WriteOnly));
    sig.write(cms);
    sig.close();
    QStringList caFiles = QDir(material.path()).entryList({"*ca*.pem"});
    ASSERT_FALSE(caFiles.isEmpty()) << "no CA certificate in the card material";
    QProcess openssl;
    openssl.start("openssl", {"cms", "-verify", "-cades", "-binary", "-inform", "DER", "-in", sig.fileName(),
                              "-CAfile", material.path() + "/" + caFiles.first(), "-out", material.path() + "/out.bin"});
    ASSERT_TRUE(openssl.waitForFinished(30000));
    EXPECT_EQ(openssl.exitCode(), 0) << openssl.readAllStandardError().toStdString();
    QFile out(material.path() + "/out.bin");
    ASSERT_TRUE(out.open(QIODevice::ReadOnly));
    EXPECT_EQ(out.readAll(), data);

    QFile log(agent->logFile("corvane-service.log"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_FALSE(log.readAll().contains(QByteArray::fromStdString("\"" + card.pin() + "\"")));
}

TEST_F(ServiceE2E, AkisCardSignsOnlyWithTheRequestsOwnPin) {
    if (!pcscdRunning()) GTEST_SKIP() << "pcscd with the test readers is not running";
    expectNoSignatureWithoutPin([](const QByteArray& json) { return answerOf(curlGet(kPort, jsonpQuery("cb", json))); },
                                false);
}

TEST_F(ServiceE2E, EveryAkisSignatureCarriesTheCertificateOfTheCardInTheReader) {
    if (!pcscdRunning()) GTEST_SKIP() << "pcscd with the test readers is not running";
    expectEverySignatureFromTheCardInTheReader(
        [](const QByteArray& json) { return answerOf(curlGet(kPort, jsonpQuery("cb", json))); });
}

TEST_F(ServiceE2E, XmlIsSignedExactlyWhenConformingParsersAcceptIt) {
    if (!pcscdRunning()) GTEST_SKIP() << "pcscd with the test readers is not running";
    expectXmlVerdictsOfConformingParsers(
        [](const QByteArray& json) { return answerOf(curlGet(kPort, jsonpQuery("cb", json))); }, xmlVerdictCorpus());
}

// Requests any page can send that once cost time with the square of their
// size or worse. curl gives up on an answer after 60 s.
TEST_F(ServiceE2E, CostlyXmlShapesAreSignedInTimeOrRefused) {
    if (!pcscdRunning()) GTEST_SKIP() << "pcscd with the test readers is not running";
    cardsim::Card card(cardsim::Profile::Akis1);
    card.insertInto(rig::kReaderAkisPort);
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // Too large for GET: posted as a form, as pages send large documents.
    auto post = [&folder](const QByteArray& json) {
        writeTo(folder.filePath("parameters"), json.toBase64());
        return answerOf(curlGet(kPort, "", {"-X", "POST", "-H", "Expect:", "-F", "callback=cb", "-F",
                                            "parameters=<" + folder.filePath("parameters")}));
    };

    // 100,000 xml:* attributes on the element the signature goes into, which
    // every digest below it inherits.
    QByteArray inherited = "<d";
    for (int i = 0; i < 100000; ++i) inherited += " xml:a" + QByteArray::number(i) + "=\"\"";
    inherited += "/>";
    const QJsonArray signedAnswer = post(envelopedRequest(card, inherited, "/*", ""));
    EXPECT_EQ(codeOf(signedAnswer), "0") << QJsonDocument(signedAnswer).toJson().left(300).toStdString();

    // An XPath whose cost has no bound (n^3 here: 27 million nodes reached
    // over 300 elements, and a billion over a thousand): stopped when it has
    // spent its allowance, and answered as one that selects nothing, before
    // the PIN is tried.
    const QByteArray document = "<d>" + QByteArray("<e/>").repeated(300) + "</d>";
    const QString unbounded = "/d[count(//*[count(//*[count(//*) > 0]) > 0]) > 0]";
    const QString log = agent->logFile("corvane-service.log");
    for (const bool asSignatureNode : {true, false}) {
        SCOPED_TRACE(asSignatureNode ? "signatureNodeXPath" : "nodeToSignXPath");
        const QByteArray request = envelopedRequest(card, document, asSignatureNode ? unbounded : "/*",
                                                    asSignatureNode ? "" : unbounded);
        const QByteArray refusal = asSignatureNode ? "Cannot find target signature node"
                                                   : "The node to be signed cannot be found with XPath /d[count(";
        // The log is emptied now and then, maybe between the two lines: a
        // few tries.
        bool logged = false;
        for (int attempt = 0; attempt < 3 && !logged; ++attempt) {
            card.clearApduLog();
            const QJsonArray answer = answerOf(curlGet(kPort, jsonpQuery("cb", request)));
            ASSERT_EQ(codeOf(answer), "52") << QJsonDocument(answer).toJson().toStdString();
            EXPECT_EQ(commandsStartingWith(card, "0020"), 0) << "a PIN try was spent";
            const QByteArray text = fileText(log);
            const int stopped = text.lastIndexOf("The XPath " + unbounded.toUtf8() + " is stopped after ");
            logged = stopped >= 0 && text.indexOf(refusal, stopped) > stopped;
        }
        EXPECT_TRUE(logged) << fileText(log).right(600).toStdString();
    }

    // An XPath as long as one may be is taken; one byte longer, it is
    // refused before it is compiled and before the PIN is tried, and the log
    // says why (a text of megabytes was compiled uncounted before).
    for (const int extra : {0, 1}) {
        SCOPED_TRACE(extra);
        const QString xpath = "/*" + QString(16384 - 2 + extra, ' ');
        card.clearApduLog();
        const QJsonArray answer = post(envelopedRequest(card, document, xpath, ""));
        EXPECT_EQ(codeOf(answer), extra ? "52" : "0") << QJsonDocument(answer).toJson().left(300).toStdString();
        if (!extra) continue;
        EXPECT_EQ(commandsStartingWith(card, "0020"), 0) << "a PIN try was spent";
        // The log is emptied now and then: a few tries.
        const QByteArray reason = "The XPath of 16385 bytes is refused: an XPath may hold at most 16384 bytes";
        bool logged = fileText(log).contains(reason);
        for (int attempt = 0; attempt < 2 && !logged; ++attempt) {
            EXPECT_EQ(codeOf(post(envelopedRequest(card, document, xpath, ""))), "52");
            logged = fileText(log).contains(reason);
        }
        EXPECT_TRUE(logged) << fileText(log).right(600).toStdString();
    }
}

// XPaths callers write for an e-invoice: namespace functions, parentheses,
// explicit axes, functions and paths in predicates, a union. pugixml, reading
// the same text as the service does, says what each selects: the one element
// the signature goes into, or the node it covers (the root element, signed as
// the whole document, or an element by its Id). The signature must stand
// there, refer to that node and verify with xmlsec1.
TEST_F(ServiceE2E, XPathsCallersWriteAreSignedAndVerify) {
    if (!pcscdRunning()) GTEST_SKIP() << "pcscd with the test readers is not running";
    const QByteArray ubl = "urn:corvane:test:e-invoice:";
    const QByteArray invoice =
        "<Invoice xmlns=\"" + ubl + "Invoice-2\" xmlns:cac=\"" + ubl + "CommonAggregateComponents-2\" xmlns:cbc=\"" +
        ubl + "CommonBasicComponents-2\" xmlns:ext=\"" + ubl + "CommonExtensionComponents-2\">\n"
        "  <ext:UBLExtensions><ext:UBLExtension><ext:ExtensionContent/></ext:UBLExtension></ext:UBLExtensions>\n"
        "  <cbc:UBLVersionID>2.1</cbc:UBLVersionID>\n  <cbc:ID>INV-1</cbc:ID>\n"
        "  <cbc:Note>first</cbc:Note>\n  <cbc:Note>second</cbc:Note>\n"
        "  <cac:AccountingSupplierParty Id=\"part\"><cac:Party><cbc:WebsiteURI>https://e.example/</cbc:WebsiteURI>"
        "</cac:Party></cac:AccountingSupplierParty>\n"
        "  <cac:LegalMonetaryTotal><cbc:PayableAmount currencyID=\"TRY\">100.00</cbc:PayableAmount>"
        "</cac:LegalMonetaryTotal>\n</Invoice>\n";
    const QString plain = "//ext:ExtensionContent";
    // signatureNodeXPath, nodeToSignXPath, the Id of the node it selects ("": the root element).
    const struct { QString signatureNode, nodeToSign, id; } cases[] = {
        {"//*[local-name()='ExtensionContent' and namespace-uri()='" + ubl + "CommonExtensionComponents-2']", "", ""},
        {"(//ext:ExtensionContent)[1]", "", ""},
        {"/descendant::ext:ExtensionContent", "", ""},
        {"/child::Invoice/child::ext:UBLExtensions/descendant::ext:ExtensionContent", "", ""},
        {"//cbc:ID/preceding-sibling::ext:UBLExtensions//ext:ExtensionContent", "", ""},
        {"//ext:ExtensionContent/ancestor::ext:UBLExtension/ext:ExtensionContent", "", ""},
        {"//ext:ExtensionContent[not(*)]", "", ""},
        {"//*[starts-with(local-name(), 'ExtensionCont')]", "", ""},
        {"//*[contains(name(), 'ExtensionContent')]", "", ""},
        {"//ext:ExtensionContent[count(*)=0]", "", ""},
        {"//ext:UBLExtension[ext:ExtensionContent]/ext:ExtensionContent", "", ""},
        {"/Invoice[cbc:ID='INV-1']/ext:UBLExtensions/ext:UBLExtension/ext:ExtensionContent", "", ""},
        {"//ext:ExtensionContent[../../../cbc:Note[.='first']]", "", ""},
        {"//ext:ExtensionContent | //ext:Other", "", ""},
        {plain, "(//*)[1]", ""},
        {plain, "//cbc:ID/ancestor::Invoice", ""},
        {plain, "/*[namespace-uri()='" + ubl + "Invoice-2']", ""},
        {plain, "/child::*[cbc:ID]", ""},
        {plain, "//ext:UBLExtensions/parent::* | /Invoice", ""},
        {plain, "//*[@Id='part' and not(@missing)]", "part"},
    };
    constexpr unsigned kParse = pugi::parse_full | pugi::parse_ws_pcdata;  // as the service reads documents
    auto target = [](const pugi::xml_node& document) {
        return document.child("Invoice").child("ext:UBLExtensions").child("ext:UBLExtension").child(
            "ext:ExtensionContent");
    };
    pugi::xml_document given;
    ASSERT_TRUE(given.load_buffer(invoice.constData(), invoice.size(), kParse));
    cardsim::Card card(cardsim::Profile::Akis1);
    card.insertInto(rig::kReaderAkisPort);
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("signatureNodeXPath " + c.signatureNode.toStdString() + ", nodeToSignXPath " +
                     c.nodeToSign.toStdString());
        // What pugixml selects: the expectation itself.
        const pugi::xpath_node_set into = given.select_nodes(c.signatureNode.toUtf8().constData());
        ASSERT_EQ(into.size(), 1u);
        ASSERT_EQ(into.first().node(), target(given));
        if (!c.nodeToSign.isEmpty()) {
            const pugi::xpath_node_set covered = given.select_nodes(c.nodeToSign.toUtf8().constData());
            ASSERT_FALSE(covered.empty());
            const auto carriesId = [&c](const pugi::xml_node& n) { return c.id == n.attribute("Id").value(); };
            ASSERT_EQ(covered.first().node(), c.id.isEmpty() ? given.document_element() : given.find_node(carriesId));
        }
        const QByteArray request = envelopedRequest(card, invoice, c.signatureNode, c.nodeToSign);
        const QJsonArray answer = answerOf(curlGet(kPort, jsonpQuery("cb", request)));
        if (codeOf(answer) != "0") {  // every XPath is tried, whatever the one before got
            ADD_FAILURE() << "answered " << codeOf(answer) << " " << QJsonDocument(answer).toJson().toStdString();
            continue;
        }
        const QByteArray signedText = QByteArray::fromBase64(answer[0].toObject()["signature"].toString().toLatin1());
        pugi::xml_document signedDocument;
        ASSERT_TRUE(signedDocument.load_buffer(signedText.constData(), signedText.size(), kParse));
        EXPECT_EQ(signedDocument.select_nodes("//ds:Signature").size(), 1u);
        const pugi::xml_node signature = target(signedDocument).child("ds:Signature");
        EXPECT_TRUE(signature) << "the signature is not in ext:ExtensionContent";
        const pugi::xpath_node uri = signature.select_node("ds:SignedInfo/ds:Reference[@Id!='Reference-Id-1']/@URI");
        EXPECT_EQ(uri.attribute() ? uri.attribute().value() : "(none)", c.id.isEmpty() ? "" : "#" + c.id.toStdString());
        QByteArray report;
        EXPECT_TRUE(xmlsecVerifies(folder.path(), QString("signed-%1.xml").arg(++index), signedText,
                                   {ubl + "CommonAggregateComponents-2:AccountingSupplierParty"}, &report))
            << report.toStdString();
    }
}

// A few hundred documents made from a seed, judged the same way: every "0"
// verifies, every refusal is the parsers' or one of the signer's own rules.
// The seed is fixed, so that a commit always passes or always fails;
// CORVANE_XML_SEED (and CORVANE_XML_COUNT) choose others.
TEST_F(ServiceE2E, GeneratedXmlIsSignedVerifiablyOrRefusedByARule) {
    if (!pcscdRunning()) GTEST_SKIP() << "pcscd with the test readers is not running";
    const unsigned seed = qEnvironmentVariableIsSet("CORVANE_XML_SEED")
                              ? qEnvironmentVariable("CORVANE_XML_SEED").toUInt()
                              : 20261209u;
    const int count = qEnvironmentVariableIsSet("CORVANE_XML_COUNT") ? qEnvironmentVariableIntValue("CORVANE_XML_COUNT")
                                                                     : 300;
    std::printf("documents made from seed %u (CORVANE_XML_SEED)\n", seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    XmlGenerator generator(seed);
    std::vector<XmlVerdictCase> cases;
    for (int i = 0; i < count; ++i) cases.push_back(generator.next(i));
    expectXmlVerdictsOfConformingParsers(
        [](const QByteArray& json) { return answerOf(curlGet(kPort, jsonpQuery("cb", json))); }, cases);
}

// ---- how the service ends, and a full disk ----------------------------------------

namespace {

// One entry of the log: "%datetime %level [%logger] %msg".
const QRegularExpression kLogEntry(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (INFO|ERROR) \[default\] )");

// Lines of `text` that are no whole entry (a torn or foreign line), one per
// line; empty when there is none.
std::string brokenLines(const QByteArray& text) {
    QByteArray broken;
    if (!text.isEmpty() && !text.endsWith('\n')) broken += "(no line end) " + text.right(80) + "\n";
    for (const QByteArray& line : text.split('\n')) {
        if (!line.isEmpty() && !kLogEntry.match(QString::fromUtf8(line)).hasMatch()) broken += line.left(120) + "\n";
    }
    return broken.toStdString();
}

bool initializeAnswers() { return answerOf(curlGet(kPort, jsonpQuery("cb", R"({"action":"initialize"})"))).size() == 1; }

// Paths in the temporary folder that the process holds open.
QStringList heldFilesBelow(qint64 pid, const QString& folder) {
    QStringList held;
    const QString fds = QString("/proc/%1/fd").arg(pid);
    for (const QString& fd : QDir(fds).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)) {
        const QString target = QFile::symLinkTarget(fds + "/" + fd);
        if (target.startsWith(folder + "/")) held << target;
    }
    return held;
}

}  // namespace

// Crash signals while requests are flowing: the crash line, in the line
// format of every entry, is the last line of the log every time.
TEST(ServiceEnd, EveryCrashUnderLoadEndsTheLogWithTheCrashLine) {
    ASSERT_FALSE(portAcceptsConnections(kPort)) << "port 16357 is taken by another program";
    AgentProcess agent("bin/corvane-service");
    const QString url = QString("https://127.0.0.1:%1/?").arg(kPort) +
                        QString::fromLatin1(jsonpQuery("cb", R"({"action":"initialize"})"));
    const QRegularExpression crashLine(
        R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d),\d{3} ERROR \[default\] Catastrophic error occurred with signal (\d+)$)");
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(agent.start(kPort));
        const qint64 pid = agent.process().processId();
        const int signalNumber = round % 2 ? SIGABRT : SIGSEGV;
        QProcess load;
        load.start("wrk", {"-t2", "-c16", "-d60s", url});
        ASSERT_TRUE(load.waitForStarted(5000));
        // Requests are served and logged by several handler threads.
        const QString log = agent.logFile("corvane-service.log");
        const QByteArray startUp = fileText(log);
        EXPECT_TRUE(eventuallyTrue([&] { return fileText(log) != startUp; }, 20000)) << "no request was logged";
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + 37 * round % 300));
        ::kill(pid_t(pid), signalNumber);
        const QDateTime killed = QDateTime::currentDateTime();
        ASSERT_TRUE(agent.process().waitForFinished(20000));
        load.kill();
        load.waitForFinished(5000);
        EXPECT_EQ(agent.process().exitCode(), 128 + signalNumber);

        const QByteArray text = fileText(log);
        EXPECT_EQ(brokenLines(text), "");
        const QList<QByteArray> lines = text.trimmed().split('\n');
        const QRegularExpressionMatch last = crashLine.match(QString::fromUtf8(lines.last()));
        ASSERT_TRUE(last.hasMatch()) << "last lines: " << text.right(300).toStdString();
        EXPECT_EQ(last.captured(2).toInt(), signalNumber);
        // Local time, like every other entry.
        const QDateTime written = QDateTime::fromString(last.captured(1), "yyyy-MM-dd HH:mm:ss");
        EXPECT_LE(std::abs(written.secsTo(killed)), 5) << last.captured(1).toStdString();
    }
    ASSERT_TRUE(agent.start(kPort));
    EXPECT_TRUE(initializeAnswers());
}

// Uploaded file parts of a request that is still being served when the
// service is ended, by SIGTERM or SIGKILL: nothing of it stays in the
// temporary folder, and nothing there has a name even while it runs.
TEST(ServiceEnd, NothingOfARequestStaysInTheTemporaryFolder) {
    ASSERT_FALSE(portAcceptsConnections(kPort)) << "port 16357 is taken by another program";
    QTemporaryDir temporary;
    ASSERT_TRUE(temporary.isValid());
    const QString folder = QFileInfo(temporary.path()).canonicalFilePath();
    AgentProcess agent("bin/corvane-service");
    QProcessEnvironment environment = agent.process().processEnvironment();
    environment.insert("TMPDIR", folder);
    agent.process().setProcessEnvironment(environment);

    QByteArray body;
    for (int i = 0; i < 60000; ++i) {
        body += "--B\r\nContent-Disposition: form-data; name=\"f" + QByteArray::number(i) +
                "\"; filename=\"x\"\r\n\r\nx\r\n";
    }
    body += "--B--\r\n";
    const QByteArray head = "POST /?callback=cb HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=B\r\n"
                            "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
    const QDir::Filters everything = QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System | QDir::Hidden;

    // Whole, ended a second into its parts; and cut short of its end, killed.
    for (const int signalNumber : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signalNumber);
        ASSERT_TRUE(agent.start(kPort));
        const qint64 pid = agent.process().processId();
        auto socket = openTls(kPort);
        ASSERT_TRUE(socket);
        socket->write(head + (signalNumber == SIGTERM ? body : body.left(body.size() - 100)));
        while ((socket->bytesToWrite() > 0 || socket->encryptedBytesToWrite() > 0) &&
               socket->waitForBytesWritten(20000)) {
        }
        EXPECT_TRUE(eventuallyTrue([&] { return !heldFilesBelow(pid, folder).isEmpty(); }, 20000))
            << "the body never reached the temporary folder";
        QStringList named;
        for (int i = 0; i < 10; ++i) {
            named += QDir(folder).entryList(everything);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_TRUE(named.isEmpty()) << named.size() << " names, first " << named.value(0).toStdString();
        ::kill(pid_t(pid), signalNumber);
        ASSERT_TRUE(agent.process().waitForFinished(20000));
        socket.reset();
        const QStringList left = QDir(folder).entryList(everything);
        EXPECT_TRUE(left.isEmpty()) << left.size() << " files left, first " << left.value(0).toStdString();
    }
    ASSERT_TRUE(agent.start(kPort));
    EXPECT_TRUE(initializeAnswers());
}

// A log folder without free space: the service logs on, with no torn line,
// while the disk stays full and once space is back.
TEST(ServiceEnd, AFullLogFolderDoesNotStopLogging) {
    ASSERT_FALSE(portAcceptsConnections(kPort)) << "port 16357 is taken by another program";
    AgentProcess agent("bin/corvane-service");
    const QString logs = agent.programFolder() + "/logs";
    ASSERT_TRUE(QDir().mkpath(logs));
    QProcess mount;
    mount.start("mount", {"-t", "tmpfs", "-o", "size=64k", "tmpfs", logs});
    if (!mount.waitForFinished(10000) || mount.exitStatus() != QProcess::NormalExit || mount.exitCode() != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs over the log folder (needs root, as in CI): "
                     << mount.readAllStandardError().toStdString();
    }
    const auto unmount = qScopeGuard([&] {
        agent.stop();
        QProcess::execute("umount", {logs});
    });
    ASSERT_TRUE(agent.start(kPort));
    const QString log = agent.logFile("corvane-service.log");
    // Sends `count` requests and answers whether the log holds the line of
    // the last one. The log is emptied now and then, maybe just after that
    // line: then a few more are sent, until one's line stays.
    int sent = 0;
    auto logged = [&](int count) {
        for (int i = 0; i < count + 5; ++i) {
            const QByteArray callback = "full" + QByteArray::number(sent++);
            if (answerOf(curlGet(kPort, jsonpQuery(callback, R"({"action":"initialize"})")), callback).size() != 1) {
                return false;
            }
            if (i >= count - 1 && fileText(log).contains("Zu Service: Callback: " + callback + "\n")) return true;
        }
        return false;
    };
    // A log on its first page, so that it cannot reach its size limit within
    // the space it already holds.
    for (int i = 0; i < 40 && !(QFileInfo(log).size() > 0 && QFileInfo(log).size() < 3000); ++i) logged(1);
    ASSERT_LT(QFileInfo(log).size(), 3000);

    QFile filler(logs + "/filler");
    ASSERT_TRUE(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    const QByteArray block(4096, 'f');
    while (filler.write(block) == block.size()) {
    }
    filler.close();

    EXPECT_TRUE(logged(30)) << "nothing logged while the disk is full; log ends " << fileText(log).right(200).toStdString();
    EXPECT_EQ(brokenLines(fileText(log)), "");

    ASSERT_TRUE(QFile::remove(logs + "/filler"));
    EXPECT_TRUE(logged(30)) << "nothing logged once space is back";
    EXPECT_EQ(brokenLines(fileText(log)), "");
    EXPECT_TRUE(initializeAnswers());
}
