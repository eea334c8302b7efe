#pragma once
// The module's global objects are built at load in a fixed order and destroyed
// in the reverse order, whatever file defines them and whatever the link order.
// Put ORVA_MODULE_OBJECT(row) in front of the definition of each of them.
#define ORVA_MODULE_OBJECT(row) __attribute__((init_priority(1000 + (row))))

namespace orva::module_order {
enum Row {
    LoggerSlots = 0,           // the adaptor's per-thread logger slots: built first, destroyed last
    // Row 1, the start-up of the init and security library, is no object: it
    // runs with the first call that needs the library (common/sentrel.cpp),
    // since loading a library at load time would run under the loader lock.
    AdaptorOwner = 2,          // vornAdaptorOwner: vornAdaptorPtr / vornAdaptorOwned
    VornCommunicator = 3,      // the global KA_VORN_Communicator
    MainServer = 4,
    ClientObject = 5,
    VornLogData = 6,           // the global CVornLogData
    LurnMessage = 7,
    WpdDeviceList = 8,
    DebugLog = 9,
    DeviceRecordSet = 10,
    AdaptorLock = 11,
    ServerLock = 12,
    PathSeparators = 13,       // ".", ".." and the two path separators
};
}
