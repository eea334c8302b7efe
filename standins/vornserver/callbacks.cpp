#include "standins/vornserver/callbacks.h"

#include <atomic>
#include <memory>

#include "common/caught_exception.h"
#include "standins/vornserver/objects.h"

namespace vornstandin {
namespace {

constexpr int kMaxThreads = MAXIMUM_WAIT_OBJECTS;

// What the threads of one RunOnClientThreads share; kept alive by each
// thread, so that a thread outliving the time limit still has it.
struct Run {
    CComPtr<IVORNClient> client;
    ClientCall call;
    orva::unique_handle ready;  // set once every thread is in the apartment
    orva::unique_handle start;  // set to let them call
    std::atomic<int> waiting{0};
    std::atomic<bool> cancelled{false};
    // One slot per thread, written by that thread only. RunOnClientThreads copies finished slots
    // to the caller, so a late thread does not write to the caller's memory.
    std::unique_ptr<std::atomic<HRESULT>[]> results;
    std::unique_ptr<std::atomic<bool>[]> finished;
};

struct ThreadStart {
    std::shared_ptr<Run> run;
    int index;
};

HRESULT SafeCall(const ClientCall& call, IVORNClient* client, int index)
{
    try {
        return call(client, index);
    } catch (...) {
        return orva::HResultFromCaughtException();
    }
}

DWORD WINAPI ClientThread(void* param)
{
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(param));
    Run& run = *start->run;
    const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (--run.waiting == 0)
        SetEvent(run.ready.get());
    WaitForSingleObject(run.start.get(), INFINITE);
    HRESULT hr = init;
    if (SUCCEEDED(init) && !run.cancelled)
        hr = SafeCall(run.call, run.client, start->index);
    if (FAILED(init) || !run.cancelled)
        run.results[start->index] = hr;
    if (SUCCEEDED(init))
        CoUninitialize();
    run.finished[start->index] = true;
    return 0;
}

struct Pull {
    CComPtr<IVORNClient> client;
    DWORD cookie;
};

// One pull and its log entry; entered says whether the thread is in an apartment.
void PullOnce(Pull& pull, HRESULT entered)
{
    orva::unique_safearray payload;
    CComBSTR type;
    HRESULT hr = entered;
    if (const auto hold = State::Get().TakeHold(L"client.PullData"))
        WaitForSingleObject(hold.get(), State::Get().CallbackTimeout());
    if (SUCCEEDED(entered))
        hr = pull.client->PullData(payload.put(), &type);
    Args args = Args().Dword(pull.cookie).Text(type.m_str).Array(payload.get());
    // Freed before the pull shows in the log: a test that saw it finds nothing left over.
    payload.reset();
    type.Empty();
    pull.client.Release();
    State::Get().Note(L"client.PullData", std::move(args), hr);
}

DWORD WINAPI PullThread(void* param)
{
    std::unique_ptr<Pull> pull(static_cast<Pull*>(param));
    const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    PullOnce(*pull, init);
    if (SUCCEEDED(init))
        CoUninitialize();
    return 0;
}

}  // namespace

HRESULT RunOnClientThreads(DWORD cookie, int threads, ClientCall call, HRESULT* results,
                           const std::function<void(int)>& done)
{
    if (threads < 1 || threads > kMaxThreads || !call)
        return E_INVALIDARG;
    for (int i = 0; results && i < threads; ++i)
        results[i] = E_PENDING;
    auto run = std::make_shared<Run>();
    run->client = State::Get().Client(cookie);
    if (!run->client)
        return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    run->call = std::move(call);
    run->ready.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    run->start.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!run->ready || !run->start)
        return HRESULT_FROM_WIN32(GetLastError());
    run->waiting = threads;
    run->results.reset(new std::atomic<HRESULT>[static_cast<size_t>(threads)]);
    run->finished.reset(new std::atomic<bool>[static_cast<size_t>(threads)]);
    for (int i = 0; i < threads; ++i) {
        run->results[i] = E_PENDING;
        run->finished[i] = false;
    }

    std::vector<orva::unique_handle> handles;
    HRESULT hr = S_OK;
    for (int i = 0; i < threads; ++i) {
        auto* start = new ThreadStart{run, i};
        HANDLE h = CreateThread(nullptr, 0, ClientThread, start, 0, nullptr);
        if (!h) {
            hr = HRESULT_FROM_WIN32(GetLastError());
            delete start;
            break;
        }
        handles.emplace_back(h);
    }
    const DWORD limit = State::Get().CallbackTimeout();
    if (SUCCEEDED(hr) && WaitForSingleObject(run->ready.get(), limit) != WAIT_OBJECT_0) {
        hr = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    }
    if (FAILED(hr))
        run->cancelled = true;
    SetEvent(run->start.get());

    std::vector<HANDLE> raw;
    for (auto& h : handles)
        raw.push_back(h.get());
    if (!raw.empty() &&
        WaitForMultipleObjects(static_cast<DWORD>(raw.size()), raw.data(), TRUE, limit) != WAIT_OBJECT_0 &&
        SUCCEEDED(hr)) {
        hr = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    }
    for (int i = 0; i < threads; ++i) {
        if (!run->finished[i])
            continue;
        if (results)
            results[i] = run->results[i];
        if (done)
            done(i);
    }
    return hr;
}

void DeliverPolicy(const std::wstring& policyXml)
{
    auto text = std::make_shared<CComBSTR>(static_cast<int>(policyXml.size()), policyXml.data());
    HRESULT result = E_PENDING;
    const HRESULT hr = RunOnClientThreads(
        0, 1, [text](IVORNClient* client, int) { return client->PolicyArrivalNotification(text->m_str); }, &result);
    State::Get().Note(L"client.PolicyArrivalNotification", Args().Text(text->m_str), SUCCEEDED(hr) ? result : hr);
}

void PullInside(DWORD cookie)
{
    Pull pull{State::Get().Client(cookie), cookie};
    if (!pull.client) {
        State::Get().Note(L"client.PullData", Args().Dword(cookie), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
        return;
    }
    PullOnce(pull, S_OK);
}

void StartPull(DWORD cookie)
{
    auto client = State::Get().Client(cookie);
    if (!client) {
        State::Get().Note(L"client.PullData", Args().Dword(cookie), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
        return;
    }
    auto* pull = new Pull{client, cookie};
    orva::unique_handle thread(CreateThread(nullptr, 0, PullThread, pull, 0, nullptr));
    if (!thread) {
        delete pull;
        State::Get().Note(L"client.PullData", Args().Dword(cookie), HRESULT_FROM_WIN32(GetLastError()));
    }
}

}  // namespace vornstandin
