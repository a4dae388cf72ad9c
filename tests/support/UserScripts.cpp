/*
 * Adds three no-op shell scripts to a package in the order pre.sh, clean.sh, post.sh, stopping at
 * the first payload that fails; chunks added before the failure stay in the writer.
 */
#include "UserScripts.h"

#include "tools/pkgwriter/PackageWriter.h"
#include "tools/pkgwriter/ScriptPayload.h"

bool addQuietUserScripts(PackageWriter &writer, QString *error)
{
    for (const char *name : {"pre.sh", "clean.sh", "post.sh"}) {
        ScriptPayloadFields script;
        script.name = QLatin1String(name);
        script.condition = ScriptPayloadFields::ordinaryScript;
        script.script = "#!/bin/sh\nexit 0\n";
        ChunkPayload payload;
        if (!script.payload(payload, error))
            return false;
        writer.addChunk(ScriptPayloadFields::chunkType, payload);
    }
    return true;
}
