#include "pkg/RecordWindow.h"

#include "install/Processors.h"

#include <system_error>

namespace {

// Each slot holds a record and its block (about 2 MiB): a few keep three
// processors busy and the installer's memory flat on many.
constexpr int maxSlots = 4;

} // namespace

RecordWindow::RecordWindow(int slotCount)
{
    for (int i = 0; i < qMax(1, slotCount); ++i) {
        auto slot = std::make_unique<Slot>();
        slot->block.reset(new char[ZlibRecords::blockSize]);
        ring.push_back(std::move(slot));
    }
}

RecordWindow::~RecordWindow()
{
    for (const std::unique_ptr<Slot> &slot : ring) {
        if (slot->pending.valid())
            slot->pending.wait();
    }
}

bool RecordWindow::isValid() const
{
    for (const std::unique_ptr<Slot> &slot : ring) {
        if (!slot->inflater.isValid())
            return false;
    }
    return true;
}

int RecordWindow::slotsForProcessors()
{
    const int processors = usableProcessors();
    return processors > 1 ? qMin(processors + 1, maxSlots) : 1;
}

char *RecordWindow::recordBuffer(qint64 length)
{
    Slot &slot = *ring[size_t((oldest + count) % int(ring.size()))];
    // Grows to the largest record met, which the caller has bounded.
    if (slot.record.size() < size_t(length))
        slot.record.resize(size_t(length));
    return slot.record.data();
}

void RecordWindow::submit(qint64 length)
{
    Slot &slot = *ring[size_t((oldest + count) % int(ring.size()))];
    ++count;
    if (ring.size() == 1) {
        slot.size = slot.inflater.inflate(slot.record.data(), length, slot.block.get());
        return;
    }
    try {
        slot.pending = std::async(std::launch::async, [&slot, length] {
            return slot.inflater.inflate(slot.record.data(), length, slot.block.get());
        });
    } catch (const std::system_error &) {
        // No thread to be had: this one does the work.
        slot.size = slot.inflater.inflate(slot.record.data(), length, slot.block.get());
    }
}

qint64 RecordWindow::takeOldest(const char *&block)
{
    Slot &slot = *ring[size_t(oldest)];
    oldest = (oldest + 1) % int(ring.size());
    --count;
    block = slot.block.get();
    return slot.pending.valid() ? slot.pending.get() : slot.size;
}
