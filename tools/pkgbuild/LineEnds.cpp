/*
 * Streams the source through one reused buffer, carrying a single flag from byte to byte and
 * across reads: whether a CR is still owed to the output.
 */
#include "tools/pkgbuild/LineEnds.h"

#include <QByteArray>
#include <QFile>

namespace LineEnds {

bool dosToUnix(const QString &source, const QString &target, QString *error)
{
    auto fail = [error](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        return fail(source + QStringLiteral(": ") + in.errorString());
    QFile out(target);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return fail(target + QStringLiteral(": ") + out.errorString());

    // A CR at the end of a block waits for the first byte of the next one.
    bool pendingCr = false;
    QByteArray converted;
    while (!in.atEnd()) {
        const QByteArray block = in.read(1024 * 1024);
        if (block.isEmpty())
            return fail(source + QStringLiteral(": ") + in.errorString());
        converted.clear();
        // One byte of room more than the block, for a CR held over from the previous one.
        converted.reserve(block.size() + 1);
        for (char c : block) {
            // A CR is held back until its successor is known: CR CR LF releases the first CR,
            // drops the second and gives CR LF.
            if (pendingCr && c != '\n')
                converted.append('\r');
            pendingCr = c == '\r';
            if (!pendingCr)
                converted.append(c);
        }
        if (out.write(converted) != converted.size())
            return fail(target + QStringLiteral(": ") + out.errorString());
    }
    // A CR as the very last byte has no successor to release it.
    if (pendingCr && out.write("\r", 1) != 1)
        return fail(target + QStringLiteral(": ") + out.errorString());
    // Buffered data may reach the disk only here, so a write error can first show now.
    if (!out.flush())
        return fail(target + QStringLiteral(": ") + out.errorString());
    return true;
}

} // namespace LineEnds
