// corvane-service as users meet it: the real binary from its own program
// folder, curl over HTTPS with the build's root, and a simulated AKIS card in
// the test rig's pcscd.
#include "agent-process.h"
#include "card-simulator.h"
#include "pin-scenario.h"
#include "rig-readers.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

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
