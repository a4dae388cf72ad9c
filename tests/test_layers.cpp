// The layering rule of docs/architecture.md, checked on the sources: every
// file of the installer's five folders belongs to one layer (the libraries'
// source lists in CMakeLists.txt, written to layers.txt at configure time),
// an include only looks down or sideways within its layer, never into the
// tools or the tests, and no two modules (a header and its source taken as
// one) include each other, directly or round a longer loop.

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>

#include <gtest/gtest.h>

namespace {

// Bottom to top; a layer may include its own files and those of the layers
// below it.
const QStringList &layers()
{
    static const QStringList order = {
        QStringLiteral("base"),  QStringLiteral("pkg"), QStringLiteral("chunks"),
        QStringLiteral("steps"), QStringLiteral("run"), QStringLiteral("app"),
    };
    return order;
}

// The folder every file of a layer lies in; the base lies in the folders of
// its subjects.
QString folderOf(const QString &layer)
{
    return layer == QLatin1String("run") ? QStringLiteral("install") : layer;
}

const QStringList coreFolders = {
    QStringLiteral("app"), QStringLiteral("install"), QStringLiteral("pkg"),
    QStringLiteral("steps"), QStringLiteral("chunks"),
};

// layers.txt: one "layer path" line per source.
QMap<QString, QString> readLayerTable(const QString &fileName, QStringList &problems)
{
    QMap<QString, QString> table;
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        problems << QStringLiteral("cannot read %1").arg(fileName);
        return table;
    }
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty())
            continue;
        const QStringList fields = line.split(QLatin1Char(' '));
        if (fields.size() != 2 || !layers().contains(fields.at(0))) {
            problems << QStringLiteral("unreadable line in %1: %2").arg(fileName, line);
            continue;
        }
        if (table.contains(fields.at(1)))
            problems << QStringLiteral("%1 is in two layers").arg(fields.at(1));
        table.insert(fields.at(1), fields.at(0));
    }
    return table;
}

QStringList sourcesUnder(const QString &root)
{
    QStringList files;
    for (const QString &folder : coreFolders) {
        QDirIterator it(root + QLatin1Char('/') + folder, {QStringLiteral("*.h"), QStringLiteral("*.cpp")},
                        QDir::Files);
        while (it.hasNext())
            files << folder + QLatin1Char('/') + QFileInfo(it.next()).fileName();
    }
    files.sort();
    return files;
}

QStringList includesOf(const QString &path)
{
    static const QRegularExpression include(QStringLiteral(R"re(^\s*#\s*include\s*"([^"]+)")re"));
    QStringList names;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return names;
    while (!file.atEnd()) {
        const QRegularExpressionMatch match = include.match(QString::fromUtf8(file.readLine()));
        if (match.hasMatch())
            names << match.captured(1);
    }
    return names;
}

// A header and its source are one module.
QString moduleOf(const QString &path)
{
    return path.left(path.lastIndexOf(QLatin1Char('.')));
}

// Every file listed in exactly one layer, in its layer's folder.
QStringList membershipProblems(const QString &root, const QMap<QString, QString> &table)
{
    QStringList problems;
    const QStringList files = sourcesUnder(root);
    for (const QString &file : files) {
        if (!table.contains(file))
            problems << QStringLiteral("%1 is in no layer (list it in its layer in CMakeLists.txt)").arg(file);
    }
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        if (!files.contains(it.key()))
            problems << QStringLiteral("%1 is listed in %2 but does not exist").arg(it.key(), it.value());
        else if (it.value() != QLatin1String("base") && !it.key().startsWith(folderOf(it.value()) + QLatin1Char('/')))
            problems << QStringLiteral("%1 is listed in %2, whose files lie in %3/").arg(it.key(), it.value(),
                                                                                        folderOf(it.value()));
    }
    return problems;
}

// Every include of a core file names a core file of its own layer or one
// below.
QStringList edgeProblems(const QString &root, const QMap<QString, QString> &table)
{
    QStringList problems;
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        const QString &file = it.key();
        const int from = layers().indexOf(it.value());
        for (const QString &included : includesOf(root + QLatin1Char('/') + file)) {
            if (!table.contains(included)) {
                problems << QStringLiteral("%1 includes %2, which is not a file of the installer's layers")
                                .arg(file, included);
                continue;
            }
            const QString &to = table.value(included);
            if (layers().indexOf(to) > from)
                problems << QStringLiteral("%1 (%2) includes %3 (%4): an include only looks down")
                                .arg(file, it.value(), included, to);
        }
    }
    return problems;
}

// Each loop of modules that include one another, as "a -> b -> a".
QStringList cycleProblems(const QString &root, const QMap<QString, QString> &table)
{
    QMap<QString, QSet<QString>> edges;
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        const QString from = moduleOf(it.key());
        edges[from];
        for (const QString &included : includesOf(root + QLatin1Char('/') + it.key())) {
            const QString to = moduleOf(included);
            if (table.contains(included) && to != from)
                edges[from].insert(to);
        }
    }
    // Depth first; a module met again while still on the path closes a loop.
    enum State { Unseen, OnPath, Done };
    QMap<QString, State> state;
    QStringList path;
    QStringList problems;
    std::function<void(const QString &)> visit = [&](const QString &module) {
        state[module] = OnPath;
        path << module;
        QStringList next = edges.value(module).values();
        next.sort();
        for (const QString &to : next) {
            if (state.value(to, Unseen) == OnPath)
                problems << (path.mid(path.indexOf(to)) << to).join(QStringLiteral(" -> "));
            else if (state.value(to, Unseen) == Unseen)
                visit(to);
        }
        path.removeLast();
        state[module] = Done;
    };
    for (auto it = edges.cbegin(); it != edges.cend(); ++it) {
        if (state.value(it.key(), Unseen) == Unseen)
            visit(it.key());
    }
    return problems;
}

QString listed(const QStringList &problems)
{
    return problems.join(QLatin1Char('\n'));
}

QMap<QString, QString> theTable()
{
    QStringList problems;
    const QMap<QString, QString> table = readLayerTable(QStringLiteral(OZM_LAYERS_FILE), problems);
    EXPECT_TRUE(problems.isEmpty()) << listed(problems).toStdString();
    return table;
}

} // namespace

TEST(Layers, EveryFileOfTheFiveFoldersIsInOneLayer)
{
    const QMap<QString, QString> table = theTable();
    ASSERT_FALSE(table.isEmpty());
    const QStringList problems = membershipProblems(QStringLiteral(OZM_SOURCE_DIR), table);
    EXPECT_TRUE(problems.isEmpty()) << listed(problems).toStdString();
}

TEST(Layers, IncludesOnlyLookDown)
{
    const QStringList problems = edgeProblems(QStringLiteral(OZM_SOURCE_DIR), theTable());
    EXPECT_TRUE(problems.isEmpty()) << listed(problems).toStdString();
}

TEST(Layers, NoModulesIncludeEachOther)
{
    const QStringList problems = cycleProblems(QStringLiteral(OZM_SOURCE_DIR), theTable());
    EXPECT_TRUE(problems.isEmpty()) << listed(problems).toStdString();
}

// The checks themselves, on a small tree: each fault is found and named.
TEST(Layers, ChecksFindEachFault)
{
    struct Case
    {
        const char *name;
        QMap<QString, QString> files; // path -> text
        QMap<QString, QString> table;
        std::function<QStringList(const QString &, const QMap<QString, QString> &)> check;
        const char *expected; // a problem naming this, or none when empty
    };
    const QMap<QString, QString> clean = {
        {QStringLiteral("install/Paths.h"), QString()},
        {QStringLiteral("pkg/Chunk.h"), QStringLiteral("#include \"install/Paths.h\"\n")},
        {QStringLiteral("pkg/Chunk.cpp"), QStringLiteral("#include \"pkg/Chunk.h\"\n#include <QFile>\n")},
        {QStringLiteral("steps/Step.cpp"), QStringLiteral("  #  include \"pkg/Chunk.h\"\n")},
    };
    const QMap<QString, QString> cleanTable = {
        {QStringLiteral("install/Paths.h"), QStringLiteral("base")},
        {QStringLiteral("pkg/Chunk.h"), QStringLiteral("pkg")},
        {QStringLiteral("pkg/Chunk.cpp"), QStringLiteral("pkg")},
        {QStringLiteral("steps/Step.cpp"), QStringLiteral("steps")},
    };
    auto with = [](QMap<QString, QString> map, const QString &key, const QString &value) {
        map.insert(key, value);
        return map;
    };
    const QList<Case> cases = {
        {"a clean tree passes the includes", clean, cleanTable, edgeProblems, ""},
        {"a clean tree passes the cycles", clean, cleanTable, cycleProblems, ""},
        {"a clean tree passes the membership", clean, cleanTable, membershipProblems, ""},
        {"an upward include", with(clean, QStringLiteral("install/Paths.h"), QStringLiteral("#include \"pkg/Chunk.h\"\n")),
         cleanTable, edgeProblems, "install/Paths.h (base) includes pkg/Chunk.h (pkg)"},
        {"an include of a tool", with(clean, QStringLiteral("pkg/Chunk.cpp"), QStringLiteral("#include \"tools/x/Y.h\"\n")),
         cleanTable, edgeProblems, "pkg/Chunk.cpp includes tools/x/Y.h"},
        {"a header and a source that include each other",
         with(with(clean, QStringLiteral("pkg/Other.h"), QStringLiteral("#include \"pkg/Chunk.h\"\n")),
              QStringLiteral("pkg/Chunk.cpp"), QStringLiteral("#include \"pkg/Other.h\"\n")),
         with(cleanTable, QStringLiteral("pkg/Other.h"), QStringLiteral("pkg")), cycleProblems,
         "pkg/Chunk -> pkg/Other -> pkg/Chunk"},
        {"a file in no layer", with(clean, QStringLiteral("chunks/New.cpp"), QString()), cleanTable,
         membershipProblems, "chunks/New.cpp is in no layer"},
        {"a file in another folder's layer", with(clean, QStringLiteral("chunks/New.cpp"), QString()),
         with(cleanTable, QStringLiteral("chunks/New.cpp"), QStringLiteral("steps")), membershipProblems,
         "chunks/New.cpp is listed in steps"},
    };
    for (const Case &c : cases) {
        QTemporaryDir tree;
        ASSERT_TRUE(tree.isValid());
        for (auto it = c.files.cbegin(); it != c.files.cend(); ++it) {
            const QString path = tree.filePath(it.key());
            QDir().mkpath(QFileInfo(path).path());
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(it.value().toUtf8());
        }
        const QStringList problems = c.check(tree.path(), c.table);
        if (*c.expected == 0) {
            EXPECT_TRUE(problems.isEmpty()) << c.name << ": " << listed(problems).toStdString();
        } else {
            EXPECT_EQ(problems.size(), 1) << c.name << ": " << listed(problems).toStdString();
            EXPECT_TRUE(listed(problems).contains(QLatin1String(c.expected)))
                << c.name << ": " << listed(problems).toStdString();
        }
    }
}
