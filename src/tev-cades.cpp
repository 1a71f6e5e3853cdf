// CAdES-BES builder: a CMS SignedData (RFC 5652) with the ESS signed attributes
// (RFC 5035) that CAdES-BES asks for, written as DER hex text with the core
// encoders and signed on the token through the PKCS#11 layer.
#include "tev-cades.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <algorithm>
#include <cstdlib>
#include <string>

#include "biginteger.h"
#include "tev-asn1.h"
#include "quessel-codes.h"
#include "tev-certificate.h"
#include "tev-commons.h"
#include "tev-logging.h"
#include "tev-pkcs11.h"
#include "tev-signature.h"

namespace tev {
namespace quessel {
namespace cades {

namespace {

// Each identifier is kept as a list of arcs and written as DER by encodeObjectIdentifier where it
// is used. kIdData serves twice: as the encapsulated content type and as the value of the
// contentType attribute.
const QList<int> kIdData = {1, 2, 840, 113549, 1, 7, 1};
const QList<int> kIdSignedData = {1, 2, 840, 113549, 1, 7, 2};
const QList<int> kIdContentType = {1, 2, 840, 113549, 1, 9, 3};
const QList<int> kIdMessageDigest = {1, 2, 840, 113549, 1, 9, 4};
const QList<int> kIdSigningTime = {1, 2, 840, 113549, 1, 9, 5};
const QList<int> kIdSigningCertificateV2 = {1, 2, 840, 113549, 1, 9, 16, 2, 47};
const QList<int> kIdSignaturePolicy = {1, 2, 840, 113549, 1, 9, 16, 2, 15};
const QList<int> kIdQualifierSPuri = {1, 2, 840, 113549, 1, 9, 16, 5, 1};
const QList<int> kIdQualifierUserNotice = {1, 2, 840, 113549, 1, 9, 16, 5, 2};
const QList<int> kIdSHA256 = {2, 16, 840, 1, 101, 3, 4, 2, 1};
const QList<int> kIdSHA384 = {2, 16, 840, 1, 101, 3, 4, 2, 2};
const QList<int> kIdSHA256WithRSA = {1, 2, 840, 113549, 1, 1, 11};
const QList<int> kIdECDSAWithSHA256 = {1, 2, 840, 10045, 4, 3, 2};
const QList<int> kIdECDSAWithSHA384 = {1, 2, 840, 10045, 4, 3, 3};

// Decides what encodeSignature hands the token. RSA gets a DigestInfo built around the digest, and
// ECDSA gets the bare digest.
enum class KeyKind { RSA, ECDSA };

// What the signing key decides: which digest and signature identifiers are
// written and what the token is handed.
struct Algorithms {
    KeyKind kind = KeyKind::RSA;
    bool sha384 = false;
    // Bytes of the digest for this key. sign() refuses a caller's digest of any other length, for
    // example 32 bytes against a P-384 key's 48.
    int digestLength = 32;
    QList<int> digestOID;
    QList<int> signatureOID;
};

// Everything one signing needs besides the task.
struct Builder {
    // Both read and written. sign() stores the certificate and version in it, and
    // encodeSignedAttributes stores the digest it computes when none was given.
    SigningTask* task = nullptr;
    tev::quessel::pkcs11::SignerContext* context = nullptr;
    Algorithms algorithms;
    // The issuer Name's DER as hex. It goes into the signer identifier as it is, and into
    // signingCertificateV2 inside a [4] tag.
    QString issuerNameHex;
    // Already a whole DER INTEGER (tag, length and value), so it is placed into sequences without
    // further wrapping.
    QString serialNumberHex;
};

void logInfo(const std::string& message) { LOG(INFO) << "CAdES : " << message; }
void logError(const std::string& message) { LOG(ERROR) << "CAdES : " << message; }

// An OID whose arcs the encoder cannot turn into a valid OBJECT IDENTIFIER
// (X.660: first arc 0..2, second arc below 40 under 0 and 1, no negative arc).
bool isEncodableOID(const QList<int>& arcs) {
    // Fewer than two arcs cannot be written, because the first two arcs share one subidentifier.
    // Under this check {1, 40} fails and {2, 100} passes.
    if (arcs.size() < 2) return false;
    for (int arc : arcs)
        if (arc < 0) return false;
    if (arcs[0] > 2) return false;
    if (arcs[0] < 2 && arcs[1] > 39) return false;
    return true;
}

// Used only to show a refused OID in the log; an empty list gives empty text.
QString oidText(const QList<int>& arcs) {
    QStringList parts;
    for (int arc : arcs) parts << QString::number(arc);
    return parts.join('.');
}

// Refuses a policy the encoders could not write, before the token is touched.
void checkSignaturePolicy(const SigningTask& task) {
    // Without the policy attribute the profile's OIDs are never encoded, so they are not checked.
    if (!task.addSignaturePolicy) return;
    if (!isEncodableOID(task.profile.policyOID)) {
        logError("Refusing signature policy with invalid policy OID '" +
                 logging::shownText(oidText(task.profile.policyOID).toStdString()) + "'");
        // Thrown before initializeSigningContextForSigning in sign(), so nothing on the token has
        // been opened yet.
        throw ERROR_UNDEFINED_SIGNER_EXCEPTION;
    }
    if (!isEncodableOID(task.profile.policyDigestAlgorithmOID)) {
        logError("Refusing signature policy with invalid digest algorithm OID '" +
                 logging::shownText(oidText(task.profile.policyDigestAlgorithmOID).toStdString()) + "'");
        throw ERROR_UNDEFINED_SIGNER_EXCEPTION;
    }
}

// Chooses by the certificate's key type and size. RSA of any size gets SHA-256, while ECC is taken
// only at 256 or 384 bits. Any other key returns false with `out` untouched, and sign() turns that
// into ERROR_INVALID_CERTIFICATE.
bool algorithmsFor(const tev::x509::Certificate& certificate, Algorithms* out) {
    if (certificate.publicKeyType == "RSA") {
        out->kind = KeyKind::RSA;
        out->sha384 = false;
        out->digestLength = 32;
        out->digestOID = kIdSHA256;
        out->signatureOID = kIdSHA256WithRSA;
        return true;
    }
    if (certificate.publicKeyType == "ECC" && certificate.publicKeySize == 256) {
        out->kind = KeyKind::ECDSA;
        out->sha384 = false;
        out->digestLength = 32;
        out->digestOID = kIdSHA256;
        out->signatureOID = kIdECDSAWithSHA256;
        return true;
    }
    if (certificate.publicKeyType == "ECC" && certificate.publicKeySize == 384) {
        out->kind = KeyKind::ECDSA;
        out->sha384 = true;
        out->digestLength = 48;
        out->digestOID = kIdSHA384;
        out->signatureOID = kIdECDSAWithSHA384;
        return true;
    }
    return false;
}

QByteArray digestOf(const Algorithms& algorithms, const QByteArray& bytes) {
    return algorithms.sha384 ? tev::crypto::digestSHA384(bytes)
                             : tev::crypto::digestSHA256(bytes);
}

// QByteArray copies the helper's buffer, which is then released with free().
QByteArray hexToBytes(const QString& hex) {
    char* bytes = nullptr;
    int length = 0;
    hexStringToByteArray(hex.toStdString(), &bytes, &length);
    QByteArray result(bytes, length);
    free(bytes);
    return result;
}

// The NULL parameters are written for every algorithm identifier built through this helper,
// whether digest, RSA or ECDSA.
QString algorithmIdentifierWithNull(const QList<int>& oid) {
    return tev::asn1::encodeSequenceOf({tev::asn1::encodeObjectIdentifier(oid),
                                        tev::asn1::encodeNull()});
}

// A single-valued Attribute: the type followed by a SET holding exactly `value`.
QString attribute(const QList<int>& type, const QString& value) {
    return tev::asn1::encodeSequenceOf(
        {tev::asn1::encodeObjectIdentifier(type), tev::asn1::encodeSet(value)});
}

// RFC 5652 section 11.3: UTCTime for 1950 to 2049, GeneralizedTime outside;
// always in UTC with whole seconds.
QString encodeSigningTimeValue(const QDateTime& requested) {
    QDateTime utc;
    // A null or invalid time, or a year outside 1..9999, falls back to the current UTC time.
    if (!requested.isNull() && requested.isValid()) utc = requested.toUTC();
    if (!utc.isValid() || utc.date().year() < 1 || utc.date().year() > 9999)
        utc = QDateTime::currentDateTimeUtc();
    const QTime t = utc.time();
    // Milliseconds are dropped so the encoded time is whole seconds. 2049-12-31 23:59:59.700 is
    // written as UTCTime 2049-12-31 23:59:59, while any time in 2050 becomes GeneralizedTime.
    utc = QDateTime(utc.date(), QTime(t.hour(), t.minute(), t.second()), Qt::UTC);
    const int year = utc.date().year();
    if (year >= 1950 && year <= 2049) return tev::asn1::encodeUTCTime(utc);
    return tev::asn1::encodeGeneralizedTime(utc);
}

// sign() sets version to 1 before any encoding. The same value is written for both SignedData and
// SignerInfo.
QString encodeCMSVersion(Builder& b) { return tev::asn1::encodeInteger(b.task->version); }

QString encodeDigestAlgorithm(Builder& b) {
    return algorithmIdentifierWithNull(b.algorithms.digestOID);
}

QString encodeSignatureAlgorithm(Builder& b) {
    return algorithmIdentifierWithNull(b.algorithms.signatureOID);
}

QString encodeEncapContentInfo(Builder& b) {
    QList<QString> parts{tev::asn1::encodeObjectIdentifier(kIdData)};
    // Content is embedded under [0] only when attached and non-empty. Otherwise the signature is
    // detached and only the content type is written.
    if (b.task->attached && !b.task->data.isEmpty())
        parts << tev::asn1::encodeTag(0, tev::asn1::encodeOctetString(b.task->data));
    return tev::asn1::encodeSequenceOf(parts);
}

// The certificates field holds the signing certificate alone.
QString encodeCertificates(Builder& b) {
    return tev::asn1::encodeTag(
        0, QString::fromStdString(tev::x509::toHex(b.task->certificate.x509)));
}

// IssuerAndSerialNumber, the signer identifier that goes with version 1.
QString encodeSignerIdentifier(Builder& b) {
    return tev::asn1::encodeSequenceOf({b.issuerNameHex, b.serialNumberHex});
}

// The ESSCertIDv2 leaves out hashAlgorithm, whose RFC 5035 default is SHA-256. The certificate
// hash is therefore SHA-256 whatever key signs.
QString encodeSigningCertificateV2(Builder& b) {
    const QByteArray certHash = tev::x509::calculateDigestSHA256(b.task->certificate.x509);
    const QString generalNames =
        tev::asn1::encodeSequence(tev::asn1::encodeTag(4, b.issuerNameHex));
    const QString issuerSerial =
        tev::asn1::encodeSequenceOf({generalNames, b.serialNumberHex});
    const QString essCertIDv2 =
        tev::asn1::encodeSequenceOf({tev::asn1::encodeOctetString(certHash), issuerSerial});
    // Two wraps: the SEQUENCE OF ESSCertIDv2 holding the one ID, then the SigningCertificateV2
    // SEQUENCE around it.
    return tev::asn1::encodeSequence(tev::asn1::encodeSequence(essCertIDv2));
}

QString encodeSignaturePolicy(SigningTask* task) {
    const SignatureProfile& p = task->profile;
    // This hash algorithm identifier holds only the OID, with no NULL, unlike
    // algorithmIdentifierWithNull.
    const QString hashAlgorithm =
        tev::asn1::encodeSequence(tev::asn1::encodeObjectIdentifier(p.policyDigestAlgorithmOID));
    const QString policyHash = tev::asn1::encodeSequenceOf(
        {hashAlgorithm, tev::asn1::encodeOctetString(p.policyDigest)});
    const QString uriQualifier = tev::asn1::encodeSequenceOf(
        {tev::asn1::encodeObjectIdentifier(kIdQualifierSPuri),
         tev::asn1::encodeIA5String(QString::fromStdString(p.profileDocumentLink))});
    // The UserNotice carries only explicitText, as a UTF8String.
    const QString noticeQualifier = tev::asn1::encodeSequenceOf(
        {tev::asn1::encodeObjectIdentifier(kIdQualifierUserNotice),
         tev::asn1::encodeSequence(
             tev::asn1::encodeUTF8String(QString::fromStdString(p.policyDescription)))});
    const QString qualifiers = tev::asn1::encodeSequenceOf({uriQualifier, noticeQualifier});
    return tev::asn1::encodeSequenceOf(
        {tev::asn1::encodeObjectIdentifier(p.policyOID), policyHash, qualifiers});
}

// DER wants the members of a SET OF in ascending order of their encodings
// (X.690 11.6); verifiers re-encode the attributes before checking the
// signature, so any other order breaks it.
void sortAsDERSetOf(QList<QString>* elements) {
    // Compares the decoded octets, so the order follows the encodings themselves and not their hex
    // text. Each comparison decodes both strings again, and the stable sort keeps equal encodings
    // in insertion order.
    std::stable_sort(elements->begin(), elements->end(), [](const QString& a, const QString& b) {
        return hexToBytes(a) < hexToBytes(b);
    });
}

QString encodeSignedAttributes(Builder& b) {
    SigningTask* task = b.task;
    QList<QString> attributes;
    attributes << attribute(kIdContentType, tev::asn1::encodeObjectIdentifier(kIdData));
    // The signing time is also written whenever a policy is added, even if addSigningTime is
    // false.
    if (task->addSigningTime || task->addSignaturePolicy)
        attributes << attribute(kIdSigningTime, encodeSigningTimeValue(task->signingTime));
    // The digest of the data is computed only when the caller gave none. It is stored in the task,
    // and the messageDigest value is then taken from there.
    if (task->digest.isEmpty()) task->digest = digestOf(b.algorithms, task->data);
    attributes << attribute(kIdMessageDigest, tev::asn1::encodeOctetString(task->digest));
    attributes << attribute(kIdSigningCertificateV2, encodeSigningCertificateV2(b));
    if (task->addSignaturePolicy) {
        logInfo("Adding Signature Profile " + logging::shownText(task->profile.policyDescription));
        attributes << attribute(kIdSignaturePolicy, encodeSignaturePolicy(task));
    }
    sortAsDERSetOf(&attributes);
    // Written with the [0] tag as it appears in SignerInfo; encodeSignature swaps the tag back
    // before hashing.
    return tev::asn1::encodeTag(0, attributes);
}

QString encodeSignature(Builder& b, const QString& signedAttributes) {
    // The signature covers the attributes with their universal SET OF tag.
    const QByteArray signedOctets = hexToBytes(QStringLiteral("31") + signedAttributes.mid(2));
    const QByteArray digest = digestOf(b.algorithms, signedOctets);
    logInfo(b.algorithms.sha384 ? "Digest algorithm: SHA384" : "Digest algorithm: SHA256");

    tev::quessel::Signature signature;
    if (b.algorithms.kind == KeyKind::RSA) {
        // Always names SHA-256, which matches algorithmsFor giving RSA keys only SHA-256.
        const QString digestInfo = tev::asn1::encodeSequenceOf(
            {algorithmIdentifierWithNull(kIdSHA256), tev::asn1::encodeOctetString(digest)});
        signature.data = hexToBytes(digestInfo);
    } else {
        signature.data = digest;
    }
    tev::quessel::pkcs11::signDigestWithProvidedSlotAndCertificate(b.context, &signature);
    // An empty value from the token is the only failure detected here, and it ends the signing
    // with an exception.
    if (signature.signature.isEmpty()) {
        logError("The token returned no signature value");
        throw ERROR_CANNOT_SIGN_CMS_DOCUMENT;
    }
    return tev::asn1::encodeOctetString(signature.signature);
}

QString encodeSignerInfo(Builder& b) {
    // Built once, so the very string that is signed is also the one written into the SignerInfo.
    // The array follows SignerInfo's field order.
    const QString signedAttributes = encodeSignedAttributes(b);
    const QString parts[] = {encodeCMSVersion(b),
                             encodeSignerIdentifier(b),
                             encodeDigestAlgorithm(b),
                             signedAttributes,
                             encodeSignatureAlgorithm(b),
                             encodeSignature(b, signedAttributes)};
    return tev::asn1::encodeSequenceOf(QList<QString>(std::begin(parts), std::end(parts)));
}

QString encodeSignerInfos(Builder& b) { return tev::asn1::encodeSet(encodeSignerInfo(b)); }

QString encodeContentInfo(Builder& b) {
    // The signer info is built first: it is the step that reaches the token.
    const QString signerInfos = encodeSignerInfos(b);
    // The digestAlgorithms SET holds the one digest algorithm of the single signer.
    const QString signedData = tev::asn1::encodeSequenceOf(
        {encodeCMSVersion(b), tev::asn1::encodeSet(encodeDigestAlgorithm(b)),
         encodeEncapContentInfo(b), encodeCertificates(b), signerInfos});
    return tev::asn1::encodeSequenceOf(
        {tev::asn1::encodeObjectIdentifier(kIdSignedData), tev::asn1::encodeTag(0, signedData)});
}

// Steps in order: check the policy, open the token context, fetch the certificate, check the key
// and digest, derive issuer and serial, then encode. It returns the value from
// initializeSigningContextForSigning, and every failure detected here is thrown as an error code.
int sign(QByteArray* out, SigningTask* task, const char* startText, const char* endText) {
    logInfo("--------------------------------------------");
    logInfo(startText);

    checkSignaturePolicy(*task);

    tev::quessel::pkcs11::SignerContext context;
    context.driverName = task->libraryName;
    context.libraryPath = task->modulePath;
    context.pin = task->pin;
    context.slotId = task->slotId;
    // Whatever the job still holds on the token when this function leaves
    // early (session, module, module lock) is released with the context.

    const int prepared = tev::quessel::pkcs11::initializeSigningContextForSigning(&context);
    task->certificate =
        tev::quessel::pkcs11::getCertificateWithProvidedSerialNumber(&context, task->certSerialNumber);
    // Must be set before encodeContentInfo, which reads it for both versions.
    task->version = 1;
    // The context keeps a pointer into the task, and the task outlives the context within this
    // call.
    context.certificate = &task->certificate;

    Builder b;
    b.task = task;
    b.context = &context;
    if (task->certificate.x509 == nullptr) {
        logError("No signing certificate with serial number " + logging::shownText(task->certSerialNumber));
        throw ERROR_NO_CERTIFICATE_WITH_SERIAL_NUMBER;
    }
    if (!algorithmsFor(task->certificate, &b.algorithms)) {
        logError("Cannot sign with a " + task->certificate.publicKeyType + " key of " +
                 std::to_string(task->certificate.publicKeySize) + " bits");
        throw ERROR_INVALID_CERTIFICATE;
    }
    // An empty digest passes and is computed later from the data. A 32-byte digest with an ECC
    // P-384 certificate is refused, since 32 differs from 48.
    if (!task->digest.isEmpty() && task->digest.size() != b.algorithms.digestLength) {
        logError("The digest of " + std::to_string(task->digest.size()) +
                 " bytes does not fit the digest algorithm of the signing key (" +
                 std::to_string(b.algorithms.digestLength) + " bytes)");
        throw ERROR_INVALID_DIGEST;
    }

    char* issuerDer = nullptr;
    int issuerLength = 0;
    tev::x509::getIssuerAttributesDataAsHex(task->certificate.x509, &issuerDer, &issuerLength);
    if (issuerDer == nullptr || issuerLength <= 0) {
        logError("The signing certificate has no issuer name");
        throw ERROR_INVALID_CERTIFICATE;
    }
    // The helper's bytes become hex text here, matching the hex form the encoders take.
    b.issuerNameHex = QString::fromLatin1(QByteArray(issuerDer, issuerLength).toHex());
    // The certificate's serial number passes through BigInteger's text form into encodeInteger.
    b.serialNumberHex = tev::asn1::encodeInteger(
        static_cast<std::string>(BigInteger(task->certificate.serialNumber)));

    *out = encodeContentInfo(b).toLatin1();

    logInfo(endText);
    return prepared;
}

}  // namespace

// Differs from signDigest only in its log texts. Whether data or a given digest is signed depends
// on task->digest.
int signData(QByteArray* out, SigningTask* task) {
    return sign(out, task, "Starting generating CaDES signature",
                "Completed generating CaDES signature");
}

// Same path as signData. A digest already in the task is used as the messageDigest instead of
// hashing the data.
int signDigest(QByteArray* out, SigningTask* task) {
    return sign(out, task, "Starting signing digest", "Completed signing digest");
}

}  // namespace cades
}  // namespace quessel
}  // namespace tev
