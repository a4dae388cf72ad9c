#pragma once

#include <QMap>
#include <QString>

// Product id text -> size argument of the format script. Ids that are not
// keys are not supported.
using ProductTable = QMap<QString, int>;

void FillProductTable(ProductTable &table);
// The id the platform publishes for this board, line feeds removed. False,
// with id untouched, when it cannot be read.
bool ReadBoardProductId(QString &id);
