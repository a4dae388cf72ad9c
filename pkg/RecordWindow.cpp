#include "pkg/RecordWindow.h"

#include "install/Processors.h"
#include "install/SerialWorker.h"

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
    if (ring.size() == 1)
        return;
    // A slot's records go to a worker of its own; without a thread to be
    // had, this one does the slot's work.
    for (const std::unique_ptr<Slot> &slot : ring) {
        try {
            slot->worker = std::make_unique<SerialWorker>(1);
        } catch (const std::system_error &) {
        }
    }
}

RecordWindow::~RecordWindow() = default;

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
    return useHelperThreads() ? qMin(usableProcessors() + 1, maxSlots) : 1;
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
    auto inflate = [&slot, length] {
        slot.size = slot.inflater.inflate(slot.record.data(), length, slot.block.get());
    };
    if (slot.worker)
        slot.worker->post(inflate);
    else
        inflate();
}

qint64 RecordWindow::takeOldest(const char *&block)
{
    Slot &slot = *ring[size_t(oldest)];
    oldest = (oldest + 1) % int(ring.size());
    --count;
    block = slot.block.get();
    if (slot.worker)
        slot.worker->waitIdle();
    return slot.size;
}
