#pragma once

#include <QtGlobal>

// Blowfish's initial P-array and S-boxes: the hexadecimal digits of pi.
extern const quint32 blowFishPiP[18];
extern const quint32 blowFishPiS[4][256];
