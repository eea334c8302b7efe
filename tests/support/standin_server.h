#pragma once
// A server object of the framework stand-in through its class object's
// handshake, as the product's secure activation does it: BeginCreate, the 16
// bytes copied into the buffer whose address went out, CompleteCreate.

#include "interfaces/vornframework.h"
#include "standins/vornserver/control.h"

#include <atlbase.h>
#include <atlsafe.h>

namespace orva_test {

// The handshake on a class object already in hand.
inline HRESULT CreateStandinServer(ISecureClassFactory* factory, IVORNServer** out)
{
    BYTE buffer[16] = {};
    CComSafeArray<BYTE> secret;
    HRESULT hr = factory->BeginCreate(GetCurrentProcessId(), static_cast<LONGLONG>(reinterpret_cast<INT_PTR>(buffer)),
                                      secret.GetSafeArrayPtr());
    if (FAILED(hr) || secret.GetCount() != 16)
        return FAILED(hr) ? hr : E_UNEXPECTED;
    for (LONG i = 0; i < 16; ++i)
        buffer[i] = secret.GetAt(i);
    return factory->CompleteCreate(GetCurrentProcessId(), 0, IID_IVORNServer, reinterpret_cast<void**>(out));
}

// From the stand-in module directly, without the registry.
inline HRESULT CreateStandinServer(IVORNServer** out)
{
    using GetClassObject = HRESULT(__stdcall*)(REFCLSID, REFIID, void**);
    auto get = reinterpret_cast<GetClassObject>(
        reinterpret_cast<void*>(GetProcAddress(vornstandin::Module(), "DllGetClassObject")));
    if (!get)
        return E_NOINTERFACE;
    CComPtr<ISecureClassFactory> factory;
    const HRESULT hr = get(CLSID_VORNServer, IID_ISecureClassFactory, reinterpret_cast<void**>(&factory.p));
    if (FAILED(hr))
        return hr;
    return CreateStandinServer(factory, out);
}

// Through COM, from the class id the test registered the stand-in under.
inline HRESULT StandinClassObject(REFCLSID clsid, CComPtr<ISecureClassFactory>& factory)
{
    return CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IID_ISecureClassFactory,
                            reinterpret_cast<void**>(&factory));
}

inline HRESULT CreateStandinServer(REFCLSID clsid, IVORNServer** out)
{
    CComPtr<ISecureClassFactory> factory;
    const HRESULT hr = StandinClassObject(clsid, factory);
    if (FAILED(hr))
        return hr;
    return CreateStandinServer(factory, out);
}

// The same into an owner, which keeps what it held when there is no class
// object and lets it go once there is.
inline HRESULT CreateStandinServer(REFCLSID clsid, CComPtr<IVORNServer>& server)
{
    CComPtr<ISecureClassFactory> factory;
    const HRESULT hr = StandinClassObject(clsid, factory);
    if (FAILED(hr))
        return hr;
    server.Release();
    return CreateStandinServer(factory, &server);
}

}  // namespace orva_test
