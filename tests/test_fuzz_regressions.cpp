// Replays the kept fuzz inputs (small seeds and every input that once made a
// fuzz target fail) through the fuzz targets' own harness, in-process with
// the normal build: each must run to a clean end, whether the package opens
// or not.
#include "tools/fuzz/FuzzHarness.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace {

struct Target
{
    const char *name;
    bool (*run)(const QByteArray &input);
};

const Target targets[] = {
    {"fuzz_pkg_open", FuzzHarness::runPkgOpen},
    {"fuzz_chunks", FuzzHarness::runChunkList},
    {"fuzz_composite", FuzzHarness::runComposite},
    {"fuzz_decrypt", FuzzHarness::runDecrypt},
    {"fuzz_qt_stream", FuzzHarness::runQtStream},
    {"fuzz_flac", FuzzHarness::runFlac},
};

class FuzzRegression : public ::testing::TestWithParam<Target>
{
protected:
    void SetUp() override
    {
        FuzzHarness::quietMessages();
        FuzzHarness::sysroot();
    }
};

TEST_P(FuzzRegression, EveryKeptInputRunsCleanly)
{
    const QDir dir(QStringLiteral(OZM_SOURCE_DIR "/tests/data/fuzz/") + QLatin1String(GetParam().name));
    const QStringList names = dir.entryList(QDir::Files, QDir::Name);
    ASSERT_FALSE(names.isEmpty()) << "no inputs in " << dir.path().toStdString();
    for (const QString &name : names) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
        EXPECT_TRUE(GetParam().run(file.readAll())) << name.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzRegression, ::testing::ValuesIn(targets),
                         [](const ::testing::TestParamInfo<Target> &row) {
                             return std::string(row.param.name);
                         });

} // namespace
