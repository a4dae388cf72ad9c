#pragma once

#include <QString>

class PackageWriter;
class SimulatedDevice;

// Writes the package where an update is installed from, /media/update.pkg
// on the simulated instrument's memory card, and returns that path.
QString putOnMemoryCard(const SimulatedDevice &device, const PackageWriter &writer);
