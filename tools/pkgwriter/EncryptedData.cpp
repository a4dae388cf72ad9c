/*
 * Turns plain data into its encrypted stored form, from memory to memory or from file to file.
 * Both entry points wrap their input in a ProcessingStrategyReader and share one loop, which pulls
 * plain bytes through an EncryptionStrategy and pushes each finished segment into a sink that the
 * entry point supplies. The file variant can also feed a SourceRead with the plain bytes as they
 * pass, and it removes its output when the run fails.
 */
#include "tools/pkgwriter/EncryptedData.h"

#include "tools/pkgwriter/BuildTime.h"
#include "tools/pkgwriter/SourceRead.h"
#include "tools/pkgwriter/WriterErrors.h"

#include "pkg/BlockCipherStrategy.h"
#include "pkg/ProcessingStrategyReader.h"

#include <QBuffer>
#include <QFile>

#include <functional>

namespace {

// Runs the strategy over `size` plain bytes, handing each segment to `sink`.
bool encryptRun(ProcessingStrategyReader &reader, qint64 size, int encryptionCode,
                const std::function<bool(const char *, qint64)> &sink, QString *error)
{
    EncryptionStrategy strategy(encryptionCode);
    strategy.setDerivedVectors(BuildTime::isFixed());
    if (!strategy.hasCipher()) {
        return SetError(error, QStringLiteral("no cipher for encryption code %1 "
                                              "(unknown code or no cipher key)")
                                   .arg(encryptionCode));
    }
    // One buffer serves all segments, so a sink has to copy or write its bytes before it returns.
    QByteArray buffer(int(strategy.bufferSize()), Qt::Uninitialized);
    qint64 remaining = size;
    // Nothing else here changes `remaining`: the loop relies on process() to lower it by the plain
    // bytes consumed. With size 0 it does not run, and empty data succeeds with nothing handed to
    // the sink.
    while (remaining > 0) {
        const qint64 n = strategy.process(reader, remaining, reinterpret_cast<quint8 *>(buffer.data()));
        if (n <= 0)
            return SetError(error, QStringLiteral("plain data ended early or could not be read"));
        if (!sink(buffer.constData(), n))
            return SetError(error, QStringLiteral("encrypted data could not be written"));
    }
    return true;
}

// Hands on what the file gives and takes it into a SourceRead.
class ReadingReader : public ProcessingStrategyReader
{
public:
    ReadingReader(QFile &file, SourceRead *read)
        : m_file(file)
        , m_read(read)
    {
    }
    qint64 read(char *buffer, qint64 n) override
    {
        const qint64 got = m_file.read(buffer, n);
        // A failed or empty read adds nothing, so the SourceRead covers just the bytes that were
        // handed on.
        if (got > 0 && m_read)
            m_read->add(buffer, got);
        return got;
    }

private:
    QFile &m_file;
    SourceRead *m_read;
};

} // namespace

namespace EncryptedData {

bool encrypt(const QByteArray &plain, int encryptionCode, QByteArray &stored, QString *error)
{
    QBuffer device;
    device.setData(plain);
    device.open(QIODevice::ReadOnly);
    ReaderAdapter<QBuffer> reader(device);
    // After a failure `stored` may hold the segments made before it, so the result has to be
    // checked first.
    stored.clear();
    return encryptRun(reader, plain.size(), encryptionCode,
                      [&stored](const char *data, qint64 n) {
                          stored.append(data, int(n));
                          return true;
                      },
                      error);
}

bool encryptFile(const QString &source, const QString &storedPath, int encryptionCode, QString *error,
                 SourceRead *read)
{
    QFile in(source);
    QFile out(storedPath);
    if (!OpenSourceAndTarget(in, out, error))
        return false;
    ReadingReader reader(in, read);
    QString why;
    // The flush belongs to the test, as buffered bytes may fail only on their way to the disk.
    // `why` is then still empty and the file's own error text is used.
    const bool ok = encryptRun(reader, in.size(), encryptionCode,
                               [&out](const char *data, qint64 n) { return out.write(data, n) == n; }, &why)
        && out.flush();
    if (!ok) {
        const QString text = QStringLiteral("%1: %2").arg(source, why.isEmpty() ? out.errorString() : why);
        // A cut stored form must not end up in a package.
        out.remove();
        return SetError(error, text);
    }
    return true;
}

} // namespace EncryptedData
