#pragma once

#include "tools/pkgbuild/PackageDescription.h"

#include <QByteArray>
#include <QList>
#include <QString>

class QXmlStreamAttributes;

// Reads a package description file into a Description::Package. It takes
// the file's form only (elements, attributes and their values); whether the
// entries fit together and their sources exist is the validator's part. Every
// problem is collected with its line, so one run reports them all.
class DescriptionReader
{
public:
    // The description file's bytes exactly as read: they travel in the
    // package unchanged.
    bool read(const QString &fileName);
    // The same from bytes already read; source paths resolve against
    // `baseDir`.
    bool parse(const QByteArray &bytes, const QString &fileName, const QString &baseDir);

    const Description::Package &package() const { return m_package; }
    const QByteArray &bytes() const { return m_bytes; }
    const QList<Description::Problem> &problems() const { return m_problems; }
    // False when the XML reader could not read the file to its end: the
    // model then lacks what came after, and checking it would only report
    // what went missing.
    bool wellFormed() const { return m_wellFormed; }

private:
    class Element;

    void readPackage(class QXmlStreamReader &xml);
    void readHeader(Element &element, class QXmlStreamReader &xml);
    void readMachine(Element &element);
    void readSysFile(Element &element);
    void readScript(Element &element);
    void readDir(Element &element);
    void readFile(Element &element);
    void readLink(Element &element);
    void readTar(Element &element);
    void readAttributes(Element &element, Description::Attributes &attributes);
    // Reads past the element's content, reporting any child element or text.
    void skipContent(class QXmlStreamReader &xml, const QString &name, int line);
    // After reading an element's content up to a reading error: when the
    // error is that the element was never closed, what was reported inside
    // it (everything after it, read as its children) is dropped and the
    // element is remembered, so that one problem names the line it opens on.
    void noteUnclosed(const class QXmlStreamReader &xml, const QString &name, int line, int problemsBefore);

    QString sourcePath(const QString &relative) const;
    int lineAt(qint64 characterOffset) const;
    void problem(int line, const QString &text);

    QByteArray m_bytes;
    QString m_text;
    QList<qint64> m_lineStarts;
    QString m_baseDir;
    Description::Package m_package;
    QList<Description::Problem> m_problems;
    QString m_unclosedName; // the innermost element left open, if any
    int m_unclosedLine = 0;
    bool m_wellFormed = false;
};
