/*
 * Builds a system file chunk's payload with the package writer's own field type; a failed build is
 * reported as a test failure, yet the payload is still returned.
 */
#include "tests/support/SysFileChunk.h"

#include "tools/pkgwriter/SysFilePayload.h"

#include <gtest/gtest.h>

ChunkPayload sysFilePayload(const QByteArray &content, const QByteArray &digest)
{
    SysFilePayloadFields fields;
    fields.content = content;
    fields.digest = digest;
    ChunkPayload payload;
    QString error;
    EXPECT_TRUE(fields.payload(payload, &error)) << error.toStdString();
    return payload;
}
