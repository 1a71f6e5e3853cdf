// The PKCS#11 road of the command layer on SoftHSM2 (and the fault module for
// the codes SoftHSM never gives): certificate listing with its order and
// fields, the five signing actions with signatures checked by openssl and
// xmlsec1, every error road, no PIN in the log, and parallel requests.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "../rig/softhsm/softhsm-fixture.h"
#include "quessel-commons.h"
#include "quessel-universal.h"
#include "quessel-test-kit.h"
#include "test-support.h"
#include "tev-pkcs11.h"
#include "tev-smartcard.h"
#include "zuservicecontroller.h"

namespace q = tev::quessel;
using quesseltest::b64;
using quesseltest::kNonce;
using quesseltest::logHas;
using quesseltest::normalised;

namespace {

// The user PIN of corvane-main after set-up: a text that occurs nowhere else,
// so finding it in the log means it was logged.
const char* const kPin = "Qv7-pin-8812";
// A fixed transaction id, so that whole answers can be compared as text; each answer echoes it
// back.
const char* const kTxn = "7d444840-9dc0-11d1-b245-5ffdce74fad2";

// One certificate of the order token: the name used for its files, its label and its orderDer key;
// the subject handed to openssl; and its validity in days, which fixes the expiry order.
struct OrderCertificate {
    const char* name;
    const char* subject;
    int days;
};
// Listed as: with a subject serial number first, then the one that expires last.
const OrderCertificate kOrderCertificates[] = {
    {"order-a", "/C=TR/O=Order/CN=Order A", 100},
    {"order-b", "/C=TR/O=Order/serialNumber=11111111111/CN=Order B", 50},
    {"order-c", "/C=TR/O=Order/CN=Order C", 900},
    {"order-d", "/C=TR/O=Order/serialNumber=22222222222/CN=Order D", 400},
};

// Everything built once for this file. It holds the SoftHSM tokens with the corvane-main PIN
// changed to kPin, a token holding only the four order certificates, and the card database naming
// both modules. ok is set only at the very end of build, and problem names the step that stopped
// it.
struct Fixture {
    bool ok = false;
    std::string problem;
    corvane::rig::SoftHsmTokens tokens;
    QString faultModule;
    int mainSlot = -1;
    int emptySlot = -1;
    int orderSlot = -1;
    // The DER of each order certificate by name; the expected listing is built from these bytes.
    std::map<std::string, QByteArray> orderDer;

    // Looks a serial up by key name; for example, serial("RSA") reads RSA_SERIAL from the token
    // exports.
    std::string serial(const char* name) const { return tokens.get(std::string(name) + "_SERIAL"); }
    QString ca() const { return tokens.qget("CA_CERT"); }
};

// Runs one external tool. On a nonzero exit it keeps the tool's output in problem and returns
// false, so build stops at that step.
bool step(Fixture& f, const QString& program, const QStringList& args) {
    const quesseltest::ToolRun r = quesseltest::runTool(program, args);
    if (r.exitCode != 0) f.problem = program.toStdString() + " failed: " + r.output;
    return r.exitCode == 0;
}

Fixture build() {
    Fixture f;
    const QString dir = corvane::test::privateFolder() + "/hsm";
    // The same token folder as the pkcs11 tests. When the tokens could not be made, build stops
    // with their skip reason as the problem.
    f.tokens = corvane::rig::makeSoftHsmTokens(dir);
    if (!f.tokens.ok) {
        f.problem = f.tokens.skipReason.toStdString();
        return f;
    }
    f.tokens.exportConfig();
    const QString module = QString::fromStdString(f.tokens.module());
    f.mainSlot = f.tokens.slotOf("corvane-main");
    f.emptySlot = f.tokens.slotOf("corvane-empty");
    // Changes the corvane-main user PIN from 1234 to kPin, so every request here uses kPin, and
    // TearDown can look for it in the log.
    if (!step(f, "pkcs11-tool", {"--module", module, "--token-label", "corvane-main", "--login", "--pin", "1234",
                                 "--change-pin", "--new-pin", kPin}))
        return f;

    // A token of certificates only, to see the listing order.
    const quesseltest::ToolRun init = quesseltest::runTool(
        "softhsm2-util", {"--init-token", "--free", "--label", "corvane-order", "--so-pin", "12345678", "--pin", "1234"});
    // softhsm2-util is asked for any free slot, so the slot the new token got is parsed from the
    // text it prints.
    const QRegularExpressionMatch slot = QRegularExpression("reassigned to slot (\\d+)").match(QString::fromStdString(init.output));
    if (init.exitCode != 0 || !slot.hasMatch()) {
        f.problem = "cannot make the order token: " + init.output;
        return f;
    }
    f.orderSlot = slot.captured(1).toInt();
    // CKA_IDs start at 0x31 and rise by one per certificate, written in hex: order-a gets 31 and
    // order-d gets 34.
    int id = 0x31;
    for (const OrderCertificate& c : kOrderCertificates) {
        const QString base = dir + "/" + c.name;
        // Each certificate gets a fresh P-256 key that stays in a file; only the certificate is
        // written to the token.
        if (!step(f, "openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                 "-keyout", base + ".key", "-days", QString::number(c.days), "-subj", c.subject,
                                 "-outform", "DER", "-out", base + ".der"}))
            return f;
        if (!step(f, "pkcs11-tool", {"--module", module, "--token-label", "corvane-order", "--login", "--pin", "1234",
                                     "--write-object", base + ".der", "--type", "cert", "--id",
                                     QString::number(id++, 16), "--label", c.name}))
            return f;
        QFile der(base + ".der");
        der.open(QIODevice::ReadOnly);
        // The DER read back is kept by name for the expected listing objects.
        f.orderDer[c.name] = der.readAll();
    }

    f.faultModule = corvane::rig::faultModulePath();
    // The card database maps the library names that requests use, softhsm and p11fault, to module
    // paths. When the fault module was not built, p11fault gets a path that does not exist, and
    // tests that use it call requireFaultModule first.
    const QString xml =
        QString("<smartcard-config><libraries>"
                "<library name=\"softhsm\"><driver operatingSystem=\"Linux_x64\" path=\"%1\"/></library>"
                "<library name=\"p11fault\"><driver operatingSystem=\"Linux_x64\" path=\"%2\"/></library>"
                "</libraries><card-types/></smartcard-config>")
            .arg(module, f.faultModule.isEmpty() ? QString("/nonexistent/p11fault.so") : f.faultModule);
    // A nonzero return means the XML did not parse; ok then stays false, and every test skips.
    if (tev::smartcard::configure(xml.toUtf8().constData()) != 0) {
        f.problem = "test card database does not parse";
        return f;
    }
    f.ok = true;
    return f;
}

// Built on first use and shared by all tests. The static keeps a failed build too, so each later
// test skips with the same problem instead of building again.
const Fixture& fixture() {
    static const Fixture f = build();
    return f;
}

// Sets fault-module variables for one test and removes them afterwards.
class FaultEnvironment {
public:
    // The overwrite flag of 1 replaces any earlier value. Only the name pointer is kept, so it
    // must outlive this object, as string literals do.
    void set(const char* name, const char* value) {
        setenv(name, value, 1);
        names_.push_back(name);
    }
    // Every name set through this object is removed when it goes out of scope, so each case or
    // test starts without the fault variables of the one before.
    ~FaultEnvironment() {
        for (const char* n : names_) unsetenv(n);
    }

private:
    std::vector<const char*> names_;
};

class TokenTest : public ::testing::Test {
protected:
    // Called once, before the suite's first test.
    static void SetUpTestSuite() { quesseltest::keepWholeLog(); }
    // Each test starts with a cleared log, so logHas sees only this test's lines. The token
    // configuration is exported again before any request loads SoftHSM.
    void SetUp() override {
        if (!fixture().ok) GTEST_SKIP() << "no SoftHSM tokens: " << fixture().problem;
        fixture().tokens.exportConfig();
        corvane::test::clearLog();
    }
    // Whatever road the test's requests took, kPin must appear nowhere in the log.
    void TearDown() override {
        if (!fixture().ok) return;
        EXPECT_FALSE(logHas(kPin)) << "the PIN reached the log";
    }

    const Fixture& f() const { return fixture(); }

    // A request on the main slot with kPin, the named certificate's serial as decimal text, and
    // the data in Base64. Tests change single fields afterwards, and library picks the module
    // through the card database.
    QJsonObject signRequest(const char* serialOf, const QByteArray& data, const char* library = "softhsm") const {
        return QJsonObject{{"transactionUUID", kTxn},
                           {"library", library},
                           {"slotId", QString::number(f().mainSlot)},
                           {"certSerialNumber", QString::fromStdString(f().serial(serialOf))},
                           {"pincode", kPin},
                           {"dataBase64", QString(data.toBase64())}};
    }
    // Fails rather than skips. GTEST_FAIL returns only from this helper, so a caller that must
    // stop checks HasFatalFailure itself.
    void requireFaultModule() {
        if (f().faultModule.isEmpty()) GTEST_FAIL() << "the fault module corvane-p11fault is not built";
    }
};

// Calls the command and returns the value it threw of type Code, setting threw. Other exception
// types pass through. A command that returns normally gives Code(), which is 0 for the integer
// types used here.
template <typename Code, typename Command>
Code thrown(Command command, const QJsonObject& request, bool* threw) {
    *threw = false;
    try {
        command(request);
    } catch (Code code) {
        *threw = true;
        return code;
    }
    return Code();
}

// The int a command throws. A command that does not throw records a failure and gives 0.
int thrownInt(std::string (*command)(const QJsonObject&), const QJsonObject& request) {
    bool threw = false;
    const int code = thrown<int>(command, request, &threw);
    EXPECT_TRUE(threw) << "no int was thrown";
    return code;
}

// The same for raw unsigned long module values, which the commands pass on unconverted.
unsigned long thrownRaw(std::string (*command)(const QJsonObject&), const QJsonObject& request) {
    bool threw = false;
    const unsigned long code = thrown<unsigned long>(command, request, &threw);
    EXPECT_TRUE(threw) << "no unsigned long was thrown";
    return code;
}

// The one "signature" value of a single-object answer.
QByteArray signatureOf(const std::string& answer) {
    // Decodes the first signature field of an answer; at(0) throws when the answer has none.
    return quesseltest::unb64(quesseltest::valuesOf(answer, "signature").at(0));
}

// ---- certificate listing ----------------------------------------------------------------------

TEST_F(TokenTest, ListsTheCertificatesOfASlotInOrderWithTheirFields) {
    // The slot as text with a leading blank and trailing letters still reads.
    const std::string answer = q::listSignerCertificatesAsJSON(
        {{"transactionUUID", kTxn}, {"jobUUID", "job-1"}, {"library", "softhsm"},
         {"slotId", " " + QString::number(f().orderSlot) + "xyz"}});
    // The expected list is built from the DER in listing order. From kOrderCertificates, d and b
    // carry a subject serial number, with d expiring later (400 days against 50), then c (900
    // days) before a (100 days).
    std::string expected = "[";
    for (const char* name : {"order-d", "order-b", "order-c", "order-a"}) {
        if (expected.size() > 1) expected += ",";
        expected += quesseltest::certificateObject(quesseltest::describe(f().orderDer.at(name)), kTxn, "job-1", true);
    }
    expected += "]";
    int nonces = 0;
    // normalised replaces each nonce and counts them, one nonce per certificate object.
    EXPECT_EQ(normalised(answer, &nonces), expected);
    EXPECT_EQ(nonces, 4);
    // The log shows the slot text as received: the leading blank follows the separator blank,
    // giving two spaces, and the trailing letters stay.
    EXPECT_TRUE(logHas("Quessel : Querying certificates with library softhsm at slotID  " +
                       std::to_string(f().orderSlot) + "xyz"));
    EXPECT_TRUE(logHas("Quessel : Found 4 certificates"));
    EXPECT_TRUE(logHas("Quessel : Returning certificate issuer common name"));
    EXPECT_TRUE(logHas("Quessel : Completed retrieving certificates from the smart card"));
}

// The signing token holds four certificates. RSA, which has a subject serial number, must come
// first.
TEST_F(TokenTest, ListsTheSigningTokenWithSubjectSerialNumberFirst) {
    const std::string answer = q::listSignerCertificatesAsJSON(
        {{"transactionUUID", kTxn}, {"library", "softhsm"}, {"slotId", QString::number(f().mainSlot)}});
    const std::vector<std::string> serials = quesseltest::valuesOf(answer, "serialNumber");
    ASSERT_EQ(serials.size(), 4u) << answer;
    EXPECT_EQ(quesseltest::unb64(serials[0]).toStdString(), f().serial("RSA"));
    const std::string text = normalised(answer);
    std::int64_t previousNotAfter = INT64_MAX;
    for (size_t i = 0; i < serials.size(); ++i) {
        const std::string serial = quesseltest::unb64(serials[i]).toStdString();
        for (const char* name : {"RSA", "EC256", "EC384", "EXPIRED"}) {
            if (f().serial(name) != serial) continue;
            const auto c = quesseltest::describe(f().tokens.file(std::string(name) + "_CERT_DER"));
            // Each certificate's whole object, built with no jobUUID, must be found somewhere in
            // the normalised answer.
            EXPECT_NE(text.find(quesseltest::certificateObject(c, kTxn, "", true)), std::string::npos) << name;
            // The first entry is left out of the expiry check, because it is first for its subject
            // serial number. From the second on, each must expire no later than the one before it.
            if (i > 0) {
                EXPECT_LE(c.notAfterSeconds, previousNotAfter) << name;
                previousNotAfter = c.notAfterSeconds;
            }
            if (std::string(name) == "EXPIRED") {
                EXPECT_TRUE(c.expired);
            }
        }
    }
    // "commonName" is the subject line, as "subject" is.
    EXPECT_EQ(quesseltest::valuesOf(answer, "commonName"), quesseltest::valuesOf(answer, "subject"));
}

// A slot without certificates answers one object with code 23, the nonce and the echoed ids,
// rather than an empty list or a throw.
TEST_F(TokenTest, AnEmptySlotAnswers23) {
    EXPECT_EQ(normalised(q::listSignerCertificatesAsJSON({{"transactionUUID", kTxn}, {"jobUUID", "J"},
                                                          {"library", "softhsm"},
                                                          {"slotId", QString::number(f().emptySlot)}})),
              std::string("[{\"responseCode\": \"23\",\"nonce\": \"") + kNonce +
                  "\",\"jobUUID\": \"J\",\"transactionUUID\": \"" + kTxn + "\"}]");
    EXPECT_TRUE(logHas("Quessel : Found 0 certificates"));
}

// A C_FindObjectsInit failure on the fault module becomes 33 inside the answer, not a thrown
// value. A slot number without a token gives 33 as well.
TEST_F(TokenTest, ASlotThatCannotBeReadAnswers33) {
    requireFaultModule();
    FaultEnvironment env;
    env.set("P11FAULT_C_FindObjectsInit_RV", "0x30");
    EXPECT_EQ(normalised(q::listSignerCertificatesAsJSON(
                  {{"transactionUUID", kTxn}, {"library", "p11fault"}, {"slotId", QString::number(f().mainSlot)}})),
              std::string("[{\"responseCode\": \"33\",\"nonce\": \"") + kNonce + "\",\"transactionUUID\": \"" + kTxn +
                  "\"}]");
    // A slot without a token cannot even be opened.
    EXPECT_EQ(quesseltest::valuesOf(q::listSignerCertificatesAsJSON({{"library", "softhsm"}, {"slotId", "424242"}}),
                                    "responseCode"),
              std::vector<std::string>{"33"});
}

// ---- raw PKCS#1 v1.5 ---------------------------------------------------------------------------

TEST_F(TokenTest, SignsADigestWithPKCS1) {
    const QByteArray digest = quesseltest::sha256("the document");
    QJsonObject request = signRequest("RSA", digest);
    // Trailing letters after the slot number are accepted; the log line checked below holds only
    // the number, followed by a newline.
    request["slotId"] = QString::number(f().mainSlot) + "th";
    const std::string answer = q::signPKCS1AsJSON(request);
    const QByteArray signature = signatureOf(answer);
    EXPECT_EQ(normalised(answer), std::string("[{\"responseCode\": \"0\",\"transactionUUID\": \"") + kTxn +
                                      "\",\"nonce\": \"" + kNonce + "\",\"signature\": \"" + b64(signature) + "\"}]");
    const auto verified = quesseltest::verifyPkcs1(digest, signature, f().tokens.qget("RSA_CERT"));
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
    // Deterministic: the same as OpenSSL's own signature with the key file.
    const auto own = quesseltest::runTool(
        "openssl", {"pkeyutl", "-sign", "-inkey", f().tokens.qget("RSA_KEY"), "-pkeyopt", "digest:sha256", "-in",
                    quesseltest::writeTemporary("d.bin", digest), "-out",
                    corvane::test::privateFolder() + "/own.sig"});
    ASSERT_EQ(own.exitCode, 0) << own.output;
    QFile ownSignature(corvane::test::privateFolder() + "/own.sig");
    ASSERT_TRUE(ownSignature.open(QIODevice::ReadOnly));
    // The token's signature must equal OpenSSL's own signature made with the key file over the
    // same digest, byte for byte.
    EXPECT_EQ(signature, ownSignature.readAll());
    for (const char* line : {"Quessel : Executing method signPKCS1AsJSON", "Quessel : Driver: softhsm",
                             "Quessel : Digest Length: 32", "Quessel : Completed signPKCS1"})
        EXPECT_TRUE(logHas(line)) << line;
    EXPECT_TRUE(logHas("Quessel : Slot ID: " + std::to_string(f().mainSlot) + "\n"));
    EXPECT_TRUE(logHas("Quessel : Certificate Serial Number: " + f().serial("RSA")));
}

// Each failure is thrown, not answered: 27 for a wrong PIN, 23 for an expired certificate and 516
// for an unknown serial.
TEST_F(TokenTest, PKCS1FailuresLeaveAsTheirCodes) {
    const QByteArray digest = quesseltest::sha256("x");
    QJsonObject wrongPin = signRequest("RSA", digest);
    wrongPin["pincode"] = "0000";
    EXPECT_EQ(thrownInt(q::signPKCS1AsJSON, wrongPin), 27);
    EXPECT_EQ(thrownInt(q::signPKCS1AsJSON, signRequest("EXPIRED", digest)), 23);
    QJsonObject unknown = signRequest("RSA", digest);
    unknown["certSerialNumber"] = "999999";
    EXPECT_EQ(thrownInt(q::signPKCS1AsJSON, unknown), 516);
    // SoftHSM refuses CKM_RSA_PKCS with an EC key: the raw return value.
    EXPECT_EQ(thrownRaw(q::signPKCS1AsJSON, signRequest("EC256", digest)), static_cast<unsigned long>(CKR_GENERAL_ERROR));
}

// Each fault runs through three commands, PKCS#1, CAdES and enveloping XAdES, which must report it
// the same way. In the table, a code of 0 marks the cases that are thrown raw with the value in
// raw.
TEST_F(TokenTest, LoginAndSigningCodesTheTokenReports) {
    requireFaultModule();
    const QByteArray digest = quesseltest::sha256("x");
    struct Case {
        const char* variable;
        const char* value;
        int code;              // thrown int, or
        unsigned long raw;     // thrown unsigned long
    } cases[] = {
        {"P11FAULT_C_Login_RV", "0xA4", 38, 0},
        {"P11FAULT_C_Login_RV", "0xA3", 39, 0},
        {"P11FAULT_C_Login_RV", "0xA1", 27, 0},
        {"P11FAULT_C_Login_RV", "0x30", 0, 0x30},
        {"P11FAULT_C_Sign_RV", "0x30", 0, 0x30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
        // A fresh FaultEnvironment per case removes the variable before the next case sets its
        // own.
        FaultEnvironment env;
        env.set(c.variable, c.value);
        for (auto command : {q::signPKCS1AsJSON, q::signCadesBesAsJSON, q::signXadesBesEnvelopingAsJSON}) {
            const QJsonObject request = signRequest("RSA", digest, "p11fault");
            if (c.code != 0)
                EXPECT_EQ(thrownInt(command, request), c.code);
            else
                EXPECT_EQ(thrownRaw(command, request), c.raw);
        }
    }
}

// ---- CAdES-BES -----------------------------------------------------------------------------------

QJsonObject usablePolicy() {
    // A policy with the fields the CAdES command reads: the policy OID and its digest algorithm
    // OID as arrays of numbers, the policy digest in hex (SHA-256 of "policy"), a link and a
    // description.
    return QJsonObject{{"policyOID", QJsonArray{2, 16, 792, 1, 61, 0, 1, 5070, 3, 1, 1}},
                       {"policyDigestAlgorithmOID", QJsonArray{2, 16, 840, 1, 101, 3, 4, 2, 1}},
                       {"policyDigestHex", QString(quesseltest::sha256("policy").toHex())},
                       {"profileDocumentLink", "https://policy.example/p.pdf"},
                       {"policyDescription", "Test policy"}};
}

// Attached CAdES with a signing time and a policy. The answer carries the same Base64 CMS as both
// signedMime and signature, and it must verify against the CA without external data.
TEST_F(TokenTest, SignsAttachedCadesWithTimeAndPolicy) {
    const QByteArray data("Contract text, signed.\n");
    QJsonObject request = signRequest("RSA", data);
    request["jobUUID"] = "job-2";
    request["isAttached"] = true;
    request["addSigningTime"] = true;
    request["signingTime"] = "07/12/2026 22:09:39";
    request["addSignaturePolicy"] = true;
    request["signaturePolicy"] = usablePolicy();
    const std::string answer = q::signCadesBesAsJSON(request);
    const std::string signature = quesseltest::valuesOf(answer, "signature").at(0);
    EXPECT_EQ(normalised(answer), std::string("[{\"responseCode\": \"0\",\"transactionUUID\": \"") + kTxn +
                                      "\",\"jobUUID\": \"job-2\",\"signedMime\": \"" + signature + "\",\"nonce\": \"" +
                                      kNonce + "\",\"signature\": \"" + signature + "\"}]");
    const QByteArray cms = quesseltest::unb64(signature);
    const auto verified = quesseltest::verifyCades(cms, f().ca(), nullptr);
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
    EXPECT_NE(verified.output.find("CAdES Verification successful"), std::string::npos) << verified.output;
    // The signing time as given (local clock fields, UTCTime), and the policy.
    EXPECT_TRUE(cms.contains(QByteArray::fromHex("170d3236313230373232303933395a")));
    const auto printed = quesseltest::runTool(
        "openssl", {"cms", "-cmsout", "-print", "-inform", "DER", "-in", quesseltest::writeTemporary("p.der", cms)});
    // openssl prints the policy OID in dotted form, joined from the array in usablePolicy.
    EXPECT_NE(printed.output.find("2.16.792.1.61.0.1.5070.3.1.1"), std::string::npos) << printed.output;
    EXPECT_TRUE(cms.contains(data));
    // Data Length 23 is the byte count of the data text, its final newline included.
    for (const char* line : {"Quessel : Data to be signed is provided: true", "Quessel : Data Length: 23",
                             "Quessel : Attach data to CaDES Signature: 1", "Quessel : Add Signing Time: 1",
                             "Quessel : Add Signature Policy: 1", "Quessel : Completed signCadesBesAsJSON"})
        EXPECT_TRUE(logHas(line)) << line;
}

// The request as the caller wrote it: a policy hashed with SHA-512/256 (no
// algorithm of ours, but the policy issuer's choice) goes into the signature
// unchanged, and a NUL inside "dataBase64" is skipped like any other
// character outside the alphabet, not taken as the end of the data.
TEST_F(TokenTest, CadesTakesThePolicyAndTheDataAsTheCallerGivesThem) {
    const QByteArray head("Contract:");  // 9 bytes: its Base64 needs no padding
    const QByteArray tail("the rest, after the NUL.\n");
    QJsonObject request = signRequest("RSA", "");
    // A NUL, a blank and a newline sit between the two Base64 parts. Because the head's Base64 has
    // no padding, skipping them leaves one valid Base64 text of head followed by tail.
    request["dataBase64"] = QString(head.toBase64()) + QChar(0) + " \n" + QString(tail.toBase64());
    request["isAttached"] = true;
    request["addSignaturePolicy"] = true;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    // EVP_Digest returns 1 on success, and digestLength becomes 32 for SHA-512/256, which matches
    // the 0420 length header below.
    ASSERT_EQ(EVP_Digest("policy", 6, digest, &digestLength, EVP_sha512_256(), nullptr), 1);
    const QByteArray policyDigest(reinterpret_cast<const char*>(digest), static_cast<int>(digestLength));
    QJsonObject policy = usablePolicy();
    // The algorithm OID is replaced to match the digest computed above, so the signed attribute
    // names the algorithm the policy digest was made with.
    policy["policyDigestAlgorithmOID"] = QJsonArray{2, 16, 840, 1, 101, 3, 4, 2, 6};
    policy["policyDigestHex"] = QString(policyDigest.toHex());
    request["signaturePolicy"] = policy;

    const QByteArray cms = signatureOf(q::signCadesBesAsJSON(request));
    const auto verified = quesseltest::verifyCades(cms, f().ca(), nullptr);
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
    EXPECT_NE(verified.output.find("CAdES Verification successful"), std::string::npos) << verified.output;
    EXPECT_TRUE(cms.contains(head + tail));
    // The logged length is the decoded byte count: 9 + 25 = 34.
    EXPECT_TRUE(logHas("Quessel : Data Length: " + std::to_string(head.size() + tail.size())));
    // sigPolicyHash: the algorithm without parameters, then the digest.
    const QByteArray policyHash = QByteArray::fromHex("302f300b0609608648016503040206") +
                                  QByteArray::fromHex("0420") + policyDigest;
    EXPECT_TRUE(cms.contains(policyHash)) << cms.toHex().toStdString();
    const auto printed = quesseltest::runTool(
        "openssl", {"cms", "-cmsout", "-print", "-inform", "DER", "-in", quesseltest::writeTemporary("p.der", cms)});
    EXPECT_NE(printed.output.find("sha512-256"), std::string::npos) << printed.output;
}

// Only the JSON value true turns a flag on. The string "true", the number 1, null and a missing
// field must each give a detached CMS: the data is not inside, it verifies when the data is
// supplied, and it fails without it.
TEST_F(TokenTest, FlagsAreTrueOnlyForTheJSONValueTrue) {
    const QByteArray data("detached content");
    for (const QJsonValue& flag : {QJsonValue("true"), QJsonValue(1), QJsonValue(QJsonValue::Null), QJsonValue()}) {
        QJsonObject request = signRequest("RSA", data);
        if (!flag.isUndefined()) request["isAttached"] = flag;
        // Text "true" for the policy flag: no policy read, nothing refused.
        request["addSignaturePolicy"] = "true";
        const QByteArray cms = quesseltest::unb64(quesseltest::valuesOf(q::signCadesBesAsJSON(request), "signature").at(0));
        EXPECT_FALSE(cms.contains(data));
        const auto detached = quesseltest::verifyCades(cms, f().ca(), &data);
        EXPECT_EQ(detached.exitCode, 0) << detached.output;
        EXPECT_NE(quesseltest::verifyCades(cms, f().ca(), nullptr).exitCode, 0);
        const auto printed = quesseltest::runTool(
            "openssl", {"cms", "-cmsout", "-print", "-inform", "DER", "-in", quesseltest::writeTemporary("p.der", cms)});
        // No part of usablePolicy's OID appears in the printout, so no policy went in.
        EXPECT_EQ(printed.output.find("2.16.792.1.61"), std::string::npos);
    }
    // Both flags are logged as 0 when they are not the JSON value true.
    EXPECT_TRUE(logHas("Quessel : Attach data to CaDES Signature: 0"));
    EXPECT_TRUE(logHas("Quessel : Add Signature Policy: 0"));
}

TEST_F(TokenTest, SignsAReadyDigestAsDetachedCades) {
    const QByteArray data("content signed by its digest");
    QJsonObject request = signRequest("RSA", quesseltest::sha256(data));
    request["isAttached"] = true;  // not read by the digest form
    // The digest form signs a ready SHA-256 digest as detached CAdES. The result verifies against
    // the original data, and the log names a digest length instead of the data line.
    const std::string answer = q::signCadesBesWithDigestAsJSON(request);
    const std::string signature = quesseltest::valuesOf(answer, "signature").at(0);
    EXPECT_EQ(normalised(answer), std::string("[{\"responseCode\": \"0\",\"transactionUUID\": \"") + kTxn +
                                      "\",\"signedMime\": \"" + signature + "\",\"nonce\": \"" + kNonce +
                                      "\",\"signature\": \"" + signature + "\"}]");
    const auto verified = quesseltest::verifyCades(quesseltest::unb64(signature), f().ca(), &data);
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
    EXPECT_TRUE(logHas("Quessel : Digest Length: 32"));
    EXPECT_FALSE(logHas("Data to be signed is provided"));
    EXPECT_TRUE(logHas("Quessel : Completed signCadesBesWithDigestAsJSON"));

    // Digests of 31, 33 and 0 bytes are all refused with 41; only 32 bytes pass.
    for (const QByteArray& wrong : {QByteArray(31, 'a'), QByteArray(33, 'a'), QByteArray()}) {
        EXPECT_EQ(thrownInt(q::signCadesBesWithDigestAsJSON, signRequest("RSA", wrong)), 41) << wrong.size();
    }
}

// ---- XAdES-BES -----------------------------------------------------------------------------------

TEST_F(TokenTest, SignsXadesEnvelopingAndEnveloped) {
    // Enveloping: the data goes inside the signature document, which comes back in Base64 beside
    // the code, the transaction id and the nonce.
    const std::string enveloping = q::signXadesBesEnvelopingAsJSON(signRequest("RSA", "plain content"));
    const QByteArray envelopingDocument = signatureOf(enveloping);
    EXPECT_EQ(normalised(enveloping), std::string("[{\"responseCode\": \"0\",\"transactionUUID\": \"") + kTxn +
                                          "\",\"nonce\": \"" + kNonce + "\",\"signature\": \"" +
                                          b64(envelopingDocument) + "\"}]");
    auto verified = quesseltest::verifyXades(envelopingDocument, f().ca());
    EXPECT_EQ(verified.exitCode, 0) << verified.output << envelopingDocument.toStdString();

    // Enveloped: the signature goes into the given XML at the XPath target, with a claimed role
    // and a signing time. The answer is the whole document, still holding the invoice.
    QJsonObject request = signRequest("RSA", "<invoice><line Id=\"l1\">42</line></invoice>");
    request["signatureNodeXPath"] = "/invoice";
    request["signerClaimedRole"] = "Accountant";
    request["addSigningTime"] = true;
    const QByteArray enveloped = signatureOf(q::signXadesBesEnvelopedAsJSON(request));
    verified = quesseltest::verifyXades(enveloped, f().ca());
    EXPECT_EQ(verified.exitCode, 0) << verified.output << enveloped.toStdString();
    EXPECT_TRUE(enveloped.startsWith("<") && enveloped.contains("<invoice>"));
    EXPECT_TRUE(enveloped.contains("Accountant"));
    // Both XAdES forms log under the same method name, and counter-signing is logged as 0 when not
    // asked for.
    for (const char* line : {"Quessel : Executing method signXadesBesAsJSON", "Quessel : Signer Claimed Role: Accountant",
                             "Quessel : Add Counter Signature: 0", "Quessel : Completed signXadesBesAsJSON"})
        EXPECT_TRUE(logHas(line)) << line;
}

// Each enveloped failure has its own code: 51 for XML that does not parse, 52 for an XPath that
// matches nothing, and 53 for a counter-signature with no signature to sign. An XPath that does
// not compile throws a std::exception instead of an int.
TEST_F(TokenTest, XadesFailuresLeaveAsTheirCodes) {
    auto envelopedRequest = [this](const char* document) {
        QJsonObject request = signRequest("RSA", document);
        request["signatureNodeXPath"] = "/doc";
        return request;
    };
    EXPECT_EQ(thrownInt(q::signXadesBesEnvelopedAsJSON, envelopedRequest("<unclosed>")), 51);
    QJsonObject missingTarget = envelopedRequest("<doc/>");
    missingTarget["signatureNodeXPath"] = "/nothing/here";
    EXPECT_EQ(thrownInt(q::signXadesBesEnvelopedAsJSON, missingTarget), 52);
    QJsonObject nothingToCounterSign = envelopedRequest("<doc/>");
    nothingToCounterSign["counterSign"] = true;
    EXPECT_EQ(thrownInt(q::signXadesBesEnvelopedAsJSON, nothingToCounterSign), 53);
    QJsonObject brokenXPath = envelopedRequest("<doc/>");
    brokenXPath["signatureNodeXPath"] = "///[";
    EXPECT_THROW(q::signXadesBesEnvelopedAsJSON(brokenXPath), std::exception);
    // The text "true" is no counter-signing request.
    nothingToCounterSign["counterSign"] = "true";
    EXPECT_EQ(quesseltest::valuesOf(q::signXadesBesEnvelopedAsJSON(nothingToCounterSign), "responseCode"),
              std::vector<std::string>{"0"});
    QJsonObject wrongPin = envelopedRequest("<doc/>");
    wrongPin["pincode"] = "0000";
    // The wrong PIN keeps its code 27 on the enveloped road too.
    EXPECT_EQ(thrownInt(q::signXadesBesEnvelopedAsJSON, wrongPin), 27);
    // An EC key cannot make the RSA-SHA256 signature.
    EXPECT_EQ(thrownInt(q::signXadesBesEnvelopingAsJSON, signRequest("EC256", "content")), 53);
}

// ---- the answers of both front ends ------------------------------------------------------------

// What each endpoint sends, the line its exception handler logs and the token
// layer's lines, for failures of every kind a command can raise: compared with the recorded
// answers byte for byte (nonces aside).
TEST_F(TokenTest, BothFrontEndsAnswerFailuresAsRecorded) {
    requireFaultModule();
    const QByteArray digest = quesseltest::sha256("recorded");
    // Each request carries an action naming its command and job id J, so both dispatchers route it
    // and echo J back.
    auto request = [&](const char* action, const char* library = "softhsm") {
        QJsonObject r = signRequest("RSA", digest, library);
        r["action"] = action;
        r["jobUUID"] = "J";
        return r;
    };
    auto enveloped = [&](const char* document, const char* target) {
        QJsonObject r = request("signXaDES_BES_Enveloped");
        r["dataBase64"] = QString(QByteArray(document).toBase64());
        r["signatureNodeXPath"] = target;
        return r;
    };
    struct Case {
        const char* name;
        QByteArray text;               // the JSON text sent (Base64-encoded on the way)
        // Fault-module variables set for this case only, through a fresh FaultEnvironment.
        std::vector<std::pair<const char*, const char*>> faults;
    };
    // Compact JSON is the exact text that is then Base64-encoded and sent to both front ends.
    auto json = [](QJsonObject o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); };
    QJsonObject slotText = request("signPKCS1Padding1.5");
    slotText["slotId"] = "abc";
    QJsonObject wrongPin = request("signCAdES_BES");
    wrongPin["pincode"] = "0000";
    QJsonObject unknownSerial = request("signPKCS1Padding1.5");
    unknownSerial["certSerialNumber"] = "4242424242";
    QJsonObject shortDigest = request("signCAdES_BES_Digest");
    shortDigest["dataBase64"] = QString(QByteArray(31, 'a').toBase64());
    QJsonObject counterSignNothing = enveloped("<doc/>", "/doc");
    counterSignNothing["counterSign"] = true;
    QJsonObject emptySlot = request("listSignerCertificatesAsJSON");
    emptySlot["slotId"] = QString::number(f().emptySlot);
    QJsonObject noToken = request("listSignerCertificatesAsJSON");
    noToken["slotId"] = "424242";
    // The cases cover parsing, action lookup, field reading, login, raw module values, serial
    // lookup, digest length, XML, XPath, counter-signing and slot listing.
    const std::vector<Case> cases = {
        {"not JSON", "not json", {}},
        {"unknown action", R"({"action":"nothing","transactionUUID":"t"})", {}},
        {"slot not a number", json(slotText), {}},
        {"wrong PIN", json(wrongPin), {}},
        {"PIN locked", json(request("signPKCS1Padding1.5", "p11fault")), {{"P11FAULT_C_Login_RV", "0xA4"}}},
        {"PIN expired", json(request("signXaDES_BES_Enveloping", "p11fault")), {{"P11FAULT_C_Login_RV", "0xA3"}}},
        {"raw login value", json(request("signPKCS1Padding1.5", "p11fault")), {{"P11FAULT_C_Login_RV", "0x30"}}},
        {"raw sign value", json(request("signCAdES_BES", "p11fault")), {{"P11FAULT_C_Sign_RV", "0x80000001"}}},
        {"unknown serial", json(unknownSerial), {}},
        {"short digest", json(shortDigest), {}},
        {"bad XML", json(enveloped("<unclosed>", "/doc")), {}},
        {"no XPath target", json(enveloped("<doc/>", "/nothing/here")), {}},
        {"broken XPath", json(enveloped("<doc/>", "///[")), {}},
        {"nothing to counter-sign", json(counterSignNothing), {}},
        {"unreadable slot", json(request("listSignerCertificatesAsJSON", "p11fault")),
         {{"P11FAULT_C_FindObjectsInit_RV", "0x30"}}},
        {"empty slot", json(emptySlot), {}},
        {"slot without token", json(noToken), {}},
    };
    // Returns the last log line holding "Exception caught", from after its " [default] " tag (11
    // characters) to the end of that line, or "-" when no handler logged.
    auto handlerLine = []() {
        const std::string log = quesseltest::logText();
        const std::size_t at = log.rfind("Exception caught");
        if (at == std::string::npos) return std::string("-");
        const std::size_t start = log.rfind(" [default] ", at) + 11;
        return log.substr(start, log.find('\n', at) - start);
    };
    // The token layer's lines of the request, in order: how far each job got
    // and how it was released. Slot numbers, serials and paths change from run
    // to run.
    auto tokenLines = [this]() {
        const std::string log = quesseltest::logText();
        std::string lines;
        // at is moved past the tag before the next find, so each pass reads a later line and the
        // loop ends.
        for (std::size_t at = log.find(" [default] "); at != std::string::npos; at = log.find(" [default] ", at)) {
            at += 11;
            // Numbers of five or more digits become <N>: a slot number such as 123456 is replaced,
            // while a code such as 516 stays. The two module paths are replaced by names.
            const std::string line = log.substr(at, log.find('\n', at) - at);
            // SoftHSM lists a token's objects in no fixed order.
            if (line.rfind("PKCS11 : ", 0) == 0 && line.rfind("PKCS11 : Certificate label: ", 0) != 0)
                lines += "  " + QString::fromStdString(line)
                                    .replace(QRegularExpression("\\d{5,}"), "<N>")
                                    .replace(QString::fromStdString(f().tokens.module()), "<MODULE>")
                                    .replace(f().faultModule, "<FAULT-MODULE>")
                                    .toStdString() + "\n";
        }
        return lines;
    };
    // Both front ends get the same Base64 text: processRequest with a client address, then
    // dispatchUniversalRequest. The log is cleared before each, so each record holds only that
    // front end's lines.
    ZuServiceController controller;
    std::string recorded;
    for (const Case& c : cases) {
        FaultEnvironment env;
        for (const auto& [name, value] : c.faults) env.set(name, value);
        const std::string base64 = c.text.toBase64().toStdString();
        recorded += std::string("case ") + c.name + "\n";
        corvane::test::clearLog();
        recorded += "jsonp " + normalised(controller.processRequest("127.0.0.1", base64).toStdString()) + "\n";
        recorded += "jsonp-log " + handlerLine() + "\n" + tokenLines();
        corvane::test::clearLog();
        recorded += "ws " + normalised(dispatchUniversalRequest(base64)) + "\n";
        recorded += "ws-log " + handlerLine() + "\n" + tokenLines();
    }
    QFile expected(CORVANE_SOURCE_DIR "/tests/quessel/front-end-answers.txt");
    ASSERT_TRUE(expected.open(QIODevice::ReadOnly));
    const std::string want = expected.readAll().toStdString();
    // On a mismatch, the new recording is written to the private folder so it can be compared with
    // the recorded file.
    if (recorded != want) quesseltest::writeTemporary("front-end-answers.txt", QByteArray::fromStdString(recorded));
    EXPECT_EQ(recorded, std::string(want)) << "written to " << corvane::test::privateFolder().toStdString();
}

// ---- parallel requests ---------------------------------------------------------------------------

TEST_F(TokenTest, ParallelRequestsOnSeveralThreadsAllSucceed) {
    const QByteArray digest = quesseltest::sha256("parallel");
    // Made once before the threads start; every parallel PKCS#1 signature over the same digest
    // must be byte-equal to it.
    const QByteArray expectedSignature = signatureOf(q::signPKCS1AsJSON(signRequest("RSA", digest)));
    constexpr int kThreads = 6;
    constexpr int kRounds = 4;
    std::mutex lock;
    std::vector<std::string> failures;
    std::vector<QByteArray> cadesSignatures;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                try {
                    std::string answer;
                    QByteArray cms;
                    QJsonObject request;
                    // (t + r) % 3 spreads the three request kinds over threads and rounds. 6
                    // threads of 4 rounds make 24 requests, 8 of each kind.
                    switch ((t + r) % 3) {
                    case 0:
                        answer = q::signPKCS1AsJSON(signRequest("RSA", digest));
                        if (signatureOf(answer) != expectedSignature) throw std::runtime_error("wrong PKCS#1 bytes");
                        break;
                    case 1:
                        request = signRequest("RSA", "parallel data");
                        request["isAttached"] = true;
                        answer = q::signCadesBesAsJSON(request);
                        cms = signatureOf(answer);
                        break;
                    default:
                        answer = q::listSignerCertificatesAsJSON(
                            {{"library", "softhsm"}, {"slotId", QString::number(f().mainSlot)}});
                        if (quesseltest::valuesOf(answer, "serialNumber").size() != 4)
                            throw std::runtime_error("listing: " + answer);
                        break;
                    }
                    // Results are gathered under one mutex. A different PKCS#1 signature, or a
                    // listing without four certificates, is thrown and recorded as a failure.
                    std::lock_guard<std::mutex> hold(lock);
                    if (answer.find("\"responseCode\": \"0\"") == std::string::npos) failures.push_back(answer);
                    if (!cms.isEmpty()) cadesSignatures.push_back(cms);
                } catch (const std::exception& e) {
                    std::lock_guard<std::mutex> hold(lock);
                    failures.push_back(e.what());
                } catch (int code) {
                    std::lock_guard<std::mutex> hold(lock);
                    failures.push_back("code " + std::to_string(code));
                } catch (...) {
                    std::lock_guard<std::mutex> hold(lock);
                    failures.push_back("other exception");
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // gtest evaluates the streamed message only when the check fails, so failures.front() is only
    // read when the list is not empty.
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
    // One CMS per CAdES request: 24 / 3 = 8.
    ASSERT_EQ(cadesSignatures.size(), static_cast<size_t>(kThreads * kRounds / 3));
    const QByteArray data("parallel data");
    for (const QByteArray& cms : cadesSignatures) {
        const auto verified = quesseltest::verifyCades(cms, f().ca(), nullptr);
        EXPECT_EQ(verified.exitCode, 0) << verified.output;
    }
}

TEST_F(TokenTest, HungModuleHoldsUpOnlyItsOwnRequestsAndForABoundedTime) {
    requireFaultModule();
    // requireFaultModule fails inside a helper, so the test returns here itself when it did.
    if (HasFatalFailure()) return;
    using Clock = std::chrono::steady_clock;
    constexpr auto kWait = std::chrono::milliseconds(1500);
    constexpr int kHangMs = 7000;
    // The fault module forwards to its own copy of SoftHSM, so the job on
    // "softhsm" meanwhile (which initialises and finalises its module) does
    // not pull the hung job's session away.
    const QString copy = corvane::test::privateFolder() + "/softhsm-copy.so";
    const QString trace = corvane::test::privateFolder() + "/hung.trace";
    QFile::remove(copy);
    QFile::remove(trace);
    // P11FAULT_TARGET points the fault module at this copy, so the fault module's SoftHSM is apart
    // from the one the "softhsm" library loads.
    ASSERT_TRUE(QFile::copy(QString::fromStdString(f().tokens.module()), copy));
    FaultEnvironment env;
    env.set("P11FAULT_TARGET", copy.toUtf8().constData());
    env.set("P11FAULT_TRACE", trace.toUtf8().constData());
    // C_Sign sleeps 7000 ms, far longer than the 1500 ms wait limit set below.
    env.set("P11FAULT_C_Sign_SLEEP_MS", std::to_string(kHangMs).c_str());
    // The previous limit is kept and put back on every way out, since setModuleWaitLimit changes
    // it for later tests too.
    const auto defaultWait = tev::quessel::pkcs11::moduleWaitLimit();
    tev::quessel::pkcs11::setModuleWaitLimit(kWait);

    const QByteArray digest = quesseltest::sha256("held up");
    std::atomic<bool> hungDone{false};
    std::string hungAnswer, hungFailure;
    std::thread hung([&] {
        try {
            hungAnswer = q::signPKCS1AsJSON(signRequest("RSA", digest, "p11fault"));
        } catch (...) {
            hungFailure = "the hung job threw";
        }
        hungDone = true;
    });
    // Two SoftHSM instances must not work at the same time (their logins
    // fail now and then), so go on once the job hangs in C_Sign.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    // True once the fault module has written to its trace that C_Sign is sleeping. The loop below
    // polls this every 20 ms for up to 5 s.
    auto hanging = [&] {
        QFile file(trace);
        return file.open(QIODevice::ReadOnly) && file.readAll().contains("C_Sign sleeping");
    };
    while (!hanging() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // If the hung job never reaches C_Sign, the test stops after joining the thread and restoring
    // the limit.
    if (!hanging()) {
        ADD_FAILURE() << "the job never reached C_Sign";
        hung.join();
        tev::quessel::pkcs11::setModuleWaitLimit(defaultWait);
        return;
    }

    // Another module meanwhile: served as usual.
    std::string otherAnswer;
    std::thread other([&] {
        try {
            otherAnswer = q::signPKCS1AsJSON(signRequest("RSA", digest, "softhsm"));
        } catch (int code) {
            otherAnswer = "threw " + std::to_string(code);
        } catch (...) {
            otherAnswer = "threw";
        }
    });

    // The hung module: each request gives up after the wait, on both roads.
    const auto start = Clock::now();
    // A second request on the hung module gives 61 after the wait limit, neither earlier nor more
    // than 1.5 s later. Listing on it answers 61 inside the answer instead of throwing.
    EXPECT_EQ(thrownInt(q::signPKCS1AsJSON, signRequest("RSA", digest, "p11fault")), 61);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, kWait);
    EXPECT_LT(waited, kWait + std::chrono::milliseconds(1500));
    EXPECT_EQ(quesseltest::valuesOf(q::listSignerCertificatesAsJSON(
                                        {{"library", "p11fault"}, {"slotId", QString::number(f().mainSlot)}}),
                                    "responseCode"),
              std::vector<std::string>{"61"});
    other.join();
    // Both other requests were answered while the hung job still slept, so the hang held up only
    // its own module.
    EXPECT_FALSE(hungDone) << "the hang ended before the other requests were answered";

    // When the module returns, its job ends normally and frees the module.
    hung.join();
    // The hung job, once woken, must end with a good signature that is verified like the other
    // module's.
    tev::quessel::pkcs11::setModuleWaitLimit(defaultWait);
    EXPECT_TRUE(hungFailure.empty()) << hungFailure;
    for (const std::string* answer : {&hungAnswer, &otherAnswer}) {
        ASSERT_EQ(quesseltest::valuesOf(*answer, "responseCode"), std::vector<std::string>{"0"}) << *answer;
        const auto verified = quesseltest::verifyPkcs1(digest, signatureOf(*answer), f().tokens.qget("RSA_CERT"));
        EXPECT_EQ(verified.exitCode, 0) << verified.output;
    }
    // With the sleep removed, a new job on the fault module succeeds, which shows the hung job
    // freed the module when it ended.
    unsetenv("P11FAULT_C_Sign_SLEEP_MS");
    EXPECT_EQ(quesseltest::valuesOf(q::signPKCS1AsJSON(signRequest("RSA", digest, "p11fault")), "responseCode"),
              std::vector<std::string>{"0"});
}

}  // namespace
