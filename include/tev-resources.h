// Access to the resources compiled into the engine (card database, client script).
#pragma once

#include <QByteArray>

namespace tev {
namespace resources {

// Registers the compiled-in resources with Qt's resource system. Idempotent;
// the engine calls it before reading ":/new/rs/...".
void ensureRegistered();

// The compiled-in card database (smartcard-config.xml), read as text.
QByteArray smartCardConfiguration();

}  // namespace resources
}  // namespace tev
