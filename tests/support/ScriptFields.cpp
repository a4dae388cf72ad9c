/*
 * Builds shell script text and script chunk fields for package tests, setting just the values it
 * is given.
 */
#include "tests/support/ScriptFields.h"

QByteArray shellScript(const QByteArray &body)
{
    return "#!/bin/sh\n" + body + "\n";
}

ScriptPayloadFields script(const QString &name, quint16 condition, const QByteArray &bytes)
{
    ScriptPayloadFields fields;
    fields.name = name;
    fields.condition = condition;
    fields.script = bytes;
    return fields;
}
