/* The framework calls by vtable position: fail the build when a method of
 * the IDL moves from the slot the framework expects it in. */
#include <stddef.h>
#include "interfaces/vornframework.h"

/* Converts a method's byte offset in its C vtable struct into a slot number and compares it with a
   literal while compiling, so the checks add no run-time code. Slots count from zero and the three
   IUnknown methods come first, which is why no number below 3 appears. Dividing by the pointer
   size keeps the numbers the same for any pointer width: offset 16 with 4-byte pointers is slot 4. */
#define SLOT(vtbl, method) (offsetof(vtbl, method) / sizeof(void*))
#define EXPECT_SLOT(vtbl, method, slot) \
    _Static_assert(SLOT(vtbl, method) == (slot), #vtbl "::" #method " is not in slot " #slot)

/* Slots without a line here, such as 5, 12 and 13, are still held in number: a method added or
   dropped there shifts the later ones and trips their checks. */
EXPECT_SLOT(IVORNServerVtbl, Unregister, 3);
EXPECT_SLOT(IVORNServerVtbl, Register, 4);
EXPECT_SLOT(IVORNServerVtbl, AddExpectedMessageTypes, 6);
EXPECT_SLOT(IVORNServerVtbl, GetActivations, 7);
EXPECT_SLOT(IVORNServerVtbl, TriggerPayloadPoll, 8);
EXPECT_SLOT(IVORNServerVtbl, TriggerSync, 9);
EXPECT_SLOT(IVORNServerVtbl, RegisterProvider, 10);
EXPECT_SLOT(IVORNServerVtbl, SetProperties, 11);
EXPECT_SLOT(IVORNServerVtbl, UnRegisterProvider, 14);
EXPECT_SLOT(IVORNServerVtbl, SetNotification, 16);
EXPECT_SLOT(IVORNServerVtbl, GetPolicyContent, 18);
EXPECT_SLOT(IVORNServerVtbl, GetPolicyContentById, 19);
EXPECT_SLOT(IVORNServerVtbl, GetPolicyInfo, 21);
EXPECT_SLOT(IVORNServerVtbl, LOG_CreateLogQueue, 22);
EXPECT_SLOT(IVORNServerVtbl, LOG_CreateLogRecord, 23);
EXPECT_SLOT(IVORNServerVtbl, LOG_CommitLogQueue, 24);
EXPECT_SLOT(IVORNServerVtbl, KeepAlive, 29);
EXPECT_SLOT(IVORNServerVtbl, CheckCompliance, 30);
EXPECT_SLOT(IVORNServerVtbl, SetOperationStatus, 31);
EXPECT_SLOT(IVORNServerVtbl, SendKelmMessage, 32);
EXPECT_SLOT(IVORNServerVtbl, LogFeatureEvent, 33);
EXPECT_SLOT(IVORNServerVtbl, GetPolicyContentWithUser, 35);
EXPECT_SLOT(IVORNServerVtbl, RegisterItem, 36);
EXPECT_SLOT(IVORNServerVtbl, SendMultipleKelmMessages, 37);
EXPECT_SLOT(IVORNServerVtbl, LOG_ConvertLastRecordForUpload, 38);
/* The last slot checked above is 38, so a method appended after it would move none of them; only
   this count catches that. */
_Static_assert(sizeof(IVORNServerVtbl) / sizeof(void*) == 39, "IVORNServer has 39 slots");

EXPECT_SLOT(IVORNClientVtbl, PushData, 3);
EXPECT_SLOT(IVORNClientVtbl, PullData, 4);
EXPECT_SLOT(IVORNClientVtbl, ServerClosing, 5);
EXPECT_SLOT(IVORNClientVtbl, ActivatePolicies, 6);
EXPECT_SLOT(IVORNClientVtbl, GetAvailability, 7);
EXPECT_SLOT(IVORNClientVtbl, PropertyChange, 8);
EXPECT_SLOT(IVORNClientVtbl, GetActivePolicies, 9);
EXPECT_SLOT(IVORNClientVtbl, PolicyArrivalNotification, 10);
EXPECT_SLOT(IVORNClientVtbl, OperationArrivalNotification, 11);
_Static_assert(sizeof(IVORNClientVtbl) / sizeof(void*) == 12, "IVORNClient has 12 slots");

/* The tables from here on have no size check, so only the listed positions are held. */
EXPECT_SLOT(IFileDownloaderVtbl, DownloadFile, 3);
EXPECT_SLOT(IFileDownloaderVtbl, DownloadFileEx, 4);
EXPECT_SLOT(IFileDownloaderVtbl, policyDownload, 5);
EXPECT_SLOT(ITIBERVtbl, ReportIncident, 3);
EXPECT_SLOT(IVORNRegistrationInfoVtbl, GetRegistrationInfo, 6);
EXPECT_SLOT(IVORNRegistrationInfoVtbl, GetCaCertFingerPrint, 7);
EXPECT_SLOT(ISecureClassFactoryVtbl, BeginCreate, 3);
EXPECT_SLOT(ISecureClassFactoryVtbl, CompleteCreate, 4);
