#pragma once

#include "pkg/ZlibRecords.h"

#include <QtGlobal>

#include <future>
#include <memory>
#include <vector>

// The data records of one zlib record stream, uncompressed a window at a
// time: the records are independent, so with more than one slot each one
// handed in is uncompressed on a thread of its own while the next ones are
// read, and their blocks come out in the order the records went in. With one
// slot a record is uncompressed as it is handed in, on the caller's thread.
// Memory is the slots' record and block buffers, whatever the stream holds.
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

    // The slots for the processors this process may use: one on one.
    static int slotsForProcessors();

private:
    struct Slot
    {
        ZlibRecords::RecordInflater inflater;
        std::vector<char> record;
        std::unique_ptr<char[]> block;
        std::future<qint64> pending; // on a thread
        qint64 size = -1;            // uncompressed here
    };

    std::vector<std::unique_ptr<Slot>> ring;
    int oldest = 0;
    int count = 0;
};
