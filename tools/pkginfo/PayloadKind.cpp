#include "tools/pkginfo/PayloadKind.h"

#include "pkg/Chunk.h"

PayloadKind payloadKind(quint32 type)
{
    switch (Chunk::Type(type)) {
    case Chunk::XML:
        return PayloadKind::Description;
    case Chunk::HEADER:
        return PayloadKind::Header;
    case Chunk::UPDATE_KERNEL:
    case Chunk::UPDATE_ROOTFS:
    case Chunk::UPDATE_APP:
    case Chunk::UPDATE_CONFIG:
    case Chunk::SERVICE_KERNEL:
    case Chunk::SERVICE_ROOTFS:
    case Chunk::SERVICE_APP:
    case Chunk::SERVICE_CONFIG:
    case Chunk::LAUNCHER_APP:
    case Chunk::LAUNCHER_CONFIG:
    case Chunk::BOOT_MLO:
    case Chunk::BOOT_UBOOT:
    case Chunk::USER_KERNEL:
        return PayloadKind::SystemFile;
    case Chunk::SCRIPT:
        return PayloadKind::Script;
    case Chunk::DIR:
        return PayloadKind::Directory;
    case Chunk::FILE:
        return PayloadKind::File;
    case Chunk::LINK:
        return PayloadKind::Link;
    case Chunk::TAR:
        return PayloadKind::Tar;
    }
    return PayloadKind::Unknown;
}
