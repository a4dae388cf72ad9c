#pragma once

#include <QString>
#include <QtGlobal>

#include <atomic>
#include <memory>
#include <vector>

class SerialWorker;
struct evp_md_ctx_st;

// The MD5 check of a file as installed: its bytes read back through the file
// system, never taken from the buffers that were written. A file larger than
// a block is followed: each block is read back right after its write is on
// its way, on a thread of its own where the helper threads are on
// (install/Processors.h: several processors), in turn with the writes where
// they are off, and the verdict reads on to the file's end.
// A file that is not followed is read whole at the verdict.
class ReadBack
{
public:
    explicit ReadBack(const QString &path);
    // Waits for a read in progress; whatever was still to be read is dropped.
    ~ReadBack();

    ReadBack(const ReadBack &) = delete;
    ReadBack &operator=(const ReadBack &) = delete;

    // The writer has just created the file as `writerFd` and expects to
    // write about `expectedSize` bytes to it, from its start, in order.
    void follow(int writerFd, qint64 expectedSize);
    // The writer's first `end` bytes are written.
    void written(qint64 end);
    // Whether the file, from its start to its end as it is now, has the MD5
    // digest `digest`. Called once, after the last write.
    bool matches(const quint8 digest[16]);

    // Files up to this size are read back whole at the verdict: there is
    // nothing to overlap.
    static constexpr qint64 followThreshold = 1024 * 1024;

private:
    // Reads and hashes up to `end`, or to the file's end when `end` < 0.
    void readUpTo(qint64 end);

    const QString path;
    int fd = -1;
    qint64 position = 0;
    bool failed = false;
    std::atomic<bool> dropped{false};
    std::unique_ptr<evp_md_ctx_st, void (*)(evp_md_ctx_st *)> md5;
    std::vector<char> block;
    std::unique_ptr<SerialWorker> worker;
};

// Tells `readBack`, when there is one, that the first `end` bytes are written.
inline void readBackTo(ReadBack *readBack, qint64 end)
{
    if (readBack)
        readBack->written(end);
}
