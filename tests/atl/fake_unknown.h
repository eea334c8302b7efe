#pragma once
// A COM object for owner tests: counts its references and answers
// QueryInterface for IUnknown and, when asked to, for IDispatch.
#include <windows.h>
#include <objbase.h>
#include <oaidl.h>

#include "common/com_object_base.h"

class FakeUnknown final : public orva::ComObject<FakeUnknown, orva::ComLifetime::Owned, IDispatch> {
public:
    explicit FakeUnknown(bool answersDispatch = false) : m_answersDispatch(answersDispatch) {}

    LONG refs() const { return RefCount(); }
    bool Answers(REFIID) const { return m_answersDispatch; }

    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override
    {
        return E_NOTIMPL;
    }

private:
    bool m_answersDispatch;
};
