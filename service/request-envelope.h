// Pieces of the request envelope shared by the two front ends (JSONP controller
// and WebSocket dispatcher).
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <string>

namespace corvane {
namespace envelope {

// The error envelope and the PIN masking of logged request texts are the
// command layer's (tev::quessel::errorEnvelope, tev::quessel::maskPinsForLog).

// True when `callback` may be written in front of "(" in a JSONP answer: a
// JavaScript identifier path such as `cb`, `$jsonp_12` or `app.on.answer`.
// The empty name is accepted too (the answer is then a bare parenthesised
// expression, which a page can still evaluate harmlessly).
bool isSafeCallbackName(const QByteArray& callback);

// One row of an action table: the exact "action" text and its command.
struct Route {
    const char* action;
    std::string (*command)(const QJsonObject& request);
};

// The command for `action`, compared exactly and in table order, or null.
// The JSONP endpoint serves the first eight actions (initialize, listings and
// the five signings); the WebSocket endpoint also the identity-card actions
// and card-activity monitoring.
enum class Endpoint { Jsonp, WebSocket };
const Route* findRoute(const std::string& action, Endpoint endpoint);

// What the exception being handled means to the caller (call it inside a
// catch block; it rethrows to look): a thrown int is sent as that response
// code, a `const char*`, a std::exception and anything else as 12, each after
// its ERROR line under `logPrefix`. The endpoints differ only in a raw PKCS#11
// value (unsigned long): the JSONP controller sends it in unsigned decimal,
// the WebSocket dispatcher answers it 12 like any exception it does not know.
enum class RawValues { SentAsCode, Undefined };
std::string answerForCaughtException(const char* logPrefix, RawValues rawValues);

// The 131-dash separator line of the request log.
const std::string& separatorLine();

}  // namespace envelope
}  // namespace corvane
