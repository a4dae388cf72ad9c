/*
 * Runs the installer on a simulated device and gathers what a fault test judges: its output, the
 * panel, the logs, the success tag and the files outside the mount root before and after.
 * runFault() fills a FaultOutcome, whose methods then compare it with the expected ending without
 * touching the device again.
 */
#include "tests/support/FaultRun.h"

#include "tests/support/TimeScale.h"
#include "tests/support/TreeListing.h"

#include "tools/panelview/PanelRecording.h"

namespace {

// Both are compared with the whole last line, so they must match the installer's wording exactly.
const QString successLine = QStringLiteral("Would show OK on the matrix controller here.");
const QString failureLine = QStringLiteral("SYSTEM UPDATE FAILED. Please turn the instrument off");

} // namespace

QStringList outsideMountRoot(const SimulatedDevice &device)
{
    // The package's own place is /media: tests cut and change packages there.
    // Images of real partitions (/images) change through their mount points.
    return treeListing(device.root(), {QStringLiteral("emmc"), QStringLiteral("tmp"), QStringLiteral("media"),
                                       QStringLiteral("images"),
                                       QStringLiteral("dev/jvd_panel"), QStringLiteral("dev/mem")});
}

// Any arguments the caller put in options are replaced. The two listings must enclose the run,
// since contractProblems() relies on their difference.
FaultOutcome runFault(const SimulatedDevice &device, const QString &package, RunOptions options)
{
    FaultOutcome outcome;
    outcome.outsideBefore = outsideMountRoot(device);
    options.args = {QStringLiteral("-p"), package};
    options.timeoutMs = timeScaled(options.timeoutMs);
    outcome.result = runInstaller(device, options);
    outcome.outsideAfter = outsideMountRoot(device);
    PanelView::PanelState panel;
    // All recorded messages are replayed in order, so the digits are those left showing at the
    // end.
    panel.applyAll(PanelView::decode(device.panelBytes()).messages);
    outcome.panelDigits = panel.digits();
    outcome.logFiles = device.logFiles();
    if (!outcome.logFiles.isEmpty())
        outcome.log = device.logMessages(outcome.logFiles.last());
    outcome.successTag = device.ramWindow().startsWith("UPDATE_SUCCESS");
    return outcome;
}

// With no output the index is -1, for which value() gives an empty string instead of failing.
bool FaultOutcome::failed() const
{
    return result.sawFinalLine && result.lines.value(result.lines.size() - 1) == failureLine;
}

// Not the opposite of failed(): after a hang or crash without a final line both are false.
bool FaultOutcome::succeeded() const
{
    return result.sawFinalLine && result.lines.value(result.lines.size() - 1) == successLine;
}

// Collects every mismatch instead of stopping at the first; an empty result means the run failed
// as expected with this code.
QString FaultOutcome::failureProblems(int code) const
{
    QStringList problems;
    if (!failed())
        problems << QStringLiteral("the last line is not the failure line");
    if (panelDigits != failurePanel(code))
        problems << QStringLiteral("panel shows '%1', not '%2'").arg(panelDigits, failurePanel(code));
    if (logFiles.isEmpty() || !logFiles.last().endsWith(QLatin1String("_error.log")))
        problems << QStringLiteral("no error log: ") + logFiles.join(QLatin1Char(' '));
    if (successTag)
        problems << QStringLiteral("success tag in on-chip RAM");
    return problems.join(QStringLiteral("; "));
}

QString FaultOutcome::contractProblems() const
{
    QStringList problems;
    // The timeout is tested first because a hung run lacks a final line too and would otherwise be
    // reported as a crash.
    if (result.timedOut)
        problems << QStringLiteral("no final line in time (hang)");
    else if (!result.sawFinalLine)
        problems << QStringLiteral("ended without a final line (crash?)");
    else if (!result.exitedNormally)
        problems << QStringLiteral("crashed after its final line");
    if (outsideAfter != outsideBefore)
        problems << QStringLiteral("written outside the mount root");
    return problems.join(QStringLiteral("; "));
}

std::string FaultOutcome::describe() const
{
    return (QStringLiteral("--- output:\n") + result.out + QStringLiteral("--- stderr:\n") + result.err
            + QStringLiteral("--- log ") + logFiles.join(QLatin1Char(' ')) + QStringLiteral(":\n")
            + log.join(QLatin1Char('\n')) + QStringLiteral("\n--- panel: ") + panelDigits)
        .toStdString();
}

// Two hexadecimal digits, padded with zero: code 10 gives "   E0A", six characters like
// successPanel(). The leading blanks count in the comparison.
QString failurePanel(int code)
{
    return QStringLiteral("   E") + QString::asprintf("%02X", code);
}

QString successPanel()
{
    return QStringLiteral("  DONE");
}
