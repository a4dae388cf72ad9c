#pragma once

#include <QMap>
#include <QString>

// Product id text -> size argument of the format script. Ids that are not
// keys are not supported.
using ProductTable = QMap<QString, int>;

void FillProductTable(ProductTable &table);
bool ReadBoardProductId(QString &id);
