#pragma once
// Test-side view of the qvtmis.dll stand-in: the control entries through which
// a test steers it and reads back every call it received. All are __cdecl with
// undecorated names; the helper below resolves them at run time from the
// module the caller loaded (the same instance the product's calls reach while
// the caller holds it).
#include "interfaces/qvtmis.h"

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What a call of an entry point carried besides its texts.
struct QvtmisTestCall {
    char entry[32];
    std::int32_t eventId;  // 0 for getDailyEventId
    std::uint32_t index;   // the array entries' index, else 0
    std::int32_t number;   // the integer value or step, else 0
    std::uint32_t threadId;
};

// Forgets the calls and the steering: every entry returns 0 again, and the
// daily event id is QvtmisTestDefaultDailyEventId.
using QvtmisTestResetFn = void(QVTMIS_CALL*)();
// What the entry returns from now on (for getDailyEventId: the daily id).
using QvtmisTestSetResultFn = void(QVTMIS_CALL*)(const char* entry, std::uint32_t result);
using QvtmisTestCallCountFn = int(QVTMIS_CALL*)();
// Call `index` (oldest first); FALSE past the end.
using QvtmisTestReadCallFn = BOOL(QVTMIS_CALL*)(int index, QvtmisTestCall* call);
// Text argument `which` (0 first) of call `index`, up to size-1 characters and
// a NUL: returns its full length, -1 when there is no such argument, -2 when
// the argument was a null pointer.
using QvtmisTestReadTextFn = int(QVTMIS_CALL*)(int index, int which, wchar_t* buffer, int size);

constexpr std::uint32_t QvtmisTestDefaultDailyEventId = 70301;

namespace qvtmis_test {

struct Call {
    std::string entry;
    std::int32_t eventId = 0;
    std::uint32_t index = 0;
    std::int32_t number = 0;
    std::uint32_t threadId = 0;
    std::vector<std::optional<std::wstring>> texts;  // nullopt: a null pointer
};

// The stand-in's control entries in a module the caller holds; every member is
// null when the module is not the stand-in.
class Control {
public:
    explicit Control(HMODULE module)
    {
        Resolve(module, "QvtmisTest_Reset", reset);
        Resolve(module, "QvtmisTest_SetResult", setResult);
        Resolve(module, "QvtmisTest_CallCount", callCount);
        Resolve(module, "QvtmisTest_ReadCall", readCall);
        Resolve(module, "QvtmisTest_ReadText", readText);
    }
    bool Valid() const { return reset && setResult && callCount && readCall && readText; }

    std::vector<Call> Calls() const
    {
        std::vector<Call> calls;
        const int count = callCount();
        for (int i = 0; i < count; ++i) {
            QvtmisTestCall raw{};
            if (!readCall(i, &raw))
                break;
            Call call{raw.entry, raw.eventId, raw.index, raw.number, raw.threadId, {}};
            for (int which = 0;; ++which) {
                const int length = readText(i, which, nullptr, 0);
                if (length == -1)
                    break;
                if (length == -2) {
                    call.texts.emplace_back(std::nullopt);
                    continue;
                }
                std::vector<wchar_t> text(static_cast<size_t>(length) + 1);
                readText(i, which, text.data(), length + 1);
                call.texts.emplace_back(std::wstring(text.data(), static_cast<size_t>(length)));
            }
            calls.push_back(std::move(call));
        }
        return calls;
    }

    QvtmisTestResetFn reset = nullptr;
    QvtmisTestSetResultFn setResult = nullptr;
    QvtmisTestCallCountFn callCount = nullptr;
    QvtmisTestReadCallFn readCall = nullptr;
    QvtmisTestReadTextFn readText = nullptr;

private:
    template <typename Fn>
    static void Resolve(HMODULE module, const char* name, Fn& fn)
    {
        fn = module ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
    }
};

}  // namespace qvtmis_test
