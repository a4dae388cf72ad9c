#include "app/InstallerConfig.h"

#include "pkg/ExtractContext.h"

#include <QDomDocument>
#include <QDomElement>
#include <QFile>
#include <QFileInfo>

QString InstallerConfig::readDateTimeMode(const QString &fileName, int &dateTimeMode)
{
    // Also the answer when no -x was given: the empty name has no suffix.
    if (QFileInfo(fileName).suffix().toLower() != QLatin1String("xml"))
        return tr("config file: invalid extension");
    if (!QFile::exists(fileName))
        return tr("config file: does not exist");

    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return tr("config file: can't open ") + fileName;

    QDomDocument document;
    QString parserMessage;
    int line = 0;
    int column = 0;
    if (!document.setContent(&file, false, &parserMessage, &line, &column)) {
        return tr("xml file parse error at line ") + QString::number(line) + QStringLiteral(", ")
            + tr("column ") + QString::number(column) + QStringLiteral(": ") + parserMessage;
    }

    const QDomElement root = document.documentElement();
    if (root.tagName() != QLatin1String("CONFIG"))
        return tr("config file: invalid root tag");

    // The first DATE_TIME decides, even when its text is not a mode word.
    const QDomElement dateTime = root.firstChildElement(QStringLiteral("DATE_TIME"));
    if (!dateTime.isNull()) {
        const QString text = dateTime.text();
        if (text == QLatin1String("current"))
            dateTimeMode = DateTimeCurrent;
        else if (text == QLatin1String("pkg_creation"))
            dateTimeMode = DateTimePackageCreation;
        else if (text == QLatin1String("original"))
            dateTimeMode = DateTimeOriginal;
    }
    return QString();
}
