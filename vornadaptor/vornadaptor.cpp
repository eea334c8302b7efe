#include "vornadaptor/vornadaptor.h"

void VornAdaptor::SetKelmType(int kelmType)
{
    m_kelmType = kelmType;
}

int VornAdaptor::GetKelmType() const
{
    return m_kelmType;
}

HRESULT VornAdaptor::GetPayload(SAFEARRAY**, BSTR*)
{
    return S_OK;
}
