#pragma once

#include "pkg/PkgVerifier.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

class PackageWriter;
class Pkg;

// The package object's steps in this process, on packages made by the
// package writer, with the device paths pointing into a temporary tree and
// the per-partition tables cleared.
class StepsTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes and opens the package; the log lines of the open are passed.
    void open(Pkg &pkg, const PackageWriter &writer);
    // Closes the package and removes its log, for the next case of a table.
    void closeAndForget(Pkg &pkg);

    // The log's messages without their time stamps.
    QStringList logMessages() const;
    // The messages logged since the last call (or since the open).
    QStringList newLines();

    QTemporaryDir root;
    // An existing directory, and a regular file, inside the tree.
    QString dir;
    QString regularFile;
    DoNothingVerifier verifier;
    int seen = 0;
};

// Messages one per line, so that a difference shows as text.
std::string joinLines(const QStringList &lines);
