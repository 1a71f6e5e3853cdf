// The APDU layer against simulated cards, in process (see sim-transport.h):
// exact command bytes, status-word handling, the PKCS#15 walks and the
// answers no real reader gives (short replies, failed transmissions).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <QString>

#include "card-simulator.h"
#include "pcsc-test-kit.h"
#include "sim-transport.h"
#include "tev-asn1.h"
#include "tev-pcsc.h"
#include "test-support.h"
#include "tev-logging.h"

namespace apdu = tev::corvane::apdu;
using cardsim::Bytes;
using cardsim::Card;
using cardsim::Profile;
using pcsctest::toQByteArray;

namespace {

// One card handle passed to every call in this file. The tests never connect to a reader; use()
// attaches a simulated card to simtransport instead.
constexpr SCARDHANDLE kHandle = 1;
// The PC/SC code for an invalid parameter. The PSO functions return it when their data does not
// fit one Lc byte, as the 256- and 300-byte cases below show.
constexpr unsigned long kInvalidParameter = 0x80100004;

// Builds a SmartCard that carries only a reader name. The VerifyPIN functions read this name to
// choose between the plain and the pin-pad form of VERIFY, and to refuse some readers before
// sending anything.
tev::quessel::pcsc::SmartCard readerNamed(const std::string& name) {
    tev::quessel::pcsc::SmartCard reader;
    reader.readerName = name;
    return reader;
}

// Base fixture for every APDU test. use() puts a simulated card behind the transport with an empty
// command log. TearDown detaches it so no card is left attached for the next test. pci() hands out
// a T=1 send PCI.
class ApduTest : public ::testing::Test {
protected:
    // Several tests read back what one operation logged; keep the whole of it.
    static void SetUpTestSuite() {
        // A maximum file size of 0 turns rollover off for the default logger, so the log read back
        // after an operation holds every line it wrote. This runs once, before the suite's first
        // test.
        el::Loggers::reconfigureLogger("default", el::ConfigurationType::MaxLogFileSize, "0");
    }
    // Attaches the card and empties its command log, so commandLog() afterwards lists only
    // commands the test itself caused. Calling it again with another card switches the transport
    // to that card.
    void use(Card& card) {
        simtransport::attach(&card);
        card.clearApduLog();
    }
    // Detaching after each test keeps a card object that goes out of scope from being reached by
    // the next test's transmissions.
    void TearDown() override { simtransport::attach(nullptr); }

    // T=1 with the structure's own size as its length, the form a PC/SC transmit call takes as its
    // send PCI.
    SCARD_IO_REQUEST pci_{SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
    SCARD_IO_REQUEST* pci() { return &pci_; }
};

// ---- exchange -------------------------------------------------------------------

TEST_F(ApduTest, ReplyOfOnlyAStatusWordFillsTheRecord) {
    // With the profile's real answer the record splits the reply: response is the data plus SW1
    // SW2, dataLength matches data, and sw is SW1 shifted left by 8, OR SW2.
    Card card(Profile::Akis1);
    use(card);
    apdu::ResponseAPDU reply;
    reply.command = QByteArray::fromHex("00A40000023F0000");
    ASSERT_EQ(apdu::sendAPDU(kHandle, pci(), &reply), 0);
    // The MF's FCP comes back, then 9000.
    EXPECT_EQ(reply.sw, 0x9000);
    EXPECT_EQ(reply.sw1, 0x90);
    EXPECT_EQ(reply.sw2, 0x00);
    EXPECT_EQ(reply.dataLength, reply.data.size());
    EXPECT_EQ(reply.response.size(), reply.data.size() + 2);

    // answerRaw makes the next transmission return exactly these two bytes. The reply is nothing
    // but the status word: data stays empty, and sw is 36864 (0x9000) with sw1 144 (0x90) and sw2
    // 0.
    simtransport::answerRaw({0x90, 0x00});
    apdu::ResponseAPDU bare;
    bare.command = QByteArray::fromHex("00A40000023F0000");
    ASSERT_EQ(apdu::sendAPDU(kHandle, pci(), &bare), 0);
    EXPECT_TRUE(bare.data.isEmpty());
    EXPECT_EQ(bare.dataLength, 0);
    EXPECT_EQ(bare.sw, 36864);
    EXPECT_EQ(bare.sw1, 144);
    EXPECT_EQ(bare.sw2, 0);
}

TEST_F(ApduTest, RepliesShorterThanAStatusWordAreFailures) {
    Card card(Profile::Akis1);
    use(card);
    // Zero bytes and one byte: neither holds SW1 SW2. sendAPDU must return nonzero and leave every
    // field of the record at its empty or zero value.
    for (const std::vector<uint8_t>& shortReply : {std::vector<uint8_t>{}, std::vector<uint8_t>{0x90}}) {
        simtransport::answerRaw(shortReply);
        apdu::ResponseAPDU reply;
        reply.command = QByteArray::fromHex("00A40000023F0000");
        EXPECT_NE(apdu::sendAPDU(kHandle, pci(), &reply), 0);
        EXPECT_TRUE(reply.data.isEmpty());
        EXPECT_TRUE(reply.response.isEmpty());
        EXPECT_EQ(reply.dataLength, 0);
        EXPECT_EQ(reply.sw, 0);
    }
    // Through a command: a one-byte answer is never taken as a selection.
    card.setAnswerFor({0x00, 0xA4}, {0x90}, 1);
    // SelectMF must fail on the one-byte answer set just above rather than read a lone 90 as
    // success.
    EXPECT_NE(apdu::apdu_SelectMF(kHandle, pci()), 0u);
}

TEST_F(ApduTest, FailedTransmissionIsReportedWithItsCode) {
    Card card(Profile::Akis1);
    use(card);
    // failTransmissions makes the transport fail with SCARD_W_REMOVED_CARD (0x80100069). The
    // return is compared through uint32_t, so a signed return type still compares equal to the
    // unsigned constant.
    simtransport::failTransmissions(SCARD_W_REMOVED_CARD);
    apdu::ResponseAPDU reply;
    reply.command = QByteArray::fromHex("00A40000023F0000");
    EXPECT_EQ(static_cast<unsigned long>(static_cast<uint32_t>(apdu::sendAPDU(kHandle, pci(), &reply))),
              0x80100069u);
    EXPECT_TRUE(reply.response.isEmpty());
    EXPECT_EQ(reply.sw, 0);
    // The failure is set again for SelectMF, which hands the transport's code back unchanged.
    simtransport::failTransmissions(SCARD_W_REMOVED_CARD);
    EXPECT_EQ(apdu::apdu_SelectMF(kHandle, pci()), 0x80100069u);
    // A refused selection returns its status word.
    card.setRefusal(0xA4, 0x6A82, 1);
    // A refused SELECT gives its status word, 6A82, as the function's result, not a fixed error
    // code.
    EXPECT_EQ(apdu::apdu_SelectMF(kHandle, pci()), 0x6A82u);
}

// ---- READ BINARY -------------------------------------------------------------------

TEST_F(ApduTest, ReadBinaryReadsA600ByteFileInThreePieces) {
    Card card(Profile::IdentityCard);
    Bytes content(600);
    // Each byte is i*7 cut to eight bits, so every offset holds a known value and a piece read
    // from the wrong offset would fail the comparison below.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7);
    // The file sits where SelectEF_TCKK_Certificate lands after SelectMF and SelectDF_KDU, which
    // is why size comes back as 600.
    card.putFile({0x3D00, 0x2F10}, content);
    use(card);
    int size = -1;
    ASSERT_EQ(apdu::apdu_SelectMF(kHandle, pci()), 0u);
    ASSERT_EQ(apdu::tckk::apdu_SelectDF_KDU(kHandle, pci()), 0u);
    ASSERT_EQ(apdu::tckk::apdu_SelectEF_TCKK_Certificate(kHandle, pci(), &size), 0u);
    EXPECT_EQ(size, 600);
    card.clearApduLog();
    // out starts as "keep" to show that the read appends to what the array already holds instead
    // of replacing it.
    QByteArray out("keep");
    EXPECT_EQ(apdu::apdu_ReadBinary_Certificate(kHandle, pci(), size, &out), 0u);
    // 600 bytes take three READ BINARY commands with Le 00, at offsets 0x0000, 0x0100 and 0x0200
    // in P1 P2: 256 + 256 + 88 bytes.
    EXPECT_EQ(card.commandLog(), (std::vector<std::string>{"00B0000000", "00B0010000", "00B0020000"}));
    EXPECT_EQ(out, QByteArray("keep") + toQByteArray(content));
}

TEST_F(ApduTest, ReadBinaryOfNothingSendsNothing) {
    Card card(Profile::IdentityCard);
    use(card);
    QByteArray out;
    // A size of 0 or a negative size returns success with no transmission and leaves out empty.
    EXPECT_EQ(apdu::apdu_ReadBinary_Certificate(kHandle, pci(), 0, &out), 0u);
    EXPECT_EQ(apdu::apdu_ReadBinary_Certificate(kHandle, pci(), -20, &out), 0u);
    EXPECT_EQ(simtransport::transmissions(), 0);
    EXPECT_TRUE(out.isEmpty());
}

TEST_F(ApduTest, ReadBinaryStopsAtAReplyWithoutDataAndReportsTheShortRead) {
    Card card(Profile::IdentityCard);
    card.putFile({0x3D00, 0x2F10}, Bytes(300, 0x5A));
    use(card);
    ASSERT_EQ(apdu::apdu_SelectMF(kHandle, pci()), 0u);
    ASSERT_EQ(apdu::tckk::apdu_SelectDF_KDU(kHandle, pci()), 0u);
    int size = 0;
    ASSERT_EQ(apdu::tckk::apdu_SelectEF_TCKK_Certificate(kHandle, pci(), &size), 0u);
    card.clearApduLog();
    // The caller believes the file is longer than it is: the card answers 6B00
    // (offset outside the file) to the third piece.
    QByteArray out;
    // Asking for 700 bytes of a 300-byte file: two pieces bring 256 and 44 bytes. The third piece
    // is answered 6B00, which becomes the result, while the 300 bytes already read stay in out.
    EXPECT_EQ(apdu::apdu_ReadBinary_Certificate(kHandle, pci(), 700, &out), 0x6B00u);
    EXPECT_EQ(out.size(), 300);
    EXPECT_EQ(card.commandLog().size(), 3u);

    // A card claiming success without data must not keep us asking.
    card.clearApduLog();
    // From here every READ BINARY is answered 9000 with no data.
    card.setAnswerFor({0x00, 0xB0}, {0x90, 0x00});
    out.clear();
    // The loop stops after that first empty answer and returns 6282, instead of asking again at
    // the same offset forever.
    EXPECT_EQ(apdu::apdu_ReadBinary_Certificate(kHandle, pci(), 300, &out), 0x6282u);
    EXPECT_TRUE(out.isEmpty());
    EXPECT_EQ(card.commandLog().size(), 1u);
}

TEST_F(ApduTest, ReadBinaryNeverAddressesOffsetsWithTheTopBitOfP1) {
    Card card(Profile::IdentityCard);
    use(card);
    // Every piece carries one byte: a 40000-byte read would need offset 8000.
    card.setAnswerFor({0x00, 0xB0}, {0x11, 0x90, 0x00});
    QByteArray out;
    EXPECT_NE(apdu::apdu_ReadBinary_Certificate(kHandle, pci(), 40000, &out), 0u);
    // P1 is the fifth and sixth hex digits of each logged command. Each one must stay below 0x80,
    // because in ISO 7816-4 a set top bit of P1 gives READ BINARY's P1 a different meaning.
    for (const auto& command : card.commandLog()) EXPECT_LT(std::stoi(command.substr(4, 2), nullptr, 16), 0x80);
    // Offsets 0 through 0x7FFF, one byte each, make exactly 0x8000 (32768) bytes.
    EXPECT_EQ(out.size(), 0x8000);
}

// ---- identity card -----------------------------------------------------------------

TEST_F(ApduTest, IdentityProbe) {
    Card identity(Profile::IdentityCard);
    use(identity);
    EXPECT_TRUE(apdu::isTCKK(kHandle, pci()));
    // The probe selects the MF and then DF 3D10, and both succeed on the identity profile.
    EXPECT_EQ(identity.commandLog(), (std::vector<std::string>{"00A40000023F0000", "00A40000023D1000"}));

    Card akis(Profile::Akis1);
    use(akis);
    EXPECT_FALSE(apdu::isTCKK(kHandle, pci()));
    // On the other profile the probe fails, and apdu_CheckIfTCKK reports 71 rather than the card's
    // status word.
    EXPECT_EQ(apdu::tckk::apdu_CheckIfTCKK(kHandle, pci()), 71u);

    // The MF refused: the DF 3D10 selection is not sent.
    akis.clearApduLog();
    akis.setRefusalFor({0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00}, 0x6A82);
    EXPECT_FALSE(apdu::isTCKK(kHandle, pci()));
    // Only the MF selection was sent.
    EXPECT_EQ(akis.commandLog().size(), 1u);

    // A failed transmission is a refusal for the probe.
    use(identity);
    // With transmissions failing, the probe again gives 71, the same result as a card without the
    // DF.
    simtransport::failTransmissions(SCARD_E_NOT_TRANSACTED, 10);
    EXPECT_EQ(apdu::tckk::apdu_CheckIfTCKK(kHandle, pci()), 71u);
}

TEST_F(ApduTest, IdentityCardVerifyPlainAndPinPadForms) {
    cardsim::CardOptions options;
    options.pin = "24681357";
    Card card(Profile::IdentityCard, options);
    use(card);
    ASSERT_EQ(apdu::apdu_SelectMF(kHandle, pci()), 0u);
    ASSERT_EQ(apdu::tckk::apdu_SelectDF_KDU(kHandle, pci()), 0u);
    card.clearApduLog();
    corvane::test::clearLog();

    // A plain reader sends the PIN itself: Lc 08, then the eight digits as ASCII (hex
    // 3234363831333537), P2 01, and a trailing 00.
    EXPECT_EQ(apdu::tckk::apdu_VerifyPIN(readerNamed("Corvane Rig Reader B 00 00"), kHandle, pci(), "24681357"), 0u);
    EXPECT_EQ(card.commandLog().back(), "00200001083234363831333537" "00");

    EXPECT_EQ(apdu::tckk::apdu_VerifyPIN(readerNamed("VKR-410 Corvane PIN Pad 00 00"), kHandle, pci(), "24681357"),
              0u);
    // A reader name containing the pin-pad model gets the pin-pad form: Lc 06 and six FF bytes in
    // place of the PIN.
    EXPECT_EQ(card.commandLog().back(), "0020000106FFFFFFFFFFFF00");
    // The model may sit anywhere in the name. The PIN argument is not used in this form, since the
    // same FF command goes out.
    EXPECT_EQ(apdu::tckk::apdu_VerifyPIN(readerNamed("XYZ VKR-420 00 00"), kHandle, pci(), "ignored"), 0u);
    EXPECT_EQ(card.commandLog().back(), "0020000106FFFFFFFFFFFF00");

    // The model name compares case-sensitively: lower case is a plain reader.
    EXPECT_EQ(apdu::tckk::apdu_VerifyPIN(readerNamed("vkr-410 reader"), kHandle, pci(), "24681357"), 0u);
    EXPECT_EQ(card.commandLog().back(), "00200001083234363831333537" "00");

    const std::string log = corvane::test::readLog();
    // The pin-pad detection and the successful login are both logged. Neither the PIN digits nor
    // their hex form may appear anywhere in the log.
    EXPECT_NE(log.find("Detected Corvane Card Reader with PIN PAD VKR-410 Corvane PIN Pad 00 00"), std::string::npos);
    EXPECT_NE(log.find("Login successful"), std::string::npos);
    EXPECT_EQ(log.find("24681357"), std::string::npos) << "the PIN reached the log";
    EXPECT_EQ(log.find("3234363831333537"), std::string::npos) << "the PIN reached the log";
}

TEST_F(ApduTest, PinResultsFollowTheStatusWord) {
    Card card(Profile::IdentityCard);
    use(card);
    const auto reader = readerNamed("Corvane Rig Reader B 00 00");
    apdu::apdu_SelectMF(kHandle, pci());
    apdu::tckk::apdu_SelectDF_KDU(kHandle, pci());
    // Each wrong PIN lowers the simulated counter. 63C2 and 63C1 both map to 27; 63C0 and the
    // blocked 6984 both map to 38.
    EXPECT_EQ(apdu::tckk::apdu_VerifyPIN(reader, kHandle, pci(), "000000"), 27u);  // 63C2
    EXPECT_EQ(apdu::tckk::apdu_VerifyPIN(reader, kHandle, pci(), "000000"), 27u);  // 63C1
    EXPECT_EQ(apdu::tckk::apdu_VerifyPIN(reader, kHandle, pci(), "000000"), 38u);  // 63C0
    EXPECT_EQ(apdu::tckk::apdu_VerifyPIN(reader, kHandle, pci(), "123456"), 38u);  // blocked: 6984
    // Once the card's blocked status word is 6983, the result becomes 16, the same code a failed
    // transmission gives on the next line.
    card.setBlockedStatusWord(0x6983);
    EXPECT_EQ(apdu::tckk::apdu_VerifyPIN(reader, kHandle, pci(), "123456"), 16u);
    simtransport::failTransmissions(SCARD_W_REMOVED_CARD);
    EXPECT_EQ(apdu::tckk::apdu_VerifyPIN(reader, kHandle, pci(), "123456"), 16u);
}

TEST_F(ApduTest, VerifyRefusesWhatCannotBeSentOrVerified) {
    Card card(Profile::IdentityCard);
    use(card);
    // OMNIKEY: no VERIFY goes out, and the PIN is not verified.
    EXPECT_EQ(apdu::tckk::apdu_VerifyPIN(readerNamed("OMNIKEY CardMan 3621 VKR-410 00 00"), kHandle, pci(), "123456"),
              16u);
    // The akis variant refuses the same reader family with 16. transmissions() is still 0 after
    // both calls, so neither variant sent a VERIFY.
    EXPECT_EQ(apdu::akis::apdu_VerifyPIN(readerNamed("OMNIKEY CardMan 3621 00 00"), kHandle, pci(), "123456", false),
              16u);
    EXPECT_EQ(simtransport::transmissions(), 0);
    // A PIN that does not fit one Lc byte is refused before anything is sent.
    const std::string longPin(256, '1');
    // 256 characters would need an Lc of 256, which one byte cannot hold. Both variants return 16
    // and nothing is transmitted.
    EXPECT_EQ(apdu::tckk::apdu_VerifyPIN(readerNamed("Reader"), kHandle, pci(), longPin), 16u);
    EXPECT_EQ(apdu::akis::apdu_VerifyPIN(readerNamed("Reader"), kHandle, pci(), longPin, false), 16u);
    EXPECT_EQ(simtransport::transmissions(), 0);
}

TEST_F(ApduTest, IdentityCardMseCommandsAndRefusal) {
    Card card(Profile::IdentityCard);
    use(card);
    EXPECT_EQ(apdu::tckk::apdu_MSE_RSA_PKCS_1_5(kHandle, pci()), 0u);
    EXPECT_EQ(apdu::tckk::apdu_MSE_RSA_PSS(kHandle, pci()), 0u);
    // Both go out as MSE SET with P1 P2 41 B6. They differ in one data byte: 92 for the PKCS#1
    // v1.5 call and 91 for the PSS call.
    EXPECT_EQ(card.commandLog(),
              (std::vector<std::string>{"002241B606800192840181" "00", "002241B606800191840181" "00"}));
    card.setRefusal(0x22, 0x6A80);
    // With every MSE refused as 6A80, both functions return that status word.
    EXPECT_EQ(apdu::tckk::apdu_MSE_RSA_PSS(kHandle, pci()), 0x6A80u);
    EXPECT_EQ(apdu::tckk::apdu_MSE_RSA_PKCS_1_5(kHandle, pci()), 0x6A80u);
}

// Brings the identity card to where signing is allowed: MF, DF, PIN verified through a plain
// reader name, and the PKCS#1 v1.5 environment set. The APDU log is then cleared, so each test
// sees only its PSO traffic.
class IdentityPsoTest : public ApduTest {
protected:
    void SetUp() override {
        use(card_);
        ASSERT_EQ(apdu::apdu_SelectMF(kHandle, pci()), 0u);
        ASSERT_EQ(apdu::tckk::apdu_SelectDF_KDU(kHandle, pci()), 0u);
        ASSERT_EQ(apdu::tckk::apdu_VerifyPIN(readerNamed("R"), kHandle, pci(), "123456"), 0u);
        ASSERT_EQ(apdu::tckk::apdu_MSE_RSA_PKCS_1_5(kHandle, pci()), 0u);
        card_.clearApduLog();
    }
    Card card_{Profile::IdentityCard};
    // A SHA-256 DigestInfo is 19 header bytes plus 32 digest bytes, 51 in all, which is why the
    // PSO command below carries Lc 33.
    const QByteArray digestInfo_ = pcsctest::sha256DigestInfo(pcsctest::sha256("identity card data"));
};

TEST_F(IdentityPsoTest, SignsInOneAnswer) {
    QByteArray signature;
    EXPECT_EQ(apdu::tckk::apdu_PSO_TCKK(kHandle, pci(), digestInfo_, &signature), 0u);
    // PSO with P1 P2 9E 9A, Lc 33, the DigestInfo, and Le 00.
    EXPECT_EQ(card_.commandLog(),
              std::vector<std::string>{"002A9E9A33" + digestInfo_.toHex().toUpper().toStdString() + "00"});
    // The signature is checked with the first key's public key rather than compared byte for byte.
    EXPECT_TRUE(pcsctest::verifyRsaPkcs1(card_.keys()[0].publicKeyDer, digestInfo_, signature));
}

TEST_F(IdentityPsoTest, SignsThroughOneGetResponse) {
    // The card keeps all but 16 bytes of the signature for GET RESPONSE. GET RESPONSE asks for 256
    // minus what has arrived: 256 - 16 = 240, Le F0. The two parts make the 256-byte signature.
    card_.setChaining(0x2A, 16);
    QByteArray signature;
    EXPECT_EQ(apdu::tckk::apdu_PSO_TCKK(kHandle, pci(), digestInfo_, &signature), 0u);
    ASSERT_EQ(card_.commandLog().size(), 2u);
    EXPECT_EQ(card_.commandLog()[1], "00C00000F0");
    EXPECT_EQ(signature.size(), 256);
    EXPECT_TRUE(pcsctest::verifyRsaPkcs1(card_.keys()[0].publicKeyDer, digestInfo_, signature));
}

TEST_F(IdentityPsoTest, GetResponseLengthFollowsTheDataAlreadyReceived) {
    card_.setAnswerFor({0x00, 0x2A}, {0x61, 0x80}, 1);
    QByteArray signature;
    EXPECT_NE(apdu::tckk::apdu_PSO_TCKK(kHandle, pci(), digestInfo_, &signature), 0u);  // nothing pending on the card
    // No data came with the 6180 answer, so GET RESPONSE asks for 256 - 0, written as Le 00, not
    // the 80 the status word names.
    EXPECT_EQ(card_.commandLog().back(), "00C0000000");
    EXPECT_TRUE(signature.isEmpty());
}

TEST_F(IdentityPsoTest, RefusalsAndOddStatusWordsGiveNoSignature) {
    QByteArray signature;
    card_.setAnswerFor({0x00, 0x2A}, {0x61, 0x00}, 1);  // 6100 is not "more data"
    EXPECT_EQ(apdu::tckk::apdu_PSO_TCKK(kHandle, pci(), digestInfo_, &signature), 0x6100u);
    card_.setRefusal(0x2A, 0x6982, 1);
    EXPECT_EQ(apdu::tckk::apdu_PSO_TCKK(kHandle, pci(), digestInfo_, &signature), 0x6982u);
    EXPECT_TRUE(signature.isEmpty());
    // 9000 without data is no failure here; the session tells it by the empty output.
    card_.setAnswerFor({0x00, 0x2A}, {0x90, 0x00}, 1);
    EXPECT_EQ(apdu::tckk::apdu_PSO_TCKK(kHandle, pci(), digestInfo_, &signature), 0u);
    EXPECT_TRUE(signature.isEmpty());
    // Exactly three commands, the three PSOs: none of the three answers led to a GET RESPONSE.
    EXPECT_EQ(card_.commandLog().size(), 3u);
    // Data that does not fit one Lc byte is not sent.
    EXPECT_EQ(apdu::tckk::apdu_PSO_TCKK(kHandle, pci(), QByteArray(256, 'x'), &signature), kInvalidParameter);
    EXPECT_EQ(card_.commandLog().size(), 3u);
}

// ---- AKIS: selections ------------------------------------------------------------------

TEST_F(ApduTest, ESignatureApplicationSelection) {
    Card first(Profile::Akis1);
    use(first);
    EXPECT_EQ(apdu::akis::apdu_SelectDF_AKIS_ESignatureApp(kHandle, pci(), false), 0u);
    // The first profile holds the application at 3D00, so one SELECT suffices.
    EXPECT_EQ(first.commandLog(), std::vector<std::string>{"00A40000023D0000"});

    Card second(Profile::Akis2);
    use(second);
    corvane::test::clearLog();
    EXPECT_EQ(apdu::akis::apdu_SelectDF_AKIS_ESignatureApp(kHandle, pci(), false), 0u);
    EXPECT_EQ(second.commandLog(), (std::vector<std::string>{"00A40000023D0000", "00A40000023D0100"}));
    // The second profile needs 3D01 as well: the code logs the fallback and selects it after 3D00.
    EXPECT_NE(corvane::test::readLog().find("Trying other e-signature app with address 0x3D01"), std::string::npos);
    second.clearApduLog();
    EXPECT_EQ(apdu::akis::apdu_SelectDF_AKIS_ESignatureApp(kHandle, pci(), true), 0u);
    // With the flag true, the code goes straight to 3D01 without trying 3D00.
    EXPECT_EQ(second.commandLog(), std::vector<std::string>{"00A40000023D0100"});

    // Neither application: the refusal is reported, not taken as a selection.
    use(first);
    // The first profile has no 3D01. With the flag true, that refusal, 6A82, is the result.
    EXPECT_EQ(apdu::akis::apdu_SelectDF_AKIS_ESignatureApp(kHandle, pci(), true), 0x6A82u);
    // No retry after a failed transmission.
    use(first);
    simtransport::failTransmissions(SCARD_W_REMOVED_CARD);
    EXPECT_EQ(apdu::akis::apdu_SelectDF_AKIS_ESignatureApp(kHandle, pci(), false), 0x80100069u);
    // A transport failure on the first SELECT is returned at once: one transmission, no fallback
    // to 3D01.
    EXPECT_EQ(simtransport::transmissions(), 1);
}

TEST_F(ApduTest, CertificateFileSelection) {
    Card card(Profile::Akis1);
    use(card);
    ASSERT_EQ(apdu::apdu_SelectMF(kHandle, pci()), 0u);
    ASSERT_EQ(apdu::akis::apdu_SelectDF_AKIS_ESignatureApp(kHandle, pci(), false), 0u);
    card.clearApduLog();
    unsigned char present[2] = {0x2F, 0x10};
    unsigned char absent[2] = {0x2F, 0x11};
    int size = -7;
    // 2F11 is absent. The call returns 27266, which is 0x6A82, and size keeps its -7.
    EXPECT_EQ(apdu::akis::apdu_SelectEF_AKIS_Certificate(kHandle, pci(), absent, &size), 27266u);
    EXPECT_EQ(size, -7);
    EXPECT_EQ(apdu::akis::apdu_SelectEF_AKIS_Certificate(kHandle, pci(), present, &size), 0u);
    EXPECT_EQ(size, static_cast<int>(card.keys()[0].certificateDer.size()));
    // Both selections use P1 02 and Le 00; only the file identifier differs.
    EXPECT_EQ(card.commandLog(), (std::vector<std::string>{"00A40200022F1100", "00A40200022F1000"}));

    card.setRefusal(0xA4, 0x6982, 1);
    // A 6982 refusal gives 1, not the status word as for 6A82 above.
    EXPECT_EQ(apdu::akis::apdu_SelectEF_AKIS_Certificate(kHandle, pci(), present, &size), 1u);

    // 61xx: the FCP comes through GET RESPONSE with Le = SW2.
    card.clearApduLog();
    card.setChaining(0xA4);
    size = -7;
    // The SELECT is answered with 61xx. The FCP arrives through one GET RESPONSE and still yields
    // the certificate size.
    EXPECT_EQ(apdu::akis::apdu_SelectEF_AKIS_Certificate(kHandle, pci(), present, &size), 0u);
    ASSERT_EQ(card.commandLog().size(), 2u);
    EXPECT_EQ(card.commandLog()[1].substr(0, 8), "00C00000");
    EXPECT_EQ(size, static_cast<int>(card.keys()[0].certificateDer.size()));
    card.clearChaining();

    // An FCP too short to hold the size leaves it alone.
    card.setFcpLimit(5);
    size = -7;
    // With the FCP cut to five bytes the call still returns 0 but leaves size at -7.
    EXPECT_EQ(apdu::akis::apdu_SelectEF_AKIS_Certificate(kHandle, pci(), present, &size), 0u);
    EXPECT_EQ(size, -7);
}

// ---- AKIS: MSE and PSO -----------------------------------------------------------------

TEST_F(ApduTest, MseFirstFormThenTheRetryForm) {
    Card card(Profile::Akis1);
    use(card);
    EXPECT_EQ(apdu::akis::apdu_MSE_RSA_PKCS_1_5(kHandle, pci(), 1, false, "rsa-with-sha256"), 0u);
    // Key reference 1 travels as P2 of a short MSE with P1 C3 and a trailing 00.
    EXPECT_EQ(card.commandLog(), std::vector<std::string>{"0022C30100"});

    card.clearApduLog();
    card.setRefusalFor({0x00, 0x22, 0xC3}, 0x6A86);
    EXPECT_EQ(apdu::akis::apdu_MSE_RSA_PKCS_1_5(kHandle, pci(), 1, false, "rsa-with-sha256"), 0u);
    // Once that form is refused with 6A86, the code retries with the long form used for RSA with
    // SHA-256, and the call succeeds.
    EXPECT_EQ(card.commandLog(), (std::vector<std::string>{"0022C30100", "002241B606800192840181" "00"}));

    card.clearApduLog();
    EXPECT_EQ(apdu::akis::apdu_MSE_RSA_PKCS_1_5(kHandle, pci(), 2, false, "ECDSA-WITH-SHA256"), 0u);
    // The 6A86 rule is still in place, so reference 2 also falls back. The algorithm name, given
    // here in capitals, still selects the ECDSA form, with 9B and 82 in place of 92 and 81.
    EXPECT_EQ(card.commandLog(), (std::vector<std::string>{"0022C30200", "002241B60680019B840182" "00"}));

    card.clearApduLog();
    EXPECT_EQ(apdu::akis::apdu_MSE_RSA_PKCS_1_5(kHandle, pci(), 1, false, "dsa-with-sha1"), 2u);
    // For this algorithm name no retry is sent: the refused short MSE is the only command, and the
    // result is 2.
    EXPECT_EQ(card.commandLog(), std::vector<std::string>{"0022C30100"});

    // rel2: one fixed form.
    card.clearApduLog();
    EXPECT_EQ(apdu::akis::apdu_MSE_RSA_PKCS_1_5(kHandle, pci(), 5, true, "rsa-with-sha256"), 0u);
    // With rel2 true the short form is skipped. The long RSA form goes out directly, and the key
    // reference 5 does not appear in it.
    EXPECT_EQ(card.commandLog(), std::vector<std::string>{"002241B606800192840181" "00"});
    card.setRefusal(0x22, 0x6A88);
    // A refused long form gives 2.
    EXPECT_EQ(apdu::akis::apdu_MSE_RSA_PKCS_1_5(kHandle, pci(), 5, true, "rsa-with-sha256"), 2u);

    // A key reference that does not fit the command is refused unsent.
    card.clearApduLog();
    EXPECT_EQ(apdu::akis::apdu_MSE_RSA_PKCS_1_5(kHandle, pci(), -1, false, "rsa-with-sha256"), 2u);
    EXPECT_EQ(apdu::akis::apdu_MSE_RSA_PKCS_1_5(kHandle, pci(), 256, false, "rsa-with-sha256"), 2u);
    // -1 and 256 do not fit the one byte of P2, so both calls return 2 before any command is sent.
    EXPECT_TRUE(card.commandLog().empty());
}

class AkisPsoTest : public ApduTest {
protected:
    // Selects the MF and the application, verifies the PIN, then sets the environment for the
    // given key reference under the algorithm name "x", which this card accepts. The log is
    // cleared last, so tests see only their PSO.
    void prepare(int keyReference) {
        use(card_);
        ASSERT_EQ(apdu::apdu_SelectMF(kHandle, pci()), 0u);
        ASSERT_EQ(apdu::akis::apdu_SelectDF_AKIS_ESignatureApp(kHandle, pci(), false), 0u);
        ASSERT_EQ(apdu::akis::apdu_VerifyPIN(readerNamed("R"), kHandle, pci(), "123456", false), 0u);
        ASSERT_EQ(apdu::akis::apdu_MSE_RSA_PKCS_1_5(kHandle, pci(), keyReference, false, "x"), 0u);
        card_.clearApduLog();
    }
    Card card_{Profile::Akis1};
};

TEST_F(AkisPsoTest, RsaSignatureVerifies) {
    prepare(1);
    const QByteArray digestInfo = pcsctest::sha256DigestInfo(pcsctest::sha256("akis data"));
    QByteArray signature;
    EXPECT_EQ(apdu::akis::apdu_PSO_ESignature(kHandle, pci(), "rsa-with-sha256", digestInfo, &signature), 0u);
    EXPECT_EQ(card_.commandLog(),
              std::vector<std::string>{"002A9E9A33" + digestInfo.toHex().toUpper().toStdString() + "00"});
    EXPECT_TRUE(pcsctest::verifyRsaPkcs1(card_.keys()[0].publicKeyDer, digestInfo, signature));
}

TEST_F(AkisPsoTest, RsaSignatureThroughAGetResponseChain) {
    prepare(1);
    // 10 bytes come with the PSO answer and each GET RESPONSE returns at most 100. The 246 bytes
    // left take 100 + 100 + 46, making 10 + 246 = 256.
    card_.setChaining(0x2A, 10, 100);
    const QByteArray digestInfo = pcsctest::sha256DigestInfo(pcsctest::sha256("chained"));
    QByteArray signature;
    EXPECT_EQ(apdu::akis::apdu_PSO_ESignature(kHandle, pci(), "rsa-with-sha256", digestInfo, &signature), 0u);
    const auto getResponses = pcsctest::commandsStartingWith(card_.commandLog(), "00C00000");
    EXPECT_EQ(getResponses.size(), 3u);  // 246 bytes waiting, 100 per answer
    EXPECT_EQ(signature.size(), 256);
    EXPECT_TRUE(pcsctest::verifyRsaPkcs1(card_.keys()[0].publicKeyDer, digestInfo, signature));
}

TEST_F(AkisPsoTest, EcdsaResultBecomesADerSignatureThatVerifies) {
    prepare(2);
    const QByteArray digest = pcsctest::sha256("ecdsa data");
    QByteArray signature;
    // For ECDSA the PSO gets the bare 32-byte digest. The card's raw result is re-encoded as a DER
    // SEQUENCE, hence the 0x30 checked next.
    EXPECT_EQ(apdu::akis::apdu_PSO_ESignature(kHandle, pci(), "ecdsa-with-sha256", digest, &signature), 0u);
    ASSERT_FALSE(signature.isEmpty());
    EXPECT_EQ(static_cast<unsigned char>(signature[0]), 0x30);
    EXPECT_TRUE(pcsctest::verifyEcdsa(card_.keys()[1].publicKeyDer, digest, signature));
}

TEST_F(AkisPsoTest, EcdsaIntegersAreMinimal) {
    prepare(2);
    // r with its top bit set gains a 00; s with leading zero bytes loses them.
    QByteArray raw = QByteArray(32, '\x81') + QByteArray(2, '\0') + QByteArray(30, '\x11');
    QByteArray reply = raw + pcsctest::fromHex("9000");
    card_.setAnswerFor({0x00, 0x2A}, pcsctest::toBytes(reply), 1);
    // signature starts as "prefix" to show that the DER signature is appended to it.
    QByteArray signature("prefix");
    EXPECT_EQ(apdu::akis::apdu_PSO_ESignature(kHandle, pci(), "ecdsa-with-sha256", QByteArray(32, 'd'), &signature),
              0u);
    // INTEGER r is 33 bytes (00 plus 32 bytes of 81) and INTEGER s is 30 bytes. 2 + 33 + 2 + 30 =
    // 67 = 0x43, the SEQUENCE length.
    const QByteArray expected = pcsctest::fromHex("3043") + pcsctest::fromHex("022100") + QByteArray(32, '\x81') +
                                pcsctest::fromHex("021e") + QByteArray(30, '\x11');
    EXPECT_EQ(signature, QByteArray("prefix") + expected);

    // An odd-sized result: the halves are the first and the last 32 bytes.
    QByteArray odd = QByteArray(32, '\x01') + QByteArray(1, '\x7f') + QByteArray(32, '\x02');
    card_.setAnswerFor({0x00, 0x2A}, pcsctest::toBytes(odd + pcsctest::fromHex("9000")), 1);
    signature.clear();
    EXPECT_EQ(apdu::akis::apdu_PSO_ESignature(kHandle, pci(), "ecdsa-with-sha256", QByteArray(32, 'd'), &signature),
              0u);
    // 65 bytes: the middle 7f is dropped. Neither half has its top bit set or leading zeros, so
    // each stays 32 bytes: 2 + 32 + 2 + 32 = 68 = 0x44.
    EXPECT_EQ(signature, pcsctest::fromHex("30440220") + QByteArray(32, '\x01') + pcsctest::fromHex("0220") +
                             QByteArray(32, '\x02'));
}

TEST_F(AkisPsoTest, RefusedEmptyOrBrokenSignaturesAreFailures) {
    prepare(1);
    const QByteArray digestInfo = pcsctest::sha256DigestInfo(pcsctest::sha256("x"));
    // signature starts as "before" and must come out unchanged from each failure below.
    QByteArray signature("before");
    card_.setRefusal(0x2A, 0x6982, 1);
    EXPECT_EQ(apdu::akis::apdu_PSO_ESignature(kHandle, pci(), "rsa-with-sha256", digestInfo, &signature), 0x6982u);
    card_.setAnswerFor({0x00, 0x2A}, {0x90, 0x00}, 1);
    // Here an empty 9000 answer is a failure with 75, unlike the identity card's PSO, which
    // returns 0.
    EXPECT_EQ(apdu::akis::apdu_PSO_ESignature(kHandle, pci(), "rsa-with-sha256", digestInfo, &signature), 75u);
    card_.setAnswerFor({0x00, 0x2A}, {0x61, 0xFF}, 1);  // 61FF is not "more data"
    EXPECT_EQ(apdu::akis::apdu_PSO_ESignature(kHandle, pci(), "rsa-with-sha256", digestInfo, &signature), 0x61FFu);

    // A chain broken off by the card: the partial signature is not handed out.
    card_.setAnswerFor({0x00, 0x2A}, {0xAA, 0xBB, 0x61, 0x40}, 1);
    card_.setRefusalFor({0x00, 0xC0}, 0x6F00, 1);
    // The PSO brings two bytes and 6140. The GET RESPONSE is refused with 6F00, which becomes the
    // result, and the two bytes are not appended.
    EXPECT_EQ(apdu::akis::apdu_PSO_ESignature(kHandle, pci(), "rsa-with-sha256", digestInfo, &signature), 0x6F00u);
    EXPECT_EQ(signature, QByteArray("before"));

    // A card that never stops announcing more data: the chain is capped.
    card_.clearApduLog();
    card_.setAnswerFor({0x00, 0x2A}, {0xAA, 0x61, 0x01}, 1);
    card_.setAnswerFor({0x00, 0xC0}, {0xAA, 0x61, 0x01});
    // Every answer holds one byte and announces one more. The chain stops after 32 GET RESPONSE
    // commands and returns nonzero without touching the signature.
    EXPECT_NE(apdu::akis::apdu_PSO_ESignature(kHandle, pci(), "rsa-with-sha256", digestInfo, &signature), 0u);
    EXPECT_EQ(pcsctest::commandsStartingWith(card_.commandLog(), "00C00000").size(), 32u);
    EXPECT_EQ(signature, QByteArray("before"));

    // Data over 255 bytes is refused unsent.
    card_.clearApduLog();
    EXPECT_EQ(apdu::akis::apdu_PSO_ESignature(kHandle, pci(), "rsa-with-sha256", QByteArray(300, 'x'), &signature),
              kInvalidParameter);
    // Neither the PSO nor anything else was sent.
    EXPECT_TRUE(card_.commandLog().empty());
}

// ---- AKIS: PKCS#15 ---------------------------------------------------------------------

class Pkcs15Test : public ApduTest {
protected:
    // Selects the MF and the signature application. It then clears both the APDU log and the
    // program log, so each look-up's commands and log lines stand alone.
    void enter(Card& card) {
        use(card);
        ASSERT_EQ(apdu::apdu_SelectMF(kHandle, pci()), 0u);
        ASSERT_EQ(apdu::akis::apdu_SelectDF_AKIS_ESignatureApp(kHandle, pci(), false), 0u);
        card.clearApduLog();
        corvane::test::clearLog();
    }
    // The expected CKA_ID text: 04 14, the DER header of a 20-byte OCTET STRING, followed by the
    // key identifier in hex.
    static QString idText(const cardsim::KeyMaterial& key) {
        return "0414" + QString::fromLatin1(toQByteArray(key.keyId).toHex());
    }
};

TEST_F(Pkcs15Test, SerialNumberToIdentifierToKeyReference) {
    Card card(Profile::Akis1);
    enter(card);
    for (int k = 0; k < 2; ++k) {
        const auto& key = card.keys()[k];
        QString ckaId = "untouched";
        // The decimal serial finds the certificate entry, and that entry's identifier then finds
        // the private key's reference.
        EXPECT_EQ(apdu::akis::apdu_RetrievePKCS15FromCerts(kHandle, pci(), key.serialDecimal, &ckaId), 0u);
        EXPECT_EQ(ckaId.compare(idText(key), Qt::CaseInsensitive), 0) << ckaId.toStdString();
        int reference = -1;
        EXPECT_EQ(apdu::akis::apdu_RetrievePKCS15PrivateKeyIndex(kHandle, pci(), ckaId, &reference), 0u);
        EXPECT_EQ(reference, key.setup.keyReference);
    }
    // The second certificate was found after skipping the first entry.
    EXPECT_NE(corvane::test::readLog().find("Remainig size: "), std::string::npos);
    // Removing 2F04 breaks the certificate walk and removing 2F01 breaks the key look-up, so both
    // directories were read here.
    EXPECT_TRUE(pcsctest::anyCommandStartsWith(card.commandLog(), "00A40200022F0400"));
    EXPECT_TRUE(pcsctest::anyCommandStartsWith(card.commandLog(), "00A40200022F0100"));
}

TEST_F(Pkcs15Test, NoMatchLeavesTheOutputsAlone) {
    Card card(Profile::Akis1);
    enter(card);
    QString ckaId = "untouched";
    // A serial with no entry and text that is not a number both return 0 and leave ckaId as it
    // was. An unknown or empty identifier does the same for reference.
    EXPECT_EQ(apdu::akis::apdu_RetrievePKCS15FromCerts(kHandle, pci(), "42", &ckaId), 0u);
    EXPECT_EQ(ckaId, "untouched");
    EXPECT_EQ(apdu::akis::apdu_RetrievePKCS15FromCerts(kHandle, pci(), "not a number", &ckaId), 0u);
    EXPECT_EQ(ckaId, "untouched");
    int reference = -1;
    EXPECT_EQ(apdu::akis::apdu_RetrievePKCS15PrivateKeyIndex(kHandle, pci(), "04020102", &reference), 0u);
    EXPECT_EQ(apdu::akis::apdu_RetrievePKCS15PrivateKeyIndex(kHandle, pci(), "", &reference), 0u);
    EXPECT_EQ(reference, -1);
}

TEST_F(Pkcs15Test, SerialWithItsTopBitSetAndLargeKeyReferences) {
    cardsim::CardOptions options;
    cardsim::KeySpec key;
    key.serial = {0xFF};
    // Serial FF has its top bit set. As a DER INTEGER it needs a leading 00, 02 02 00 FF, and its
    // decimal is 255.
    key.keyReference = 10;  // INTEGER 0A: ten, read as the DER INTEGER it is
    key.cacheName = "pcsc-test-ref10";
    options.keys = {key};
    Card card(Profile::Akis1, options);
    enter(card);
    ASSERT_EQ(card.keys()[0].serialDecimal, "255");
    QString ckaId;
    EXPECT_EQ(apdu::akis::apdu_RetrievePKCS15FromCerts(kHandle, pci(), "255", &ckaId), 0u);
    EXPECT_NE(QString::fromStdString(corvane::test::readLog())
                  .indexOf("Read serial number ASN.1: 020200FF", 0, Qt::CaseInsensitive),
              -1);
    int reference = -1;
    // The identifier is given in capitals and is still found.
    EXPECT_EQ(apdu::akis::apdu_RetrievePKCS15PrivateKeyIndex(kHandle, pci(), ckaId.toUpper(), &reference), 0u);
    EXPECT_EQ(reference, 10);
}

TEST_F(Pkcs15Test, PaddingEndsTheDirectory) {
    Card card(Profile::Akis1);
    Bytes cdf = card.fileContent({0x3D00, 0x2F04});
    const size_t entries = cdf.size();
    // 64 zero bytes follow the last entry. The walk must stop there and still find entries before
    // them.
    cdf.resize(entries + 64, 0x00);
    card.putFile({0x3D00, 0x2F04}, cdf);
    enter(card);
    QString ckaId = "untouched";
    EXPECT_EQ(apdu::akis::apdu_RetrievePKCS15FromCerts(kHandle, pci(), "42", &ckaId), 0u);
    EXPECT_EQ(ckaId, "untouched");
    EXPECT_EQ(apdu::akis::apdu_RetrievePKCS15FromCerts(kHandle, pci(), card.keys()[1].serialDecimal, &ckaId), 0u);
    EXPECT_NE(ckaId, "untouched");
}

TEST_F(Pkcs15Test, MalformedDirectoriesNeverCrashTheWalk) {
    Card card(Profile::Akis1);
    const std::string serial = card.keys()[0].serialDecimal;
    enter(card);
    QString ckaId = "untouched";
    int reference = -1;

    // An entry lacking the children the look-up uses is simply no match.
    card.putFile({0x3D00, 0x2F04}, cardsim::fromHex("3003020101" "30053003020101"));
    EXPECT_EQ(apdu::akis::apdu_RetrievePKCS15FromCerts(kHandle, pci(), serial, &ckaId), 0u);
    card.putFile({0x3D00, 0x2F01}, cardsim::fromHex("3003020101" "300A30003006040101020101"));
    EXPECT_EQ(apdu::akis::apdu_RetrievePKCS15PrivateKeyIndex(kHandle, pci(), "040101", &reference), 0u);
    // ... except that a match whose key reference is not a usable INTEGER is a failure.
    EXPECT_EQ(reference, 1);
    // The same key entry with an OCTET STRING where the INTEGER was.
    card.putFile({0x3D00, 0x2F01}, cardsim::fromHex("300A30003006040101040101"));
    reference = -1;
    // The match now fails with 44, and reference keeps its -1.
    EXPECT_EQ(apdu::akis::apdu_RetrievePKCS15PrivateKeyIndex(kHandle, pci(), "040101", &reference), 44u);
    EXPECT_EQ(reference, -1);
    card.putFile({0x3D00, 0x2F01}, cardsim::fromHex("300A30003006040101020180"));  // negative INTEGER
    EXPECT_EQ(apdu::akis::apdu_RetrievePKCS15PrivateKeyIndex(kHandle, pci(), "040101", &reference), 44u);

    // A primitive first element is not a directory.
    card.putFile({0x3D00, 0x2F04}, cardsim::fromHex("0403010203"));
    EXPECT_EQ(apdu::akis::apdu_RetrievePKCS15FromCerts(kHandle, pci(), serial, &ckaId), 45u);
    // An entry declaring more than the file holds.
    card.putFile({0x3D00, 0x2F04}, cardsim::fromHex("3082FFFF3003020101"));
    EXPECT_EQ(apdu::akis::apdu_RetrievePKCS15FromCerts(kHandle, pci(), serial, &ckaId), 45u);
    EXPECT_EQ(ckaId, "untouched");

    // Files that cannot be selected.
    card.removeFile({0x3D00, 0x2F04});
    // Without 2F04 the certificate walk returns 45; without 2F01 the key look-up returns 46.
    EXPECT_EQ(apdu::akis::apdu_RetrievePKCS15FromCerts(kHandle, pci(), serial, &ckaId), 45u);
    card.removeFile({0x3D00, 0x2F01});
    EXPECT_EQ(apdu::akis::apdu_RetrievePKCS15PrivateKeyIndex(kHandle, pci(), "040101", &reference), 46u);
}

TEST_F(Pkcs15Test, FuzzedDirectoriesTerminate) {
    Card card(Profile::Akis1);
    const Bytes original = card.fileContent({0x3D00, 0x2F04});
    enter(card);
    // A fixed seed with the constants 1103515245 and 12345 gives the same 200 mutations on every
    // run.
    uint32_t seed = 12345;
    for (int round = 0; round < 200; ++round) {
        Bytes mutated = original;
        for (int flips = 0; flips < 4; ++flips) {
            seed = seed * 1103515245u + 12345u;
            // Each of the four flips writes the seed's top byte at a position taken from its
            // middle bits.
            mutated[(seed >> 8) % mutated.size()] = static_cast<uint8_t>(seed >> 24);
        }
        seed = seed * 1103515245u + 12345u;
        // The file is then cut to between 1 byte and its full size, so truncated entries are
        // covered as well.
        mutated.resize(1 + (seed >> 8) % mutated.size());
        card.putFile({0x3D00, 0x2F04}, mutated);
        QString ckaId;
        const unsigned long result =
            apdu::akis::apdu_RetrievePKCS15FromCerts(kHandle, pci(), card.keys()[0].serialDecimal, &ckaId);
        // Whatever the damage, the walk must end with 0 or 45.
        EXPECT_TRUE(result == 0 || result == 45) << result;
    }
}

TEST_F(Pkcs15Test, CardKeyList) {
    Card card(Profile::Akis1);
    enter(card);
    int id = -5;
    // Indices 0 and 1 give the key references 1 and 2. Index 2 lies past the list, returns 44, and
    // sets id to -1.
    EXPECT_EQ(apdu::akis::getPrivateKeyInfo(kHandle, pci(), 0, &id), 0u);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(apdu::akis::getPrivateKeyInfo(kHandle, pci(), 1, &id), 0u);
    EXPECT_EQ(id, 2);
    EXPECT_EQ(apdu::akis::getPrivateKeyInfo(kHandle, pci(), 2, &id), 44u);
    EXPECT_EQ(id, -1);
    // The list comes from the command 80 1F with Le 00.
    EXPECT_EQ(card.commandLog().front(), "801F000000");

    // Every length refused: eight tries in the documented order, then 44.
    card.clearApduLog();
    card.setRefusal(0x1F, 0x6700);
    EXPECT_EQ(apdu::akis::getPrivateKeyInfo(kHandle, pci(), 0, &id), 44u);
    // Once every length is refused, Le 00 is tried first, then 09, 12, 1B, 24, 2D, 36 and 3F: the
    // multiples of 9 from 9 to 63.
    EXPECT_EQ(card.commandLog(), (std::vector<std::string>{"801F000000", "801F000009", "801F000012", "801F00001B",
                                                           "801F000024", "801F00002D", "801F000036", "801F00003F"}));

    // A list cut short after the first entry: only what arrived counts.
    card.clearRules();
    // One 9-byte entry and then 9000.
    card.setAnswerFor({0x80, 0x1F}, cardsim::fromHex("000002000001011F00" "9000"));
    EXPECT_EQ(apdu::akis::getPrivateKeyInfo(kHandle, pci(), 0, &id), 0u);
    EXPECT_EQ(id, 1);
    // Index 0 gives reference 1; index 1 finds nothing and returns 44.
    EXPECT_EQ(apdu::akis::getPrivateKeyInfo(kHandle, pci(), 1, &id), 44u);
}

TEST_F(Pkcs15Test, PersonalisationCheck) {
    Card card(Profile::Akis1);
    use(card);
    QByteArray serial, ckaId;
    EXPECT_EQ(apdu::akis::apdu_CheckIfSmartcardIsPersonalized(kHandle, pci(), &serial, &ckaId), 0u);
    EXPECT_EQ(serial.size(), 8);
    EXPECT_EQ(ckaId, toQByteArray(card.keys()[0].keyId));
    // The first command selects an application by AID with P1 04. serial is 8 bytes and ckaId is
    // the first key's identifier.
    EXPECT_EQ(card.commandLog().front(), "00A4040007504B43532D313500");

    card.setRefusalFor({0x00, 0xA4, 0x04}, 0x6A82);
    // A refused AID selection gives 73.
    EXPECT_EQ(apdu::akis::apdu_CheckIfSmartcardIsPersonalized(kHandle, pci(), &serial, &ckaId), 73u);
}

TEST_F(Pkcs15Test, PersonalisationCommandsSendTheirBytes) {
    Card card(Profile::Akis1);
    use(card);
    EXPECT_EQ(apdu::akis::apdu_LoginAsSecurityOfficer(kHandle, pci(), "12345678"), 0u);
    // PINs go out as ASCII with their length as Lc: 08 for the officer under P2 82.
    EXPECT_EQ(card.commandLog().back(), "002000820831323334353637" "38");
    EXPECT_EQ(apdu::akis::apdu_SetPin(kHandle, pci(), "654321"), 0u);
    // SET PIN goes out as INS 2C, P1 P2 02 81, Lc 06 and a trailing 00.
    EXPECT_EQ(card.commandLog().back(), "002C028106363534333231" "00");
    EXPECT_EQ(apdu::akis::apdu_ChangePin(kHandle, pci(), "654321", "112233"), 0u);
    // CHANGE PIN carries the old PIN and then the new one: 6 + 6 = 12, Lc 0C.
    EXPECT_EQ(card.commandLog().back(), "002400810C363534333231313132323333");
    EXPECT_EQ(card.pin(), "112233");
    EXPECT_EQ(apdu::akis::apdu_LoginAsStandardUser(kHandle, pci(), "112233"), 0u);
    EXPECT_EQ(apdu::akis::apdu_LoginAsStandardUser(kHandle, pci(), "000000"), 27u);
    // A wrong standard-user PIN gives 27; a wrong officer PIN gives 73.
    EXPECT_EQ(apdu::akis::apdu_LoginAsSecurityOfficer(kHandle, pci(), "00000000"), 73u);
    card.clearApduLog();
    // 200 + 100 characters cannot fit one Lc byte, so ChangePin returns 73 and sends nothing.
    EXPECT_EQ(apdu::akis::apdu_ChangePin(kHandle, pci(), std::string(200, '1'), std::string(100, '2')), 73u);
    EXPECT_TRUE(card.commandLog().empty());
}

// The two logins write their step lines from one shared routine: each line,
// its level and their order, on every road (through, refused PIN, refused
// application selection).
TEST_F(Pkcs15Test, LoginsLogEveryStep) {
    Card card(Profile::Akis1);
    use(card);
    corvane::test::clearLog();
    EXPECT_EQ(apdu::akis::apdu_LoginAsSecurityOfficer(kHandle, pci(), "12345678"), 0u);
    EXPECT_EQ(apdu::akis::apdu_LoginAsStandardUser(kHandle, pci(), "000000"), 27u);
    EXPECT_EQ(apdu::akis::apdu_LoginAsSecurityOfficer(kHandle, pci(), "00000000"), 73u);
    card.setRefusalFor({0x00, 0xA4, 0x04}, 0x6A82);
    EXPECT_EQ(apdu::akis::apdu_LoginAsStandardUser(kHandle, pci(), "112233"), 73u);
    EXPECT_EQ(apdu::akis::apdu_LoginAsSecurityOfficer(kHandle, pci(), "12345678"), 73u);

    // "LEVEL message" of every line the logins write.
    std::vector<std::string> lines;
    std::istringstream log(corvane::test::readLog());
    for (std::string line; std::getline(log, line);) {
        // Only lines tagged " [default] PCSC: " count, and of those only the login steps and the
        // AID selection.
        const std::size_t tag = line.find(" [default] PCSC: ");
        if (tag == std::string::npos) continue;
        // 17 is the length of " [default] PCSC: ".
        const std::string message = line.substr(tag + 17);
        if (message.rfind("Login as ", 0) != 0 && message != "Select Application By AID") continue;
        // The level is the word before the tag. Searching back from tag - 1 finds the space that
        // precedes it.
        const std::size_t levelStart = line.rfind(' ', tag - 1) + 1;
        lines.push_back(line.substr(levelStart, tag - levelStart) + " " + message);
    }
    // The standard user's step 1 is announced by the AID selection line, never by a STEP 1 line.
    // The officer's step 1 has a STEP 1 line and no selection line. A refused selection ends each
    // login at step 1.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "INFO Login as Security Officer - STEP 1",
                         "INFO Login as Security Officer - Step 1 - Successful",
                         "INFO Login as Security Officer - STEP 2",
                         "INFO Login as Security Officer - Step 2 - Successful",
                         "INFO Select Application By AID",
                         "INFO Login as Standard User - Step 1 - Successful",
                         "INFO Login as Standard User - STEP 2",
                         "ERROR Login as Standard User - Step 2 - Failed",
                         "INFO Login as Security Officer - STEP 1",
                         "INFO Login as Security Officer - Step 1 - Successful",
                         "INFO Login as Security Officer - STEP 2",
                         "ERROR Login as Security Officer - Step 2 - Failed",
                         "INFO Select Application By AID",
                         "ERROR Login as Standard User - Step 1 - Failed",
                         "INFO Login as Security Officer - STEP 1",
                         "ERROR Login as Security Officer - Step 1 - Failed",
                     }));
}

TEST_F(Pkcs15Test, StoredCertificateIsAppendedAndFoundAgain) {
    cardsim::CardOptions options;
    options.storageFile = true;
    Card card(Profile::Akis1, options);
    // A renewed certificate for key 1 (same key, new serial), taken from another card.
    cardsim::CardOptions otherOptions;
    cardsim::KeySpec renewed;
    // The issuer card gets the same cacheName, so its certificate belongs to key 1 of card but
    // carries serial 01020304.
    renewed.cacheName = card.keys()[0].setup.cacheName;  // the same key pair
    renewed.serial = {0x01, 0x02, 0x03, 0x04};
    renewed.commonName = "RENEWED TEST USER";
    otherOptions.keys = {renewed};
    Card issuer(Profile::Akis1, otherOptions);
    const cardsim::KeyMaterial& stored = issuer.keys()[0];
    const Bytes cdfBefore = card.fileContent({0x3D00, 0x2F04});

    enter(card);
    // The PIN 000000 is refused: the store returns 73 and no UPDATE BINARY (00 D6) is sent.
    EXPECT_EQ(apdu::akis::apdu_StoreCertificateWithCkaId(kHandle, pci(), "000000", toQByteArray(stored.certificateDer),
                                                         toQByteArray(card.keys()[0].keyId)),
              73u);
    EXPECT_FALSE(pcsctest::anyCommandStartsWith(card.commandLog(), "00D6"));

    // The counter is set back to three before the store with the right PIN.
    card.setPinTriesLeft(3);
    card.clearApduLog();
    ASSERT_EQ(apdu::akis::apdu_StoreCertificateWithCkaId(kHandle, pci(), "123456",
                                                         toQByteArray(stored.certificateDer),
                                                         toQByteArray(card.keys()[0].keyId)),
              0u);
    // The certificate went into EF 2F11 in pieces of 230 bytes.
    EXPECT_EQ(card.fileContent({0x3D00, 0x2F11}), stored.certificateDer);
    const auto writes = pcsctest::commandsStartingWith(card.commandLog(), "00D6");
    // Pieces of 230 bytes, rounded up: a 1000-byte certificate would take (1000 + 229) / 230 = 5
    // writes.
    const size_t certificatePieces = (stored.certificateDer.size() + 229) / 230;
    ASSERT_GT(writes.size(), certificatePieces);
    // Offsets in P1 P2 grow by E6 (230) per piece: 0000, 00E6, 01CC, each with Lc E6.
    EXPECT_EQ(writes[0].substr(0, 10), "00D60000E6");
    EXPECT_EQ(writes[1].substr(0, 10), "00D600E6E6");
    EXPECT_EQ(writes[2].substr(0, 10), "00D601CCE6");

    // The directory keeps its entries and gains one after them.
    const Bytes cdfAfter = card.fileContent({0x3D00, 0x2F04});
    ASSERT_GT(cdfAfter.size(), cdfBefore.size());
    EXPECT_TRUE(std::equal(cdfBefore.begin(), cdfBefore.end(), cdfAfter.begin()));
    char offset[8];
    std::snprintf(offset, sizeof offset, "%04X", static_cast<unsigned>(cdfBefore.size()));
    // The first write after the certificate pieces goes to the directory at its old end, as four
    // hex digits, so the new entry follows the existing ones.
    EXPECT_EQ(writes[certificatePieces].substr(4, 4), offset);

    // Both old and new certificates are found, the new one leading to key 1.
    enter(card);
    QString ckaId;
    EXPECT_EQ(apdu::akis::apdu_RetrievePKCS15FromCerts(kHandle, pci(), card.keys()[1].serialDecimal, &ckaId), 0u);
    ckaId.clear();
    ASSERT_EQ(apdu::akis::apdu_RetrievePKCS15FromCerts(kHandle, pci(), stored.serialDecimal, &ckaId), 0u);
    // The stored certificate's serial leads to key 1's identifier, and that identifier leads to
    // reference 1.
    EXPECT_EQ(ckaId.compare(idText(card.keys()[0]), Qt::CaseInsensitive), 0);
    int reference = -1;
    EXPECT_EQ(apdu::akis::apdu_RetrievePKCS15PrivateKeyIndex(kHandle, pci(), ckaId, &reference), 0u);
    EXPECT_EQ(reference, 1);

    // A second certificate goes after the first stored one.
    enter(card);
    ASSERT_EQ(apdu::akis::apdu_VerifyPIN(readerNamed("R"), kHandle, pci(), "123456", false), 0u);
    ASSERT_EQ(apdu::akis::apdu_StoreCertificateWithCkaId(kHandle, pci(), "123456",
                                                         toQByteArray(card.keys()[1].certificateDer),
                                                         toQByteArray(card.keys()[1].keyId)),
              0u);
    const Bytes cdfTwice = card.fileContent({0x3D00, 0x2F04});
    // The first stored entry stays as a prefix, and the second one is appended after it.
    EXPECT_TRUE(std::equal(cdfAfter.begin(), cdfAfter.end(), cdfTwice.begin()));
    EXPECT_GT(cdfTwice.size(), cdfAfter.size());
}

TEST_F(Pkcs15Test, StorageRefusesWhatIsNotACertificate) {
    cardsim::CardOptions options;
    options.storageFile = true;
    Card card(Profile::Akis1, options);
    enter(card);
    // A DER NULL (05 00) and empty data are not certificates. Each returns 45, and no UPDATE
    // BINARY is sent.
    EXPECT_EQ(apdu::akis::apdu_StoreCertificateWithCkaId(kHandle, pci(), "123456", QByteArray::fromHex("0500"),
                                                         QByteArray("id")),
              45u);
    EXPECT_EQ(apdu::akis::apdu_StoreCertificateWithCkaId(kHandle, pci(), "123456", QByteArray(), QByteArray("id")),
              45u);
    EXPECT_FALSE(pcsctest::anyCommandStartsWith(card.commandLog(), "00D6"));
}

}  // namespace
