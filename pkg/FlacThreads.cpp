#include "pkg/FlacThreads.h"

#include "install/InstallProgressNotifier.h"
#include "pkg/FdWriting.h"
#include "pkg/FlacDecoder.h"
#include "pkg/FlacPipe.h"

namespace {

// libFLAC reaches the end of a stream also when the stream is cut inside a
// frame (the partial frame is dropped without an error) or when the bytes
// are no FLAC at all (it finds no frame). Neither may pass as a decoded
// entry: the stream must have had its STREAMINFO, no decoding error, and
// all the samples STREAMINFO announced.
bool decodedCompletely(const FlacDecoder &decoder)
{
    if (!decoder.sawStreamInfo() || decoder.hadError())
        return false;
    return decoder.totalSamples() == 0 || decoder.decodedSamples() == decoder.totalSamples();
}

} // namespace

FlacDecodeThread::FlacDecodeThread(FlacPipe &pipe)
    : m_pipe(&pipe)
{
}

void FlacDecodeThread::run()
{
    FlacDecoder decoder(*m_pipe);
    if (!decoder.is_valid() || !decoder.set_md5_checking(false)
        || decoder.init() != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        m_pipe->fail();
        return;
    }
    m_pipe->setDecodeState(FlacPipe::DecodeRunning);
    const bool decoded = decoder.process_until_end_of_stream();
    const bool finished = decoder.finish();
    if (decoded && finished && decodedCompletely(decoder))
        m_pipe->setDecodeState(FlacPipe::DecodeFinished);
    else
        m_pipe->fail();
}

FlacWriteThread::FlacWriteThread(FlacPipe &pipe, int fd, InstallProgressNotifier *notifier, qint64 maxOutput)
    : m_pipe(&pipe)
    , m_fd(fd)
    , m_notifier(notifier)
    , m_maxOutput(maxOutput)
{
}

void FlacWriteThread::run()
{
    qint64 written = 0;
    while (FlacPipe::SampleBuffer *buffer = m_pipe->takeFull()) {
        const qint64 bytes = qint64(buffer->count) * 2;
        // A stream that decodes to more than its entry declared stops here,
        // before the space it was never granted is used.
        if (m_maxOutput >= 0 && bytes > m_maxOutput - written) {
            m_overran = true;
            m_pipe->fail();
            return;
        }
        written += bytes;
        if (!writeAll(reinterpret_cast<const char *>(buffer->samples), bytes)) {
            m_pipe->fail();
            return;
        }
        // The notifier's signal reaches the install thread object by a direct
        // connection: the progress sum is made on this thread.
        if (m_notifier && bytes > 0)
            m_notifier->notifyBytesProcessed(bytes);
        m_pipe->putFree(buffer);
    }
}

bool FlacWriteThread::writeAll(const char *data, qint64 n)
{
    return writeFully(m_fd, data, n);
}
