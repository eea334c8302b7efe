/*
 * Hooks placed in a module's import table keep a record of live BSTRs and SAFEARRAYs, and test
 * scopes turn that record into counts, leaks and double frees. A patched call lands in a hook,
 * which works through the entry point saved in `real`, hands new objects to the track functions
 * and old ones to the release functions. These update one shared State under its lock, where a
 * running number orders allocations, double frees and scope starts. install() must fill `real`
 * before patchImports runs, since slots are found by comparing with it. A scope then reports what
 * came after its own start number.
 */
#include "ole_alloc_counter.h"

#include <cstdio>
#include <unordered_map>
#include <unordered_set>
#include <mutex>
#include <utility>
#include <oleauto.h>

#include "common/srwlock.h"
#include <gtest/gtest.h>

// Everything here calls oleaut32 through the saved entry points in `real`:
// a direct call of a patched function would come back into the hooks.

namespace orva::test {
namespace {

// Members carry the exported names because ORVA_HOOK builds the address of the member and the name
// of the hook from one word.
struct RealEntryPoints {
    decltype(&::SysAllocString) SysAllocString;
    decltype(&::SysAllocStringLen) SysAllocStringLen;
    decltype(&::SysAllocStringByteLen) SysAllocStringByteLen;
    decltype(&::SysReAllocString) SysReAllocString;
    decltype(&::SysReAllocStringLen) SysReAllocStringLen;
    decltype(&::SysFreeString) SysFreeString;
    decltype(&::SafeArrayCreate) SafeArrayCreate;
    decltype(&::SafeArrayCreateVector) SafeArrayCreateVector;
    decltype(&::SafeArrayCreateEx) SafeArrayCreateEx;
    decltype(&::SafeArrayCopy) SafeArrayCopy;
    decltype(&::SafeArrayDestroy) SafeArrayDestroy;
    decltype(&::SafeArrayDestroyData) SafeArrayDestroyData;
    decltype(&::SafeArrayDestroyDescriptor) SafeArrayDestroyDescriptor;
    decltype(&::SafeArrayGetElement) SafeArrayGetElement;
    decltype(&::SafeArrayPutElement) SafeArrayPutElement;
    decltype(&::SafeArrayRedim) SafeArrayRedim;
    decltype(&::SafeArrayPtrOfIndex) SafeArrayPtrOfIndex;
    decltype(&::VariantClear) VariantClear;
    decltype(&::VariantCopy) VariantCopy;
    decltype(&::VariantChangeType) VariantChangeType;
    decltype(&::VariantChangeTypeEx) VariantChangeTypeEx;
};
RealEntryPoints real;

// Indexes State::counts and the copy in each scope, so a fifth value needs both arrays and the
// loop in the OleAllocScope constructor enlarged.
enum Counter { BstrAllocs, BstrFrees, ArrayAllocs, ArrayFrees };

struct Live {
    // Compared with a scope's start number: an object with 8 belongs to a scope that began at 7,
    // one with 6 was there before it.
    unsigned long long seq;
    // Only the pointer is kept, so the text has to outlive the entry, as a string literal does.
    const char* origin;
};

struct State {
    orva::SrwMutex lock;
    bool installed = false;
    unsigned long long seq = 0;
    int openScopes = 0;
    // Running totals that are never reset; a scope subtracts the values it saw at its start, which
    // lets scopes nest.
    unsigned counts[4] = {};
    std::unordered_map<BSTR, Live> liveBstrs;
    std::unordered_map<SAFEARRAY*, Live> liveArrays;
    std::unordered_set<BSTR> heldBstrs;  // freed while a scope is open, not yet given back
    std::unordered_set<SAFEARRAY*> heldArrays;
    // Entries stay after a scope has reported them, so an enclosing scope reports them too.
    std::vector<std::pair<unsigned long long, std::string>> doubleFrees;
};

// Never destroyed: the hooks stay in place while the process ends.
State& state()
{
    static State* s = new State;
    return *s;
}

class Locked {
public:
    // m_s is declared before m_hold because members are initialised in that order and m_hold needs
    // the lock inside m_s. Code running while one of these is alive must not create another, or
    // one thread would take the same lock twice.
    Locked() : m_s(state()), m_hold(m_s.lock) {}
    State* operator->() { return &m_s; }

private:
    State& m_s;
    std::lock_guard<orva::SrwMutex> m_hold;
};

// Many freed objects held back: give them back and lose double-free detection
// for them rather than grow without limit.
constexpr size_t kHoldLimit = 100000;

std::string hex(const void* p)
{
    char text[32];
    std::snprintf(text, sizeof(text), "0x%p", p);
    return text;
}

std::string preview(BSTR b)
{
    std::string text = "\"";
    // SysStringLen has no hook, so a direct call is fine even while report() holds the lock. It
    // reads the stored length, so an embedded null does not end the preview but shows as a
    // question mark.
    const UINT length = ::SysStringLen(b);
    for (UINT i = 0; i < length && i < 40; ++i)
        text += (b[i] >= 0x20 && b[i] < 0x7F) ? static_cast<char>(b[i]) : '?';
    return text + (length > 40 ? "...\"" : "\"");
}

// Callers first move the sets out of State and drop the lock. Held arrays were already emptied of
// strings, VARIANT contents and interfaces by releaseArray, so the real destroy finds none of
// those to free a second time.
void giveBack(std::unordered_set<BSTR>& bstrs, std::unordered_set<SAFEARRAY*>& arrays)
{
    for (BSTR b : bstrs)
        real.SysFreeString(b);
    for (SAFEARRAY* a : arrays)
        real.SafeArrayDestroy(a);
}

void giveBackIfFull()
{
    std::unordered_set<BSTR> bstrs;
    std::unordered_set<SAFEARRAY*> arrays;
    {
        Locked s;
        // Both sets share the limit: 60000 strings and 40000 arrays reach it and all are given
        // back, while one object fewer leaves them held.
        if (s->heldBstrs.size() + s->heldArrays.size() < kHoldLimit)
            return;
        bstrs.swap(s->heldBstrs);
        arrays.swap(s->heldArrays);
    }
    giveBack(bstrs, arrays);
}

void trackBstr(BSTR b, const char* origin)
{
    if (!b)
        return;
    Locked s;
    // Replaces any entry left at this address by an object that was freed on a path without a
    // hook.
    s->liveBstrs[b] = Live{++s->seq, origin};
    ++s->counts[BstrAllocs];
}

void trackArray(SAFEARRAY* a, const char* origin)
{
    if (!a)
        return;
    Locked s;
    s->liveArrays[a] = Live{++s->seq, origin};
    ++s->counts[ArrayAllocs];
}

// The contents of a VARIANT that it owns: a BSTR or an array.
void trackVariant(const VARIANT* v, const char* origin)
{
    // The type is compared whole, so VT_BSTR with VT_BYREF does not match: such a VARIANT refers
    // to a string it does not own.
    if (V_VT(v) == VT_BSTR)
        trackBstr(V_BSTR(v), origin);
    else if ((V_VT(v) & VT_ARRAY) && !(V_VT(v) & VT_BYREF))
        trackArray(V_ARRAY(v), origin);
}

// Something freed for real inside oleaut32 (not held back).
void untrackFreedBstr(BSTR b)
{
    // Erasing an address that was never entered does nothing, yet the free is counted. The totals
    // therefore need not agree, and leaks are judged from the live sets alone.
    Locked s;
    s->liveBstrs.erase(b);
    ++s->counts[BstrFrees];
}

void untrackFreedArray(SAFEARRAY* a)
{
    Locked s;
    s->liveArrays.erase(a);
    ++s->counts[ArrayFrees];
}

void reportDoubleFree(const char* kind, const void* p, const char* origin)
{
    Locked s;
    s->doubleFrees.emplace_back(++s->seq, std::string("double free of ") + kind + " " + hex(p) + " in " + origin);
}

void releaseBstr(BSTR b, const char* origin)
{
    if (!b)
        return;
    bool hold = false;
    {
        Locked s;
        // A held address has not gone back to the allocator, so no new string can have it and a
        // match means a second free. The entry is added here because reportDoubleFree would take
        // the lock again.
        if (s->heldBstrs.count(b)) {
            s->doubleFrees.emplace_back(++s->seq, "double free of BSTR " + hex(b) + " in " + origin);
            return;
        }
        // Erased before the real free below: afterwards another thread may be given the same
        // address, and a late erase would remove its new entry.
        s->liveBstrs.erase(b);
        ++s->counts[BstrFrees];
        hold = s->openScopes > 0;
        if (hold)
            s->heldBstrs.insert(b);
    }
    // Runs after the lock is dropped, since giveBackIfFull takes it itself.
    if (hold)
        giveBackIfFull();
    else
        real.SysFreeString(b);
}

// Declared ahead because the release functions call each other: an array can hold VARIANTs that
// own further arrays.
HRESULT releaseArray(SAFEARRAY* a, const char* origin);

void releaseVariantContents(VARIANT* v, const char* origin)
{
    const VARTYPE type = V_VT(v);
    if (type == VT_BSTR) {
        BSTR b = V_BSTR(v);
        // Cleared first so that the real call that follows finds an empty VARIANT and does not
        // free the string again.
        V_VT(v) = VT_EMPTY;
        releaseBstr(b, origin);
    } else if ((type & VT_ARRAY) && !(type & VT_BYREF)) {
        SAFEARRAY* a = V_ARRAY(v);
        if (a && a->cLocks)
            return;  // the real call refuses it
        V_VT(v) = VT_EMPTY;
        releaseArray(a, origin);
    }
}

ULONG elementCount(const SAFEARRAY* a)
{
    // Bounds of 3 and 4 give 12; an array without dimensions gives 0 instead of the empty product
    // 1.
    ULONG total = a->cDims ? 1 : 0;
    for (USHORT i = 0; i < a->cDims; ++i)
        total *= a->rgsabound[i].cElements;
    return total;
}

// Frees the elements from..to-1 through the same paths as the calls above, so
// that what the array owned is accounted for, and leaves them empty.
void emptyElements(SAFEARRAY* a, ULONG from, ULONG to, const char* origin)
{
    if (!a->pvData)
        return;
    if (a->fFeatures & FADF_BSTR) {
        BSTR* cells = static_cast<BSTR*>(a->pvData);
        for (ULONG i = from; i < to; ++i) {
            BSTR b = cells[i];
            // The real destroy or redim walks the cells too, and must find null here instead of a
            // string already released.
            cells[i] = nullptr;
            releaseBstr(b, origin);
        }
    } else if (a->fFeatures & FADF_VARIANT) {
        VARIANT* cells = static_cast<VARIANT*>(a->pvData);
        for (ULONG i = from; i < to; ++i) {
            // Strings and arrays take the tracked path first, then the real call clears whatever
            // is left, such as an interface pointer.
            releaseVariantContents(&cells[i], origin);
            real.VariantClear(&cells[i]);
        }
    } else if (a->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
        IUnknown** cells = static_cast<IUnknown**>(a->pvData);
        for (ULONG i = from; i < to; ++i) {
            // Interfaces are not counted, but a held array reaches the real destroy only later,
            // and their objects would stay alive until then.
            if (cells[i]) {
                cells[i]->Release();
                cells[i] = nullptr;
            }
        }
    }
}

bool isHeld(SAFEARRAY* a)
{
    Locked s;
    return s->heldArrays.count(a) != 0;
}

HRESULT releaseArray(SAFEARRAY* a, const char* origin)
{
    // The real call answers for null and refuses a locked array, so nothing may be recorded or
    // emptied before this test.
    if (!a || a->cLocks)
        return real.SafeArrayDestroy(a);
    if (isHeld(a)) {
        reportDoubleFree("SAFEARRAY", a, origin);
        return S_OK;
    }
    // The real destroy clears record elements through the array's IRecordInfo, so such an array is
    // neither emptied here nor held back.
    if (a->fFeatures & FADF_RECORD) {
        untrackFreedArray(a);
        return real.SafeArrayDestroy(a);
    }
    // Done without the lock, because the elements go through functions that take it themselves.
    emptyElements(a, 0, elementCount(a), origin);
    bool hold = false;
    {
        Locked s;
        s->liveArrays.erase(a);
        ++s->counts[ArrayFrees];
        hold = s->openScopes > 0;
        if (hold)
            s->heldArrays.insert(a);
    }
    if (!hold)
        return real.SafeArrayDestroy(a);
    giveBackIfFull();
    return S_OK;
}

// The hooks, with the signatures of the entry points they stand for.

BSTR WINAPI hookSysAllocString(const OLECHAR* text)
{
    BSTR b = real.SysAllocString(text);
    trackBstr(b, "SysAllocString");
    return b;
}

BSTR WINAPI hookSysAllocStringLen(const OLECHAR* text, UINT length)
{
    BSTR b = real.SysAllocStringLen(text, length);
    trackBstr(b, "SysAllocStringLen");
    return b;
}

BSTR WINAPI hookSysAllocStringByteLen(LPCSTR text, UINT length)
{
    BSTR b = real.SysAllocStringByteLen(text, length);
    trackBstr(b, "SysAllocStringByteLen");
    return b;
}

// A reallocation is made a new allocation plus a free of the old text, so
// that the old one is held back like any other.
INT WINAPI hookSysReAllocString(BSTR* target, const OLECHAR* text)
{
    if (!target)
        return real.SysReAllocString(target, text);
    // With the target emptied, the real call has no old string to free and makes a new one. The
    // old text stays readable meanwhile, so `text` may point into it, and a failure can hand it
    // back unchanged.
    BSTR old = *target;
    *target = nullptr;
    const INT ok = real.SysReAllocString(target, text);
    if (!ok) {
        *target = old;
        return ok;
    }
    trackBstr(*target, "SysReAllocString");
    releaseBstr(old, "SysReAllocString");
    return ok;
}

INT WINAPI hookSysReAllocStringLen(BSTR* target, const OLECHAR* text, UINT length)
{
    if (!target)
        return real.SysReAllocStringLen(target, text, length);
    // Same exchange as in hookSysReAllocString: the old string is released only once the new one
    // exists.
    BSTR old = *target;
    *target = nullptr;
    const INT ok = real.SysReAllocStringLen(target, text, length);
    if (!ok) {
        *target = old;
        return ok;
    }
    trackBstr(*target, "SysReAllocStringLen");
    releaseBstr(old, "SysReAllocStringLen");
    return ok;
}

void WINAPI hookSysFreeString(BSTR b)
{
    releaseBstr(b, "SysFreeString");
}

SAFEARRAY* WINAPI hookSafeArrayCreate(VARTYPE type, UINT dims, SAFEARRAYBOUND* bounds)
{
    SAFEARRAY* a = real.SafeArrayCreate(type, dims, bounds);
    trackArray(a, "SafeArrayCreate");
    return a;
}

SAFEARRAY* WINAPI hookSafeArrayCreateVector(VARTYPE type, LONG lowerBound, ULONG count)
{
    SAFEARRAY* a = real.SafeArrayCreateVector(type, lowerBound, count);
    trackArray(a, "SafeArrayCreateVector");
    return a;
}

SAFEARRAY* WINAPI hookSafeArrayCreateEx(VARTYPE type, UINT dims, SAFEARRAYBOUND* bounds, PVOID extra)
{
    SAFEARRAY* a = real.SafeArrayCreateEx(type, dims, bounds, extra);
    trackArray(a, "SafeArrayCreateEx");
    return a;
}

HRESULT WINAPI hookSafeArrayCopy(SAFEARRAY* source, SAFEARRAY** out)
{
    const HRESULT hr = real.SafeArrayCopy(source, out);
    // Only the array is entered. Strings copied into it are made inside oleaut32, so they are
    // counted when freed but not when made.
    if (SUCCEEDED(hr) && out)
        trackArray(*out, "SafeArrayCopy");
    return hr;
}

HRESULT WINAPI hookSafeArrayDestroy(SAFEARRAY* a)
{
    return releaseArray(a, "SafeArrayDestroy");
}

HRESULT WINAPI hookSafeArrayDestroyData(SAFEARRAY* a)
{
    if (!a || a->cLocks)
        return real.SafeArrayDestroyData(a);
    if (isHeld(a)) {
        reportDoubleFree("SAFEARRAY", a, "SafeArrayDestroyData");
        return S_OK;
    }
    // The array keeps its live entry, since the descriptor remains and needs its own destroy call.
    emptyElements(a, 0, elementCount(a), "SafeArrayDestroyData");
    return real.SafeArrayDestroyData(a);
}

HRESULT WINAPI hookSafeArrayDestroyDescriptor(SAFEARRAY* a)
{
    if (!a || a->cLocks)
        return real.SafeArrayDestroyDescriptor(a);
    if (isHeld(a)) {
        reportDoubleFree("SAFEARRAY", a, "SafeArrayDestroyDescriptor");
        return S_OK;
    }
    untrackFreedArray(a);
    return real.SafeArrayDestroyDescriptor(a);
}

HRESULT WINAPI hookSafeArrayGetElement(SAFEARRAY* a, LONG* indices, void* out)
{
    const HRESULT hr = real.SafeArrayGetElement(a, indices, out);
    // The caller receives its own copy of the element and has to free it, so the copy is entered
    // as a new object.
    if (SUCCEEDED(hr) && a && out) {
        if (a->fFeatures & FADF_BSTR)
            trackBstr(*static_cast<BSTR*>(out), "SafeArrayGetElement");
        else if (a->fFeatures & FADF_VARIANT)
            trackVariant(static_cast<VARIANT*>(out), "SafeArrayGetElement");
    }
    return hr;
}

// The old element is freed (through the paths above) before the array stores
// its own copy of the new one.
HRESULT WINAPI hookSafeArrayPutElement(SAFEARRAY* a, LONG* indices, void* value)
{
    void* cell = nullptr;
    // The lookup also checks the indices: bad ones release nothing here, and the real call below
    // returns the error.
    if (a && indices && (a->fFeatures & (FADF_BSTR | FADF_VARIANT)) &&
        SUCCEEDED(real.SafeArrayPtrOfIndex(a, indices, &cell)) && cell) {
        if (a->fFeatures & FADF_BSTR) {
            BSTR* slot = static_cast<BSTR*>(cell);
            // For a BSTR array `value` is the string itself, for a VARIANT array the address of a
            // VARIANT, hence the two different comparisons. An element put onto itself must not be
            // released, because the real call still copies from it.
            if (*slot != value) {
                BSTR old = *slot;
                *slot = nullptr;
                releaseBstr(old, "SafeArrayPutElement");
            }
        } else if (cell != value) {
            releaseVariantContents(static_cast<VARIANT*>(cell), "SafeArrayPutElement");
        }
    }
    return real.SafeArrayPutElement(a, indices, value);
}

// Shrinking frees the elements at the end of the data.
HRESULT WINAPI hookSafeArrayRedim(SAFEARRAY* a, SAFEARRAYBOUND* bound)
{
    if (a && bound && !a->cLocks && a->cDims && (a->fFeatures & (FADF_BSTR | FADF_VARIANT))) {
        const ULONG total = elementCount(a);
        // This is the rightmost dimension, the one SafeArrayRedim changes, and it varies slowest
        // in memory. Going from 3 by 4 to 3 by 2, total is 12 and last is 4, so 12 / 4 * 2 = 6
        // cells are kept and cells 6 to 11 are emptied. The test for zero below avoids a division
        // by zero.
        const ULONG last = a->rgsabound[0].cElements;
        const ULONG kept = last ? total / last * bound->cElements : 0;
        if (kept < total)
            emptyElements(a, kept, total, "SafeArrayRedim");
    }
    return real.SafeArrayRedim(a, bound);
}

HRESULT WINAPI hookVariantClear(VARIANTARG* v)
{
    // A locked array is left in place by this step, so the refusal of the real call still reaches
    // the caller.
    if (v)
        releaseVariantContents(v, "VariantClear");
    return real.VariantClear(v);
}

HRESULT WINAPI hookVariantCopy(VARIANTARG* target, VARIANTARG* source)
{
    // Copying a VARIANT onto itself must not release it, as that would destroy the source.
    if (target && source && target != source)
        releaseVariantContents(target, "VariantCopy");
    const HRESULT hr = real.VariantCopy(target, source);
    if (SUCCEEDED(hr) && target && target != source)
        trackVariant(target, "VariantCopy");
    return hr;
}

// The object a VARIANT owns (a BSTR or an array), or null.
const void* ownedObject(const VARIANT* v)
{
    if (V_VT(v) == VT_BSTR)
        return V_BSTR(v);
    if ((V_VT(v) & VT_ARRAY) && !(V_VT(v) & VT_BYREF))
        return V_ARRAY(v);
    return nullptr;
}

// What a conversion replaced was freed inside oleaut32.
template <class Call>
HRESULT changeType(VARIANTARG* target, const char* origin, Call call)
{
    // Becomes a bitwise copy that owns nothing; it must not be cleared, as it only remembers the
    // old type and pointer.
    VARIANT before;
    VariantInit(&before);
    if (target)
        before = *target;
    const HRESULT hr = call();
    if (FAILED(hr) || !target)
        return hr;
    const void* old = ownedObject(&before);
    // Only addresses are compared, since the old object may be gone. A VT_I4 turned into a VT_R8
    // gives null on both sides and changes nothing in the record.
    if (old == ownedObject(target))
        return hr;
    if (V_VT(&before) == VT_BSTR)
        untrackFreedBstr(V_BSTR(&before));
    else if (old)
        untrackFreedArray(V_ARRAY(&before));
    trackVariant(target, origin);
    return hr;
}

HRESULT WINAPI hookVariantChangeType(VARIANTARG* target, VARIANTARG* source, USHORT flags, VARTYPE type)
{
    return changeType(target, "VariantChangeType", [&] { return real.VariantChangeType(target, source, flags, type); });
}

HRESULT WINAPI hookVariantChangeTypeEx(VARIANTARG* target, VARIANTARG* source, LCID lcid, USHORT flags, VARTYPE type)
{
    return changeType(target, "VariantChangeTypeEx",
                      [&] { return real.VariantChangeTypeEx(target, source, lcid, flags, type); });
}

struct Hook {
    const char* name;
    void* hook;
    // Points at the member of `real`, so the table can exist before install() stores the address
    // there.
    void** real;
};

// A new hook needs a hook function and a RealEntryPoints member that both carry the export's name.
#define ORVA_HOOK(name) \
    { \
#name, reinterpret_cast < void*>(&hook##name), reinterpret_cast < void**>(&real.name) \
    }
const Hook kHooks[] = {
    ORVA_HOOK(SysAllocString),
    ORVA_HOOK(SysAllocStringLen),
    ORVA_HOOK(SysAllocStringByteLen),
    ORVA_HOOK(SysReAllocString),
    ORVA_HOOK(SysReAllocStringLen),
    ORVA_HOOK(SysFreeString),
    ORVA_HOOK(SafeArrayCreate),
    ORVA_HOOK(SafeArrayCreateVector),
    ORVA_HOOK(SafeArrayCreateEx),
    ORVA_HOOK(SafeArrayCopy),
    ORVA_HOOK(SafeArrayDestroy),
    ORVA_HOOK(SafeArrayDestroyData),
    ORVA_HOOK(SafeArrayDestroyDescriptor),
    ORVA_HOOK(SafeArrayGetElement),
    ORVA_HOOK(SafeArrayPutElement),
    ORVA_HOOK(SafeArrayRedim),
    ORVA_HOOK(VariantClear),
    ORVA_HOOK(VariantCopy),
    ORVA_HOOK(VariantChangeType),
    ORVA_HOOK(VariantChangeTypeEx),
};
#undef ORVA_HOOK

// Points the module's import slots for oleaut32 at the hooks. Slots are
// matched by address, so imports by name and by ordinal are both found.
bool patchImports(HMODULE module)
{
    auto* base = reinterpret_cast<BYTE*>(module);
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE)
        return false;
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (!dir.VirtualAddress)
        return false;
    bool found = false;
    // The descriptor list ends at a zero Name, and the slot list of a descriptor at a zero slot.
    for (auto* imp = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); imp->Name; ++imp) {
        if (_stricmp(reinterpret_cast<const char*>(base + imp->Name), "oleaut32.dll") != 0)
            continue;
        // Set even when no slot changes, for example because an earlier scope has already patched
        // them.
        found = true;
        for (auto* slot = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imp->FirstThunk); slot->u1.Function; ++slot) {
            for (const Hook& h : kHooks) {
                // A slot that already points at a hook equals none of the saved addresses, so
                // patching twice is harmless.
                if (reinterpret_cast<void*>(slot->u1.Function) != *h.real)
                    continue;
                DWORD old = 0;
                // Import slots can lie in read-only pages, so one slot is made writable and its
                // former protection is put back.
                if (VirtualProtect(&slot->u1.Function, sizeof(slot->u1.Function), PAGE_READWRITE, &old)) {
                    slot->u1.Function = reinterpret_cast<ULONG_PTR>(h.hook);
                    VirtualProtect(&slot->u1.Function, sizeof(slot->u1.Function), old, &old);
                }
            }
        }
    }
    return found;
}

void install()
{
    // Held to the end, so a second thread waits until `real` is complete and then leaves at the
    // test below.
    Locked s;
    if (s->installed)
        return;
    HMODULE oleaut = LoadLibraryW(L"oleaut32.dll");  // kept loaded: the hooks call into it
    for (const Hook& h : kHooks)
        *h.real = reinterpret_cast<void*>(GetProcAddress(oleaut, h.name));
    real.SafeArrayPtrOfIndex = reinterpret_cast<decltype(real.SafeArrayPtrOfIndex)>(
        reinterpret_cast<void (*)()>(GetProcAddress(oleaut, "SafeArrayPtrOfIndex")));
    s->installed = true;
}

}  // namespace

std::string OleAllocReport::describe() const
{
    std::string text = "BSTRs: " + std::to_string(bstrAllocations) + " allocated, " + std::to_string(bstrFrees) +
                       " freed; SAFEARRAYs: " + std::to_string(arrayAllocations) + " allocated, " +
                       std::to_string(arrayFrees) + " freed";
    for (const auto& line : leaks)
        text += "\n  " + line;
    for (const auto& line : doubleFrees)
        text += "\n  " + line;
    return text;
}

OleAllocScope::OleAllocScope()
{
    install();
    // Again for every scope: a test may have replaced a slot for a while and
    // put the plain entry point back since.
    patchImports(GetModuleHandleW(nullptr));
    Locked s;
    ++s->openScopes;
    // The start takes a number of its own, so whatever is recorded next is greater than m_start.
    m_start = ++s->seq;
    for (int i = 0; i < 4; ++i)
        m_counts[i] = s->counts[i];
}

OleAllocScope::~OleAllocScope()
{
    if (!m_open)
        return;
    const OleAllocReport r = finish();
    if (!r.clean())
        ADD_FAILURE() << "BSTR/SAFEARRAY problems: " << r.describe();
}

OleAllocReport OleAllocScope::report() const
{
    OleAllocReport r;
    // Held for the whole walk, so that a hooked free on another thread cannot remove a string
    // while preview() reads it.
    Locked s;
    // With 10 at the start and 13 now, the scope's share is 3.
    r.bstrAllocations = s->counts[BstrAllocs] - m_counts[BstrAllocs];
    r.bstrFrees = s->counts[BstrFrees] - m_counts[BstrFrees];
    r.arrayAllocations = s->counts[ArrayAllocs] - m_counts[ArrayAllocs];
    r.arrayFrees = s->counts[ArrayFrees] - m_counts[ArrayFrees];
    for (const auto& [b, live] : s->liveBstrs) {
        if (live.seq > m_start)
            r.leaks.push_back("leaked BSTR " + hex(b) + " " + preview(b) + " from " + live.origin);
    }
    for (const auto& [a, live] : s->liveArrays) {
        if (live.seq > m_start) {
            VARTYPE type = VT_EMPTY;
            SafeArrayGetVartype(a, &type);
            r.leaks.push_back("leaked SAFEARRAY " + hex(a) + " (vartype " + std::to_string(type) + ", " +
                              std::to_string(a->cDims) + " dimensions) from " + live.origin);
        }
    }
    for (const auto& [seq, text] : s->doubleFrees) {
        if (seq > m_start)
            r.doubleFrees.push_back(text);
    }
    return r;
}

OleAllocReport OleAllocScope::finish()
{
    OleAllocReport r = report();
    // A repeated call still reports, but must not lower openScopes a second time.
    if (!m_open)
        return r;
    m_open = false;
    std::unordered_set<BSTR> bstrs;
    std::unordered_set<SAFEARRAY*> arrays;
    {
        Locked s;
        // An inner scope leaves the held objects alone, so the outer one can still recognise a
        // second free of them.
        if (--s->openScopes == 0) {
            bstrs.swap(s->heldBstrs);
            arrays.swap(s->heldArrays);
        }
    }
    giveBack(bstrs, arrays);
    return r;
}

bool CountOleAllocationsOf(HMODULE module)
{
    install();
    return module && patchImports(module);
}

}  // namespace orva::test
