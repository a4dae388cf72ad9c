/*
 * Builds packages in memory, writes them to a temporary directory and lets HeaderChunk and
 * XmlChunk extract their first chunk. A test passes the size declared in the chunk header on
 * through ExtractContext, then compares the fields of the chunk object and the static values of
 * HeaderChunk. Reading the next chunk header afterwards shows whether the package was left at the
 * right place. The static values outlive a test, so the test of their initial state has to run
 * before a header is extracted. Other tests cut the package or declare a wrong size to fix what
 * still counts as readable.
 */
#include "pkg/CompositeFile.h"
#include "pkg/ExtractContext.h"
#include "pkg/HeaderChunk.h"
#include "pkg/XmlChunk.h"

#include "tools/pkgwriter/PackageWriter.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Keeps the temporary directory and the package opened last. The package stays open after
// extractHeader(), so that a test can check its position or read on from there.
class HeaderTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    // Opens the bytes as a package and positions it after the first chunk
    // header, as the header search leaves it; returns the declared size.
    quint32 openAtFirstPayload(const QByteArray &bytes)
    {
        // Each call takes a new number, so the file of a package that is still open is not
        // overwritten.
        const QString name = dir.path() + QStringLiteral("/h%1.pkg").arg(++count);
        QFile f(name);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        f.close();
        // Replaces the package of an earlier call, which is destroyed here; a position or size
        // taken from it no longer applies.
        pkg = std::make_unique<CompositeFile>();
        pkg->setFileName(name);
        EXPECT_TRUE(pkg->open(QIODevice::ReadOnly));
        // The chunks begin behind 16 leading bytes. The chunk header is 8 bytes, type and size, so
        // the payload starts at offset 24.
        pkg->seek(16);
        quint32 type = 0, size = 0;
        EXPECT_TRUE(Chunk::readChunkHeader(*pkg, type, size));
        return size;
    }

    bool extractHeader(const QByteArray &bytes, HeaderChunk &header)
    {
        // ctx.size is what the chunk header declares, which in a cut package is more than the
        // bytes that are left.
        ExtractContext ctx;
        ctx.size = openAtFirstPayload(bytes);
        return header.extract(*pkg, ctx);
    }

    // The follower is a small file chunk whose header shows where extraction stopped. Without it
    // the bytes end with the header chunk's padding, as the tests of a cut package need.
    static QByteArray package(const HeaderFields &fields, bool withFollower = true)
    {
        PackageWriter writer;
        writer.addHeader(fields);
        if (withFollower)
            writer.addChunk(Chunk::FILE, QByteArray("after"));
        return writer.toByteArray();
    }

    QTemporaryDir dir;
    int count = 0;
    // Declared after the directory and so destroyed before it: the package is closed by the time
    // its file is removed.
    std::unique_ptr<CompositeFile> pkg;
};

// Defined first: the header values are process-wide, and later tests set them.
TEST(HeaderValues, BeforeAnyHeaderTheTypeIsZeroAndTheTextsEmpty)
{
    // Holds only as long as no header has been extracted in this process, which also rules out a
    // second round in the same process.
    EXPECT_EQ(HeaderChunk::packageType(), 0u);
    EXPECT_TRUE(HeaderChunk::creationDate().isEmpty());
    EXPECT_TRUE(HeaderChunk::creationTime().isEmpty());
    EXPECT_TRUE(HeaderChunk::text1().isEmpty());
    EXPECT_TRUE(HeaderChunk::text2().isEmpty());
    EXPECT_TRUE(HeaderChunk::description().isEmpty());
    EXPECT_TRUE(HeaderChunk::packageName().isEmpty());
}

TEST_F(HeaderTest, HeaderOfThisLibraryReadsBackAndPublishesItsValues)
{
    HeaderFields fields;
    // Gives 0x0b, that is 5 * 2 + 1: the revision sits above the lowest bit, which asks for
    // formatting.
    fields.flags = HeaderFields::flagsFor(true, 5);
    fields.packageType = 1;
    fields.entries << HeaderFields::Entry{0x0000abcd, "###"} << HeaderFields::Entry{0x0000abcd, "EU1"};
    fields.creationDate = QStringLiteral("03/02/2024");
    fields.creationTime = QStringLiteral("09:05");
    fields.description = QStringLiteral("Service update");
    fields.packageName = QStringLiteral("svc.pkg");

    HeaderChunk header;
    ASSERT_TRUE(extractHeader(package(fields), header));
    // The library versions are not set above, so these four numbers are the defaults of
    // HeaderFields, as is the text "unknown" further down.
    EXPECT_EQ(header.launcherLibMajor(), 3);
    EXPECT_EQ(header.launcherLibMinor(), 16);
    EXPECT_EQ(header.installerLibMajor(), 7);
    EXPECT_EQ(header.installerLibMinor(), 9);
    EXPECT_EQ(header.flags(), 0x0b);
    EXPECT_TRUE(header.formatRequested());
    EXPECT_EQ(header.revision(), 5);
    EXPECT_EQ(header.headerPackageType(), 1);
    EXPECT_EQ(header.entryCount(), 0); // the entry list of the base, not the compatibility entries
    ASSERT_EQ(header.compatibilityEntries().size(), 2u);
    EXPECT_EQ(header.compatibilityEntries()[1].machId, 0x0000abcdu);
    EXPECT_EQ(header.compatibilityEntries()[1].customization, QByteArray("EU1"));

    EXPECT_EQ(HeaderChunk::packageType(), 1u);
    EXPECT_EQ(HeaderChunk::text1(), QStringLiteral("unknown"));
    EXPECT_EQ(HeaderChunk::text2(), QStringLiteral("unknown"));
    EXPECT_EQ(HeaderChunk::creationDate(), QStringLiteral("03/02/2024"));
    EXPECT_EQ(HeaderChunk::creationTime(), QStringLiteral("09:05"));
    EXPECT_EQ(HeaderChunk::description(), QStringLiteral("Service update"));
    EXPECT_EQ(HeaderChunk::packageName(), QStringLiteral("svc.pkg"));

    // The package stands at the next chunk header.
    quint32 type, size;
    // Works only if extract() also skipped the padding. The size of 5 is the length of "after".
    ASSERT_TRUE(Chunk::readChunkHeader(*pkg, type, size));
    EXPECT_EQ(type, quint32(Chunk::FILE));
    EXPECT_EQ(size, 5u);
}

TEST_F(HeaderTest, WithoutEntriesTheStringsStartAtOffsetTwelve)
{
    HeaderFields fields;
    const QByteArray payload = fields.payload().toByteArray();
    // The length is given because the terminating zero belongs to the comparison: seven letters
    // and the zero make 8 bytes.
    EXPECT_EQ(payload.mid(12, 8), QByteArray("unknown\0", 8));
    HeaderChunk header;
    ASSERT_TRUE(extractHeader(package(fields), header));
    EXPECT_TRUE(header.compatibilityEntries().empty());
    EXPECT_EQ(HeaderChunk::text1(), QStringLiteral("unknown"));
}

TEST_F(HeaderTest, MachineIdIsStoredBigEndian)
{
    HeaderFields fields;
    fields.entries << HeaderFields::Entry{0x12345678, "###"};
    const QByteArray payload = fields.payload().toByteArray();
    // An entry is 8 bytes: the id with its highest byte first, 12 34 56 78, then "###" as 23 23 23
    // and a terminating zero.
    EXPECT_EQ(payload.mid(12, 8), QByteArray::fromHex("1234567823232300"));
    HeaderChunk header;
    ASSERT_TRUE(extractHeader(package(fields), header));
    ASSERT_EQ(header.compatibilityEntries().size(), 1u);
    EXPECT_EQ(header.compatibilityEntries()[0].machId, 0x12345678u);
    EXPECT_EQ(header.compatibilityEntries()[0].customization, QByteArray("###"));
}

TEST_F(HeaderTest, FieldValuesAreTakenAsTheyAre)
{
    // The reader does not judge the values: a package type of 255, flags with all bits set and an
    // installer version of 0 are read and handed on, and extract() still succeeds.
    HeaderFields fields;
    fields.packageType = 255;
    fields.flags = 0xff;
    fields.installerMajor = 0;
    HeaderChunk header;
    ASSERT_TRUE(extractHeader(package(fields), header));
    EXPECT_EQ(HeaderChunk::packageType(), 255u);
    EXPECT_EQ(header.flags(), 0xff);
    EXPECT_EQ(header.installerLibMajor(), 0);
}

TEST_F(HeaderTest, SixEmptyStringsAreSixBytes)
{
    // The description and the package name are empty by default, so clearing four texts makes all
    // six empty. Each still takes its terminating zero.
    HeaderFields fields;
    fields.text1.clear();
    fields.text2.clear();
    fields.creationDate.clear();
    fields.creationTime.clear();
    const QByteArray payload = fields.payload().toByteArray();
    EXPECT_EQ(payload.size(), 12 + 6);
    EXPECT_EQ(payload.mid(12), QByteArray(6, '\0'));
    HeaderChunk header;
    ASSERT_TRUE(extractHeader(package(fields), header));
    EXPECT_TRUE(HeaderChunk::text1().isEmpty());
    EXPECT_TRUE(HeaderChunk::packageName().isEmpty());
    // 16 leading bytes, 8 of chunk header, 18 of payload and 2 of padding up to a multiple of
    // four, so 44.
    EXPECT_EQ(pkg->pos(), 16 + 8 + 18 + 2);
}

// A header cut by the end of the package inside its fixed fields or its
// entries cannot be read; cut inside the strings or the padding it reads,
// the string at the cut ending there and those after it empty.
TEST_F(HeaderTest, HeaderCutByTheEndOfThePackage)
{
    HeaderFields fields;
    fields.entries << HeaderFields::Entry{1, "###"} << HeaderFields::Entry{2, "###"};
    fields.creationDate = QStringLiteral("03/02/2024");
    fields.creationTime = QStringLiteral("09:05");
    fields.description = QStringLiteral("abc");
    fields.packageName = QStringLiteral("n");
    // 67 payload bytes: the cut points include one padding byte.
    ASSERT_EQ(fields.payload().size(), 67);
    const QByteArray whole = package(fields, false);
    const int end = whole.size();
    ASSERT_EQ(end, 16 + 8 + 67 + 1);
    const int stringsStart = 16 + 8 + 12 + 16;
    // From offset 24, where no payload byte is left, to 51, where the last byte of the second
    // entry is missing.
    for (int cut = 24; cut < stringsStart; ++cut) {
        HeaderChunk header;
        EXPECT_FALSE(extractHeader(whole.left(cut), header)) << "cut at " << cut;
    }

    struct Case
    {
        int cut;
        QString description;
        QString packageName;
    };
    // 52 + 16 + 11 + 6 = 85. The cuts below thus fall at 87, inside "abc"; at 89, right after its
    // zero; at 90, after "n" but before its zero; at 91, before the padding byte; and at 92, the
    // whole package.
    const int descriptionStart = stringsStart + 16 + 11 + 6;
    const Case cases[] = {
        {descriptionStart + 2, QStringLiteral("ab"), QString()},
        {descriptionStart + 4, QStringLiteral("abc"), QString()},
        {descriptionStart + 5, QStringLiteral("abc"), QStringLiteral("n")},
        {end - 1, QStringLiteral("abc"), QStringLiteral("n")},
        {end, QStringLiteral("abc"), QStringLiteral("n")},
    };
    for (const Case &c : cases) {
        HeaderChunk header;
        EXPECT_TRUE(extractHeader(whole.left(c.cut), header)) << "cut at " << c.cut;
        // The cuts lie behind the time, so it must be complete. The values are process-wide, so
        // the empty package name of the first two cases also shows that extract() overwrites what
        // an earlier header left.
        EXPECT_EQ(HeaderChunk::creationTime(), QStringLiteral("09:05")) << "cut at " << c.cut;
        EXPECT_EQ(HeaderChunk::description(), c.description) << "cut at " << c.cut;
        EXPECT_EQ(HeaderChunk::packageName(), c.packageName) << "cut at " << c.cut;
        EXPECT_EQ(header.compatibilityEntries().size(), 2u);
        quint32 type, size;
        // Nothing follows the header chunk here, so even the uncut package has no further chunk
        // header to read.
        EXPECT_FALSE(Chunk::readChunkHeader(*pkg, type, size)) << "cut at " << c.cut;
    }
}

TEST_F(HeaderTest, DeclaredSizeMustHoldTheFieldsTheHeaderAnnounces)
{
    struct Case
    {
        const char *what;
        QByteArray payload;
        quint32 declared;
        bool readable;
    };
    HeaderFields fields;
    fields.entries << HeaderFields::Entry{1, "###"};
    const QByteArray good = fields.payload().toByteArray();
    // The fixed fields need 12 bytes and one entry 8 more, so sizes of 8 and 16 both end too
    // early. In the last case the count is 65535, which asks for 524,280 bytes: the huge declared
    // size would allow that, but the package does not hold them.
    const Case cases[] = {
        {"exact", good, quint32(good.size()), true},
        {"spare bytes after the strings", good + QByteArray(5, 'z'), quint32(good.size() + 5), true},
        {"size ends inside the fixed fields", good, 8, false},
        {"size ends inside the entries", good, 16, false},
        // The strings end at the payload's end; what follows is the next chunk.
        {"strings run past the size", good, quint32(good.size() - 1), true},
        {"entry count beyond the package", good.left(10) + QByteArray::fromHex("ffff"), 0xFFFFFFFFu, false},
    };
    for (const Case &c : cases) {
        // A following chunk supplies bytes a sloppy reader would run into.
        QByteArray bytes = QByteArray(16, '\0') + PackageWriter::frameHeader(Chunk::HEADER, c.declared) + c.payload
            + PackageWriter::padding(c.payload.size()) + PackageWriter::frameHeader(Chunk::FILE, 4) + "next";
        HeaderChunk header;
        ExtractContext ctx;
        ctx.size = openAtFirstPayload(bytes);
        EXPECT_EQ(header.extract(*pkg, ctx), c.readable) << c.what;
        // The position is checked after a success only; these cases expect nothing of it after a
        // failure.
        if (c.readable) {
            quint32 type, size;
            ASSERT_TRUE(Chunk::readChunkHeader(*pkg, type, size)) << c.what;
            EXPECT_EQ(type, quint32(Chunk::FILE)) << c.what;
        }
    }
}

TEST_F(HeaderTest, SecondHeaderReplacesTheEntries)
{
    HeaderFields first;
    first.entries << HeaderFields::Entry{1, "###"} << HeaderFields::Entry{2, "###"};
    HeaderFields second;
    second.entries << HeaderFields::Entry{3, "ABC"};
    PackageWriter writer;
    writer.addHeader(first);
    writer.addHeader(second);
    // One object reads both headers. If the second call appended its entries, there would be three
    // and the first would have id 1.
    HeaderChunk header;
    ASSERT_TRUE(extractHeader(writer.toByteArray(), header));
    quint32 type, size;
    // extract() starts at a payload, so the second chunk header has to be read first; it also
    // supplies the size for the second call.
    ASSERT_TRUE(Chunk::readChunkHeader(*pkg, type, size));
    ExtractContext ctx;
    ctx.size = size;
    ASSERT_TRUE(header.extract(*pkg, ctx));
    ASSERT_EQ(header.compatibilityEntries().size(), 1u);
    EXPECT_EQ(header.compatibilityEntries()[0].machId, 3u);
}

TEST_F(HeaderTest, XmlChunkCopiesThePayloadToTheDestination)
{
    const QByteArray xml("<OZM_PKG>\n  <HEADER DESC=\"x\"/>\n</OZM_PKG>\n"); // 43 bytes, 1 padding byte
    PackageWriter writer;
    writer.addXml(xml);
    writer.addChunk(Chunk::FILE, QByteArray("next"));
    const QByteArray bytes = writer.toByteArray();

    struct Case
    {
        QString destination;
        QString written;
    };
    const QString d = dir.path();
    // A path that is not a directory is taken as the file's name; an existing directory gets the
    // file xml_src.xml.
    const Case cases[] = {
        {d + QStringLiteral("/desc.xml"), d + QStringLiteral("/desc.xml")},
        {d, d + QStringLiteral("/xml_src.xml")},
        {d + QStringLiteral("/sub"), d + QStringLiteral("/sub/xml_src.xml")},
    };
    // Must come before the loop: without the directory, "sub" would be a path like the first one
    // and become the file itself.
    ASSERT_TRUE(QDir(d).mkpath(QStringLiteral("sub")));
    for (const Case &c : cases) {
        XmlChunk chunk;
        ExtractContext ctx;
        ctx.size = openAtFirstPayload(bytes);
        ctx.destination = c.destination;
        ASSERT_TRUE(chunk.extract(*pkg, ctx)) << c.destination.toStdString();
        QFile out(c.written);
        ASSERT_TRUE(out.open(QIODevice::ReadOnly)) << c.written.toStdString();
        // The 43 bytes of the text and no more: the padding byte must not reach the file, yet has
        // to be skipped for the next chunk header to be found.
        EXPECT_EQ(out.readAll(), xml);
        quint32 type, size;
        ASSERT_TRUE(Chunk::readChunkHeader(*pkg, type, size));
        EXPECT_EQ(type, quint32(Chunk::FILE));
    }
}

TEST_F(HeaderTest, XmlChunkFailsOnACutPayloadOrAnUnwritableDestination)
{
    PackageWriter writer;
    writer.addXml(QByteArray(100, 'x'));
    const QByteArray bytes = writer.toByteArray();

    XmlChunk chunk;
    ExtractContext ctx;
    // 100 bytes need no padding, so the cut leaves 90 of them while the declared size is still
    // 100. The destination is good, so the cut alone causes the failure.
    ctx.size = openAtFirstPayload(bytes.left(bytes.size() - 10));
    ctx.destination = dir.path();
    EXPECT_FALSE(chunk.extract(*pkg, ctx));

    // Now the package is whole and the directory above the destination is missing; it is not
    // created for the file.
    ctx.size = openAtFirstPayload(bytes);
    ctx.destination = dir.path() + QStringLiteral("/no/such/dir");
    EXPECT_FALSE(chunk.extract(*pkg, ctx));
}

} // namespace
