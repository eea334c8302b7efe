// The stand-in's COM objects: the class object (ISecureClassFactory) and the
// server object (IVORNServer with IFileDownloader, ITIBER and
// IVORNRegistrationInfo).
#pragma once

#include "common/caught_exception.h"
#include "common/com_object_base.h"
#include "standins/vornserver/state.h"

namespace vornstandin {

// Hands policyXml to the latest live registration from a thread of its own and
// waits for the client (callbacks.cpp).
void DeliverPolicy(const std::wstring& policyXml);

// Registration with the state, and the logged call; the reference count is
// the COM object base's.
class LoggedObject : public CountedObject {
protected:
    // Members are initialised in declaration order, so the generation is read before AddObject
    // hands out the serial. AddObject gets this while the derived class is still unbuilt; virtual
    // calls through that pointer reach the derived overrides only once construction has moved on
    // to them.
    explicit LoggedObject(int kind)
        : generation_(State::Get().Generation()), serial_(State::Get().AddObject(this, kind))
    {
    }
    // Runs after the derived destructor body and members are done, so the state keeps its entry
    // for the object until then.
    ~LoggedObject() { State::Get().RemoveObject(serial_); }

    // Logs the call; a dead object or a failure rule answers at once,
    // otherwise body runs and its result is logged.
    template <class Body>
    HRESULT Run(const wchar_t* method, Args&& args, Body body)
    {
        HRESULT blocked = S_OK;
        const size_t index = State::Get().Record(serial_, generation_, method, std::move(args), &blocked);
        if (blocked != S_OK)
            return blocked;
        if (const auto hold = State::Get().TakeHold(method)) {
            State::Get().SetResult(index, VORNSTANDIN_E_HELD);
            WaitForSingleObject(hold.get(), State::Get().CallbackTimeout());
        }
        HRESULT hr;
        try {
            hr = body();
        } catch (...) {
            hr = orva::HResultFromCaughtException();
        }
        if (SUCCEEDED(hr)) {
            if (const auto policyXml = State::Get().TakeDelivery(method))
                DeliverPolicy(*policyXml);
        }
        return State::Get().Finish(index, method, hr);
    }

    // Fixed at construction: an object keeps the generation it was born in and passes it to Record
    // with every logged call. Keep it declared before serial_, as that sets the order of
    // initialisation.
    const unsigned generation_;
    const unsigned serial_;
};

// QueryInterface is not overridden here, so unlike ServerObject's it does not go through an
// override of this class.
class ClassObject final : public orva::ComObject<ClassObject, orva::ComLifetime::DeleteAtZero, ISecureClassFactory>,
                          public LoggedObject {
public:
    ClassObject() : LoggedObject(VORN_OBJECT_CLASS) {}

    // The qualified name is needed: a plain RefCount() would call this override again and recurse
    // without end.
    LONG RefCount() const override { return ComObject::RefCount(); }

    // ISecureClassFactory
    HRESULT STDMETHODCALLTYPE BeginCreate(DWORD processId, LONGLONG bufferAddress, SAFEARRAY** secret) override;
    HRESULT STDMETHODCALLTYPE CompleteCreate(DWORD processId, DWORD value, REFIID riid, void** object) override;
};

class ServerObject final
    : public orva::ComObject<ServerObject, orva::ComLifetime::DeleteAtZero, IVORNServer, IFileDownloader, ITIBER>,
      public LoggedObject {
public:
    // The face only stores the pointer, so nothing is called on the half-built object.
    ServerObject() : LoggedObject(VORN_OBJECT_SERVER), registrationInfo_(this) {}

    LONG RefCount() const override { return ComObject::RefCount(); }
    // An interface a test hid is refused.
    bool Answers(REFIID riid) const;
    // QueryInterface without the log (and its failure rules), with the face of
    // IVORNRegistrationInfo.
    HRESULT Lookup(REFIID riid, void** ppv);

    // IUnknown: logged
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;

    // IVORNServer
    HRESULT STDMETHODCALLTYPE Unregister(DWORD cookie) override;
    HRESULT STDMETHODCALLTYPE Register(IVORNClient* client, DWORD* cookie, LONG kelmType,
                                       SAFEARRAY* policyTypes) override;
    // The number in a ReservedN name is the method's place in this list, counted from 1 after
    // IUnknown: Unregister is 1, Register 2, this one 3.
    HRESULT STDMETHODCALLTYPE Reserved3() override;
    // By COM's rules an array passed in stays the caller's; keeping it past the return takes a
    // copy.
    HRESULT STDMETHODCALLTYPE AddExpectedMessageTypes(DWORD cookie, SAFEARRAY* messageTypes) override;
    // By COM's rules a returned array belongs to the caller, who frees it with SafeArrayDestroy.
    HRESULT STDMETHODCALLTYPE GetActivations(SAFEARRAY** activations) override;
    HRESULT STDMETHODCALLTYPE TriggerPayloadPoll(DWORD cookie) override;
    HRESULT STDMETHODCALLTYPE TriggerSync() override;
    HRESULT STDMETHODCALLTYPE RegisterProvider(GUID providerGuid) override;
    HRESULT STDMETHODCALLTYPE SetProperties(GUID providerGuid, SAFEARRAY* propertyTable) override;
    HRESULT STDMETHODCALLTYPE Reserved10() override;
    HRESULT STDMETHODCALLTYPE Reserved11() override;
    HRESULT STDMETHODCALLTYPE UnRegisterProvider(GUID providerGuid) override;
    HRESULT STDMETHODCALLTYPE Reserved13() override;
    HRESULT STDMETHODCALLTYPE SetNotification(GUID providerGuid, SAFEARRAY* notifications) override;
    HRESULT STDMETHODCALLTYPE Reserved15() override;
    HRESULT STDMETHODCALLTYPE GetPolicyContent(LONG policyType, LONG activation, SAFEARRAY** content) override;
    HRESULT STDMETHODCALLTYPE GetPolicyContentById(GUID policyGuid, SAFEARRAY** content) override;
    HRESULT STDMETHODCALLTYPE Reserved18() override;
    // The returned BSTR passes to the caller, who frees it with SysFreeString.
    HRESULT STDMETHODCALLTYPE GetPolicyInfo(LONG policyType, LONG activation, BSTR* policyXml) override;
    HRESULT STDMETHODCALLTYPE LOG_CreateLogQueue(DWORD* queueId) override;
    HRESULT STDMETHODCALLTYPE LOG_CreateLogRecord(DWORD queueId, SAFEARRAY* record) override;
    HRESULT STDMETHODCALLTYPE LOG_CommitLogQueue(DWORD queueId) override;
    HRESULT STDMETHODCALLTYPE Reserved23() override;
    HRESULT STDMETHODCALLTYPE Reserved24() override;
    HRESULT STDMETHODCALLTYPE Reserved25() override;
    HRESULT STDMETHODCALLTYPE Reserved26() override;
    HRESULT STDMETHODCALLTYPE KeepAlive(DWORD cookie) override;
    HRESULT STDMETHODCALLTYPE CheckCompliance() override;
    HRESULT STDMETHODCALLTYPE SetOperationStatus(GUID operationGuid, LONG status, BSTR statusText, BSTR statusDetails,
                                                 LONG extraValue) override;
    HRESULT STDMETHODCALLTYPE SendKelmMessage(SAFEARRAY* request, SAFEARRAY** response) override;
    HRESULT STDMETHODCALLTYPE LogFeatureEvent(LONG kelmType, BSTR text1, BSTR text2, LONG value, BSTR text3,
                                              BSTR text4) override;
    HRESULT STDMETHODCALLTYPE Reserved32() override;
    HRESULT STDMETHODCALLTYPE GetPolicyContentWithUser(BSTR* user) override;
    HRESULT STDMETHODCALLTYPE RegisterItem(DWORD cookie, LONG key) override;
    HRESULT STDMETHODCALLTYPE SendMultipleKelmMessages(SAFEARRAY* multiRequest, BSTR id) override;
    HRESULT STDMETHODCALLTYPE LOG_ConvertLastRecordForUpload(DWORD queueId, SAFEARRAY** converted) override;

    // IFileDownloader
    HRESULT STDMETHODCALLTYPE DownloadFile(BSTR url, BSTR* fileName) override;
    HRESULT STDMETHODCALLTYPE DownloadFileEx(BSTR url, BSTR* fileName, BSTR* server, BSTR* proxy) override;
    HRESULT STDMETHODCALLTYPE policyDownload(LONG policyType, LONG activation, BSTR modDate, BSTR policyId, BSTR key,
                                             BSTR* content, BSTR* server, BSTR* proxy) override;

    // ITIBER
    HRESULT STDMETHODCALLTYPE ReportIncident(BSTR incidentId, DWORD incidentType, BSTR text3, BSTR text4, BSTR text5,
                                             DWORD value6, DWORD value7, DWORD value8, BSTR text9) override;

private:
    // IVORNRegistrationInfo as a face of its own: its placeholder slots share
    // names with those of IVORNServer but are other methods.
    class RegistrationInfo final : public IVORNRegistrationInfo {
    public:
        // Takes no reference on the owner: the face lives inside it, and a counted reference would
        // keep the count from ever reaching zero.
        explicit RegistrationInfo(ServerObject* owner) : owner_(owner) {}
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
        {
            // Forwarding keeps COM identity: asking the face for IUnknown gives the same answer as
            // asking the server object. The request is logged like any other.
            return owner_->QueryInterface(riid, ppv);
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return owner_->AddRef(); }
        // Both faces share one count, so the last Release through this one destroys the owner and
        // this face with it. Nothing here may touch a member afterwards.
        ULONG STDMETHODCALLTYPE Release() override { return owner_->Release(); }
        HRESULT STDMETHODCALLTYPE Reserved1() override;
        HRESULT STDMETHODCALLTYPE Reserved2() override;
        HRESULT STDMETHODCALLTYPE Reserved3() override;
        HRESULT STDMETHODCALLTYPE GetRegistrationInfo(BSTR* regSid, BSTR* regGuid, BSTR* regVds) override;
        HRESULT STDMETHODCALLTYPE GetCaCertFingerPrint(BSTR* caCertFP, BSTR* caCertFPEng) override;

    private:
        ServerObject* owner_;
    };

    HRESULT Placeholder(const wchar_t* method);

    // A member rather than a base, so it has its own vtable and its Reserved3 stays apart from
    // IVORNServer's.
    RegistrationInfo registrationInfo_;
};

// Writes configured out values (see VornStandin_SetOut*).
void PutOutText(const wchar_t* method, int argIndex, BSTR* out);
// Under COM's in/out rule the incoming BSTR is freed before another takes its place, and the
// caller owns whatever is left there.
void PutInOutText(const wchar_t* method, int argIndex, BSTR* inOut);
void PutOutArray(const wchar_t* method, int argIndex, SAFEARRAY** out);
// Returns the number instead of writing it through a pointer, so the caller does the store and any
// null check.
DWORD OutNumber(const wchar_t* method, int argIndex, DWORD fallback);

// Pulls from the client under cookie on a thread of its own (callbacks.cpp).
void StartPull(DWORD cookie);
// The same on the calling thread, in its apartment.
void PullInside(DWORD cookie);

}  // namespace vornstandin
