// IVORNServerHostService.exe: the framework stand-in as a local server. It
// loads vornserver.dll from its own folder, so that the objects, the state and
// the steering are those of the in-process stand-in, and offers them to other
// processes: the class id of the framework's server object (and any other a
// test asks for with Serve), and the steering object (vornstandin_control.idl).
//
// COM starts it from a LocalServer32 registration without saying for which
// class, so at its start it serves every class whose LocalServer32 names this
// binary. It runs until a steering client calls Exit, or until nothing is
// held any more: no steering reference and no server object, once one of them
// has been handed out (or kNeverHeldMs after its start when nothing ever was).
#include <windows.h>
#include <objbase.h>

#include <mutex>
#include <string>
#include <vector>

#include <atlbase.h>

#include "common/com_object_base.h"
#include "common/srwlock.h"
#include "common/unique_handle.h"
#include "interfaces/vornframework.h"
#include "standins/vornserver/control.h"
#include "standins/vornserver/localserver/remote.h"
#include "vornstandin_control.h"

namespace vornstandin {
namespace {

// How often the process looks whether anything is still held.
constexpr DWORD kIdleCheckMs = 250;
// A server that nobody asked for ends after this long.
constexpr DWORD kNeverHeldMs = 30000;
class Host {
public:
    static Host& Get()
    {
        static Host* host = new Host();  // lives until the process ends
        return *host;
    }

    HANDLE ExitEvent() const { return exit_.get(); }
    void RequestExit() { SetEvent(exit_.get()); }

    HRESULT Serve(REFCLSID clsid, IUnknown* factory)
    {
        std::lock_guard<orva::SrwMutex> guard(lock_);
        for (const auto& c : classes_) {
            if (IsEqualCLSID(c.clsid, clsid))
                return S_FALSE;
        }
        DWORD cookie = 0;
        const HRESULT hr = CoRegisterClassObject(clsid, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
        if (SUCCEEDED(hr))
            classes_.push_back(Served{clsid, cookie});
        return hr;
    }

    void RevokeAll()
    {
        std::vector<Served> classes;
        {
            std::lock_guard<orva::SrwMutex> guard(lock_);
            classes.swap(classes_);
        }
        for (const auto& c : classes)
            CoRevokeClassObject(c.cookie);
    }

    // Whether nothing is held any more (steeringRefs: the references on the
    // steering object), once something was.
    bool Idle(LONG steeringRefs)
    {
        const bool held = steeringRefs > 0 || LiveObjects(VORN_OBJECT_SERVER) > 0;
        if (held)
            everHeld_ = true;
        return !held && (everHeld_ || GetTickCount() - started_ >= kNeverHeldMs);
    }

private:
    Host() : exit_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

    struct Served {
        CLSID clsid;
        DWORD cookie;
    };
    orva::SrwMutex lock_;
    std::vector<Served> classes_;
    orva::unique_event exit_;
    bool everHeld_ = false;  // the main thread's only
    const DWORD started_ = GetTickCount();
};

// The class object registered for a class id: each call is passed to a class
// object the stand-in makes for it, so that a dead stand-in's class object is
// not kept once it came back, and the stand-in logs DllGetClassObject as an
// in-process activation would.
class SecureFactory final
    : public orva::ComObject<SecureFactory, orva::ComLifetime::DeleteAtZero, ISecureClassFactory> {
public:
    explicit SecureFactory(REFCLSID clsid) : clsid_(clsid) {}

    HRESULT STDMETHODCALLTYPE BeginCreate(DWORD processId, LONGLONG bufferAddress, SAFEARRAY** secret) override
    {
        CComPtr<ISecureClassFactory> inner;
        const HRESULT hr = Inner(inner);
        return FAILED(hr) ? hr : inner->BeginCreate(processId, bufferAddress, secret);
    }
    HRESULT STDMETHODCALLTYPE CompleteCreate(DWORD processId, DWORD value, REFIID riid, void** object) override
    {
        CComPtr<ISecureClassFactory> inner;
        const HRESULT hr = Inner(inner);
        return FAILED(hr) ? hr : inner->CompleteCreate(processId, value, riid, object);
    }

private:
    HRESULT Inner(CComPtr<ISecureClassFactory>& inner)
    {
        using GetClassObject = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
        const auto get = reinterpret_cast<GetClassObject>(
            reinterpret_cast<void*>(GetProcAddress(Module(), "DllGetClassObject")));
        if (!get)
            return E_UNEXPECTED;
        return get(clsid_, __uuidof(ISecureClassFactory), reinterpret_cast<void**>(&inner));
    }

    const CLSID clsid_;
};

// A VT_I4 array of the per-thread results.
HRESULT ResultArray(const std::vector<HRESULT>& results, SAFEARRAY** out)
{
    if (!out)
        return E_POINTER;
    orva::unique_safearray a(SafeArrayCreateVector(VT_I4, 0, static_cast<ULONG>(results.size())));
    if (!a)
        return E_OUTOFMEMORY;
    for (LONG i = 0; i < static_cast<LONG>(results.size()); ++i) {
        LONG v = results[static_cast<size_t>(i)];
        SafeArrayPutElement(a.get(), &i, &v);
    }
    *out = a.release();
    return S_OK;
}

bool ValidThreads(int threads)
{
    return threads >= 1 && threads <= MAXIMUM_WAIT_OBJECTS;
}

// The steering object: one per process; its references are those of its
// clients.
class Control final : public orva::ComObject<Control, orva::ComLifetime::Owned, IVornStandinControl> {
public:
    // IVornStandinControl
    HRESULT STDMETHODCALLTYPE ProcessId(DWORD* pid) override { return Put(pid, GetCurrentProcessId()); }
    HRESULT STDMETHODCALLTYPE Serve(REFCLSID clsid) override
    {
        CComPtr<SecureFactory> factory(new SecureFactory(clsid));
        return Host::Get().Serve(clsid, static_cast<ISecureClassFactory*>(factory.p));
    }
    HRESULT STDMETHODCALLTYPE Exit() override
    {
        Host::Get().RequestExit();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Crash() override
    {
        Host::Get().RevokeAll();
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Reset() override
    {
        return Do([] { vornstandin::Reset(); });
    }
    HRESULT STDMETHODCALLTYPE FailMethod(BSTR method, HRESULT hr, int times) override
    {
        return Do([&] { VORN_STANDIN(FailMethod)(method, hr, times); });
    }
    HRESULT STDMETHODCALLTYPE HoldMethod(BSTR method, DWORD release, int times) override
    {
        // The stand-in keeps a duplicate of its own.
        const orva::unique_handle handle(reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(release)));
        return Do([&] { VORN_STANDIN(HoldMethod)(method, handle.get(), times); });
    }
    HRESULT STDMETHODCALLTYPE SetSuccessCode(BSTR method, HRESULT hr) override
    {
        return Do([&] { VORN_STANDIN(SetSuccessCode)(method, hr); });
    }
    HRESULT STDMETHODCALLTYPE SetOutText(BSTR method, int argIndex, BSTR text) override
    {
        return Do([&] { VORN_STANDIN(SetOutText)(method, argIndex, text); });
    }
    HRESULT STDMETHODCALLTYPE SetOutArray(BSTR method, int argIndex, SAFEARRAY* array) override
    {
        return Do([&] { VORN_STANDIN(SetOutArray)(method, argIndex, array); });
    }
    HRESULT STDMETHODCALLTYPE SetOutNumber(BSTR method, int argIndex, DWORD value) override
    {
        return Do([&] { VORN_STANDIN(SetOutNumber)(method, argIndex, value); });
    }
    HRESULT STDMETHODCALLTYPE HideInterface(REFIID iid, BOOL hidden) override
    {
        return Do([&] { VORN_STANDIN(HideInterface)(&iid, hidden); });
    }
    HRESULT STDMETHODCALLTYPE SetSecretShape(int shape) override
    {
        return Do([&] { VORN_STANDIN(SetSecretShape)(shape); });
    }
    HRESULT STDMETHODCALLTYPE SetTouchRegistryOnActivation(BOOL touch) override
    {
        return Do([&] { VORN_STANDIN(SetTouchRegistryOnActivation)(touch); });
    }
    HRESULT STDMETHODCALLTYPE SetPullOnPayloadPoll(int mode) override
    {
        return Do([&] { VORN_STANDIN(SetPullOnPayloadPoll)(mode); });
    }
    HRESULT STDMETHODCALLTYPE DeliverPolicyInside(BSTR method, BSTR policyXml, int times) override
    {
        return Do([&] { VORN_STANDIN(DeliverPolicyInside)(method, policyXml, times); });
    }
    HRESULT STDMETHODCALLTYPE Die(HRESULT hr) override
    {
        return Do([&] { VORN_STANDIN(Die)(hr); });
    }
    HRESULT STDMETHODCALLTYPE ComeBack() override
    {
        return Do([] { VORN_STANDIN(ComeBack)(); });
    }
    HRESULT STDMETHODCALLTYPE IsDead(BOOL* dead) override { return Put(dead, VORN_STANDIN(IsDead)()); }
    HRESULT STDMETHODCALLTYPE SetCallbackTimeout(DWORD ms) override
    {
        return Do([&] { VORN_STANDIN(SetCallbackTimeout)(ms); });
    }

    HRESULT STDMETHODCALLTYPE CallCount(int* count) override { return Put(count, VORN_STANDIN(CallCount)()); }
    HRESULT STDMETHODCALLTYPE CallMethod(int index, BSTR* method) override
    {
        return Text(VORN_STANDIN(CallMethod)(index), method);
    }
    HRESULT STDMETHODCALLTYPE CallArg(int index, int argIndex, BSTR* arg) override
    {
        return Text(VORN_STANDIN(CallArg)(index, argIndex), arg);
    }
    HRESULT STDMETHODCALLTYPE CallText(int index, BSTR* text) override
    {
        return Text(VORN_STANDIN(CallText)(index), text);
    }
    HRESULT STDMETHODCALLTYPE CallArgCount(int index, int* count) override
    {
        return Put(count, VORN_STANDIN(CallArgCount)(index));
    }
    HRESULT STDMETHODCALLTYPE CallResult(int index, HRESULT* result) override
    {
        return Put(result, VORN_STANDIN(CallResult)(index));
    }
    HRESULT STDMETHODCALLTYPE CallObject(int index, unsigned* serial) override
    {
        return Put(serial, VORN_STANDIN(CallObject)(index));
    }
    HRESULT STDMETHODCALLTYPE CallArray(int index, int argIndex, HRESULT* result, SAFEARRAY** copy) override
    {
        if (!result || !copy)
            return E_POINTER;
        *copy = nullptr;
        *result = VORN_STANDIN(CallArray)(index, argIndex, copy);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE WaitForCalls(BSTR method, int count, DWORD timeoutMs, BOOL* reached) override
    {
        return Put(reached, VORN_STANDIN(WaitForCalls)(method, count, timeoutMs));
    }
    HRESULT STDMETHODCALLTYPE Cookies(SAFEARRAY** cookies) override
    {
        if (!cookies)
            return E_POINTER;
        *cookies = nullptr;
        const auto issued = vornstandin::Cookies();
        orva::unique_safearray a(SafeArrayCreateVector(VT_UI4, 0, static_cast<ULONG>(issued.size())));
        if (!a)
            return E_OUTOFMEMORY;
        for (LONG i = 0; i < static_cast<LONG>(issued.size()); ++i) {
            ULONG v = issued[static_cast<size_t>(i)];
            SafeArrayPutElement(a.get(), &i, &v);
        }
        *cookies = a.release();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ClientReferencesHeld(int* count) override
    {
        return Put(count, VORN_STANDIN(ClientReferencesHeld)());
    }
    HRESULT STDMETHODCALLTYPE LiveObjects(int kind, int* count) override
    {
        return Put(count, VORN_STANDIN(LiveObjects)(kind));
    }
    HRESULT STDMETHODCALLTYPE ObjectRefCount(unsigned serial, LONG* count) override
    {
        return Put(count, VORN_STANDIN(ObjectRefCount)(serial));
    }
    HRESULT STDMETHODCALLTYPE LastServerSerial(unsigned* serial) override
    {
        return Put(serial, VORN_STANDIN(LastServerSerial)());
    }

    HRESULT STDMETHODCALLTYPE CallPushData(DWORD cookie, int threads, SAFEARRAY* payload, BSTR type, HRESULT* result,
                                           SAFEARRAY** results) override
    {
        return Threads(threads, result, results,
                       [&](HRESULT* r) { return VORN_STANDIN(CallPushData)(cookie, threads, payload, type, r); });
    }
    HRESULT STDMETHODCALLTYPE CallPolicyArrival(DWORD cookie, int threads, BSTR policyXml, HRESULT* result,
                                                SAFEARRAY** results) override
    {
        return Threads(threads, result, results,
                       [&](HRESULT* r) { return VORN_STANDIN(CallPolicyArrival)(cookie, threads, policyXml, r); });
    }
    HRESULT STDMETHODCALLTYPE CallOperationArrival(DWORD cookie, int threads, GUID opGuid, DWORD opType, BSTR opContent,
                                                   HRESULT* result, SAFEARRAY** results) override
    {
        return Threads(threads, result, results, [&](HRESULT* r) {
            return VORN_STANDIN(CallOperationArrival)(cookie, threads, &opGuid, opType, opContent, r);
        });
    }
    HRESULT STDMETHODCALLTYPE CallActivatePolicies(DWORD cookie, int threads, SAFEARRAY* pacList, HRESULT* result,
                                                   SAFEARRAY** results) override
    {
        return Threads(threads, result, results,
                       [&](HRESULT* r) { return VORN_STANDIN(CallActivatePolicies)(cookie, threads, pacList, r); });
    }
    HRESULT STDMETHODCALLTYPE CallPullData(DWORD cookie, int threads, HRESULT* result, SAFEARRAY** results,
                                           SAFEARRAY** payloads, SAFEARRAY** types) override
    {
        if (!payloads || !types)
            return E_POINTER;
        *payloads = nullptr;
        *types = nullptr;
        if (!ValidThreads(threads))
            return E_INVALIDARG;
        const size_t n = static_cast<size_t>(threads);
        std::vector<SAFEARRAY*> pulled(n, nullptr);
        std::vector<BSTR> pulledTypes(n, nullptr);
        const HRESULT hr = Threads(threads, result, results, [&](HRESULT* r) {
            return VORN_STANDIN(CallPullData)(cookie, threads, r, pulled.data(), pulledTypes.data());
        });
        orva::unique_safearray p(SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(n)));
        orva::unique_safearray t(SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(n)));
        for (LONG i = 0; i < static_cast<LONG>(n); ++i) {
            orva::unique_safearray payload(pulled[static_cast<size_t>(i)]);
            CComBSTR type;
            type.Attach(pulledTypes[static_cast<size_t>(i)]);
            if (p && payload) {
                VARIANT v;
                VariantInit(&v);
                v.vt = VT_ARRAY | VT_UI1;
                v.parray = payload.get();
                SafeArrayPutElement(p.get(), &i, &v);  // copies it
            }
            if (t && type.m_str) {
                VARIANT v;
                VariantInit(&v);
                v.vt = VT_BSTR;
                v.bstrVal = type.m_str;
                SafeArrayPutElement(t.get(), &i, &v);  // copies it
            }
        }
        if (FAILED(hr))
            return hr;
        if (!p || !t)
            return E_OUTOFMEMORY;
        *payloads = p.release();
        *types = t.release();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CallReportIncident(DWORD cookie, int threads, BSTR incidentId, DWORD incidentType,
                                                 BSTR text3, BSTR text4, BSTR text5, DWORD value6, DWORD value7,
                                                 DWORD value8, BSTR text9, HRESULT* result,
                                                 SAFEARRAY** results) override
    {
        const VornStandinIncident incident{incidentId, incidentType, text3,  text4, text5,
                                           value6,     value7,       value8, text9};
        return Threads(threads, result, results,
                       [&](HRESULT* r) { return VORN_STANDIN(CallReportIncident)(cookie, threads, &incident, r); });
    }
    HRESULT STDMETHODCALLTYPE CallSimple(DWORD cookie, int threads, BSTR method, HRESULT* result,
                                         SAFEARRAY** results) override
    {
        return Threads(threads, result, results,
                       [&](HRESULT* r) { return VORN_STANDIN(CallSimple)(cookie, threads, method, r); });
    }

private:
    template <class F>
    static HRESULT Do(F f)
    {
        try {
            f();
            return S_OK;
        } catch (...) {
            return E_UNEXPECTED;  // the stand-in DLL or one of its exports is missing
        }
    }
    template <class T, class V>
    static HRESULT Put(T* out, V value)
    {
        if (!out)
            return E_POINTER;
        *out = static_cast<T>(value);
        return S_OK;
    }
    static HRESULT Text(BSTR text, BSTR* out)
    {
        if (!out)
            return E_POINTER;
        *out = text;  // handed on as it came from the stand-in
        return S_OK;
    }
    // Runs a call into the clients with a result per thread.
    template <class F>
    static HRESULT Threads(int threads, HRESULT* result, SAFEARRAY** results, F call)
    {
        if (!result || !results)
            return E_POINTER;
        *results = nullptr;
        if (!ValidThreads(threads)) {
            *result = E_INVALIDARG;
            return S_OK;
        }
        std::vector<HRESULT> each(static_cast<size_t>(threads), E_PENDING);
        *result = call(each.data());
        return ResultArray(each, results);
    }
};

// The steering object's class object.
class ControlFactory final : public orva::ComObject<ControlFactory, orva::ComLifetime::Owned, IClassFactory> {
public:
    explicit ControlFactory(Control& control) : control_(control) {}
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        return outer ? CLASS_E_NOAGGREGATION : control_.QueryInterface(riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

private:
    Control& control_;
};

// A server value as COM reads it: the path, without quotes or arguments.
std::wstring ServerBinary(std::wstring value)
{
    if (!value.empty() && value.front() == L'"') {
        const size_t close = value.find(L'"', 1);
        return value.substr(1, close == std::wstring::npos ? std::wstring::npos : close - 1);
    }
    const size_t space = value.find(L" -");
    return space == std::wstring::npos ? value : value.substr(0, space);
}

// The classes registered with this binary as their LocalServer32.
std::vector<CLSID> ClassesOfThisBinary()
{
    std::vector<CLSID> found;
    wchar_t self[MAX_PATH] = {};
    if (!GetModuleFileNameW(nullptr, self, MAX_PATH))
        return found;
    orva::unique_hkey clsids;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID", 0, KEY_READ, clsids.put()) != ERROR_SUCCESS)
        return found;
    for (DWORD i = 0;; ++i) {
        wchar_t name[64] = {};
        DWORD length = 64;
        const LONG rc = RegEnumKeyExW(clsids.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS)
            break;
        if (rc != ERROR_SUCCESS)
            continue;
        wchar_t value[MAX_PATH + 64] = {};
        DWORD bytes = sizeof(value) - sizeof(wchar_t);
        const std::wstring subkey = std::wstring(name) + L"\\LocalServer32";
        if (RegGetValueW(clsids.get(), subkey.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value, &bytes) != ERROR_SUCCESS)
            continue;
        CLSID clsid;
        if (_wcsicmp(ServerBinary(value).c_str(), self) == 0 && SUCCEEDED(CLSIDFromString(name, &clsid)))
            found.push_back(clsid);
    }
    return found;
}

}  // namespace

int RunHostService()
{
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
        return 1;
    int rc = 0;
    try {
        VORN_STANDIN(ServeOtherProcesses)(TRUE);
        static Control control;
        static ControlFactory controlFactory(control);
        Host& host = Host::Get();
        HRESULT hr = host.Serve(CLSID_VornStandinControl, &controlFactory);
        if (SUCCEEDED(hr)) {
            CComPtr<SecureFactory> factory(new SecureFactory(CLSID_VORNServer));
            hr = host.Serve(CLSID_VORNServer, static_cast<ISecureClassFactory*>(factory.p));
        }
        for (const CLSID& clsid : ClassesOfThisBinary()) {
            if (FAILED(hr) || IsEqualCLSID(clsid, CLSID_VornStandinControl))
                continue;
            CComPtr<SecureFactory> factory(new SecureFactory(clsid));
            host.Serve(clsid, static_cast<ISecureClassFactory*>(factory.p));
        }
        if (FAILED(hr)) {
            rc = 2;
        } else {
            const orva::unique_event ready(
                CreateEventW(nullptr, TRUE, TRUE, HostServiceReadyEventName(GetCurrentProcessId()).c_str()));
            while (WaitForSingleObject(host.ExitEvent(), kIdleCheckMs) == WAIT_TIMEOUT) {
                if (host.Idle(control.RefCount()))
                    break;
            }
        }
        host.RevokeAll();
    } catch (...) {
        rc = 3;  // vornserver.dll cannot be loaded
    }
    // Once revoked, nothing may keep the process: COM's shutdown here can wait
    // on clients' proxies that are still being released (seen under load), and
    // the tests wait for the process to end.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(rc));
    return rc;
}

}  // namespace vornstandin

int main()
{
    return vornstandin::RunHostService();
}
