#pragma once

#include "pkg/ZlibRecords.h"

#include <QtGlobal>

#include <memory>
#include <vector>

class SerialWorker;

// The data records of one zlib record stream, uncompressed a window at a
// time: the records are independent, so with more than one slot each one
// handed in is uncompressed on its slot's worker thread (a SerialWorker)
// while the next ones are read, and their blocks come out in the order the
// records went in. With one slot a record is uncompressed as it is handed
// in, on the caller's thread. Memory is the slots' record and block
// buffers, whatever the stream holds.
class RecordWindow
{
public:
    explicit RecordWindow(int slotCount);
    // Waits for the records still being uncompressed.
    ~RecordWindow();

    RecordWindow(const RecordWindow &) = delete;
    RecordWindow &operator=(const RecordWindow &) = delete;

    bool isValid() const;
    bool isFull() const { return count == int(ring.size()); }
    bool isEmpty() const { return count == 0; }

    // Room for the next record's `length` bytes, at most
    // ZlibRecords::maxRecordLength (checked by the caller); filled by the
    // caller, then handed in with submit(length). Only while not full.
    char *recordBuffer(qint64 length);
    void submit(qint64 length);
    // The oldest record's block: its size, or -1 when the record does not
    // uncompress (RecordInflater::inflate), with its bytes at `block` until
    // the next recordBuffer(). Only while not empty.
    qint64 takeOldest(const char *&block);

    // The slots for the processors this process may use: one where the
    // helper threads are off (install/Processors.h), as on one processor.
    static int slotsForProcessors();

private:
    struct Slot
    {
        ZlibRecords::RecordInflater inflater;
        std::vector<char> record;
        std::unique_ptr<char[]> block;
        // Written by the worker, read after its waitIdle().
        qint64 size = -1;
        // Null with one slot: uncompressed on the caller's thread. Last: it
        // is gone, its thread ended, before what its jobs use.
        std::unique_ptr<SerialWorker> worker;
    };

    std::vector<std::unique_ptr<Slot>> ring;
    int oldest = 0;
    int count = 0;
};
