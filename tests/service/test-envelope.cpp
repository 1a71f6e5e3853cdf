// The request envelope helpers and the TLS material scrambling of both programs.
#include "quessel-commons.h"
#include "request-envelope.h"
#include "tls-material.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslKey>
#include <gtest/gtest.h>

using namespace corvane::envelope;
using tev::quessel::errorEnvelope;
using tev::quessel::maskPinsForLog;

TEST(Envelope, ErrorEnvelopeCarriesOnlyTheCode) {
    EXPECT_EQ(errorEnvelope(12), R"([{"responseCode":"12"}])");
    EXPECT_EQ(errorEnvelope(-1), R"([{"responseCode":"-1"}])");
    EXPECT_EQ(errorEnvelope(0x800000A0ul), R"([{"responseCode":"2147483808"}])");
}

// Both dispatchers log a request text that does not parse through this mask.
TEST(Envelope, PinIsRedactedFromLoggedRequestText) {
    const std::string valid = R"({"action":"signCAdES_BES","pincode":"918273","slotId":"1"})";
    const std::string redacted = maskPinsForLog(valid);
    EXPECT_EQ(redacted.find("918273"), std::string::npos) << redacted;
    EXPECT_NE(redacted.find(R"("pincode":"***")"), std::string::npos) << redacted;
    EXPECT_NE(redacted.find(R"("slotId":"1")"), std::string::npos) << redacted;

    // Text that does not parse is what gets logged: broken quoting, escapes,
    // a bare number and letter-case variants of the key must not leak either.
    for (const std::string& broken : {
             std::string(R"({"pincode":"918273)"),
             std::string(R"({"pincode" : "91\"8273", "x")"),
             std::string(R"({"pincode":918273,)"),
             std::string(R"({"PINCODE":"918273"} trailing)"),
             std::string(R"([{"a":1},{"pincode":"918273"}, )"),
             // Found by fuzzing: an unbalanced quote earlier turns the key
             // into a bare word and its colon into the "value".
             std::string(R"({"action":"signCAdES_BES","library#:"x","pincode":"918273","slotId":"1"})"),
             std::string(R"({"pincode":"918273",)"),
             std::string(R"(garbage "PinCode" : 918273 more)")}) {
        const std::string out = maskPinsForLog(broken);
        EXPECT_EQ(out.find("918273"), std::string::npos) << out;
        EXPECT_EQ(out.find("8273"), std::string::npos) << out;
    }
}

TEST(Envelope, OnlyIdentifierPathsAreAcceptedAsCallbacks) {
    for (const char* ok : {"cb", "$", "_x1", "jQuery123_456", "app.on.answer", "$jsonp.cb_1", ""}) {
        EXPECT_TRUE(isSafeCallbackName(ok)) << ok;
    }
    for (const char* bad : {"1cb", "cb(", "alert(1);cb", "a b", "cb\n", "<script>", "a-b", "cb;", "\xC3\xA7"}) {
        EXPECT_FALSE(isSafeCallbackName(bad)) << bad;
    }
}

namespace {

QString tlsFile(const char* name) { return QString(CORVANE_BINARY_DIR) + "/tls/" + name; }

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

TEST(TlsMaterial, ScramblingIsItsOwnInverseAndUsesATwelveByteKey) {
    EXPECT_EQ(encryptDecrypt(""), "");
    const std::string text = "The quick brown fox jumps over the lazy dog\0\x01\xFF";
    EXPECT_EQ(encryptDecrypt(encryptDecrypt(text)), text);
    EXPECT_NE(encryptDecrypt(text), text);
    // 13 equal bytes: positions 0 and 12 share the first key byte.
    const std::string zeros(13, '\0');
    const std::string key = encryptDecrypt(zeros);
    EXPECT_EQ(key[0], key[12]);
    EXPECT_EQ(encryptDecrypt(std::string(24, '\0')).substr(12), key.substr(0, 12));
}

TEST(TlsMaterial, CompiledInMaterialUnscramblesIntoAMatchingChain) {
    const QByteArray cert = decryptParam(QString::fromStdString(ENCODED_CERTIFICATE)).toUtf8();
    const QByteArray interm = decryptParam(QString::fromStdString(ENCODED_INTERM_CERTIFICATE)).toUtf8();
    const QByteArray key = decryptParam(QString::fromStdString(ENCODED_PRIVATE_KEY)).toUtf8();
    EXPECT_EQ(cert, readFile(tlsFile("leaf.pem")));
    EXPECT_EQ(interm, readFile(tlsFile("interm.pem")));
    EXPECT_EQ(key, readFile(tlsFile("leaf.key")));
    EXPECT_TRUE(key.startsWith("-----BEGIN RSA PRIVATE KEY-----"));

    const QSslCertificate leaf(cert, QSsl::Pem);
    const QSslCertificate intermediate(interm, QSsl::Pem);
    const QSslKey privateKey(key, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey);
    ASSERT_FALSE(leaf.isNull());
    ASSERT_FALSE(intermediate.isNull());
    ASSERT_FALSE(privateKey.isNull());
    EXPECT_EQ(leaf.publicKey().toPem().isEmpty(), false);
    EXPECT_EQ(leaf.issuerInfo(QSslCertificate::CommonName), intermediate.subjectInfo(QSslCertificate::CommonName));
    EXPECT_EQ(privateKey.length(), 2048);
    const QStringList names = leaf.subjectAlternativeNames().values(QSsl::IpAddressEntry);
    EXPECT_TRUE(names.contains("127.0.0.1"));
}

// The binaries carry the material only scrambled, and the server certificate
// serves for as long as the root that users trust.
TEST(TlsMaterial, ProgramsCarryNoPlainPemAndTheCertificateEndsWithItsRoot) {
    const QByteArray keyPem = readFile(tlsFile("leaf.key"));
    const QByteArray certPem = readFile(tlsFile("leaf.pem"));
    ASSERT_TRUE(keyPem.startsWith("-----BEGIN RSA PRIVATE KEY-----"));
    // The first line of each Base64 body: the PEM texts without their armour.
    const QByteArray keyLine = keyPem.split('\n').value(1);
    const QByteArray certLine = certPem.split('\n').value(1);
    ASSERT_EQ(keyLine.size(), 64);
    ASSERT_EQ(certLine.size(), 64);
    for (const char* program : {"bin/corvane-service", "bin/corvane-universal"}) {
        const QByteArray binary = readFile(QString(CORVANE_BINARY_DIR) + "/" + program);
        ASSERT_GT(binary.size(), 100000) << program;
        EXPECT_FALSE(binary.contains("BEGIN RSA PRIVATE KEY")) << program;
        EXPECT_FALSE(binary.contains("-----BEGIN")) << program;
        EXPECT_FALSE(binary.contains(keyLine)) << program;
        EXPECT_FALSE(binary.contains(certLine)) << program;
    }

    const QSslCertificate root(readFile(tlsFile("root.pem")), QSsl::Pem);
    const QSslCertificate leaf(decryptParam(QString::fromStdString(ENCODED_CERTIFICATE)).toUtf8(), QSsl::Pem);
    const QSslCertificate interm(decryptParam(QString::fromStdString(ENCODED_INTERM_CERTIFICATE)).toUtf8(), QSsl::Pem);
    ASSERT_FALSE(root.isNull());
    ASSERT_FALSE(leaf.isNull());
    EXPECT_EQ(leaf.expiryDate().toString(Qt::ISODate), root.expiryDate().toString(Qt::ISODate));
    EXPECT_EQ(interm.expiryDate().toString(Qt::ISODate), root.expiryDate().toString(Qt::ISODate));
    EXPECT_GT(leaf.expiryDate(), leaf.effectiveDate().addYears(9));
}

TEST(Envelope, EachEndpointRoutesExactlyItsActions) {
    using corvane::envelope::Endpoint;
    using corvane::envelope::findRoute;
    const char* both[] = {"initialize", "listCardTypeAndSlots", "listSignerCertificatesAsJSON",
                          "signPKCS1Padding1.5", "signCAdES_BES", "signCAdES_BES_Digest",
                          "signXaDES_BES_Enveloping", "signXaDES_BES_Enveloped"};
    const char* webSocketOnly[] = {"listTCKKReaders", "retrieveTCKKCertificate", "sign_with_TCKK_Certificate",
                                   "monitorSmartCardActivity"};
    for (const char* a : both) {
        ASSERT_NE(findRoute(a, Endpoint::Jsonp), nullptr) << a;
        EXPECT_EQ(findRoute(a, Endpoint::Jsonp), findRoute(a, Endpoint::WebSocket)) << a;
    }
    for (const char* a : webSocketOnly) {
        EXPECT_EQ(findRoute(a, Endpoint::Jsonp), nullptr) << a;
        EXPECT_NE(findRoute(a, Endpoint::WebSocket), nullptr) << a;
    }
    EXPECT_EQ(findRoute(std::string("sign_with_TCKK_Certificate"), Endpoint::WebSocket)->command,
              &tev::quessel::signWithTCKKCertificateAsJSON);
    for (const char* a : {"", "INITIALIZE", "initialize ", "signRSA_PSS_WithTCKKCertificate", "signCAdES_BES\n"}) {
        EXPECT_EQ(findRoute(a, Endpoint::WebSocket), nullptr) << a;
    }
}
