#pragma once

#include <QByteArray>

#include <memory>

#include <ctime>

class SerialWorker;

// Sets file times in the order they are asked for, on a second thread while
// the caller goes on, where the helper threads are on (install/Processors.h:
// more than one processor), and at once where they are off: a tar's listing check stamps every entry, and each
// stamp is a system call of its own. A stamp asked for is set before
// finish() returns; what setting it gave is not kept (the listing check
// ignores it).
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
    std::unique_ptr<SerialWorker> worker;
};
