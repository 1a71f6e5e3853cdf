// The key-pair storage entry of corvane-universal: opens a logged-in session
// on the token for the caller, who then stores and releases (no caller yet).
#include "quessel-codes.h"
#include "tev-logging.h"
#include "tev-pkcs11.h"

namespace tev {
namespace quessel {
namespace pkcs11 {

int storeRsaPublicPrivateKeyPair(SignerContext* context, const QByteArray&, const QString&, const QByteArray&,
                                 const QByteArray&) {
    auto releaseAll = [context] {
        endSession(context);
        finalize(context);
        unloadPKCS11LibraryDynamically(context);
    };
    loadPKCS11LibraryDynamically(context);
    initializePKCS11AfterLoadingLibrary(context);
    const CK_RV opened = openSessionOnProvidedSlotOfSmartCard(context);
    if (opened != CKR_OK) {
        LOG(ERROR) << "PKCS11 : " << "Cancelling list of objects - Cannot start session on smart card due to " << opened;
        releaseAll();
        throw ERROR_CANNOT_RETRIEVE_LIST_OF_CERTIFICATES;
    }
    LOG(INFO) << "PKCS11 : " << "Slot ID (0): " << context->slotId;
    LOG(INFO) << "PKCS11 : " << "Session handle (0): " << context->session;
    const CK_RV login = loginToSmartCardAfterStartingSessionOnSlot(context);
    if (login == CKR_OK) return 0;
    LOG(ERROR) << "PKCS11 : " << "Cancelling signing due to error code " << login;
    releaseAll();
    throwLoginFailure(login);
}

}  // namespace pkcs11
}  // namespace quessel
}  // namespace tev
