#include "pkg/ZlibRecords.h"

#include <QtEndian>

#include <libdeflate.h>

namespace ZlibRecords {

// libdeflate rather than zlib: the records are whole buffers with their
// uncompressed size known up front, the case its one-shot decompressor is
// made for (about three times zlib's inflate speed on the writer's records).
RecordInflater::RecordInflater()
    : m_decompressor(libdeflate_alloc_decompressor())
{
}

RecordInflater::~RecordInflater()
{
    if (m_decompressor)
        libdeflate_free_decompressor(m_decompressor);
}

qint64 RecordInflater::inflate(const char *record, qint64 length, char *block)
{
    if (!m_decompressor || length < lengthPrefixSize)
        return -1;
    const quint32 declared = qFromBigEndian<quint32>(record);
    if (declared > quint32(blockSize))
        return -1;
    // qCompress stores an empty block as the length prefix alone.
    if (length == lengthPrefixSize)
        return declared == 0 ? 0 : -1;
    const libdeflate_result result = libdeflate_zlib_decompress(
        m_decompressor, record + lengthPrefixSize, size_t(length - lengthPrefixSize), block, declared,
        nullptr);
    return result == LIBDEFLATE_SUCCESS ? qint64(declared) : -1;
}

} // namespace ZlibRecords
