#include "tools/pkgwriter/BackgroundDigest.h"

namespace {
// The writer's pieces are of at most 1 MiB when they come from a file.
constexpr size_t maxWaitingPieces = 8;
}

BackgroundDigest::BackgroundDigest()
    : m_worker(maxWaitingPieces)
{
}

void BackgroundDigest::add(const char *data, qint64 n)
{
    if (n <= 0)
        return;
    m_worker.post([this, piece = QByteArray(data, n)] { m_md5.addData(piece.constData(), piece.size()); });
}

QByteArray BackgroundDigest::result()
{
    m_worker.waitIdle();
    return m_md5.result();
}
