#include "vornadaptor/vornlog.h"

#include "common/module_order.h"

#include <windows.h>

#include <new>

namespace {

void WINAPI ReleaseSlot(void* slot)
{
    delete static_cast<ThreadLoggerSlot*>(slot);
}

// Set while the index below exists; plain flags stay valid before and after,
// so a statement in another module object's constructor or destructor is
// merely silent.
bool slotsReady = false;

// The slots live in fiber-local storage, whose callback releases a thread's
// slot when the thread ends, whoever created the thread (the framework's COM
// threads log too). Freeing the index when the module goes releases the
// slots of the threads still running, so no callback outlives the module.
class SlotIndex {
public:
    SlotIndex() : m_index(FlsAlloc(&ReleaseSlot)) { slotsReady = m_index != FLS_OUT_OF_INDEXES; }
    ~SlotIndex()
    {
        slotsReady = false;
        if (m_index != FLS_OUT_OF_INDEXES)
            FlsFree(m_index);
    }
    SlotIndex(const SlotIndex&) = delete;
    SlotIndex& operator=(const SlotIndex&) = delete;

    DWORD Get() const { return m_index; }

private:
    DWORD m_index;
};

ORVA_MODULE_OBJECT(orva::module_order::LoggerSlots) const SlotIndex slotIndex;

// For a thread that cannot have a slot of its own: it does not log. Never
// destroyed, since it may be handed out while the module is torn down.
ThreadLoggerSlot& SilentSlot()
{
    alignas(ThreadLoggerSlot) static unsigned char storage[sizeof(ThreadLoggerSlot)];
    static ThreadLoggerSlot* silent = new (storage) ThreadLoggerSlot{nullptr, true};
    return *silent;
}

}  // namespace

ThreadLoggerSlot& GetThreadLogger() noexcept
{
    if (!slotsReady)
        return SilentSlot();
    auto* slot = static_cast<ThreadLoggerSlot*>(FlsGetValue(slotIndex.Get()));
    if (!slot) {
        slot = new (std::nothrow) ThreadLoggerSlot;
        if (!slot)
            return SilentSlot();
        if (!FlsSetValue(slotIndex.Get(), slot)) {
            delete slot;
            return SilentSlot();
        }
    }
    if (slot->initialised)
        return *slot;
    slot->initialised = true;
    try {
        slot->logger = Scrivel_spdlog::setup::v1::getLogger("vorn");
    } catch (...) {
        // A library that refuses is a library that gave no logger.
        slot->logger.reset();
    }
    return *slot;
}

namespace vornlog::detail {

void ReportFailure(spdlog::logger& logger, const spdlog::source_loc& location, const char* what) noexcept
{
    const char* file = location.filename ? location.filename : "";
    try {
        if (what)
            logger.log(location, spdlog::level::err, "{}:{} failed to write log - ex: {}", file, location.line, what);
        else
            logger.log(location, spdlog::level::err, "{}:{} failed to write log due to exception", file, location.line);
    } catch (...) {
    }
}

}  // namespace vornlog::detail
