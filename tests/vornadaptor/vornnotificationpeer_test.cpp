/*
 * Calls the operations of a plain VornNotificationPeer and checks the single log entry that each
 * one writes, then pins the position of each operation in the virtual table. The first part is a
 * table of calls, each with the level, function name and text expected of it. The second reads the
 * positions out of member function pointers.
 */
#include "vornadaptor/vornnotificationpeer.h"

#include "vornadaptor/vornlog.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

using orva_test::LogCapture;

namespace {

// {0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}
const GUID kGuid = {0x0a1b2c3d, 0x4e5f, 0x6071, {0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9}};

// Fixed values, so the policy handed to the peer and the one that builds the expected text give
// the same ToLogString result.
PolicyInfo SamplePolicy()
{
    return PolicyInfo{2, 30, kGuid, 1700000000123LL, CString()};
}

// Only the length shows in the expected entry; the values do not matter.
CSimpleArray<int> ThreeEntries()
{
    CSimpleArray<int> list;
    list.Add(1);
    list.Add(2);
    list.Add(3);
    return list;
}

struct BaseCase {
    const char* name;
    std::function<void(VornNotificationPeer&)> call;
    int level;
    const char* function;
    std::string message;
};

class BasePeer : public testing::TestWithParam<BaseCase> {};

// Counts all entries in the capture, so creating the peer must not log anything either.
TEST_P(BasePeer, WritesOneEntry)
{
    LogCapture log;
    VornNotificationPeer peer;
    GetParam().call(peer);
    auto entries = log.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, GetParam().level);
    EXPECT_EQ(entries[0].function, GetParam().function);
    EXPECT_EQ(entries[0].message, GetParam().message);
    EXPECT_EQ(entries[0].file, "vornnotificationpeer.cpp");
}

// Messages are compared whole, so whatever an operation leaves out is pinned too: the payload row
// passes "secret-data" but expects only the type. The error code is padded to eight hex digits, 5
// giving 0x00000005, and the operation type 4000000000 must stay unsigned.
INSTANTIATE_TEST_SUITE_P(
    Operations, BasePeer,
    testing::Values(
        BaseCase{"OnConnect", [](VornNotificationPeer& p) { p.OnConnect(); }, LogDebug,
                 "VornNotificationPeer::OnConnect", "Connected"},
        BaseCase{"OnNewPolicy", [](VornNotificationPeer& p) { p.OnNewPolicy(SamplePolicy()); }, LogDebug,
                 "VornNotificationPeer::OnNewPolicy",
                 "New Policy: " + orva_test::Utf8(SamplePolicy().ToLogString().GetString())},
        BaseCase{"OnNewOperation", [](VornNotificationPeer& p) { p.OnNewOperation(kGuid, 4000000000u, L"content"); },
                 LogDebug, "VornNotificationPeer::OnNewOperation",
                 "New Operation. OpGuid: 0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9, OpType: 4000000000, OpContent: content"},
        BaseCase{"OnActivationStatusChanged",
                 [](VornNotificationPeer& p) { p.OnActivationStatusChanged(ThreeEntries()); }, LogDebug,
                 "VornNotificationPeer::OnActivationStatusChanged", "PAC list length: 3"},
        BaseCase{"OnPayloadResponseLeavesTheDataOut",
                 [](VornNotificationPeer& p) { p.OnPayloadResponse(L"DeviceStore", L"secret-data"); }, LogDebug,
                 "VornNotificationPeer::OnPayloadResponse", "Payload response received, type: DeviceStore"},
        BaseCase{"OnAdaptorError",
                 [](VornNotificationPeer& p) { p.OnAdaptorError(0x80580005L, L"TriggerSync call failed"); }, LogError,
                 "VornNotificationPeer::OnAdaptorError", "hr: 0x80580005 message: TriggerSync call failed"},
        BaseCase{"OnAdaptorErrorPadsTheCode", [](VornNotificationPeer& p) { p.OnAdaptorError(5, L"m"); }, LogError,
                 "VornNotificationPeer::OnAdaptorError", "hr: 0x00000005 message: m"},
        BaseCase{"OnReportIncident",
                 [](VornNotificationPeer& p) {
                     // The arguments differ from each other, and only the first may appear in the
                     // entry.
                     p.OnReportIncident(L"incident-7", 2, L"t3", L"t4", L"t5", 6, 7, 8, L"t9");
                 },
                 LogDebug, "VornNotificationPeer::OnReportIncident",
                 "OnReportIncident received IncidentID: incident-7"},
        BaseCase{"OnBrokenConnection", [](VornNotificationPeer& p) { p.OnBrokenConnection(); }, LogDebug,
                 "VornNotificationPeer::OnBrokenConnection", "OnBroken connection called"}),
    [](const testing::TestParamInfo<BaseCase>& info) { return std::string(info.param.name); });

// Modules compiled against this class call its operations by table position.
template <class F>
ptrdiff_t Slot(F member)
{
    ptrdiff_t raw = 0;
    // Copies only the first word, since a member pointer is larger than ptrdiff_t. This layout is
    // that of the Itanium C++ ABI on x86. With 8-byte pointers OnConnect gives 17, and (17 - 1) /
    // 8 is slot 2. F must point to a virtual member, otherwise the word is a code address.
    std::memcpy(&raw, &member, sizeof raw);  // virtual: byte offset in the table plus one
    return (raw - 1) / static_cast<ptrdiff_t>(sizeof(void*));
}

// Inserting, removing or reordering a virtual function shifts these numbers and makes compiled
// callers reach the wrong operation. A new one can only go after slot 9.
TEST(VornNotificationPeer, OperationsKeepTheirTableOrder)
{
    // Slots 0 and 1 hold the two forms of the destructor.
    EXPECT_EQ(Slot(&VornNotificationPeer::OnConnect), 2);
    EXPECT_EQ(Slot(&VornNotificationPeer::OnNewPolicy), 3);
    EXPECT_EQ(Slot(&VornNotificationPeer::OnNewOperation), 4);
    EXPECT_EQ(Slot(&VornNotificationPeer::OnActivationStatusChanged), 5);
    EXPECT_EQ(Slot(&VornNotificationPeer::OnPayloadResponse), 6);
    EXPECT_EQ(Slot(&VornNotificationPeer::OnAdaptorError), 7);
    EXPECT_EQ(Slot(&VornNotificationPeer::OnReportIncident), 8);
    EXPECT_EQ(Slot(&VornNotificationPeer::OnBrokenConnection), 9);
}

}  // namespace
