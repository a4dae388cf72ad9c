// ozm-panel-view: shows what a recorded front-panel message stream leaves on
// the panel, optionally after every message.
#include "tools/panelview/PanelRecording.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

namespace {

void printLine(const QString &line)
{
    // Converted to the local encoding and written by length. The flush after each line keeps the
    // output in step with stderr and lets a reader on a pipe follow along.
    const QByteArray bytes = line.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void printPicture(const PanelView::PanelState &state)
{
    for (const QString &line : state.picture())
        printLine(line);
}

} // namespace

// Exit codes: 2 for a wrong number of arguments, 1 for a file that can't be read, 0 otherwise,
// even if some messages could not be shown.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ozm-panel-view"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Shows what a recorded front-panel message stream leaves on the panel."));
    parser.addHelpOption();
    const QCommandLineOption each(QStringList{QStringLiteral("e"), QStringLiteral("each")},
                                  QStringLiteral("Also show each message and, on one line, the panel after it."));
    parser.addOption(each);
    parser.addPositionalArgument(QStringLiteral("panelfile"),
                                 QStringLiteral("Recorded panel messages (dev/jvd_panel of a simulated instrument)."));
    // process ends the program itself for --help and for unknown options, so only the argument
    // count is left to check.
    parser.process(app);
    if (parser.positionalArguments().size() != 1) {
        std::fputs(qPrintable(parser.helpText()), stderr);
        return 2;
    }

    const QString fileName = parser.positionalArguments().first();
    PanelView::Recording recording;
    QString error;
    if (!PanelView::readRecording(fileName, recording, &error)) {
        std::fprintf(stderr, "ozm-panel-view: %s\n", qPrintable(error));
        return 1;
    }

    PanelView::PanelState state;
    for (int i = 0; i < recording.messages.size(); ++i) {
        const PanelView::Message &message = recording.messages.at(i);
        // Applied before printing, because the summary line shows the panel as it stands after the
        // message. A refused message is still listed, with an unchanged panel under it.
        state.apply(message);
        if (parser.isSet(each)) {
            // Numbered from 1, so with this option the last number equals the total printed at the
            // end.
            printLine(QStringLiteral("#%1 %2").arg(i + 1).arg(PanelView::describe(message)));
            printLine(QStringLiteral("    ") + state.summary());
        }
    }

    printLine(QStringLiteral("%1 messages").arg(recording.messages.size()));
    printPicture(state);
    // The two notes below appear only when there is something to report.
    if (state.ignoredMessages() > 0)
        printLine(QStringLiteral("%1 messages could not be shown").arg(state.ignoredMessages()));
    if (recording.trailingBytes > 0)
        printLine(QStringLiteral("%1 bytes at the end are not a whole message").arg(recording.trailingBytes));
    return 0;
}
