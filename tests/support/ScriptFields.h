#pragma once

#include "tools/pkgwriter/ScriptPayload.h"

#include <QByteArray>
#include <QString>

// A shell script running `body`.
QByteArray shellScript(const QByteArray &body);

// A script chunk's fields: its name, its condition and the script itself.
ScriptPayloadFields script(const QString &name, quint16 condition, const QByteArray &bytes);
