#pragma once
// Runs one call on a Win32 thread of its own and lets the test wait for it
// with a limit. Tests use it instead of std::async/std::thread where library
// threads may end meanwhile: joining a thread of the C++ run time while a
// thread of the library ends can deadlock on the loader lock under Wine.

#include "common/unique_handle.h"

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <process.h>

namespace orva_test {

template <class Result>
class BackgroundCall {
public:
    explicit BackgroundCall(std::function<Result()> call) : m_state(std::make_shared<State>())
    {
        m_state->call = std::move(call);
        // The thread holds the state too: a test that gives up waiting must not free it.
        auto* held = new std::shared_ptr<State>(m_state);
        m_thread.reset(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &Run, held, 0, nullptr)));
        if (!m_thread)
            delete held;
    }
    // Waits for the call, however long it takes.
    ~BackgroundCall()
    {
        if (m_thread)
            WaitForSingleObject(m_thread.get(), INFINITE);
    }
    BackgroundCall(const BackgroundCall&) = delete;
    BackgroundCall& operator=(const BackgroundCall&) = delete;

    // True when the call returned within timeoutMs.
    bool WaitFor(DWORD timeoutMs) const
    {
        return m_thread && WaitForSingleObject(m_thread.get(), timeoutMs) == WAIT_OBJECT_0;
    }
    // The call's result, after WaitFor returned true.
    Result Get() const { return *m_state->result; }

private:
    struct State {
        std::function<Result()> call;
        std::optional<Result> result;
    };

    static unsigned __stdcall Run(void* argument)
    {
        std::unique_ptr<std::shared_ptr<State>> state(static_cast<std::shared_ptr<State>*>(argument));
        (*state)->result = (*state)->call();
        return 0;
    }

    std::shared_ptr<State> m_state;
    orva::unique_handle m_thread;
};

}  // namespace orva_test
