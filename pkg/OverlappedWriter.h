#pragma once

#include "install/SerialWorker.h"

#include <QtGlobal>

// Writes blocks to a file descriptor on a thread of its own, one at a time,
// so that the caller can read and decrypt the next block meanwhile. The
// order of the file's bytes is the order of the blocks handed over. A
// SerialWorker that holds one block.
class OverlappedWriter
{
public:
    explicit OverlappedWriter(int fd);
    // Waits for the block in hand, then ends the thread.
    ~OverlappedWriter() = default;

    OverlappedWriter(const OverlappedWriter &) = delete;
    OverlappedWriter &operator=(const OverlappedWriter &) = delete;

    // Hands over `size` bytes at `data`; they stay untouched until wait()
    // has returned. Only after wait() may the next block be handed over.
    void start(const char *data, qint64 size);
    // Waits for the block handed over last; true when all of it was
    // written (also when none was handed over).
    bool wait();

private:
    const int fd;
    // Written by the worker's thread only, read after waitIdle().
    bool ok = true;
    // Last: it is gone, its thread ended, before the members it writes.
    SerialWorker worker;
};
