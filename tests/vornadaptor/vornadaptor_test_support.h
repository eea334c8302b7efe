#pragma once
// What the adaptor's tests share: server objects of the framework stand-in
// made without the registry (the injected factory), and a monitor clock and
// wait that the test steps cycle by cycle.

#include "vornadaptor/vornadaptor.h"

#include "common/srwlock.h"
#include "standins/vornserver/control.h"
#include "standins/vornserver/registration.h"
#include "support/local_server.h"
#include "support/log_capture.h"
#include "support/recording_peer.h"
#include "support/standin_fixture.h"
#include "support/standin_server.h"

#include <atlbase.h>
#include <atlsafe.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace adaptor_test {

// A server object of the stand-in from its module directly (tests of other
// developers include this name).
inline HRESULT CreateStandinServer(IVORNServer** out) { return orva_test::CreateStandinServer(out); }

// The injected server factory: stand-in objects, or what the test scripts.
class Factory {
public:
    // What the next calls do, in order; afterwards every call makes an object.
    enum class Next { Create, Fail, Throw };
    void Script(std::initializer_list<Next> steps)
    {
        std::lock_guard<orva::SrwMutex> hold(m_lock);
        m_script.insert(m_script.end(), steps);
    }
    void SetFailure(HRESULT hr) { m_failure = hr; }
    // Runs inside every call (to move a clock, for example).
    void SetDuring(std::function<void()> during) { m_during = std::move(during); }
    int Calls() const { return m_calls; }

    std::function<HRESULT(IVORNServer**)> Function()
    {
        return [this](IVORNServer** out) { return Create(out); };
    }

private:
    HRESULT Create(IVORNServer** out)
    {
        ++m_calls;
        if (m_during)
            m_during();
        Next next = Next::Create;
        {
            std::lock_guard<orva::SrwMutex> hold(m_lock);
            if (!m_script.empty()) {
                next = m_script.front();
                m_script.pop_front();
            }
        }
        if (next == Next::Throw)
            throw std::runtime_error("factory threw");
        if (next == Next::Fail)
            return m_failure;
        return CreateStandinServer(out);
    }

    orva::SrwMutex m_lock;
    std::deque<Next> m_script;
    HRESULT m_failure = E_ABORT;
    std::function<void()> m_during;
    std::atomic<int> m_calls{0};
};

// An adaptor whose server objects come from the injected factory, with the
// other seams the test sets.
inline std::unique_ptr<VornAdaptor> MakeAdaptor(Factory& factory, VornAdaptor::Seams seams = {})
{
    auto made = std::make_unique<VornAdaptor>();
    seams.createServer = factory.Function();
    made->SetSeams(seams);
    return made;
}

// The adaptor tests' fixture: the stand-in's fixture with an adaptor on the
// injected factory, the test's peer and a log reader. The adaptor is made by
// the fixture's SetUp; at teardown it goes first, and nothing of it may
// outlive it on the stand-in.
class AdaptorFixture : public orva_test::StandinFixture {
protected:
    void TearDown() override
    {
        adaptor.reset();
        ExpectStandinHoldsNothing();
        StandinFixture::TearDown();
    }
    std::unique_ptr<VornAdaptor> MakeAdaptor(VornAdaptor::Seams seams = {})
    {
        return adaptor_test::MakeAdaptor(factory, std::move(seams));
    }

    Factory factory;
    orva_test::LogCapture log;
    orva_test::RecordingPeer peer;
    std::unique_ptr<VornAdaptor> adaptor;
};

// The monitor's clock and wait, stepped by the test: the monitor's wait
// returns only when the test grants a cycle (time-out, the clock moved by the
// sleep plus the lateness given) or when Stop raises the termination event.
class SteppedTime {
public:
    SteppedTime() : m_grant(CreateSemaphoreW(nullptr, 0, 1000, nullptr)) {}
    ~SteppedTime() { CloseHandle(m_grant); }

    void Install(VornAdaptor::Seams& seams)
    {
        seams.now = [this] { return Now(); };
        seams.wait = [this](HANDLE event, DWORD ms) { return Wait(event, ms); };
    }

    std::chrono::steady_clock::time_point Now()
    {
        std::lock_guard<orva::SrwMutex> hold(m_lock);
        return m_now;
    }
    void Advance(std::chrono::milliseconds by)
    {
        std::lock_guard<orva::SrwMutex> hold(m_lock);
        m_now += by;
    }

    // Sleeps asked for so far, in order.
    std::vector<DWORD> Sleeps()
    {
        std::lock_guard<orva::SrwMutex> hold(m_lock);
        return m_sleeps;
    }
    DWORD LastSleep()
    {
        std::lock_guard<orva::SrwMutex> hold(m_lock);
        return m_sleeps.empty() ? 0xFFFFFFFF : m_sleeps.back();
    }

    // Waits until the monitor waits for the n-th time (1: its first sleep).
    bool WaitForWaits(size_t n, DWORD timeoutMs = 20000)
    {
        std::unique_lock<orva::SrwMutex> hold(m_lock);
        return m_changed.wait_for(hold, timeoutMs, [&] { return m_sleeps.size() >= n; });
    }

    // Lets one sleep end late (or early, negative) by lateness, then waits
    // until the cycle is done and the monitor waits again.
    bool RunCycle(std::chrono::milliseconds lateness = std::chrono::milliseconds(0))
    {
        size_t waits;
        {
            std::lock_guard<orva::SrwMutex> hold(m_lock);
            waits = m_sleeps.size();
            m_lateness.push_back(lateness);
        }
        ReleaseSemaphore(m_grant, 1, nullptr);
        return WaitForWaits(waits + 1);
    }

private:
    DWORD Wait(HANDLE event, DWORD ms)
    {
        {
            std::lock_guard<orva::SrwMutex> hold(m_lock);
            m_sleeps.push_back(ms);
        }
        m_changed.notify_all();
        HANDLE handles[2] = {event, m_grant};
        const DWORD got = WaitForMultipleObjects(2, handles, FALSE, 60000);
        if (got != WAIT_OBJECT_0 + 1)
            return WAIT_OBJECT_0;  // stopped (or the test gave up)
        std::lock_guard<orva::SrwMutex> hold(m_lock);
        std::chrono::milliseconds late(0);
        if (!m_lateness.empty()) {
            late = m_lateness.front();
            m_lateness.pop_front();
        }
        m_now += std::chrono::milliseconds(ms) + late;
        return WAIT_TIMEOUT;
    }

    orva::SrwMutex m_lock;
    orva::SrwConditionVariable m_changed;
    std::chrono::steady_clock::time_point m_now{std::chrono::hours(1000)};
    std::vector<DWORD> m_sleeps;
    std::deque<std::chrono::milliseconds> m_lateness;
    HANDLE m_grant;
};

// Calls of one method of the stand-in.
inline size_t CountOf(const wchar_t* method)
{
    return vornstandin::CallsOf(method).size();
}

// The methods called on the stand-in, in order (DllGetClassObject and the
// handshake left out).
inline std::vector<std::wstring> ServerMethods()
{
    std::vector<std::wstring> methods;
    for (const auto& c : vornstandin::Calls()) {
        if (c.method != L"DllGetClassObject" && c.method != L"BeginCreate" && c.method != L"CompleteCreate" &&
            c.method != L"QueryInterface")
            methods.push_back(c.method);
    }
    return methods;
}

// Where the stand-in registered as the framework serves: loaded into the test
// program, or as the local server IVORNServerHostService.exe.
enum class Where { InProcess, LocalServer };

inline std::string WhereName(const testing::TestParamInfo<Where>& info)
{
    return info.param == Where::LocalServer ? "LocalServer" : "InProcess";
}

// The stand-in registered as the framework (CLSID_VORNServer) for a test's
// lifetime; with the local server, steering reaches its process meanwhile.
class FrameworkRegistration {
public:
    explicit FrameworkRegistration(Where where)
    {
        if (where == Where::InProcess) {
            registration.emplace(CLSID_VORNServer, vornstandin::ServerValue::InProcServer32);
            result = registration->Result();
        } else {
            local.emplace(CLSID_VORNServer);
            result = local->Result();
        }
    }
    ~FrameworkRegistration()
    {
        if (local) {
            EXPECT_TRUE(local->Stop()) << "the local server did not exit when told to";
        }
    }
    // The binary the registration names.
    std::wstring Path() const { return local ? orva::test::HostServicePath() : vornstandin::StandinPath(); }

    HRESULT result = E_FAIL;
    std::optional<vornstandin::ScopedServerRegistration> registration;
    std::optional<orva::test::LocalStandin> local;
};

}  // namespace adaptor_test
