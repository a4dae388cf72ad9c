/*
 * Emits each count unchanged, zero included; nothing is summed here.
 */
#include "install/InstallProgressNotifier.h"

void InstallProgressNotifier::notifyBytesProcessed(qint64 nBytes)
{
    emit bytesProcessed(nBytes);
}
