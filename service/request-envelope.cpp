/*
 * Holds the action table and helpers that both request front ends share: route lookup, a check on
 * JSONP callback names, the log separator line, and turning a caught exception into an error
 * answer. findRoute walks kRoutes in order and returns the first row whose action text matches
 * exactly. The JSONP endpoint only sees the first rows of the table. answerForCaughtException must
 * run inside a catch handler, because it rethrows the exception in flight to sort it by type.
 */
#include "request-envelope.h"

#include "quessel-commons.h"
#include "tev-logging.h"

#include <exception>
#include <iterator>

namespace corvane {
namespace envelope {

namespace {

// In compare order; the JSONP endpoint stops after the first eight rows.
const Route kRoutes[] = {
    {"initialize", tev::quessel::initializeAsJSON},
    {"listCardTypeAndSlots", tev::quessel::listCardTypeAndSlotsAsJSON},
    {"listSignerCertificatesAsJSON", tev::quessel::listSignerCertificatesAsJSON},
    {"signPKCS1Padding1.5", tev::quessel::signPKCS1AsJSON},
    {"signCAdES_BES", tev::quessel::signCadesBesAsJSON},
    {"signCAdES_BES_Digest", tev::quessel::signCadesBesWithDigestAsJSON},
    {"signXaDES_BES_Enveloping", tev::quessel::signXadesBesEnvelopingAsJSON},
    {"signXaDES_BES_Enveloped", tev::quessel::signXadesBesEnvelopedAsJSON},
    {"listTCKKReaders", tev::quessel::listTCKKReadersAsJSON},
    {"retrieveTCKKCertificate", tev::quessel::retrieveTCKKCertificateFromReaderAsJSON},
    {"sign_with_TCKK_Certificate", tev::quessel::signWithTCKKCertificateAsJSON},
    {"monitorSmartCardActivity", tev::quessel::monitorCardEventsAsJSON},
};
// JSONP sees rows 0 to 7 only, so its actions must stay at the front: a row inserted above
// "signXaDES_BES_Enveloped" would push that action to index 8 and out of JSONP's reach.
constexpr size_t kJsonpRouteCount = 8;

}  // namespace

const Route* findRoute(const std::string& action, Endpoint endpoint) {
    const size_t count = endpoint == Endpoint::Jsonp ? kJsonpRouteCount : std::size(kRoutes);
    for (size_t i = 0; i < count; ++i) {
        // Exact, case-sensitive content match: "Initialize" finds nothing and the function returns
        // null.
        if (action == kRoutes[i].action) return &kRoutes[i];
    }
    return nullptr;
}

bool isSafeCallbackName(const QByteArray& callback) {
    if (callback.isEmpty()) return true;
    auto identStart = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$';
    };
    // The first character is checked on its own so a name cannot start with a digit or '.': "1cb"
    // and ".x" are refused, "app.on" passes. Any byte outside ASCII fails every range.
    if (!identStart(callback[0])) return false;
    for (char c : callback) {
        if (!(identStart(c) || (c >= '0' && c <= '9') || c == '.')) return false;
    }
    return true;
}

const std::string& separatorLine() {
    static const std::string line(131, '-');
    return line;
}

std::string answerForCaughtException(const char* logPrefix, RawValues rawValues) {
    using tev::quessel::errorEnvelope;
    try {
        // Rethrows the active exception; called outside a handler this ends the program through
        // std::terminate.
        throw;
    } catch (int code) {
        LOG(ERROR) << logPrefix << "Exception caught - Error code: " << code;
        return errorEnvelope(code);
    } catch (unsigned long code) {
        // Under RawValues::Undefined the value is not sent, and control falls through to the
        // generic answer below.
        if (rawValues == RawValues::SentAsCode) {
            LOG(ERROR) << logPrefix << "Exception caught - Error code: " << code;
            return errorEnvelope(code);
        }
        LOG(ERROR) << logPrefix << "Exception caught - Undefined";
    } catch (const char* text) {
        LOG(ERROR) << logPrefix << "Exception caught - Error code (2): " << (text ? text : "");
    } catch (const std::exception& e) {
        LOG(ERROR) << logPrefix << "Exception caught - Error code (3): " << e.what();
    } catch (...) {
        LOG(ERROR) << logPrefix << "Exception caught - Undefined";
    }
    return errorEnvelope(tev::quessel::ERROR_UNDEFINED_SIGNER_EXCEPTION);
}

}  // namespace envelope
}  // namespace corvane
