/*
 * Registers the Qt resource bundle once per process, then reads the smart-card configuration XML
 * from it and returns it as UTF-8 bytes; each reader calls ensureRegistered before opening a
 * resource path.
 */
#include "tev-resources.h"

#include <QFile>
#include <QTextStream>
#include <QtGlobal>
#include <mutex>

// Q_INIT_RESOURCE must be used outside any namespace.
static void registerCorvaneResources() { Q_INIT_RESOURCE(corvane); }

namespace tev {
namespace resources {

void ensureRegistered() {
    static std::once_flag once;
    // call_once runs the registration only once, even when several threads ask for resources at
    // the same time.
    std::call_once(once, registerCorvaneResources);
}

QByteArray smartCardConfiguration() {
    ensureRegistered();
    QFile resource(":/new/rs/smartcard-config.xml");
    resource.open(QIODevice::ReadOnly | QIODevice::Text);
    QTextStream stream(&resource);
    return stream.readAll().toUtf8();
}

}  // namespace resources
}  // namespace tev
