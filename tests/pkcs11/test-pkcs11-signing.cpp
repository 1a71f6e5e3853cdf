// Signing jobs against SoftHSM2 and the fault module: signatures checked by
// OpenSSL, response codes, release of module/session/lock on every road.
#include "pkcs11-test-util.h"
#include "tev-pkcs11.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using tev::quessel::pkcs11::SignerContext;
using tev::x509::Certificate;
namespace pk = tev::quessel::pkcs11;

namespace {

// Builds the SoftHSM tokens once per process in a function-local static, so every test of this
// file shares one token folder under the private folder. A failed build is kept as well: ok stays
// false, and each test skips with the same reason instead of building again.
const corvane::rig::SoftHsmTokens& tokens() {
    static corvane::rig::SoftHsmTokens t = corvane::rig::makeSoftHsmTokens(corvane::test::privateFolder() + "/hsm");
    return t;
}

// Fixture for the signing tests. Each test gets both module paths and the main slot, and TearDown
// checks that the test unloaded whatever it loaded. Tests that need the fault module call
// needFault first.
class Pkcs11Signing : public ::testing::Test {
protected:
    // Skips the test when the tokens could not be made. Otherwise it exports the token
    // configuration before anything loads a module. It also requires that SoftHSM is not mapped at
    // the start, so a module left loaded by an earlier test fails there and not here.
    void SetUp() override {
        if (!tokens().ok) GTEST_SKIP() << tokens().skipReason.toStdString();
        tokens().exportConfig();
        module = tokens().qget("P11_MODULE");
        fault = corvane::rig::faultModulePath();
        mainSlot = tokens().slotOf("corvane-main");
        // The main token's slot must be a non-negative number before any job uses it as the
        // default slot.
        ASSERT_GE(mainSlot, 0);
        ASSERT_FALSE(p11test::softhsmMapped());
    }
    // Runs for every test that was not skipped for want of tokens. Every job, whether it returned
    // or threw, must have unmapped both SoftHSM and the fault module, so a leak is reported by the
    // test that caused it.
    void TearDown() override {
        if (!tokens().ok) return;
        EXPECT_FALSE(p11test::softhsmMapped()) << "the module stayed loaded after the job";
        EXPECT_FALSE(p11test::faultModuleMapped()) << "the fault module stayed loaded after the job";
    }
    // Skips rather than fails: faultModulePath gives an empty path when the fault module is
    // absent.
    void needFault() {
        if (fault.isEmpty()) GTEST_SKIP() << "fault module not built";
    }
    // Signs a digest through the raw PKCS#1 v1.5 entry point and returns the signature bytes.
    // serialKey names a token export, for example RSA_SERIAL, and a negative slot means the main
    // token. Whatever the job throws reaches the test unchanged.
    QByteArray rawSign(const QString& path, const std::string& serialKey, const QByteArray& digest,
                       const std::string& pin = "1234", int slot = -1) {
        QByteArray out;
        pk::signPKCS1_Padding_1_5("softhsm", path, pin, tokens().get(serialKey), slot < 0 ? mainSlot : slot,
                                  digest, &out);
        return out;
    }
    // Runs the raw job and returns what it threw (int), -1 when it did not throw.
    int thrownCode(const QString& path, const std::string& serial, const QByteArray& digest,
                   const std::string& pin = "1234", unsigned long* raw = nullptr) {
        QByteArray out;
        // An int is a response code of the job itself; an unsigned long is a module return value
        // passed on unchanged. -2 marks the second kind, and its value goes to raw when raw is
        // given. Unlike rawSign, the serial is taken as text, so unknown or malformed serials can
        // be tried. Exceptions of any other type are not caught here.
        try {
            pk::signPKCS1_Padding_1_5("softhsm", path, pin, serial, mainSlot, digest, &out);
        } catch (int code) {
            return code;
        } catch (unsigned long rv) {
            if (raw) *raw = rv;
            return -2;
        }
        return -1;
    }

    // fault is empty when the fault module was not built; needFault relies on that.
    QString module, fault;
    int mainSlot = -1;
    // digest must stay declared after data, because members initialise in declaration order and
    // digest hashes data. The SHA-256 of data is 32 bytes, the only length the RSA road accepts.
    const QByteArray data = "Corvane test document\n";
    const QByteArray digest = QCryptographicHash::hash(data, QCryptographicHash::Sha256);
};

}  // namespace

// The signature is checked against data itself, not the digest, so success shows that the key of
// the RSA certificate signed the SHA-256 of data. A 256-byte result fits a 2048-bit RSA key.
TEST_F(Pkcs11Signing, RawPkcs1SignatureVerifiesWithOpenSsl) {
    const QByteArray signature = rawSign(module, "RSA_SERIAL", digest);
    ASSERT_EQ(signature.size(), 256);
    QString why;
    EXPECT_TRUE(p11test::opensslVerifiesData(tokens().qget("RSA_CERT"), data, signature, &why)) << why.toStdString();
    // The same signature must not verify for other data.
    EXPECT_FALSE(p11test::opensslVerifiesData(tokens().qget("RSA_CERT"), data + "x", signature));
}

// Takes the steps of the raw job one at a time. It prepares the context, looks up certificates by
// their serial text, signs a prepared buffer, and then checks that signing released the module.
TEST_F(Pkcs11Signing, EntryPointsFindCertificateByDecimalSerialAndSign) {
    SignerContext context;
    context.driverName = "softhsm";
    context.libraryPath = module;
    context.pin = "1234";
    context.slotId = mainSlot;
    // Preparation returns 0 on success and leaves the session open for the lookups below.
    ASSERT_EQ(pk::initializeSigningContextForSigning(&context), 0);
    // Above 2^64: only the decimal text can match.
    Certificate certificate = pk::getCertificateWithProvidedSerialNumber(&context, tokens().get("EC256_SERIAL"));
    EXPECT_EQ(certificate.serialNumber, tokens().get("EC256_SERIAL"));
    EXPECT_EQ(certificate.label, "ec256-signer");
    // The lookup fills id and idLength from the token object; this certificate's id is a single
    // byte.
    ASSERT_EQ(certificate.idLength, 1u);
    EXPECT_EQ(certificate.id[0], 0x02);
    // The same prepared context serves a second lookup. The RSA certificate also carries a subject
    // identity number, which the signing test below needs.
    certificate = pk::getCertificateWithProvidedSerialNumber(&context, tokens().get("RSA_SERIAL"));
    EXPECT_EQ(certificate.label, "rsa-signer");
    EXPECT_EQ(certificate.subjectIdentityNumber, "12345678901");
    // context.certificate points at a local, which must live until the signing call has returned.
    context.certificate = &certificate;

    tev::quessel::Signature signature;
    // signature.data is not the bare digest. A fixed 19-byte prefix goes in front of the 32 digest
    // bytes, and the entry point signs those 51 bytes as given.
    signature.data = QByteArray::fromHex("3031300d060960864801650304020105000420") + digest;
    EXPECT_EQ(pk::signDigestWithProvidedSlotAndCertificate(&context, &signature), 0);
    EXPECT_TRUE(p11test::opensslVerifiesData(tokens().qget("RSA_CERT"), data, signature.signature));
    // A null functionList after a successful signature shows that the entry point unloaded the
    // module by itself.
    EXPECT_EQ(context.functionList, nullptr);
}

// SoftHSM refuses the raw job for EC keys (see the next test). With P11FAULT_EC_SOFT_SIGN set, the
// fault module signs EC keys in software, and each curve's signature must verify under its own
// certificate.
TEST_F(Pkcs11Signing, EcKeysSignThroughTheSoftwareSigner) {
    needFault();
    p11test::EnvScope soft("P11FAULT_EC_SOFT_SIGN", "1");
    // Each key name picks both its serial and its certificate export, for example EC384_SERIAL and
    // EC384_CERT.
    for (const char* key : {"EC256", "EC384"}) {
        const QByteArray signature = rawSign(fault, std::string(key) + "_SERIAL", digest);
        QString why;
        EXPECT_TRUE(p11test::opensslVerifiesData(tokens().qget(std::string(key) + "_CERT"), data, signature, &why))
            << key << ": " << why.toStdString();
    }
}

// Without the fault module, SoftHSM's refusal is not mapped to a response code. thrownCode reports
// -2 together with the module's nonzero value.
TEST_F(Pkcs11Signing, EcKeyRefusedByModuleIsThrownAsRawCode) {
    unsigned long raw = 0;
    EXPECT_EQ(thrownCode(module, tokens().get("EC256_SERIAL"), digest, "1234", &raw), -2);
    EXPECT_NE(raw, 0u);
}

TEST_F(Pkcs11Signing, FirstKeyOnTheTokenSignsOnlyForItsOwnCertificate) {
    // The stray token's only key carries neither the certificate's label nor
    // its CKA_ID: only the first-key lookup finds it, and it is the right key.
    const int straySlot = tokens().slotOf("corvane-stray");
    // The stray slot is passed explicitly; with the default of -1, rawSign would sign on the main
    // token.
    const QByteArray signature = rawSign(module, "STRAY_SERIAL", digest, "1234", straySlot);
    EXPECT_TRUE(p11test::opensslVerifiesData(tokens().qget("STRAY_CERT"), data, signature));
    // The orphan certificate's own key is not on the token: the first key
    // there is another certificate's, and signing with it is no answer.
    QByteArray out;
    unsigned long raw = 0;
    // Called directly rather than through thrownCode, which always signs on the main slot.
    try {
        pk::signPKCS1_Padding_1_5("softhsm", module, "1234", tokens().get("ORPHAN_SERIAL"), straySlot, digest, &out);
    } catch (unsigned long rv) {
        raw = rv;
    }
    // out staying empty shows that no signature made with the other certificate's key was handed
    // back.
    EXPECT_EQ(raw, 224u);
    EXPECT_TRUE(out.isEmpty());
}

// The serial must match the decimal text exactly. An unknown number, the right serial with a
// leading zero and an empty serial all give 516.
TEST_F(Pkcs11Signing, UnknownOrDifferentlyWrittenSerialIs516) {
    EXPECT_EQ(thrownCode(module, "999999", digest), 516);
    EXPECT_EQ(thrownCode(module, "0" + tokens().get("RSA_SERIAL"), digest), 516);
    EXPECT_EQ(thrownCode(module, "", digest), 516);
}

TEST_F(Pkcs11Signing, WrongPinIs27AfterEverythingIsReleased) {
    // A wrong PIN gives 27. The job that follows shows the module lock was released: a lock still
    // held on this thread would refuse the next load, as
    // NestedJobOnSameModuleAndThreadIsRefusedNotDeadlocked shows.
    EXPECT_EQ(thrownCode(module, tokens().get("RSA_SERIAL"), digest, "0000"), 27);
    // The lock was released too: the next job on the module runs.
    EXPECT_EQ(rawSign(module, "RSA_SERIAL", digest).size(), 256);
}

TEST_F(Pkcs11Signing, EmptyPinNeverReachesTheToken) {
    needFault();
    p11test::Trace trace("empty-pin");
    // An empty PIN gives 27 before C_Login is ever called, yet the module is still finalised.
    // Trace records the fault module's calls under the given name.
    EXPECT_EQ(thrownCode(fault, tokens().get("RSA_SERIAL"), digest, ""), 27);
    EXPECT_FALSE(trace.called("C_Login"));
    EXPECT_TRUE(trace.called("C_Finalize"));
}

// Each case sets the fault module's C_Login return. 0xA4, 0xA3 and 0xA1 become the codes 38, 39
// and 27, while 0xA2 and 0x30 pass through raw; 162 is 0xA2 in decimal. On every road the session
// is closed, the module is finalised with a zero return and then unmapped, and C_Sign is never
// reached.
TEST_F(Pkcs11Signing, LoginAnswersBecomeResponseCodes) {
    needFault();
    struct Case {
        const char* rv;
        int code;
        unsigned long raw;
    } cases[] = {{"0xA4", 38, 0}, {"0xA3", 39, 0}, {"0xA1", 27, 0}, {"0xA2", -2, 162}, {"0x30", -2, 0x30}};
    for (const Case& c : cases) {
        // Both scopes live inside the loop, so each case starts with its own fault value and an
        // empty trace.
        p11test::EnvScope login("P11FAULT_C_Login_RV", c.rv);
        p11test::Trace trace(QString("login-") + c.rv);
        unsigned long raw = 0;
        EXPECT_EQ(thrownCode(fault, tokens().get("RSA_SERIAL"), digest, "1234", &raw), c.code) << c.rv;
        // raw only means something for the pass-through cases; for mapped codes it stays 0.
        if (c.code == -2) {
            EXPECT_EQ(raw, c.raw) << c.rv;
        }
        const std::string t = trace.text();
        // Trace lines are a function name and its return in hex, so "C_CloseSession 0x0" means the
        // close returned zero.
        EXPECT_NE(t.find("C_CloseSession 0x0"), std::string::npos) << c.rv;
        EXPECT_NE(t.find("C_Finalize 0x0"), std::string::npos) << c.rv;
        EXPECT_FALSE(trace.called("C_Sign")) << c.rv;
        EXPECT_FALSE(p11test::faultModuleMapped()) << c.rv;
    }
}

TEST_F(Pkcs11Signing, AlreadyLoggedInCountsAsLoggedIn) {
    needFault();
    // A C_Login return of 0x100 is taken as logged in. Reaching C_FindObjectsInit shows the job
    // went past login, so the sign result itself is not checked.
    p11test::EnvScope login("P11FAULT_C_Login_RV", "0x100");
    // SoftHSM never saw the login, so the key stays private and the sign fails
    // with the module's code: what matters is that the job went on to sign.
    p11test::Trace trace("already");
    unsigned long raw = 0;
    thrownCode(fault, tokens().get("RSA_SERIAL"), digest, "1234", &raw);
    EXPECT_TRUE(trace.called("C_FindObjectsInit"));
}

// A caller that prepares a job and then drops the context (a builder that
// refused the request) leaves nothing open: the context closes its own
// session and finalises before the module goes.
TEST_F(Pkcs11Signing, AContextLeftWithAnOpenSessionClosesItWhenDestroyed) {
    needFault();
    p11test::Trace trace("abandoned");
    {
        // No PIN is set, yet preparation opens a session. The inner block scopes the context so
        // that its destructor runs before the checks after it.
        pk::SignerContext context{};
        context.driverName = "softhsm";
        context.libraryPath = fault;
        context.slotId = mainSlot;
        ASSERT_EQ(pk::initializeSigningContextForSigning(&context), 0);
        ASSERT_NE(context.session, 0ul);
        // The session is still open inside the block: closing happens only when the context is
        // destroyed.
        EXPECT_FALSE(trace.called("C_CloseSession"));
    }
    EXPECT_TRUE(trace.called("C_CloseSession"));
    EXPECT_TRUE(trace.called("C_Finalize"));
}

TEST_F(Pkcs11Signing, ExpiredCertificateIs23WithoutLogin) {
    needFault();
    p11test::Trace trace("expired");
    // An expired certificate is refused with 23 before login, and the session and module are still
    // released.
    EXPECT_EQ(thrownCode(fault, tokens().get("EXPIRED_SERIAL"), digest), 23);
    EXPECT_FALSE(trace.called("C_Login"));
    EXPECT_TRUE(trace.called("C_CloseSession"));
    EXPECT_TRUE(trace.called("C_Finalize"));
}

TEST_F(Pkcs11Signing, RsaDigestOfOtherLengthIs41BeforeLogin) {
    needFault();
    p11test::Trace trace("digest");
    // A 20-byte prefix of the digest and a 48-byte SHA-384 digest both give 41. Both calls share
    // one trace, and no C_Login in it shows that the length is checked before login.
    EXPECT_EQ(thrownCode(fault, tokens().get("RSA_SERIAL"), digest.left(20)), 41);
    EXPECT_EQ(thrownCode(fault, tokens().get("RSA_SERIAL"),
                         QCryptographicHash::hash(data, QCryptographicHash::Sha384)),
              41);
    EXPECT_FALSE(trace.called("C_Login"));
}

TEST_F(Pkcs11Signing, EmptySignatureFromModuleIsAFailure) {
    needFault();
    // A sign call that succeeds with no bytes is thrown raw as the general-error value, not
    // returned as an empty signature.
    p11test::EnvScope empty("P11FAULT_C_Sign_EMPTY", "1");
    unsigned long raw = 0;
    EXPECT_EQ(thrownCode(fault, tokens().get("RSA_SERIAL"), digest, "1234", &raw), -2);
    EXPECT_EQ(raw, static_cast<unsigned long>(CKR_GENERAL_ERROR));
}

TEST_F(Pkcs11Signing, SignFailureIsThrownAfterRelease) {
    needFault();
    // The sign failure's value reaches the caller unchanged, and C_Finalize is still called before
    // the job ends.
    p11test::EnvScope sign("P11FAULT_C_Sign_RV", "0x150");
    p11test::Trace trace("sign-fail");
    unsigned long raw = 0;
    EXPECT_EQ(thrownCode(fault, tokens().get("RSA_SERIAL"), digest, "1234", &raw), -2);
    EXPECT_EQ(raw, 0x150u);
    EXPECT_TRUE(trace.called("C_Finalize"));
}

TEST_F(Pkcs11Signing, LogoutNotLoggedInAfterSigningStillCleansUpOnce) {
    needFault();
    // A logout return of 0x101 after a good signature does not fail the job: the signature is
    // returned and verifies. The counting below requires exactly one close and one finalize, so
    // the error road adds no second release.
    p11test::EnvScope logout("P11FAULT_C_Logout_RV", "0x101");
    p11test::Trace trace("logout");
    const QByteArray signature = rawSign(fault, "RSA_SERIAL", digest);
    EXPECT_TRUE(p11test::opensslVerifiesData(tokens().qget("RSA_CERT"), data, signature));
    EXPECT_NE(trace.text().find("C_Logout 0x101"), std::string::npos);
    int finalizes = 0, closes = 0;
    for (const std::string& line : trace.lines()) {
        // rfind with position 0 is a starts-with test on each trace line.
        if (line.rfind("C_Finalize ", 0) == 0) ++finalizes;
        if (line.rfind("C_CloseSession ", 0) == 0) ++closes;
    }
    EXPECT_EQ(finalizes, 1);
    EXPECT_EQ(closes, 1);
}

// Three preparation failures, each in its own block so each context is destroyed before the next.
// A session-info failure returns the module value 5 after releasing everything. A failed
// C_Initialize returns 2. A slot that does not exist returns the module's CKR_SLOT_ID_INVALID.
TEST_F(Pkcs11Signing, FailedPreparationReleasesEverything) {
    needFault();
    {
        p11test::EnvScope info("P11FAULT_C_GetSessionInfo_RV", "0x5");
        p11test::Trace trace("session-info");
        SignerContext context;
        context.libraryPath = fault;
        context.slotId = mainSlot;
        EXPECT_EQ(pk::initializeSigningContextForSigning(&context), 5);
        EXPECT_TRUE(trace.called("C_CloseSession"));
        EXPECT_TRUE(trace.called("C_Finalize"));
        EXPECT_EQ(context.functionList, nullptr);
        EXPECT_FALSE(p11test::faultModuleMapped());
        // Going on anyway: the certificate lookup has nothing to read.
        try {
            // After failed preparation the context holds no module, and a lookup on it throws the
            // int 516 rather than returning a certificate.
            pk::getCertificateWithProvidedSerialNumber(&context, tokens().get("RSA_SERIAL"));
            ADD_FAILURE() << "no 516";
        } catch (int code) {
            EXPECT_EQ(code, 516);
        }
    }
    {
        p11test::EnvScope init("P11FAULT_C_Initialize_RV", "0x6");
        SignerContext context;
        context.libraryPath = fault;
        context.slotId = mainSlot;
        // The module's initialize failure is not passed through: the job reports 2, and the module
        // is unmapped.
        EXPECT_EQ(pk::initializeSigningContextForSigning(&context), 2);
        EXPECT_FALSE(p11test::faultModuleMapped());
    }
    {
        SignerContext context;
        context.libraryPath = module;
        context.slotId = 0x7ffffff0;  // no such slot
        EXPECT_EQ(pk::initializeSigningContextForSigning(&context), static_cast<int>(CKR_SLOT_ID_INVALID));
    }
}

// A prepared context that never signs still unmaps SoftHSM and frees the lock on destruction, so
// the next job on the same module signs.
TEST_F(Pkcs11Signing, DestroyingAPreparedContextReleasesModuleAndLock) {
    {
        SignerContext context;
        context.libraryPath = module;
        context.slotId = mainSlot;
        ASSERT_EQ(pk::initializeSigningContextForSigning(&context), 0);
        EXPECT_TRUE(p11test::softhsmMapped());
    }
    EXPECT_FALSE(p11test::softhsmMapped());
    EXPECT_EQ(rawSign(module, "RSA_SERIAL", digest).size(), 256);
}

// All three load failures give 37 and leave functionList null. The three are a file that does not
// exist, a file that is not a shared library (a certificate), and a real library without the
// PKCS#11 entry point.
TEST_F(Pkcs11Signing, LoadFailuresAre37) {
    SignerContext missing;
    missing.libraryPath = corvane::test::privateFolder() + "/no-such-module.so";
    EXPECT_EQ(loadPKCS11LibraryDynamically(&missing), 37u);

    SignerContext notAModule;
    notAModule.libraryPath = tokens().qget("CA_CERT");
    EXPECT_EQ(loadPKCS11LibraryDynamically(&notAModule), 37u);
    EXPECT_EQ(notAModule.functionList, nullptr);

    SignerContext noEntry;
    noEntry.libraryPath = "libz.so.1";
    EXPECT_EQ(loadPKCS11LibraryDynamically(&noEntry), 37u);
    EXPECT_EQ(noEntry.functionList, nullptr);
}

// Unload clears functionList, so a second unload on the same context finds nothing to unload and
// returns 7.
TEST_F(Pkcs11Signing, SecondUnloadReports7) {
    SignerContext context;
    context.libraryPath = module;
    ASSERT_EQ(loadPKCS11LibraryDynamically(&context), 0u);
    EXPECT_NE(context.functionList, nullptr);
    EXPECT_EQ(unloadPKCS11LibraryDynamically(&context), 0u);
    EXPECT_EQ(context.functionList, nullptr);
    EXPECT_EQ(unloadPKCS11LibraryDynamically(&context), 7u);
    EXPECT_FALSE(p11test::softhsmMapped());
}

// The context was loaded and initialised but never finalised; unload calls C_Finalize itself
// before unmapping.
TEST_F(Pkcs11Signing, UnloadWithoutFinalizeStillFinalizes) {
    needFault();
    p11test::Trace trace("unload-finalize");
    SignerContext context;
    context.libraryPath = fault;
    ASSERT_EQ(loadPKCS11LibraryDynamically(&context), 0u);
    initializePKCS11AfterLoadingLibrary(&context);
    ASSERT_TRUE(context.initialized);
    EXPECT_EQ(unloadPKCS11LibraryDynamically(&context), 0u);
    EXPECT_TRUE(trace.called("C_Finalize"));
}

// While the outer context holds the module, loading the same module on the same thread returns 37
// at once instead of waiting on a lock it can never get. Once the outer context unloads, the same
// inner context loads.
TEST_F(Pkcs11Signing, NestedJobOnSameModuleAndThreadIsRefusedNotDeadlocked) {
    SignerContext outer;
    outer.libraryPath = module;
    ASSERT_EQ(loadPKCS11LibraryDynamically(&outer), 0u);
    SignerContext inner;
    inner.libraryPath = module;
    EXPECT_EQ(loadPKCS11LibraryDynamically(&inner), 37u);
    EXPECT_EQ(unloadPKCS11LibraryDynamically(&outer), 0u);
    EXPECT_EQ(loadPKCS11LibraryDynamically(&inner), 0u);
    EXPECT_EQ(unloadPKCS11LibraryDynamically(&inner), 0u);
}

// firstUnloaded is set just before the first unload. So the second thread sees true only if its
// load waited for that unload, and a load that did not wait would see false. The 300 ms sleep
// gives the thread time to start waiting.
TEST_F(Pkcs11Signing, SecondThreadWaitsForTheModuleUntilTheFirstUnloads) {
    SignerContext first;
    first.libraryPath = module;
    ASSERT_EQ(loadPKCS11LibraryDynamically(&first), 0u);
    std::atomic<bool> firstUnloaded{false};
    std::atomic<bool> secondSawUnload{false};
    std::thread second([&] {
        SignerContext context;
        context.libraryPath = module;
        if (loadPKCS11LibraryDynamically(&context) == 0) {
            secondSawUnload = firstUnloaded.load();
            unloadPKCS11LibraryDynamically(&context);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    firstUnloaded = true;
    unloadPKCS11LibraryDynamically(&first);
    second.join();
    EXPECT_TRUE(secondSawUnload.load());
}

// C_Initialize sleeps 9000 ms, but preparation returns 2 on its own after a limit. The bounds
// require a return after at least 4.9 s and well before the sleep ends, with no function list
// kept.
TEST_F(Pkcs11Signing, HangingInitializeReturnsAfterTheLimitAndProcessLivesOn) {
    needFault();
    // Both stay set until the worker is done: it reads them when it wakes up.
    p11test::Trace trace("hang");
    p11test::EnvScope sleep("P11FAULT_C_Initialize_SLEEP_MS", "9000");
    QElapsedTimer timer;
    {
        SignerContext context;
        context.driverName = "hanging";
        context.libraryPath = fault;
        context.slotId = mainSlot;
        timer.start();
        EXPECT_EQ(pk::initializeSigningContextForSigning(&context), 2);
        const qint64 waited = timer.elapsed();
        EXPECT_GE(waited, 4900);
        EXPECT_LT(waited, 8500);  // returned before the module answered
        EXPECT_EQ(context.functionList, nullptr);
        // The worker is still inside C_Initialize: the module must stay mapped.
        EXPECT_TRUE(p11test::faultModuleMapped());
    }
    // Leaving the block does not unmap the fault module either, since the worker is still inside
    // it.
    EXPECT_TRUE(p11test::faultModuleMapped());
    // Another job on another module goes on meanwhile.
    EXPECT_EQ(rawSign(module, "RSA_SERIAL", digest).size(), 256);
    // When the worker returns it finalises what it initialised and the module
    // goes, on the worker's thread; the real module it wraps goes in the same
    // unload, a moment after the wrapper's own mapping.
    for (int i = 0; i < 100 && (p11test::faultModuleMapped() || p11test::softhsmMapped()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The loop above polls up to 100 times, 100 ms apart (about 10 s), until both mappings are
    // gone, and ends early once they are.
    EXPECT_FALSE(p11test::faultModuleMapped());
    const std::vector<std::string> lines = trace.lines();
    ASSERT_GE(lines.size(), 2u);
    // The last two lines must be the worker's late C_Initialize returning 0 and its own
    // C_Finalize, so nothing else ran on the module after it woke.
    EXPECT_EQ(lines[lines.size() - 2], "C_Initialize 0x0");
    EXPECT_EQ(lines.back(), "C_Finalize 0x0");
}

// 8 threads of 50 jobs each, 400 in all, share one module. Each job must return 0, and each
// signature must verify against its digest. Exceptions are swallowed, so a failed job shows up
// only as a lower count.
TEST_F(Pkcs11Signing, EightThreadsFiftyJobsEachOnOneModule) {
    const QByteArray certPem = tokens().file("RSA_CERT");
    std::atomic<int> succeeded{0}, verified{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int j = 0; j < 50; ++j) {
                // Each digest is distinct: thread 3, job 7 hashes the text "3007".
                const QByteArray d = QCryptographicHash::hash(QByteArray::number(t * 1000 + j),
                                                              QCryptographicHash::Sha256);
                QByteArray out;
                try {
                    if (pk::signPKCS1_Padding_1_5("softhsm", module, "1234", tokens().get("RSA_SERIAL"), mainSlot,
                                                  d, &out) == 0)
                        ++succeeded;
                } catch (...) {
                }
                // A failed job leaves out empty, and verification of an empty signature counts as
                // not verified.
                if (p11test::opensslVerifiesDigest(certPem, d, out)) ++verified;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(succeeded.load(), 400);
    EXPECT_EQ(verified.load(), 400);
}

TEST(Pkcs11Text, ReturnCodesAndFieldConversions) {
    // rvStr writes lower-case hex after 0x; for example, 401 becomes 0x191.
    EXPECT_EQ(rvStr(0), "0x0");
    EXPECT_EQ(rvStr(401), "0x191");
    EXPECT_EQ(rvStr(0xA0), "0xa0");

    CK_UTF8CHAR description[64];
    // The field is blank-padded like a fixed-width PKCS#11 text field. CKUTF8CHARtoString keeps
    // all 64 bytes, pkcs11FieldToQString drops the trailing blanks, and a null pointer gives a
    // null QString.
    memset(description, ' ', sizeof description);
    memcpy(description, "Reader (1)", 10);
    EXPECT_EQ(CKUTF8CHARtoString(description, 64).size(), 64u);
    EXPECT_EQ(CKUTF8CHARtoString(description, 0), "");
    EXPECT_EQ(pkcs11FieldToQString(description, 64), "Reader (1)");
    EXPECT_TRUE(pkcs11FieldToQString(nullptr, 10).isNull());
    const CK_BYTE bytes[] = {'a', 'b', 0, 'c'};
    // CKBYTEtoString stops at a NUL within the length: the 4 bytes a, b, 0, c give "ab".
    EXPECT_EQ(CKBYTEtoString(bytes, 4), "ab");
    EXPECT_EQ(CKBYTEtoString(bytes, 1), "a");  // bounded by the length, not by a terminator
    // The returned buffer is owned by the caller and released with free.
    CK_UTF8CHAR* copy = String_To_CK_UTF8CHAR("label");
    EXPECT_EQ(memcmp(copy, "label", 5), 0);
    free(copy);
    // The expected value is the well-known SHA-256 of "abc", so calculateHash hashes with SHA-256.
    EXPECT_EQ(calculateHash("abc", 3).toHex(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(charToString2('x'), "x");
}

TEST(Pkcs11Steps, StepsWithoutModuleOrSessionFailCleanly) {
    SignerContext context;
    // On a fresh context, with no module and no session, no step touches a module. logout and
    // endSession give 179; finalize, opening a session and listing give 37. Initialising returns 0
    // but leaves initialized false.
    EXPECT_EQ(logout(&context), 179u);
    EXPECT_EQ(endSession(&context), 179u);
    EXPECT_EQ(finalize(&context), 37u);
    EXPECT_EQ(openSessionOnProvidedSlotOfSmartCard(&context), 37u);
    std::vector<Certificate> certificates;
    EXPECT_EQ(getSigningCertificatesOnSlot(&context, &certificates), 37u);
    EXPECT_EQ(initializePKCS11AfterLoadingLibrary(&context), 0u);
    EXPECT_FALSE(context.initialized);
}
