#include "comsec/securecreateinstance.h"

#include <cstring>

#include "common/caught_exception.h"
#include "common/unique_handle.h"

namespace comsec {
namespace {

constexpr ULONG kSecretSize = 16;

void ReleaseOut(IVORNServer** out) noexcept
{
    CComPtr<IVORNServer> held;
    held.Attach(*out);
    *out = nullptr;
}

// A one-dimensional byte array based at 0; anything else is refused alike.
bool IsByteArray(SAFEARRAY* array)
{
    VARTYPE type = VT_EMPTY;
    LONG lower = -1;
    return array && SafeArrayGetDim(array) == 1 && SUCCEEDED(SafeArrayGetVartype(array, &type)) && type == VT_UI1 &&
           SUCCEEDED(SafeArrayGetLBound(array, 1, &lower)) && lower == 0;
}

HRESULT Create(REFCLSID clsid, IVORNServer** out, DWORD value, const MonitorOptions& options)
{
    CEventMonitor monitor(options);
    if (!monitor.StartMonitor(clsid, __uuidof(IVORNServer)))
        return E_ABORT;
    // The text that is watched is the text that is checked, and COM is asked
    // only for the kind of server that text names.
    const ServerRegistration& server = monitor.Server();
    if (server.path.empty() || !IsServerFileValid(server.path))
        return E_ABORT;

    CComPtr<ISecureClassFactory> factory;
    HRESULT hr = CoGetClassObject(clsid, server.context, nullptr, __uuidof(ISecureClassFactory),
                                  reinterpret_cast<void**>(&factory));
    if (FAILED(hr))
        return hr;
    if (!factory)
        return E_NOINTERFACE;
    // The watch ends here, so that the flag read next includes every change
    // signalled while the class object was obtained.
    monitor.StopMonitor();
    if (monitor.IsChanged())
        return E_ABORT;

    BYTE secret[kSecretSize] = {};
    const DWORD processId = GetCurrentProcessId();
    const auto secretAddress = static_cast<LONGLONG>(reinterpret_cast<INT_PTR>(secret));
    orva::unique_safearray array;
    hr = factory->BeginCreate(processId, secretAddress, array.put());
    if (FAILED(hr))
        return hr;
    if (!IsByteArray(array.get()))
        return E_INVALIDARG;
    if (FAILED(SafeArrayLock(array.get())))
        return E_INVALIDARG;
    orva::unique_safearray_lock locked(array.get());
    if (array.get()->rgsabound[0].cElements != kSecretSize)
        return E_ABORT;
    std::memcpy(secret, array.get()->pvData, kSecretSize);

    ReleaseOut(out);
    hr = factory->CompleteCreate(processId, value, __uuidof(IVORNServer), reinterpret_cast<void**>(out));
    if (FAILED(hr)) {
        ReleaseOut(out);
        return hr;
    }
    return S_OK;
}

}  // namespace

HRESULT __stdcall SecureCreateInstance(REFCLSID clsid, IVORNServer** out, DWORD value)
{
    return SecureCreateInstance(clsid, out, value, MonitorOptions{});
}

HRESULT SecureCreateInstance(REFCLSID clsid, IVORNServer** out, DWORD value, const MonitorOptions& options)
{
    if (!out)
        return E_POINTER;
    ReleaseOut(out);
    HRESULT hr;
    try {
        hr = Create(clsid, out, value, options);
    } catch (...) {
        hr = orva::HResultFromCaughtException();
    }
    if (FAILED(hr) && *out)
        ReleaseOut(out);
    return hr;
}

}  // namespace comsec
