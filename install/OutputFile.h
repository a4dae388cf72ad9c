#pragma once

#include <QtGlobal>

class NativePath;
class QString;

// A file being written, through its descriptor alone. QFile asks for the
// file's status and position on every open; for a package of many small
// entries those calls cost as much as the writes.
class OutputFile
{
public:
    OutputFile() = default;
    // Closes the file when it is still open.
    ~OutputFile();

    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Creates `path`, or truncates the file there, for writing.
    bool open(const QString &path, int permissions = 0666);
    // Creates `path` only when nothing (not even a link) is there: false,
    // with errno set, otherwise.
    bool createNew(const NativePath &path, int permissions = 0666);

    bool isOpen() const { return m_fd >= 0; }
    int handle() const { return m_fd; }

    // Writes all `n` bytes; false on an error or a write that takes none.
    bool write(const char *data, qint64 n);
    // False when the system reports an error at the close (a delayed write
    // error) or nothing was open.
    bool close();

private:
    int m_fd = -1;
};
