/*
 * Turns the XML text of a package description into a Package model and a list of problems tied to
 * line numbers. read() loads the file and hands it to parse(), which decodes the bytes, indexes
 * the line starts and lets readPackage() walk the tree with a single QXmlStreamReader. Handlers
 * take attributes through an Element and append entries to m_package; finish() must come after
 * them, since it reports whatever was left untaken. A faulty value is recorded and reading goes
 * on, so the model can hold entries with errors in them. Errors in the XML itself become problems
 * back in parse().
 */
#include "tools/pkgbuild/DescriptionReader.h"

#include "tools/pkgbuild/PayloadCodes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QXmlStreamReader>

#include <algorithm>

using namespace Description;

namespace {

constexpr qint64 maxDescriptionSize = 16 * 1024 * 1024;
// Upper bound for both DECIDES and CONDITION, the largest signed 16-bit value. Valid ids start at
// 0, so the fallback -1 can stand for no condition.
constexpr int maxConditionId = 32767;

QString quoted(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

// Strings travel as one byte per character; anything beyond Latin-1 would
// become a 0 byte and cut the string short on the device.
bool isLatin1(const QString &text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 256; });
}

// The line a text token begins on: the reader stands at its end.
int textLine(const QXmlStreamReader &xml)
{
    return int(xml.lineNumber()) - int(xml.text().count(QLatin1Char('\n')));
}

} // namespace

// The attributes of one element, taken one by one; what is left untaken at
// the end is an unknown attribute.
class DescriptionReader::Element
{
public:
    // Names and values are copied into strings of its own, because the element is still used for
    // its name and line after the XML reader has moved on to the content.
    Element(DescriptionReader &reader, const QString &name, const QXmlStreamAttributes &attributes, int line)
        : m_reader(reader), m_name(name), m_line(line)
    {
        for (const QXmlStreamAttribute &a : attributes)
            m_values.append({a.qualifiedName().toString(), a.value().toString(), false});
    }

    const QString &name() const { return m_name; }
    int line() const { return m_line; }

    // Does not mark the attribute as taken, so a caller that asks here still has to fetch the
    // value, or finish() reports it as unknown.
    bool has(const QString &attribute) const
    {
        return std::any_of(m_values.begin(), m_values.end(),
                           [&](const Value &v) { return v.name == attribute; });
    }

    // The attribute's text; a missing required attribute is a problem.
    QString text(const QString &attribute, bool required = false, bool *found = nullptr)
    {
        for (Value &v : m_values) {
            if (v.name == attribute) {
                v.taken = true;
                if (found)
                    *found = true;
                if (!isLatin1(v.text))
                    fail(attribute + QStringLiteral(": characters beyond Latin-1 cannot be stored"));
                return v.text;
            }
        }
        if (found)
            *found = false;
        if (required)
            m_reader.problem(m_line, m_name + QStringLiteral(": missing attribute ") + attribute);
        return QString();
    }

    // A decimal (or 0x hexadecimal) number within [min, max].
    qint64 number(const QString &attribute, qint64 min, qint64 max, qint64 fallback, bool required = false)
    {
        bool found = false;
        const QString value = text(attribute, required, &found).trimmed();
        if (!found)
            return fallback;
        bool ok = false;
        // Example: 0x1F is cut to 1F and read as 31, while 010 has no such prefix and is read as
        // decimal 10. An empty value fails the conversion and is reported.
        const qint64 n = value.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)
            ? value.mid(2).toLongLong(&ok, 16)
            : value.toLongLong(&ok, 10);
        // The fallback is not held to the range: CONDITION accepts 0 to 32767 but falls back to
        // -1.
        if (!ok || n < min || n > max) {
            fail(attribute + QStringLiteral(" ") + quoted(value)
                 + QStringLiteral(" is not a number from %1 to %2").arg(min).arg(max));
            return fallback;
        }
        return n;
    }

    // "yes" or "no".
    bool yesNo(const QString &attribute)
    {
        bool found = false;
        const QString value = text(attribute, false, &found).trimmed().toLower();
        if (!found || value == QLatin1String("no"))
            return false;
        if (value == QLatin1String("yes"))
            return true;
        fail(attribute + QStringLiteral(" must be \"yes\" or \"no\", not ") + quoted(value));
        return false;
    }

    // One of the names of a code table, case-insensitive.
    int keyword(const QString &attribute, const QStringList &names, int fallback)
    {
        bool found = false;
        const QString value = text(attribute, false, &found).trimmed();
        if (!found)
            return fallback;
        // The position in the list is the value that ends up in the model, so the order of the
        // names in PayloadCodes matters: moving a name changes its code.
        for (int i = 0; i < names.size(); ++i) {
            if (value.compare(names.at(i), Qt::CaseInsensitive) == 0)
                return i;
        }
        fail(attribute + QStringLiteral(" ") + quoted(value) + QStringLiteral(" is not one of ")
             + names.join(QStringLiteral(", ")));
        return fallback;
    }

    void fail(const QString &what) { m_reader.problem(m_line, m_name + QStringLiteral(": ") + what); }

    // Reports what was not taken.
    void finish()
    {
        for (const Value &v : m_values) {
            if (!v.taken)
                fail(QStringLiteral("unknown attribute ") + v.name);
        }
    }

private:
    struct Value
    {
        QString name;
        QString text;
        bool taken;
    };

    DescriptionReader &m_reader;
    QString m_name;
    int m_line;
    QList<Value> m_values;
};

bool DescriptionReader::read(const QString &fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        m_problems.clear();
        problem(0, QStringLiteral("cannot read the description: ") + file.errorString());
        return false;
    }
    if (file.size() > maxDescriptionSize) {
        m_problems.clear();
        problem(0, QStringLiteral("the description is larger than 16 MiB"));
        return false;
    }
    return parse(file.readAll(), fileName, QFileInfo(fileName).absolutePath());
}

bool DescriptionReader::parse(const QByteArray &bytes, const QString &fileName, const QString &baseDir)
{
    m_bytes = bytes;
    m_baseDir = baseDir;
    m_package = Package();
    m_package.descriptionFile = fileName;
    m_problems.clear();

    // Decoded here rather than by the XML reader, so that an element's line
    // can be found from the offset where it starts.
    static const QRegularExpression latin1Declaration(
        QStringLiteral("^<\\?xml[^>]*encoding=[\"'](iso-8859-1|latin-?1)[\"']"),
        QRegularExpression::CaseInsensitiveOption);
    // Latin-1 maps each byte to one character, so the start of the file can be searched before its
    // encoding is known. A declaration naming another encoding does not match, and the text is
    // then decoded as UTF-8.
    const bool latin1 = latin1Declaration.match(QString::fromLatin1(bytes.left(200))).hasMatch();
    if (latin1) {
        m_text = QString::fromLatin1(bytes);
    } else {
        m_text = QString::fromUtf8(bytes);
        if (m_text.contains(QChar::ReplacementCharacter))
            problem(0, QStringLiteral("the description is not valid UTF-8"));
    }
    // Offsets of the first character of each line, ascending as the binary search in lineAt()
    // needs. Example: two lines of two characters each give 0 and 3, the line break being at 2.
    m_lineStarts = {0};
    for (qint64 i = 0; i < m_text.size(); ++i) {
        if (m_text.at(i) == QLatin1Char('\n'))
            m_lineStarts.append(i + 1);
    }

    m_unclosedName.clear();
    m_unclosedLine = 0;
    QXmlStreamReader xml(m_text);
    readPackage(xml);
    m_wellFormed = !xml.hasError() || xml.error() == QXmlStreamReader::CustomError;
    // An unclosed element takes the place of the plain XML message: the line it opens on is the
    // useful one, while the reader may stop far below, at an end tag that does not match.
    if (m_unclosedLine > 0)
        problem(m_unclosedLine, m_unclosedName + QStringLiteral(": the element that begins here is not closed "
                                                                "(the XML reader stops on line %1: %2)")
                                    .arg(textLine(xml))
                                    .arg(xml.errorString()));
    else if (xml.hasError() && xml.error() != QXmlStreamReader::CustomError)
        problem(textLine(xml), QStringLiteral("XML: ") + xml.errorString());
    return m_problems.isEmpty();
}

void DescriptionReader::readPackage(QXmlStreamReader &xml)
{
    while (!xml.atEnd() && !xml.isStartElement())
        xml.readNext();
    if (xml.atEnd())
        return;
    if (xml.name() != QLatin1String("OZM_PKG")) {
        problem(lineAt(xml.characterOffset()),
                QStringLiteral("the root element must be OZM_PKG, not ") + xml.name().toString());
        return;
    }
    Element root(*this, QStringLiteral("OZM_PKG"), xml.attributes(), lineAt(xml.characterOffset()));
    root.finish();

    using Reader = void (DescriptionReader::*)(Element &);
    // Element names are matched with case. These handlers need the attributes alone; the loop
    // calls finish() and skips the content after them. HEADER is kept out of the table because it
    // has children and reads on with the XML reader itself.
    const QList<QPair<QString, Reader>> kinds = {
        {QStringLiteral("SYSFILE"), &DescriptionReader::readSysFile},
        {QStringLiteral("SCRIPT"), &DescriptionReader::readScript},
        {QStringLiteral("DIR"), &DescriptionReader::readDir},
        {QStringLiteral("FILE"), &DescriptionReader::readFile},
        {QStringLiteral("LINK"), &DescriptionReader::readLink},
        {QStringLiteral("TAR"), &DescriptionReader::readTar},
    };

    while (!xml.atEnd()) {
        xml.readNext();
        // The branches below consume their element up to and including its end tag, so an end tag
        // seen here is the root's own.
        if (xml.isEndElement())
            break;
        if (xml.isCharacters() && !xml.isWhitespace()) {
            problem(textLine(xml), QStringLiteral("OZM_PKG: text outside any element"));
            continue;
        }
        if (!xml.isStartElement())
            continue;
        const QString name = xml.name().toString();
        Element element(*this, name, xml.attributes(), lineAt(xml.characterOffset()));
        if (name == QLatin1String("HEADER")) {
            // A second HEADER is still read, so that its own problems are found too.
            if (m_package.hasHeader)
                problem(element.line(), QStringLiteral("HEADER: a second HEADER (the first is on line %1)")
                                            .arg(m_package.header.line));
            readHeader(element, xml);
            continue;
        }
        auto kind = std::find_if(kinds.begin(), kinds.end(), [&](const auto &k) { return k.first == name; });
        if (kind == kinds.end()) {
            problem(element.line(), QStringLiteral("unknown element ") + name);
            xml.skipCurrentElement();
            continue;
        }
        (this->*(kind->second))(element);
        // Has to follow the handler: an attribute not yet taken would be reported as unknown.
        element.finish();
        skipContent(xml, name, element.line());
    }
    // The entries read before the end went missing are the root's own:
    // what was found in them stands.
    noteUnclosed(xml, root.name(), root.line(), int(m_problems.size()));
    // After a reading error the HEADER may lie beyond the point where the reader stopped, so its
    // absence is not reported then.
    if (!m_package.hasHeader && !xml.hasError())
        problem(lineAt(xml.characterOffset()), QStringLiteral("OZM_PKG: no HEADER element"));
}

void DescriptionReader::readHeader(Element &element, QXmlStreamReader &xml)
{
    Header header;
    header.line = element.line();
    bool found = false;
    // With found, a missing TYPE stays one problem: text() has already reported it, and the check
    // for an unknown type is skipped.
    const QString type = element.text(QStringLiteral("TYPE"), true, &found).trimmed();
    header.packageType = PayloadCodes::packageType(type);
    if (found && header.packageType == PayloadCodes::unknownPackageType)
        element.fail(QStringLiteral("TYPE ") + quoted(type)
                     + QStringLiteral(" is not \"service\", \"user\" or \"maintenance\" "
                                      "(the installer refuses unknown package types)"));
    header.description = element.text(QStringLiteral("DESC"));
    header.format = element.yesNo(QStringLiteral("FORMAT"));
    header.revision = int(element.number(QStringLiteral("REVISION"), 0, 15, 0));
    element.finish();
    // Counted after the attribute problems, so that noteUnclosed() can drop what came from the
    // content and keep those.
    const int problemsBefore = int(m_problems.size());

    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isEndElement())
            break;
        if (xml.isCharacters() && !xml.isWhitespace()) {
            problem(textLine(xml), QStringLiteral("HEADER: text inside HEADER"));
            continue;
        }
        if (!xml.isStartElement())
            continue;
        const QString name = xml.name().toString();
        Element child(*this, name, xml.attributes(), lineAt(xml.characterOffset()));
        if (name != QLatin1String("MACH_ID")) {
            problem(child.line(), QStringLiteral("unknown element ") + name + QStringLiteral(" in HEADER"));
            xml.skipCurrentElement();
            continue;
        }
        MachineEntry machine;
        machine.line = child.line();
        machine.machId = quint32(child.number(QStringLiteral("ID"), 0, 0xFFFFFFFFLL, 0, true));
        bool given = false;
        const QString list = child.text(QStringLiteral("CUSTOMIZATION"), false, &given);
        // A missing attribute gives the single id ###, while one that is present but blank gives
        // an empty list and is reported below. Example: "A01, B02 C03" splits at the comma and
        // blanks into three ids.
        machine.customizations = given
            ? list.split(QRegularExpression(QStringLiteral("[,\\s]+")), Qt::SkipEmptyParts)
            : QStringList{QStringLiteral("###")};
        if (machine.customizations.isEmpty())
            child.fail(QStringLiteral("CUSTOMIZATION lists no id"));
        for (const QString &id : machine.customizations) {
            if (id.size() != 3)
                child.fail(QStringLiteral("customization id ") + quoted(id)
                           + QStringLiteral(" is not three characters"));
        }
        child.finish();
        header.machines.append(machine);
        skipContent(xml, name, child.line());
    }
    noteUnclosed(xml, element.name(), element.line(), problemsBefore);
    // The first HEADER stands. It is stored even when the reader stopped inside it, with the
    // machines read until then.
    if (!m_package.hasHeader) {
        m_package.header = header;
        m_package.hasHeader = true;
    }
}

void DescriptionReader::readSysFile(Element &element)
{
    SysFile sysFile;
    sysFile.line = element.line();
    bool found = false;
    // An unknown kind is reported here and still appended with the code unknownSysFile, which the
    // validator passes over.
    sysFile.kindName = element.text(QStringLiteral("KIND"), true, &found).trimmed();
    sysFile.code = PayloadCodes::sysFileCode(sysFile.kindName);
    if (found && sysFile.code == PayloadCodes::unknownSysFile)
        element.fail(QStringLiteral("KIND ") + quoted(sysFile.kindName)
                     + QStringLiteral(" is not a system file kind (") + PayloadCodes::sysFileKinds().join(QStringLiteral(", "))
                     + QStringLiteral(")"));
    sysFile.source = sourcePath(element.text(QStringLiteral("SOURCE"), true));
    m_package.sysFiles.append(sysFile);
}

void DescriptionReader::readScript(Element &element)
{
    Script script;
    script.line = element.line();
    const QString source = element.text(QStringLiteral("SOURCE"), true);
    script.source = sourcePath(source);
    bool named = false;
    script.name = element.text(QStringLiteral("NAME"), false, &named);
    // The default is the file part of the source: scripts/pre.sh becomes pre.sh. A NAME that is
    // given but empty stays empty and is left to the validator's name check.
    if (!named)
        script.name = QFileInfo(source).fileName();
    script.decides = int(element.number(QStringLiteral("DECIDES"), 0, maxConditionId, -1));
    script.dosToUnix = element.yesNo(QStringLiteral("DOS2UNIX"));
    m_package.scripts.append(script);
}

void DescriptionReader::readAttributes(Element &element, Attributes &attributes)
{
    attributes.uid = quint16(element.number(QStringLiteral("UID"), 0, 65535, 0));
    attributes.gid = quint16(element.number(QStringLiteral("GID"), 0, 65535, 0));
    bool found = false;
    const QString mode = element.text(QStringLiteral("MODE"), false, &found).trimmed();
    if (found) {
        bool ok = false;
        // Read in base 8: 755 gives 493, and 789 fails because 8 and 9 are not octal digits.
        const uint bits = mode.toUInt(&ok, 8);
        if (!ok || bits > 07777)
            element.fail(QStringLiteral("MODE ") + quoted(mode) + QStringLiteral(" is not an octal mode from 0 to 7777"));
        attributes.hasMode = ok && bits <= 07777;
        attributes.mode = quint16(bits);
    }
    const QString fat = element.text(QStringLiteral("FAT"), false, &found).trimmed();
    if (found) {
        // Set even for an empty FAT, which thus means no flags and differs from a missing
        // attribute.
        attributes.hasFat = true;
        for (QChar c : fat) {
            const quint8 flag = PayloadCodes::fatFlag(c);
            if (!flag)
                element.fail(QStringLiteral("FAT ") + quoted(fat)
                             + QStringLiteral(" holds other letters than A, R, S and H"));
            attributes.fatFlags |= flag;
        }
    }
    attributes.condition = int(element.number(QStringLiteral("CONDITION"), 0, maxConditionId, -1));
}

void DescriptionReader::readDir(Element &element)
{
    Dir dir;
    dir.line = element.line();
    dir.path = element.text(QStringLiteral("PATH"), true);
    readAttributes(element, dir.attributes);
    m_package.dirs.append(dir);
}

void DescriptionReader::readFile(Element &element)
{
    File file;
    file.line = element.line();
    file.source = sourcePath(element.text(QStringLiteral("SOURCE"), true));
    file.destination = element.text(QStringLiteral("DEST"), true);
    readAttributes(element, file.attributes);
    file.compression = quint8(element.keyword(QStringLiteral("COMPR"), PayloadCodes::compressionNames(), 0));
    file.encryption = quint8(element.keyword(QStringLiteral("ENCR"), PayloadCodes::encryptionNames(), 0));
    file.dosToUnix = element.yesNo(QStringLiteral("DOS2UNIX"));
    m_package.files.append(file);
}

void DescriptionReader::readLink(Element &element)
{
    Link link;
    link.line = element.line();
    link.path = element.text(QStringLiteral("PATH"), true);
    link.target = element.text(QStringLiteral("TARGET"), true);
    // A missing TARGET was reported by text() already, so this covers the one that is present
    // without a value.
    if (element.has(QStringLiteral("TARGET")) && link.target.isEmpty())
        element.fail(QStringLiteral("TARGET is empty"));
    link.uid = quint16(element.number(QStringLiteral("UID"), 0, 65535, 0));
    link.gid = quint16(element.number(QStringLiteral("GID"), 0, 65535, 0));
    link.condition = int(element.number(QStringLiteral("CONDITION"), 0, maxConditionId, -1));
    link.check = quint8(element.keyword(QStringLiteral("CHECK"), PayloadCodes::linkCheckNames(), 0));
    m_package.links.append(link);
}

void DescriptionReader::readTar(Element &element)
{
    Tar tar;
    tar.line = element.line();
    tar.source = sourcePath(element.text(QStringLiteral("SOURCE"), true));
    tar.destination = element.text(QStringLiteral("DEST"), true);
    tar.condition = int(element.number(QStringLiteral("CONDITION"), 0, maxConditionId, -1));
    // The numbers alone cannot tell UID="0" from no UID at all, so presence is asked separately.
    // number() still has to take both, or finish() would call them unknown.
    tar.ownerGiven = element.has(QStringLiteral("UID")) || element.has(QStringLiteral("GID"));
    tar.uid = quint16(element.number(QStringLiteral("UID"), 0, 65535, 0));
    tar.gid = quint16(element.number(QStringLiteral("GID"), 0, 65535, 0));
    m_package.tars.append(tar);
}

void DescriptionReader::skipContent(QXmlStreamReader &xml, const QString &name, int line)
{
    const int problemsBefore = int(m_problems.size());
    while (!xml.atEnd()) {
        xml.readNext();
        // Child elements are skipped whole below, so this end tag is the element's own. The XML
        // reader reports one for a self-closing tag as well.
        if (xml.isEndElement())
            return;
        if (xml.isStartElement()) {
            problem(lineAt(xml.characterOffset()),
                    QStringLiteral("unknown element ") + xml.name().toString() + QStringLiteral(" in ") + name);
            xml.skipCurrentElement();
        } else if (xml.isCharacters() && !xml.isWhitespace()) {
            problem(textLine(xml), name + QStringLiteral(": text inside ") + name);
        }
    }
    noteUnclosed(xml, name, line, problemsBefore);
}

void DescriptionReader::noteUnclosed(const QXmlStreamReader &xml, const QString &name, int line, int problemsBefore)
{
    // Callers return from the inner element to the outer one, so the first call that finds an open
    // element has the innermost.
    if (m_unclosedLine > 0 || !xml.hasError())
        return; // an element inside was the one left open
    // Example: a DIR without its end tag is followed by a FILE and the root's end tag. The FILE is
    // read as a child of DIR and reported, then the root's end tag does not match, and DIR is
    // found open.
    bool unclosed = xml.error() == QXmlStreamReader::PrematureEndOfDocumentError;
    if (xml.error() == QXmlStreamReader::NotWellFormedError) {
        // The reader stops inside the end tag that does not match.
        qint64 at = qMin<qint64>(xml.characterOffset(), m_text.size()) - 1;
        while (at > 0 && m_text.at(at) != QLatin1Char('<'))
            --at;
        // The scan went back to the nearest opening bracket; a slash right after it means an end
        // tag. Other syntax errors do not mark the element as open, and parse() reports them as
        // plain XML errors.
        unclosed = at + 1 < m_text.size() && m_text.at(at) == QLatin1Char('<') && m_text.at(at + 1) == QLatin1Char('/');
    }
    if (!unclosed)
        return;
    // The caller's count is still a valid position, because the list has only grown since it was
    // taken: the early return above lets this erase happen once per parse.
    m_problems.erase(m_problems.begin() + problemsBefore, m_problems.end());
    m_unclosedName = name;
    m_unclosedLine = line;
}

QString DescriptionReader::sourcePath(const QString &relative) const
{
    // Empty must stay empty, or a missing SOURCE would resolve to the base folder itself.
    if (relative.isEmpty())
        return QString();
    return QDir::cleanPath(QDir(m_baseDir).absoluteFilePath(relative));
}

// The line of the tag that ends at this offset: the reader reports the end
// of a start tag, a problem names the line the tag begins on.
int DescriptionReader::lineAt(qint64 characterOffset) const
{
    // The offset points behind the tag, so the search starts one character earlier. An attribute
    // value in well-formed XML cannot hold a raw opening bracket, so the first one met going back
    // begins this tag.
    qint64 start = qMin<qint64>(characterOffset, m_text.size()) - 1;
    while (start > 0 && m_text.at(start) != QLatin1Char('<'))
        --start;
    const auto next = std::upper_bound(m_lineStarts.begin(), m_lineStarts.end(), qMax<qint64>(start, 0));
    return int(next - m_lineStarts.begin());
}

void DescriptionReader::problem(int line, const QString &text)
{
    m_problems.append(Problem{line, text});
}
