// The DLL's COM entry points. The stand-in serves whatever class id it is
// registered under, so that tests can use class ids of their own.
#include "common/caught_exception.h"
#include "standins/vornserver/objects.h"
#include "standins/vornserver/registration.h"

namespace vornstandin {
namespace {

// As a rival registration would: a write under the class's own key while
// the caller is activating it.
void TouchRegistration(REFCLSID clsid)
{
    const std::wstring path = ClsidKeyPath(clsid);
    orva::unique_hkey key;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_SET_VALUE, key.put()) != ERROR_SUCCESS)
        return;
    static LONG touches = 0;
    const DWORD value = static_cast<DWORD>(InterlockedIncrement(&touches));
    RegSetValueExW(key.get(), L"StandinActivation", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
}

}  // namespace
}  // namespace vornstandin

using namespace vornstandin;

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    HRESULT blocked = S_OK;
    const size_t index = State::Get().Record(0, 0, L"DllGetClassObject", Args().Guid(rclsid).Guid(riid), &blocked);
    if (blocked != S_OK)
        return blocked;
    HRESULT hr;
    try {
        if (State::Get().TouchRegistry())
            TouchRegistration(rclsid);
        CComPtr<ClassObject> factory(new ClassObject());
        hr = factory->QueryInterface(riid, ppv);
    } catch (...) {
        hr = orva::HResultFromCaughtException();
    }
    return State::Get().Finish(index, L"DllGetClassObject", hr);
}

// The state lives for the whole process (tests inspect it after the
// objects are gone), so the DLL is never unloaded early.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllCanUnloadNow()
{
    return S_FALSE;
}
