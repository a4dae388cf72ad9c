#pragma once

#include "tools/pkgbuild/PackageDescription.h"

#include <QList>

// Checks that a description read without problems makes a package the
// installer installs: sources exist, destinations lie in a partition, every
// condition an entry asks for is decided by a condition script, script names
// are bare names, links stay on "/rootfs", tars carry their listing and MD5
// list. Problems are errors; warnings name entries the installer would never
// install for the package's type.
class DescriptionValidator
{
public:
    struct Options
    {
        // Whether the cipher key for encrypted entries is at hand.
        bool haveCipherKey = false;
    };

    explicit DescriptionValidator(const Options &options) : m_options(options) {}

    bool validate(const Description::Package &package);

    const QList<Description::Problem> &problems() const { return m_problems; }
    const QList<Description::Problem> &warnings() const { return m_warnings; }

    // What is wrong with a destination path (empty when nothing): it must be
    // absolute and clean and lie below a partition's prefix.
    static QString destinationProblem(const QString &path);

private:
    void checkSysFiles(const Description::Package &package);
    void checkScripts(const Description::Package &package);
    void checkAttributes(const QString &kind, const QString &destination, const Description::Attributes &a,
                         int line);
    void checkCondition(int condition, int line);
    void checkDirs(const Description::Package &package);
    void checkFiles(const Description::Package &package);
    void checkLinks(const Description::Package &package);
    void checkTars(const Description::Package &package);
    void checkSource(const QString &kind, const QString &source, int line);

    void problem(int line, const QString &text) { m_problems.append({line, text}); }
    void warning(int line, const QString &text) { m_warnings.append({line, text}); }

    Options m_options;
    QList<int> m_decided; // condition ids decided by a script
    QList<Description::Problem> m_problems;
    QList<Description::Problem> m_warnings;
};
