/*
 * Checks how the date and time mode is read from the installer's XML configuration.
 * readDateTimeMode returns a line to print, empty when all went well, and changes the mode passed
 * by reference only if the file names a known word: current gives 0, pkg_creation 1 and original
 * 2. A table drives the cases with a fixed outcome through one parameterized test. Separate tests
 * cover parse errors and a path that cannot be opened, where part of the line depends on the
 * parser or the directory.
 */
#include "app/InstallerConfig.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// The body is inserted as it is, so a case can hold several elements or nested ones, but must
// escape its own special characters.
QByteArray config(const QByteArray &body)
{
    return "<?xml version=\"1.0\"?>\n<CONFIG>\n" + body + "\n</CONFIG>\n";
}

struct ConfigCase
{
    // Becomes part of the test's name, so it must be unique in the table and made of letters,
    // digits or underscores.
    const char *name;
    QString fileName;    // inside the test directory; empty for no -x
    QByteArray content;  // written unless null
    // Where a word should set the mode, this differs from expectedMode, or a reader that did
    // nothing would pass.
    int modeBefore;
    int expectedMode;
    QString expectedLine; // empty: nothing to print
};

// GoogleTest finds this through the argument's namespace and prints the name in place of the raw
// bytes of the struct.
void PrintTo(const ConfigCase &c, std::ostream *os)
{
    *os << c.name;
}

class ConfigFileTest : public ::testing::TestWithParam<ConfigCase>
{
};

TEST_P(ConfigFileTest, ModeAndLine)
{
    const ConfigCase &c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString fileName;
    // An empty name is passed on as it is; joined to the directory it would name the directory
    // itself.
    if (!c.fileName.isEmpty()) {
        fileName = dir.filePath(c.fileName);
        // A default-constructed QByteArray is null, which gives the case of a file that is
        // missing. The inner scope closes the file, so the content is on disk before it is read.
        if (!c.content.isNull()) {
            QFile file(fileName);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(c.content);
        }
    }

    int mode = c.modeBefore;
    const QString line = InstallerConfig::readDateTimeMode(fileName, mode);
    EXPECT_EQ(line.toStdString(), c.expectedLine.toStdString());
    EXPECT_EQ(mode, c.expectedMode);
}

// Globals are initialised in the order of their definition, and the table copies these two
// strings, so both must stay above it.
const QString noLine;
const QString invalidExtension = QStringLiteral("config file: invalid extension");

// The rows without a line but with an unchanged mode show that an unknown word is no error. The
// word must match exactly, blanks and case included, and only the first DATE_TIME directly below
// the root counts: later followed by original leaves 0.
const ConfigCase configCases[] = {
    {"Current", "config.xml", config("<DATE_TIME>current</DATE_TIME>"), 2, 0, noLine},
    {"PackageCreation", "config.xml", config("<DATE_TIME>pkg_creation</DATE_TIME>"), 0, 1, noLine},
    {"Original", "config.xml", config("<DATE_TIME>original</DATE_TIME>"), 0, 2, noLine},
    {"UpperCaseSuffixAccepted", "config.XML", config("<DATE_TIME>original</DATE_TIME>"), 0, 2, noLine},
    {"FirstDateTimeDecides", "config.xml",
     config("<DATE_TIME>original</DATE_TIME>\n<DATE_TIME>current</DATE_TIME>"), 0, 2, noLine},
    {"FirstDateTimeDecidesEvenWithoutAModeWord", "config.xml",
     config("<DATE_TIME>later</DATE_TIME>\n<DATE_TIME>original</DATE_TIME>"), 0, 0, noLine},
    {"OtherElementsAreSkipped", "config.xml",
     config("<OTHER>original</OTHER>\n<DATE_TIME>pkg_creation</DATE_TIME>"), 0, 1, noLine},
    {"OnlyChildrenOfTheRootCount", "config.xml",
     config("<GROUP><DATE_TIME>original</DATE_TIME></GROUP>"), 0, 0, noLine},
    {"LeadingBlankLeavesTheMode", "config.xml", config("<DATE_TIME> original</DATE_TIME>"), 0, 0, noLine},
    {"CapitalLetterLeavesTheMode", "config.xml", config("<DATE_TIME>Original</DATE_TIME>"), 0, 0, noLine},
    {"UnknownWordLeavesAModeSetBefore", "config.xml", config("<DATE_TIME>now</DATE_TIME>"), 1, 1, noLine},
    {"NoDateTime", "config.xml", config(""), 2, 2, noLine},
    {"NoFileName", "", QByteArray(), 0, 0, invalidExtension},
    {"BackupSuffixRefused", "config.xml.bak", config("<DATE_TIME>original</DATE_TIME>"), 0, 0,
     invalidExtension},
    {"NoSuffixRefused", "config", config("<DATE_TIME>original</DATE_TIME>"), 0, 0, invalidExtension},
    {"Missing", "missing.xml", QByteArray(), 1, 1, QStringLiteral("config file: does not exist")},
    {"LowerCaseRootRefused", "config.xml",
     "<config><DATE_TIME>original</DATE_TIME></config>", 1, 1,
     QStringLiteral("config file: invalid root tag")},
    {"OtherRootRefused", "config.xml", "<OZM_PKG><DATE_TIME>original</DATE_TIME></OZM_PKG>", 0, 0,
     QStringLiteral("config file: invalid root tag")},
};

INSTANTIATE_TEST_SUITE_P(Cases, ConfigFileTest, ::testing::ValuesIn(configCases),
                         [](const ::testing::TestParamInfo<ConfigCase> &row) {
                             return std::string(row.param.name);
                         });

TEST(ConfigFile, ParseErrorNamesLineColumnAndTheParsersMessage)
{
    QTemporaryDir dir;
    const QString fileName = dir.filePath(QStringLiteral("config.xml"));
    QFile file(fileName);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The stray "=" is the seventh character of line 3.
    file.write("<CONFIG>\n  <DATE_TIME>original</DATE_TIME>\n  <A  =1/>\n</CONFIG>\n");
    // Flushes the text; the reader opens the file by name on its own.
    file.close();

    int mode = 0;
    const QString line = InstallerConfig::readDateTimeMode(fileName, mode);
    const QString prefix = QStringLiteral("xml file parse error at line 3, column 7: ");
    EXPECT_TRUE(line.startsWith(prefix)) << line.toStdString();
    // Only the prefix is compared word for word, as the rest is the XML parser's own wording.
    EXPECT_GT(line.size(), prefix.size()) << "the parser's own text is missing";
    EXPECT_EQ(mode, 0);
}

TEST(ConfigFile, EmptyFileIsAParseError)
{
    QTemporaryDir dir;
    const QString fileName = dir.filePath(QStringLiteral("empty.xml"));
    QFile file(fileName);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    int mode = 2;
    // The position is left open here, because an empty document has no character to point at.
    EXPECT_TRUE(InstallerConfig::readDateTimeMode(fileName, mode)
                    .startsWith(QStringLiteral("xml file parse error at line ")));
    EXPECT_EQ(mode, 2);
}

TEST(ConfigFile, UnopenableFileNamesTheFile)
{
    // A directory exists but cannot be read as a file, also for root.
    QTemporaryDir dir;
    const QString fileName = dir.filePath(QStringLiteral("config.xml"));
    // The name ends in .xml and exists, so the checks for suffix and existence pass and the
    // opening itself fails.
    ASSERT_TRUE(QDir().mkdir(fileName));
    int mode = 1;
    EXPECT_EQ(InstallerConfig::readDateTimeMode(fileName, mode).toStdString(),
              ("config file: can't open " + fileName).toStdString());
    EXPECT_EQ(mode, 1);
}

} // namespace
