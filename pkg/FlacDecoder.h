#pragma once

#include <FLAC++/decoder.h>

#include <QtGlobal>

class FlacPipe;

// libFLAC's stream decoder reading stored FLAC bytes from the pipe's input
// ring and putting each frame's first channel into the pipe's sample buffers.
class FlacDecoder : public FLAC::Decoder::Stream
{
public:
    explicit FlacDecoder(FlacPipe &pipe);

    // From the STREAMINFO block; totalSamples 0 when the encoder did not know.
    quint64 totalSamples() const { return m_totalSamples; }
    unsigned sampleRate() const { return m_sampleRate; }
    unsigned channels() const { return m_channels; }
    unsigned bitsPerSample() const { return m_bitsPerSample; }
    bool sawStreamInfo() const { return m_sawStreamInfo; }
    // libFLAC reported a decoding error (lost sync, bad header, CRC mismatch).
    bool hadError() const { return m_error; }
    // Samples of channel 0 handed to the pipe.
    quint64 decodedSamples() const { return m_decodedSamples; }

protected:
    ::FLAC__StreamDecoderReadStatus read_callback(FLAC__byte buffer[], size_t *bytes) override;
    ::FLAC__StreamDecoderWriteStatus write_callback(const ::FLAC__Frame *frame,
                                                    const FLAC__int32 *const buffer[]) override;
    void metadata_callback(const ::FLAC__StreamMetadata *metadata) override;
    void error_callback(::FLAC__StreamDecoderErrorStatus status) override;

private:
    FlacPipe *m_pipe;
    quint64 m_totalSamples = 0;
    unsigned m_sampleRate = 0;
    unsigned m_channels = 0;
    unsigned m_bitsPerSample = 0;
    bool m_sawStreamInfo = false;
    bool m_error = false;
    quint64 m_decodedSamples = 0;
};
