/*
 * Fills the table of supported product ids and reads this board's id as text that can be looked up
 * in it.
 */
#include "install/BoardIdentity.h"

#include "install/Paths.h"
#include "install/ProcessRunner.h"

void FillProductTable(ProductTable &table)
{
    for (const char *id : {"0", "1", "2", "3", "4", "16", "17", "18"})
        table.insert(QString::fromLatin1(id), 0);
    table.insert(QStringLiteral("5"), 32);
    table.insert(QStringLiteral("7"), 16);
    table.insert(QStringLiteral("8"), 32);
}

bool ReadBoardProductId(QString &id)
{
    QString text;
    if (!RunCommandCapture(nullptr, QStringLiteral("cat"), Paths::get().boardProductIdFile, text))
        return false;
    // A line feed left in the text would make the lookup miss its key.
    id = text.remove(QLatin1Char('\n'));
    return true;
}
