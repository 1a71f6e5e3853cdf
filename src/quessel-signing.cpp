// Signing wrappers: one task per request, handed to its builder; the time the
// signing took goes to the log. Failures of the builders and of the token
// layer pass through unchanged.
#include "quessel-signing.h"

#include <QElapsedTimer>
#include <string>

#include "quessel-codes.h"
#include "tev-cades.h"
#include "tev-logging.h"
#include "tev-pkcs11.h"
#include "tev-xades.h"

#include <memory>

namespace tev {
namespace quessel {

namespace {

// The ready-digest form signs SHA-256 digests only.
constexpr int kReadyDigestLength = 32;

// The CAdES and XAdES profiles have the same members.
template <typename Profile>
void copyProfile(const Profile& from, Profile* to) {
    // Only these five members are copied; any other member of the destination profile keeps the
    // value it already had.
    to->policyOID = from.policyOID;
    to->policyDigestAlgorithmOID = from.policyDigestAlgorithmOID;
    to->policyDigest = from.policyDigest;
    to->profileDocumentLink = from.profileDocumentLink;
    to->policyDescription = from.policyDescription;
}

// What every CAdES and XAdES task takes from the request alike; the profile
// only when a policy is asked for.
template <typename Task, typename Profile>
void addressTask(Task* task, const std::string& libraryName, const QString& modulePath, const std::string& pin,
                 const std::string& certSerialNumber, int slotId, bool addSigningTime,
                 const QDateTime& signingTime, bool addSignaturePolicy, const Profile& profile) {
    // The same template fills both the CAdES and the XAdES task, so any task type used here must
    // have every member assigned below under the same name.
    task->libraryName = libraryName;
    task->modulePath = modulePath;
    task->pin = pin;
    task->certSerialNumber = certSerialNumber;
    task->addSigningTime = addSigningTime;
    task->signingTime = signingTime;
    task->slotId = slotId;
    // When no policy is asked for, neither addSignaturePolicy nor profile is written, so both keep
    // whatever the task was constructed with.
    if (addSignaturePolicy) {
        task->addSignaturePolicy = true;
        copyProfile(profile, &task->profile);
    }
}

}  // namespace

// certSerialNumber is taken by value, unlike in the other wrappers. The return code and the
// signature the token layer writes reach the caller as they are, with no logging or timing.
int signPKCS1(const std::string& libraryName, const QString& modulePath, const std::string& pin,
              std::string certSerialNumber, int slotId, const QByteArray& digest,
              QByteArray* signature) {
    return tev::quessel::pkcs11::signPKCS1_Padding_1_5(libraryName, modulePath, pin,
                                                       certSerialNumber, slotId, digest,
                                                       signature);
}

std::string signCaDES_BES(const std::string& libraryName, const QString& modulePath,
                          const std::string& pin, const std::string& certSerialNumber, int slotId,
                          bool addSigningTime, QDateTime signingTime, bool addSignaturePolicy,
                          cades::SignatureProfile profile, QByteArray data, bool attached) {
    // The timer starts before the task is built, so the logged time covers task setup as well as
    // the signing itself.
    cades::SigningTask task;
    QElapsedTimer clock;
    clock.start();

    addressTask(&task, libraryName, modulePath, pin, certSerialNumber, slotId, addSigningTime, signingTime,
                addSignaturePolicy, profile);
    task.data = data;
    // The payload and the attached choice are the only fields this form adds to the shared request
    // fields.
    task.attached = attached;

    QByteArray result;
    // signData's return value is not read here, so the result is only what signData left in
    // result.
    cades::signData(&result, &task);
    // This line is reached only if signData returns; an exception from it skips the log line.
    LOG(INFO) << "Quessel : " << "Completed signing in " << clock.elapsed() << " ms.";
    // toStdString keeps the full byte count, so zero bytes inside the encoded signature survive
    // the conversion.
    return result.toStdString();
}

std::string signCaDES_BES_WithDigestAsBase64(const std::string& libraryName,
                                             const QString& modulePath, const std::string& pin,
                                             const std::string& certSerialNumber, int slotId,
                                             bool addSigningTime, QDateTime signingTime,
                                             bool addSignaturePolicy,
                                             cades::SignatureProfile profile,
                                             const char* digestHex) {
    cades::SigningTask task;
    QElapsedTimer clock;
    clock.start();

    // The task is filled before the digest is checked, but nothing reaches the token until
    // signDigest, so a rejected digest never touches the token.
    addressTask(&task, libraryName, modulePath, pin, certSerialNumber, slotId, addSigningTime, signingTime,
                addSignaturePolicy, profile);

    // Despite the name the digest arrives as hex; characters that are not
    // hex digits are skipped.
    task.digest = QByteArray::fromHex(QByteArray(digestHex != nullptr ? digestHex : ""));
    // Only a digest is present, so there is no content that could be attached.
    task.attached = false;
    // A null digestHex, an empty string and a string with no hex digits all end up here as an
    // empty digest.
    if (task.digest.isEmpty()) {
        LOG(INFO) << "Quessel : " << "No digest is provided to be signed";
        // The error code is thrown rather than returned, so callers must catch it instead of
        // testing the returned string.
        throw ERROR_INVALID_DIGEST;
    }
    // For example, 64 hex characters decode to 32 bytes and pass. A 40-character hex string
    // decodes to 20 bytes and is rejected with the size logged.
    if (task.digest.size() != kReadyDigestLength) {
        LOG(INFO) << "Quessel : " << "The data digest to be signed is invalid "
                  << task.digest.size();
        throw ERROR_INVALID_DIGEST;
    }

    QByteArray result;
    cades::signDigest(&result, &task);
    LOG(INFO) << "Quessel : " << "completed signing in " << clock.elapsed() << " ms.";
    return result.toStdString();
}

// ---- XAdES wrappers ---------------------------------------------------------
// signXadesBESEnveloping and signXadesBESEnveloped are defined below by the
// XAdES builder's owner.

namespace {

// The XAdES task as the request brings it; the builder fills the rest.
std::unique_ptr<xades::SigningTask> makeXadesTask(
    const std::string& libraryName, const QString& modulePath, const std::string& pin,
    const std::string& certSerialNumber, int slotId, const std::string& signatureNodeXPath,
    const std::string& nodeToSignXPath, const std::string& signerClaimedRole, bool addSigningTime,
    const QDateTime& signingTime, bool addSignaturePolicy, const xades::SignatureProfile& profile,
    QByteArray* data, xades::SigningMode mode) {
    // The task is heap-allocated and owned by the returned pointer, so the calling wrapper owns it
    // for the length of the call.
    auto task = std::make_unique<xades::SigningTask>();
    addressTask(task.get(), libraryName, modulePath, pin, certSerialNumber, slotId, addSigningTime, signingTime,
                addSignaturePolicy, profile);
    task->signatureNodeXPath = signatureNodeXPath;
    task->nodeToSignXPath = nodeToSignXPath;
    task->signerClaimedRole = signerClaimedRole;
    // Only the pointer is stored. The caller's buffer must stay valid until the builder returns,
    // since the task reads through it.
    task->data = data;
    // The mode comes from the wrapper, so each public XAdES entry point fixes its own mode.
    task->mode = mode;
    return task;
}

// A failed builder's output is never handed on.
void throwOnFailure(int code, const char* operation, QByteArray* out, int outSizeBefore) {
    // A code of zero means success; every non-zero code is treated as a failure.
    if (code == 0) return;
    // Anything the builder appended is cut off, but bytes already in out are kept. For example, if
    // out held 10 bytes and the builder appended 300 before failing, out goes back to 10 bytes.
    out->truncate(outSizeBefore);
    LOG(ERROR) << "Quessel : " << "Cannot perform " << operation << " due to code " << code;
    // The builder's own int code is thrown unchanged, so callers catch an int.
    throw code;
}

}  // namespace

int signXadesBESEnveloping(const std::string& libraryName, const QString& modulePath,
                           const std::string& pin, const std::string& certSerialNumber, int slotId,
                           const std::string& signatureNodeXPath,
                           const std::string& nodeToSignXPath,
                           const std::string& signerClaimedRole, bool addSigningTime,
                           const QDateTime& signingTime, bool addSignaturePolicy,
                           const xades::SignatureProfile& profile, QByteArray* data,
                           QByteArray* out) {
    QElapsedTimer clock;
    clock.start();
    // Released on every road, the thrown ones included.
    std::unique_ptr<xades::SigningTask> task =
        makeXadesTask(libraryName, modulePath, pin, certSerialNumber, slotId, signatureNodeXPath,
                      nodeToSignXPath, signerClaimedRole, addSigningTime, signingTime,
                      addSignaturePolicy, profile, data, xades::MODE_ENVELOPING);
    // The size is taken before the builder runs so a failure can roll out back to exactly this
    // length.
    const int outSizeBefore = out->size();
    const int code = xades::signXadesBESEnveloping(out, task.get());
    throwOnFailure(code, "signXadesBESEnveloping", out, outSizeBefore);
    LOG(INFO) << "Quessel : " << "Completed signing in " << clock.elapsed() << " ms.";
    // Zero is the only value ever returned; every failure leaves this function as a thrown code
    // instead.
    return 0;
}

int signXadesBESEnveloped(const std::string& libraryName, const QString& modulePath,
                          const std::string& pin, const std::string& certSerialNumber, int slotId,
                          const std::string& signatureNodeXPath,
                          const std::string& nodeToSignXPath,
                          const std::string& signerClaimedRole, bool addSigningTime,
                          const QDateTime& signingTime, bool addSignaturePolicy,
                          bool addCounterSignature, const xades::SignatureProfile& profile,
                          QByteArray* data, QByteArray* out) {
    QElapsedTimer clock;
    clock.start();
    std::unique_ptr<xades::SigningTask> task =
        makeXadesTask(libraryName, modulePath, pin, certSerialNumber, slotId, signatureNodeXPath,
                      nodeToSignXPath, signerClaimedRole, addSigningTime, signingTime,
                      addSignaturePolicy, profile, data, xades::MODE_ENVELOPED);
    // Only the enveloped form carries a counter-signature flag. It is set after makeXadesTask
    // because that helper does not take it.
    task->addCounterSignature = addCounterSignature;
    const int outSizeBefore = out->size();
    const int code = xades::signXadesBESEnveloped(out, task.get());
    // The same rollback applies here, so a failed enveloped signing leaves out as the caller
    // passed it in.
    throwOnFailure(code, "signXadesBESEnveloped", out, outSizeBefore);
    // Like the other wrappers, this logs only on success, after the rollback check has passed.
    LOG(INFO) << "Quessel : " << "Completed signing in " << clock.elapsed() << " ms.";
    return 0;
}

}  // namespace quessel
}  // namespace tev
