#include "chunks/Md5ListCheck.h"

#include "install/FileNames.h"
#include "install/Processors.h"
#include "install/ProcessRunner.h"

#include <QFile>

namespace Md5ListCheck {

int partCount()
{
    // Two parts a processor: parts end unevenly and the listing check runs
    // beside them, so smaller ones keep every processor busy to the end.
    return useHelperThreads() ? qMin(usableProcessors() * 2, maxParts) : 1;
}

QList<QByteArray> split(const QByteArray &list, int parts)
{
    if (parts < 2 || list.count('\n') + (list.endsWith('\n') ? 0 : 1) < minLines)
        return {};
    QList<QByteArray> pieces;
    qsizetype start = 0;
    for (int part = 1; part <= parts && start < list.size(); ++part) {
        qsizetype end = list.size();
        if (part < parts) {
            const qsizetype newline = list.indexOf('\n', qMax(start, list.size() * part / parts - 1));
            end = newline < 0 ? list.size() : newline + 1;
        }
        pieces << list.mid(start, end - start);
        start = end;
    }
    return pieces.size() < 2 ? QList<QByteArray>() : pieces;
}

bool partsPass(const QString &directory, const QString &md5List, const std::function<bool()> &whileRunning)
{
    const int parts = partCount();
    if (parts < 2)
        return false;
    QFile file;
    if (!openForReading(file, md5List) || file.size() > maxListBytes)
        return false;
    const QList<QByteArray> pieces = split(file.read(maxListBytes + 1), parts);
    if (pieces.isEmpty())
        return false;
    // Each part is a file of its own, never the standard input: a line that
    // names "-" reads what it reads in the run over the whole list.
    return RunEachOnInputFile(QStringLiteral("md5sum"), {QStringLiteral("-c")}, directory, pieces, whileRunning);
}

} // namespace Md5ListCheck
