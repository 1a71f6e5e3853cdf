// The response codes: the one table of the numbers that travel as
// "responseCode", thrown as int (or returned) by every layer below the
// commands. Kept apart from the command layer so that the token, card and
// signature layers name the codes they use without depending on the commands.
#pragma once

namespace tev {
namespace quessel {

// ---- response codes ------------------------------------------------------------
// The numbers the client script declares; the agent sends those noted. Plain
// ints, because the catch handlers of the dispatchers catch int.
constexpr int RESPONSE_SUCCESSFUL = 0;
constexpr int ERROR_NO_CLIENT = 1;
constexpr int ERROR_CANNOT_INITIALIZE_SIGNER = 2;
constexpr int ERROR_CANNOT_START_QUESSEL_CLIENT = 4;
constexpr int ERROR_INVALID_CERTIFICATE = 5;
constexpr int ERROR_INVALID_CERTIFICATE_SERIAL_NUMBER = 6;
constexpr int ERROR_NO_SIGNING_CERTIFICATE_FOUND = 7;
constexpr int ERROR_NO_TERMINAL_FOUND = 8;                          // sent: no card / reader
constexpr int ERROR_NO_TERMINAL_FOR_PROVIDED_SLOT_ID_AND_CARD_TYPE = 9;
constexpr int ERROR_SIGNER_IS_NOT_INITIALIZED = 10;
constexpr int ERROR_SMART_CARD_EXCEPTION = 11;
constexpr int ERROR_UNDEFINED_SIGNER_EXCEPTION = 12;                // sent by the dispatchers; unencodable policy OID
constexpr int ERROR_CANNOT_LOAD_POLICY_FILE = 13;
constexpr int ERROR_INVALID_CMS_CONTENT_TO_SIGN = 14;
constexpr int ERROR_CANNOT_SET_SIGNING_TIME = 15;
constexpr int ERROR_CANNOT_LOGIN_TO_THE_SIGNER = 16;                // sent: card refused VERIFY otherwise
constexpr int ERROR_CANNOT_SIGN_CMS_DOCUMENT = 17;
constexpr int ERROR_CANNOT_LOGOUT_SIGNER = 18;
constexpr int ERROR_CANNOT_VALIDATE_CERTIFICATE = 19;
constexpr int ERROR_CERTIFICATE_REVOCATION_CHECK_FAILURE = 21;
constexpr int ERROR_CERTIFICATE_SELF_CHECK_FAILURE = 22;
constexpr int ERROR_CERTIFICATE_NO_TRUSTED_CERT_FOUND = 23;         // sent: no certificate / expired one
constexpr int ERROR_CERTIFICATE_PATH_VALIDATION_FAILURE = 24;
constexpr int ERROR_CERTIFICATE_NOT_CHECKED = 25;
constexpr int ERROR_INVALID_PIN = 27;                               // sent
constexpr int ERROR_NO_DRIVER_FOUND = 28;
constexpr int ERROR_NO_EXTENSION = 29;
constexpr int ERROR_INVALID_SLOT_ID = 30;                           // sent: invalid-input answers
constexpr int ERROR_QUESSEL_CANNOT_LOAD_PKCS11_DRIVER = 31;
constexpr int ERROR_CANNOT_OPEN_CERTIFICATE_STORAGE = 32;
constexpr int ERROR_CANNOT_RETRIEVE_LIST_OF_CERTIFICATES = 33;      // sent
constexpr int ERROR_CANNOT_PARSE_CERTIFICATE_INFORMATION = 34;      // sent: unreadable identity card certificate
constexpr int ERROR_CANNOT_CLOSE_CERTIFICATE_STORAGE = 35;
constexpr int ERROR_CANNOT_LOAD_DRIVER = 37;
constexpr int ERROR_PIN_LOCKED = 38;                                // sent
constexpr int ERROR_PIN_EXPIRED = 39;                               // sent
constexpr int ERROR_CANNOT_LOGIN_TO_SMARTCARD = 40;
constexpr int ERROR_INVALID_DIGEST = 41;                            // sent
constexpr int ERROR_NO_PUBLIC_KEY_FOUND = 42;
constexpr int ERROR_UNDEFINED_ACTION = 43;
constexpr int ERROR_NO_PRIVATE_KEY_FOUND_CORRESPONDING_TO_PUBLIC_KEY = 44;
constexpr int ERROR_INVALID_XML_FORMAT = 51;                        // sent
constexpr int ERROR_INVALID_XML_SIGNATURE_TARGET = 52;              // sent
constexpr int ERROR_INVALID_SIGNATURE_STRUCTURE = 53;               // sent
constexpr int ERROR_TASK_TIMEOUT = 61;
constexpr int ERROR_INVALID_NONCE = 62;
constexpr int ERROR_NOT_BROWSER_CHROME = 900;
constexpr int ERROR_BROWSER_NOT_SUPPORTED_PLEASE_REFRESH = 901;
constexpr int ERROR_UNDEFINED = 1000;
constexpr int ERROR_DISCONNECT = 1001;
// Not in the client's table: the token holds no certificate with the serial.
constexpr int ERROR_NO_CERTIFICATE_WITH_SERIAL_NUMBER = 516;

}  // namespace quessel
}  // namespace tev
