#include "install/ParametersReader.h"

#include "install/OcmRam.h"

namespace {

// The boot status record at the start of on-chip RAM (little-endian):
// a 16-byte tag, a value of the launcher's own, the install flags, then the
// package file name and the log file name, each zero-terminated.
namespace BootStatusRecord {
constexpr int tagOffset = 0;
constexpr int tagSize = 16;
constexpr int flagsOffset = 20;
constexpr int namesOffset = 24;
constexpr int nameBound = 2048;
const char successTag[] = "UPDATE_SUCCESS";
} // namespace BootStatusRecord

QByteArray paddedTag(const char *text)
{
    QByteArray tag(text);
    tag.append(BootStatusRecord::tagSize - tag.size(), '\0');
    return tag;
}

} // namespace

ParametersReader &ParametersReader::instance()
{
    static ParametersReaderDefault reader;
    return reader;
}

bool ParametersReaderDefault::read(QString &pkgFileName, QString &logName, int &installFlags)
{
    return ReadInstallParameters(pkgFileName, logName, installFlags);
}

bool ReadInstallParameters(QString &pkgFileName, QString &logName, int &installFlags)
{
    using namespace BootStatusRecord;
    OcmRam ram;
    if (!ram.Map())
        return false;
    quint32 flags = 0;
    ram.seek(flagsOffset);
    ram.readUInt32(flags);
    ram.seek(namesOffset);
    const QString pkg = ram.readString(nameBound);
    const QString log = ram.readString(nameBound);

    // The hand-over is consumed: the next start finds no tag.
    ram.seek(tagOffset);
    ram.write(QByteArray(tagSize, '\0'));
    ram.Release();

    installFlags = int(flags);
    pkgFileName = pkg;
    logName = log;
    return true;
}

bool WriteUpdateSuccess()
{
    using namespace BootStatusRecord;
    OcmRam ram;
    if (!ram.Map())
        return false;
    ram.seek(tagOffset);
    const bool written = ram.write(paddedTag(successTag));
    ram.Release();
    return written;
}
