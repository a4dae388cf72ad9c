#include "install/BoardIdentity.h"

void FillProductTable(ProductTable &table)
{
    for (const char *id : {"0", "1", "2", "3", "4", "16", "17", "18"})
        table.insert(QString::fromLatin1(id), 0);
    table.insert(QStringLiteral("5"), 32);
    table.insert(QStringLiteral("7"), 16);
    table.insert(QStringLiteral("8"), 32);
}

// Placeholder until the command runners are built: the id cannot be read.
bool ReadBoardProductId(QString &)
{
    return false;
}
