/*
 * Serves one JSONP request: the callback name and the Base64 "parameters" are read from the
 * request. An unsafe callback is refused with a bare error envelope; otherwise the answer is
 * written as callback(answer). processRequest decodes and parses the parameters, and dispatch
 * picks the command by the "action" member, using only the JSONP rows of the route table.
 * Exceptions from a command are turned into an error envelope, so the wrapper is closed around
 * some JSON text.
 */
#include "zuservicecontroller.h"

#include "quessel-commons.h"
#include "request-envelope.h"
#include "tessaly-request.h"
#include "tessaly-response.h"
#include "tev-commons.h"
#include "tev-logging.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

using tev::quessel::ERROR_UNDEFINED_SIGNER_EXCEPTION;
using tev::quessel::errorEnvelope;
using corvane::envelope::separatorLine;
using tev::logging::shownText;

namespace {

std::string dispatch(const QJsonObject& request) {
    // A missing or non-string action reads as empty, which matches no route and gets the
    // undefined-action error.
    const std::string action = request.value("action").toString().toStdString();
    LOG(INFO) << "Zu Service: " << "Action : " << shownText(action);
    LOG(INFO) << "Zu Service: " << separatorLine();
    if (const auto* route = corvane::envelope::findRoute(action, corvane::envelope::Endpoint::Jsonp)) {
        return route->command(request);
    }
    LOG(ERROR) << "Zu Service: " << "Undefined action: " << shownText(action);
    return errorEnvelope(ERROR_UNDEFINED_SIGNER_EXCEPTION);
}

}  // namespace

ZuServiceController::ZuServiceController(QObject* parent) : tessaly::HttpRequestHandler(parent) {}

void ZuServiceController::service(tessaly::HttpRequest& request, tessaly::HttpResponse& response) {
    const QByteArray callback = request.getParameter("callback");
    const QByteArray parameters = request.getParameter("parameters");
    // Logged whatever it holds, also when it is refused below: the log
    // escapes what could break or forge a line.
    LOG(INFO) << "Zu Service: " << "Callback: " << shownText(callback.toStdString());
    LOG(INFO) << "Zu Service: " << "User URL: " << shownText(request.getHeader("Referer").toStdString());

    // A refused callback gets the envelope alone, with no wrapper, since no name was written.
    if (!corvane::envelope::isSafeCallbackName(callback)) {
        // Echoing an arbitrary callback would let any text become script in
        // the page that loads the answer.
        LOG(ERROR) << "Zu Service: " << "Refused callback name";
        response.write(QByteArray::fromStdString(errorEnvelope(ERROR_UNDEFINED_SIGNER_EXCEPTION)), true);
        return;
    }
    // The opening part goes out before the answer is computed, so the closing ")" below must
    // follow whatever processRequest returns.
    response.write(callback + "(", false);
    const QByteArray answer = processRequest(
        request.getPeerAddress().toString().toStdString(), parameters.toStdString());
    response.write(answer, false);
    response.write(")", true);
}

QByteArray ZuServiceController::processRequest(const std::string& /*peerAddress*/,
                                               const std::string& parameters) {
    const std::string decoded = base64_decode(parameters);
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(decoded), &parseError);
    std::string answer;
    // Here the raw message is logged only when it fails to parse, and then through maskPinsForLog
    // so a "pincode" value stays out of the log.
    if (parseError.error != QJsonParseError::NoError) {
        LOG(INFO) << "Zu Service: " << "The incoming message: " << shownText(tev::quessel::maskPinsForLog(decoded));
        answer = errorEnvelope(ERROR_UNDEFINED_SIGNER_EXCEPTION);
    } else {
        try {
            // A top-level JSON array gives an empty object here, so it too ends as an undefined
            // action.
            answer = dispatch(document.object());
        } catch (...) {
            answer = corvane::envelope::answerForCaughtException("Zu Service: ",
                                                                 corvane::envelope::RawValues::SentAsCode);
        }
    }
    LOG(INFO) << "Zu Service: " << separatorLine();
    return QByteArray::fromStdString(answer);
}
