#pragma once

#include "install/ParentDirectory.h"

#include <QByteArray>

#include <memory>
#include <vector>

#include <ctime>

class SerialWorker;

// Sets file times in the order they are asked for: on a second thread while
// the caller goes on, handed over a run of them at a time, where the helper
// threads are on (install/Processors.h: more than one processor), and at
// once where they are off. A tar's listing check stamps every entry, and
// each stamp is a system call of its own. A stamp asked for is set before
// finish() returns; what setting it gave is not kept (the listing check
// ignores it). The paths are taken relative to their directory, opened
// once for a run of them (ParentDirectory): nothing may move a directory
// above them before finish().
class StampsBehind
{
public:
    StampsBehind();
    ~StampsBehind();
    StampsBehind(const StampsBehind &) = delete;
    StampsBehind &operator=(const StampsBehind &) = delete;

    // Access and modification time of nativePath (a link: its target).
    void add(const QByteArray &nativePath, time_t instant);
    // Returns once every stamp asked for is set.
    void finish();

private:
    struct Stamp
    {
        QByteArray nativePath;
        time_t instant;
    };

    // Hands the stamps gathered so far to the second thread.
    void postBatch();
    // On the second thread where there is one.
    void setTimes(const QByteArray &nativePath, time_t instant);

    // Used by whichever thread sets the times; outlives the worker.
    ParentDirectory m_directory;
    std::unique_ptr<SerialWorker> m_worker;
    std::vector<Stamp> m_batch;
};
