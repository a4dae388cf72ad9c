#pragma once

#include <QtGlobal>

// A source of stored bytes for a processing strategy.
class ProcessingStrategyReader
{
public:
    virtual ~ProcessingStrategyReader() = default;

    // Reads up to n bytes: the count read, 0 at the end, -1 on error.
    virtual qint64 read(char *buffer, qint64 n) = 0;
};

// Reads from anything with a QIODevice-like read(char *, qint64): the package
// (CompositeFile) during extraction, a source file (QFile) in the writer. The
// device is not owned and keeps its own position.
template <typename Device>
class ReaderAdapter : public ProcessingStrategyReader
{
public:
    explicit ReaderAdapter(Device &device) : m_device(&device) {}

    qint64 read(char *buffer, qint64 n) override { return m_device->read(buffer, n); }

private:
    Device *m_device;
};
