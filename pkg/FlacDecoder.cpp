/*
 * Connects libFLAC to the pipe: the library pulls stored bytes through read_callback and delivers
 * decoded frames to write_callback, and both may block in the pipe. The other two callbacks only
 * record what is later used to judge whether the stream was complete.
 */
#include "pkg/FlacDecoder.h"

#include "pkg/FlacPipe.h"

#include <QtEndian>

FlacDecoder::FlacDecoder(FlacPipe &pipe)
    : m_pipe(&pipe)
{
}

::FLAC__StreamDecoderReadStatus FlacDecoder::read_callback(FLAC__byte buffer[], size_t *bytes)
{
    if (*bytes == 0)
        return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    // May give fewer bytes than asked for, which libFLAC accepts; only zero means the end.
    const qint64 n = m_pipe->take(reinterpret_cast<char *>(buffer), qint64(*bytes));
    if (n < 0) {
        *bytes = 0;
        return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    }
    *bytes = size_t(n);
    return n == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM
                  : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

::FLAC__StreamDecoderWriteStatus FlacDecoder::write_callback(const ::FLAC__Frame *frame,
                                                             const FLAC__int32 *const buffer[])
{
    // Tested before a buffer is taken, so an abort here keeps none out of circulation.
    if (m_error || frame->header.blocksize > FlacPipe::samplesPerBuffer)
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    FlacPipe::SampleBuffer *out = m_pipe->takeFree();
    if (!out)
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    const quint32 count = frame->header.blocksize;
    // A 24-bit sample 0x123456 becomes 0x3456, stored as bytes 56 34.
    const FLAC__int32 *channel0 = buffer[0];
    // Of a wider sample only the low 16 bits are kept.
    for (quint32 i = 0; i < count; ++i)
        out->samples[i] = qToLittleEndian(quint16(quint32(channel0[i]) & 0xffffu));
    out->count = count;
    m_decodedSamples += count;
    // From here the write thread may use the buffer, so count must be set before and nothing
    // touched after.
    m_pipe->putFull(out);
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void FlacDecoder::metadata_callback(const ::FLAC__StreamMetadata *metadata)
{
    if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO)
        return;
    const FLAC__StreamMetadata_StreamInfo &info = metadata->data.stream_info;
    m_totalSamples = info.total_samples;
    m_sampleRate = info.sample_rate;
    m_channels = info.channels;
    m_bitsPerSample = info.bits_per_sample;
    m_sawStreamInfo = true;
}

void FlacDecoder::error_callback(::FLAC__StreamDecoderErrorStatus)
{
    // The next frame aborts decoding.
    m_error = true;
}
