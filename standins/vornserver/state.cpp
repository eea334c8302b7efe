#include "standins/vornserver/state.h"

#include <algorithm>

namespace vornstandin {
namespace {

constexpr HRESULT kDefaultDeadResult = HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);  // 0x800706BA
// Bounds the handshakes that were begun but never completed: beginning a 33rd drops the oldest.
constexpr size_t kMaxPendingHandshakes = 32;

}  // namespace

orva::unique_safearray CopyArray(SAFEARRAY* a)
{
    SAFEARRAY* copy = nullptr;
    if (a && FAILED(SafeArrayCopy(a, &copy)))
        copy = nullptr;
    return orva::unique_safearray(copy);
}

State& State::Get()
{
    // Never destroyed: at process exit the clients it holds may be gone
    // already, and releasing them then would call into freed objects.
    static State* state = new State();
    return *state;
}

// ---- call log ----

size_t State::Record(unsigned object, unsigned generation, const wchar_t* method, Args&& args, HRESULT* blocked)
{
    std::lock_guard<orva::SrwMutex> guard(lock_);
    CallRecord record;
    record.object = object;
    record.method = method;
    record.args = std::move(args.texts);
    record.arrays = std::move(args.arrays);
    *blocked = S_OK;
    if (generation != 0 && generation <= deadUpTo_) {
        *blocked = deadHr_;
    } else if (generation == 0 && dead_) {
        *blocked = CO_E_SERVER_EXEC_FAILURE;
    } else {
        failRules_.Take(method, [&](HRESULT hr) { *blocked = hr; });
    }
    if (*blocked != S_OK)
        record.result = *blocked;
    calls_.push_back(std::move(record));
    callAdded_.notify_all();
    return calls_.size() - 1;
}

HRESULT State::Finish(size_t index, const wchar_t* method, HRESULT hr)
{
    std::lock_guard<orva::SrwMutex> guard(lock_);
    if (SUCCEEDED(hr)) {
        auto code = successCodes_.find(method);
        if (code != successCodes_.end())
            hr = code->second;
    }
    if (index < calls_.size())
        calls_[index].result = hr;
    return hr;
}

void State::SetResult(size_t index, HRESULT hr)
{
    std::lock_guard<orva::SrwMutex> guard(lock_);
    if (index < calls_.size())
        calls_[index].result = hr;
}

void State::Note(const wchar_t* method, Args&& args, HRESULT result)
{
    std::lock_guard<orva::SrwMutex> guard(lock_);
    CallRecord record;
    record.method = method;
    record.args = std::move(args.texts);
    record.arrays = std::move(args.arrays);
    record.result = result;
    calls_.push_back(std::move(record));
    callAdded_.notify_all();
}

int State::CallCount()
{
    std::lock_guard<orva::SrwMutex> guard(lock_);
    return static_cast<int>(calls_.size());
}

std::optional<CallRecord> State::CallCopy(int index)
{
    std::lock_guard<orva::SrwMutex> guard(lock_);
    if (index < 0 || static_cast<size_t>(index) >= calls_.size())
        return std::nullopt;
    const CallRecord& r = calls_[static_cast<size_t>(index)];
    CallRecord copy;
    copy.object = r.object;
    copy.method = r.method;
    copy.args = r.args;
    copy.result = r.result;
    return copy;
}

HRESULT State::CallArray(int index, int argIndex, SAFEARRAY** copy)
{
    if (!copy)
        return E_POINTER;
    *copy = nullptr;
    std::lock_guard<orva::SrwMutex> guard(lock_);
    if (index < 0 || static_cast<size_t>(index) >= calls_.size())
        return E_INVALIDARG;
    const auto& arrays = calls_[static_cast<size_t>(index)].arrays;
    auto found = arrays.find(argIndex);
    if (found == arrays.end() || !found->second)
        return S_FALSE;
    return SafeArrayCopy(found->second.get(), copy);
}

bool State::WaitForCalls(const wchar_t* method, int count, DWORD timeoutMs)
{
    std::unique_lock<orva::SrwMutex> guard(lock_);
    const auto enough = [&] {
        if (!method)
            return calls_.size() >= static_cast<size_t>(std::max(count, 0));
        const auto n = std::count_if(calls_.begin(), calls_.end(),
                                     [&](const CallRecord& r) { return r.method == method; });
        return n >= count;
    };
    return callAdded_.wait_for(guard, timeoutMs, enough);
}

// ---- steering ----

std::vector<CComPtr<IVORNClient>> State::TakeRegistrationsLocked()
{
    std::vector<CComPtr<IVORNClient>> clients;
    for (auto& r : registrations_) {
        if (r.second.live)
            clients.push_back(std::move(r.second.client));
        r.second.live = false;
    }
    return clients;
}

void State::Reset()
{
    std::vector<CComPtr<IVORNClient>> released;
    {
        std::lock_guard<orva::SrwMutex> guard(lock_);
        released = TakeRegistrationsLocked();
        registrations_.clear();
        calls_.clear();
        failRules_.Clear();
        holdRules_.Clear();
        deliverRules_.Clear();
        successCodes_.clear();
        outs_.clear();
        hidden_.clear();
        secretShape_ = VORN_SECRET_NORMAL;
        touchRegistry_ = false;
        pullOnPoll_ = VORN_PULL_NONE;
        callbackTimeout_ = 60000;
        kelmResponse_.reset();
        logQueues_.clear();
        if (dead_) {
            dead_ = false;
            ++generation_;
        }
        cookiesIssued_.clear();
        nextCookie_ = 1;
        nextQueue_ = 1;
        handshakes_.clear();
    }
    // released goes out of scope here, outside the lock.
}

void State::FailMethod(const wchar_t* method, HRESULT hr, int times)
{
    if (!method)
        return;
    std::lock_guard<orva::SrwMutex> guard(lock_);
    failRules_.Set(method, hr, times);
}

void State::HoldMethod(const wchar_t* method, HANDLE release, int times)
{
    if (!method)
        return;
    HANDLE copy = nullptr;
    if (times != 0 &&
        (!release || !DuplicateHandle(GetCurrentProcess(), release, GetCurrentProcess(), &copy, SYNCHRONIZE, FALSE, 0)))
        return;
    orva::unique_handle owned(copy);
    std::lock_guard<orva::SrwMutex> guard(lock_);
    holdRules_.Set(method, std::move(owned), times);
}

orva::unique_handle State::TakeHold(const wchar_t* method)
{
    std::lock_guard<orva::SrwMutex> guard(lock_);
    HANDLE copy = nullptr;
    holdRules_.Take(method, [&](const orva::unique_handle& release) {
        DuplicateHandle(GetCurrentProcess(), release.get(), GetCurrentProcess(), &copy, SYNCHRONIZE, FALSE, 0);
    });
    return orva::unique_handle(copy);
}

void State::DeliverPolicyInside(const wchar_t* method, const wchar_t* policyXml, int times)
{
    if (!method)
        return;
    std::lock_guard<orva::SrwMutex> guard(lock_);
    deliverRules_.Set(method, policyXml ? policyXml : L"", times);
}

std::optional<std::wstring> State::TakeDelivery(const wchar_t* method)
{
    std::lock_guard<orva::SrwMutex> guard(lock_);
    std::optional<std::wstring> policyXml;
    deliverRules_.Take(method, [&](const std::wstring& xml) { policyXml = xml; });
    return policyXml;
}

void State::SetSuccessCode(const wchar_t* method, HRESULT hr)
{
    if (!method)
        return;
    std::lock_guard<orva::SrwMutex> guard(lock_);
    successCodes_[method] = hr;
}

void State::SetOut(const wchar_t* method, int argIndex, OutValue value)
{
    if (!method)
        return;
    std::lock_guard<orva::SrwMutex> guard(lock_);
    outs_[{method, argIndex}] = std::move(value);
}

std::optional<OutValue> State::Out(const wchar_t* method, int argIndex)
{
    std::lock_guard<orva::SrwMutex> guard(lock_);
    auto found = outs_.find({method, argIndex});
    if (found == outs_.end())
        return std::nullopt;
    OutValue copy;
    copy.kind = found->second.kind;
    copy.isNull = found->second.isNull;
    copy.text = found->second.text;
    copy.array = CopyArray(found->second.array.get());
    copy.number = found->second.number;
    return copy;
}

void State::HideInterface(const IID& iid, bool hidden)
{
    std::lock_guard<orva::SrwMutex> guard(lock_);
    hidden_.erase(std::remove_if(hidden_.begin(), hidden_.end(), [&](const IID& i) { return IsEqualIID(i, iid); }),
                  hidden_.end());
    if (hidden)
        hidden_.push_back(iid);
}

bool State::IsHidden(const IID& iid)
{
    std::lock_guard<orva::SrwMutex> guard(lock_);
    return std::any_of(hidden_.begin(), hidden_.end(), [&](const IID& i) { return IsEqualIID(i, iid); });
}

void State::SetSecretShape(int shape)
{
    std::lock_guard<orva::SrwMutex> guard(lock_);
    secretShape_ = shape;
}

int State::SecretShape()
{
    std::lock_guard<orva::SrwMutex> guard(lock_);
    return secretShape_;
}

void State::SetTouchRegistry(bool touch)
{
    std::lock_guard<orva::SrwMutex> guard(lock_);
    touchRegistry_ = touch;
}

bool State::TouchRegistry()
{
    std::lock_guard<orva::SrwMutex> guard(lock_);
    return touchRegistry_;
}

void State::SetPullOnPayloadPoll(int mode)
{
    std::lock_guard<orva::SrwMutex> guard(lock_);
    pullOnPoll_ = mode;
}

int State::PullOnPayloadPoll()
{
    std::lock_guard<orva::SrwMutex> guard(lock_);
    return pullOnPoll_;
}

void State::SetCallbackTimeout(DWORD ms)
{
    std::lock_guard<orva::SrwMutex> guard(lock_);
    callbackTimeout_ = ms;
}

DWORD State::CallbackTimeout()
{
    std::lock_guard<orva::SrwMutex> guard(lock_);
    return callbackTimeout_;
}

// ---- Kelm responses and log queues ----

void State::SetKelmResponse(std::optional<KelmResponse> response)
{
    std::lock_guard<orva::SrwMutex> guard(lock_);
    kelmResponse_ = std::move(response);
}

std::optional<State::KelmResponse> State::GetKelmResponse()
{
    std::lock_guard<orva::SrwMutex> guard(lock_);
    return kelmResponse_;
}

void State::OpenLogQueue(DWORD queue)
{
    std::lock_guard<orva::SrwMutex> guard(lock_);
    logQueues_[queue] = LogQueue();
}

void State::AddLogRecord(DWORD queue, std::vector<BYTE> record)
{
    std::lock_guard<orva::SrwMutex> guard(lock_);
    logQueues_[queue].records.push_back(std::move(record));
}

void State::CommitLogQueue(DWORD queue)
{
    std::lock_guard<orva::SrwMutex> guard(lock_);
    logQueues_[queue].committed = true;
}

std::optional<std::vector<BYTE>> State::LastLogRecord(DWORD queue)
{
    std::lock_guard<orva::SrwMutex> guard(lock_);
    auto found = logQueues_.find(queue);
    if (found == logQueues_.end() || found->second.records.empty())
        return std::nullopt;
    return found->second.records.back();
}

bool State::LogQueueState(DWORD queue, int* records, bool* committed)
{
    std::lock_guard<orva::SrwMutex> guard(lock_);
    auto found = logQueues_.find(queue);
    if (found == logQueues_.end())
        return false;
    if (records)
        *records = static_cast<int>(found->second.records.size());
    if (committed)
        *committed = found->second.committed;
    return true;
}

// ---- life and death ----

void State::Die(HRESULT hr)
{
    std::vector<CComPtr<IVORNClient>> released;
    {
        std::lock_guard<orva::SrwMutex> guard(lock_);
        dead_ = true;
        deadHr_ = hr ? hr : kDefaultDeadResult;
        deadUpTo_ = generation_;
        released = TakeRegistrationsLocked();
        handshakes_.clear();
    }
}

void State::ComeBack()
{
    std::lock_guard<orva::SrwMutex> guard(lock_);
    if (!dead_)
        return;
    dead_ = false;
    ++generation_;
}

bool State::IsDead()
{
    std::lock_guard<orva::SrwMutex> guard(lock_);
    return dead_;
}

unsigned State::Generation()
{
    std::lock_guard<orva::SrwMutex> guard(lock_);
    return generation_;
}

HRESULT State::DeadResult(unsigned generation)
{
    std::lock_guard<orva::SrwMutex> guard(lock_);
    return generation <= deadUpTo_ ? deadHr_ : S_OK;
}

// ---- registrations ----

DWORD State::AddRegistration(IVORNClient* client, const std::optional<DWORD>& cookie)
{
    std::lock_guard<orva::SrwMutex> guard(lock_);
    const DWORD c = cookie ? *cookie : nextCookie_++;
    Registration& r = registrations_[c];
    r.client = CComPtr<IVORNClient>(client);
    r.live = true;
    cookiesIssued_.push_back(c);
    return c;
}

bool State::RemoveRegistration(DWORD cookie)
{
    CComPtr<IVORNClient> released;
    std::lock_guard<orva::SrwMutex> guard(lock_);
    auto found = registrations_.find(cookie);
    if (found == registrations_.end() || !found->second.live)
        return false;
    found->second.live = false;
    released = std::move(found->second.client);
    // The guard is released before `released`: destroyed in reverse order.
    return true;
}

CComPtr<IVORNClient> State::Client(DWORD cookie)
{
    std::lock_guard<orva::SrwMutex> guard(lock_);
    if (cookie != 0) {
        auto found = registrations_.find(cookie);
        return found != registrations_.end() && found->second.live ? found->second.client : CComPtr<IVORNClient>();
    }
    for (auto c = cookiesIssued_.rbegin(); c != cookiesIssued_.rend(); ++c) {
        auto found = registrations_.find(*c);
        if (found != registrations_.end() && found->second.live)
            return found->second.client;
    }
    return CComPtr<IVORNClient>();
}

std::vector<DWORD> State::Cookies()
{
    std::lock_guard<orva::SrwMutex> guard(lock_);
    return cookiesIssued_;
}

int State::ClientReferencesHeld()
{
    std::lock_guard<orva::SrwMutex> guard(lock_);
    return static_cast<int>(std::count_if(registrations_.begin(), registrations_.end(),
                                          [](const auto& r) { return r.second.live && r.second.client; }));
}

DWORD State::NextQueueId()
{
    std::lock_guard<orva::SrwMutex> guard(lock_);
    return nextQueue_++;
}

// ---- handshake ----

std::vector<BYTE> State::BeginHandshake(DWORD pid, LONGLONG address)
{
    std::lock_guard<orva::SrwMutex> guard(lock_);
    if (!haveSecret_) {
        GUID random{};
        CoCreateGuid(&random);
        memcpy(secret_, &random, sizeof(secret_));
        haveSecret_ = true;
    }
    // Bytes of this handshake: the secret mixed with the pid and a counter,
    // so that concurrent handshakes of one process each have their own.
    std::vector<BYTE> bytes(16);
    unsigned long long x = (static_cast<unsigned long long>(pid) << 32) ^ ++handshakeCount_;
    for (size_t i = 0; i < bytes.size(); ++i) {
        x += 0x9E3779B97F4A7C15ull;
        unsigned long long z = x;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        bytes[i] = static_cast<BYTE>(z ^ secret_[i]);
    }
    if (handshakes_.size() >= kMaxPendingHandshakes)
        handshakes_.erase(handshakes_.begin());
    handshakes_.push_back(Handshake{pid, address, bytes});
    return bytes;
}

bool State::CompleteHandshake(DWORD pid)
{
    std::lock_guard<orva::SrwMutex> guard(lock_);
    for (auto h = handshakes_.rbegin(); h != handshakes_.rend(); ++h) {
        if (h->pid != pid)
            continue;
        // The buffer is the caller's; read it as a server in another process
        // would, so that a bad address fails instead of faulting.
        BYTE buffer[16] = {};
        SIZE_T read = 0;
        const void* address = reinterpret_cast<const void*>(static_cast<UINT_PTR>(h->address));
        orva::unique_handle other;
        if (pid != GetCurrentProcessId())
            other.reset(OpenProcess(PROCESS_VM_READ, FALSE, pid));
        const HANDLE process = pid == GetCurrentProcessId() ? GetCurrentProcess() : other.get();
        if (!process || !ReadProcessMemory(process, address, buffer, sizeof(buffer), &read) || read != sizeof(buffer)) {
            continue;
        }
        if (memcmp(buffer, h->bytes.data(), sizeof(buffer)) == 0) {
            handshakes_.erase(std::next(h).base());
            return true;
        }
    }
    return false;
}

void State::SetServesOtherProcesses(bool serves)
{
    std::lock_guard<orva::SrwMutex> guard(lock_);
    servesOtherProcesses_ = serves;
}

bool State::AcceptsProcess(DWORD pid)
{
    if (pid == GetCurrentProcessId())
        return true;
    {
        std::lock_guard<orva::SrwMutex> guard(lock_);
        if (!servesOtherProcesses_)
            return false;
    }
    const orva::unique_handle process(OpenProcess(SYNCHRONIZE, FALSE, pid));
    return process && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

// ---- objects ----

unsigned State::AddObject(CountedObject* object, int kind)
{
    std::lock_guard<orva::SrwMutex> guard(lock_);
    const unsigned serial = nextSerial_++;
    objects_[serial] = Object{object, kind};
    if (kind == VORN_OBJECT_SERVER)
        lastServer_ = serial;
    return serial;
}

void State::RemoveObject(unsigned serial)
{
    std::lock_guard<orva::SrwMutex> guard(lock_);
    objects_.erase(serial);
}

int State::LiveObjects(int kind)
{
    std::lock_guard<orva::SrwMutex> guard(lock_);
    return static_cast<int>(
        std::count_if(objects_.begin(), objects_.end(), [&](const auto& o) { return o.second.kind == kind; }));
}

LONG State::RefCount(unsigned serial)
{
    std::lock_guard<orva::SrwMutex> guard(lock_);
    auto found = objects_.find(serial);
    return found == objects_.end() ? -1 : found->second.object->RefCount();
}

unsigned State::LastServerSerial()
{
    std::lock_guard<orva::SrwMutex> guard(lock_);
    return lastServer_;
}

}  // namespace vornstandin
