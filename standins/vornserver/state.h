// The stand-in's process-wide state: the call log, the steering rules, the
// registrations and the objects alive. One lock guards it; nothing foreign
// (a client's method, a Release) is ever called while it is held.
#pragma once

#include <windows.h>

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <atlbase.h>

#include "common/srwlock.h"
#include "common/unique_handle.h"
#include "interfaces/vornframework.h"
#include "standins/vornserver/control.h"

namespace vornstandin {

// A deep copy of a (null for null or when the copy fails).
orva::unique_safearray CopyArray(SAFEARRAY* a);

// The arguments of one call, as texts and array copies.
// Built as a temporary, Args().Dword(cookie).Text(name), and moved into the log.
class Args {
public:
    Args&& Dword(DWORD v) &&;
    Args&& Long(LONG v) &&;
    Args&& LongLong(LONGLONG v) &&;
    Args&& Guid(const GUID& g) &&;
    Args&& Text(BSTR b) &&;
    Args&& InOutText(BSTR* b) &&;
    Args&& Array(SAFEARRAY* a) &&;
    Args&& Out(const void* p) &&;
    Args&& Pointer(const void* p) &&;
    Args&& Raw(std::wstring text) &&;

    std::vector<std::wstring> texts;
    std::map<int, orva::unique_safearray> arrays;

private:
    Args&& Push(std::wstring text);
};

// Something a successful call hands back in one of its out parameters.
struct OutValue {
    enum Kind { Text, Array, Number } kind = Text;
    bool isNull = false;
    std::wstring text;
    orva::unique_safearray array;
    DWORD number = 0;
};

struct CallRecord {
    unsigned object = 0;
    std::wstring method;
    std::vector<std::wstring> args;
    std::map<int, orva::unique_safearray> arrays;
    HRESULT result = E_PENDING;
};

// Objects whose reference count can be inspected.
class CountedObject {
public:
    virtual LONG RefCount() const = 0;

protected:
    ~CountedObject() = default;
};

class State {
public:
    static State& Get();

    // ---- call log ----
    // Logs a call; returns its index and, in blocked, what the call must
    // return at once (a dead object or a failure rule), or S_OK to go on.
    size_t Record(unsigned object, unsigned generation, const wchar_t* method, Args&& args, HRESULT* blocked);
    // Stores the result (after the success-code rule for a success) and returns it.
    HRESULT Finish(size_t index, const wchar_t* method, HRESULT hr);
    void SetResult(size_t index, HRESULT hr);
    // Logs something the stand-in did on its own (a pull), with its result.
    void Note(const wchar_t* method, Args&& args, HRESULT result);

    int CallCount();
    std::optional<CallRecord> CallCopy(int index);  // arrays not copied
    HRESULT CallArray(int index, int argIndex, SAFEARRAY** copy);
    bool WaitForCalls(const wchar_t* method, int count, DWORD timeoutMs);

    // ---- steering ----
    void Reset();
    void FailMethod(const wchar_t* method, HRESULT hr, int times);
    void HoldMethod(const wchar_t* method, HANDLE release, int times);
    // A duplicate of the event a call of method must wait for (null: none),
    // counting the call against the rule.
    orva::unique_handle TakeHold(const wchar_t* method);
    void SetSuccessCode(const wchar_t* method, HRESULT hr);
    void SetOut(const wchar_t* method, int argIndex, OutValue value);
    // A copy of the configured value, if any.
    std::optional<OutValue> Out(const wchar_t* method, int argIndex);
    void HideInterface(const IID& iid, bool hidden);
    bool IsHidden(const IID& iid);
    void SetSecretShape(int shape);
    int SecretShape();
    void SetTouchRegistry(bool touch);
    bool TouchRegistry();
    // VornStandinPullMode.
    void SetPullOnPayloadPoll(int mode);
    int PullOnPayloadPoll();
    void DeliverPolicyInside(const wchar_t* method, const wchar_t* policyXml, int times);
    // The policy a successful call of method must deliver before it returns
    // (none: no rule), counting the call against the rule.
    std::optional<std::wstring> TakeDelivery(const wchar_t* method);
    void SetCallbackTimeout(DWORD ms);
    DWORD CallbackTimeout();

    // ---- Kelm responses and log queues ----
    struct KelmResponse {
        std::wstring data;
        LONG httpCode = 0;
        LONG tavRetCode = 0;
        std::wstring tavRetStr;
        std::vector<std::pair<std::wstring, std::wstring>> headers;
    };
    void SetKelmResponse(std::optional<KelmResponse> response);
    std::optional<KelmResponse> GetKelmResponse();
    void OpenLogQueue(DWORD queue);
    void AddLogRecord(DWORD queue, std::vector<BYTE> record);
    void CommitLogQueue(DWORD queue);
    // The last record of the queue, if any.
    std::optional<std::vector<BYTE>> LastLogRecord(DWORD queue);
    bool LogQueueState(DWORD queue, int* records, bool* committed);

    // ---- life and death ----
    void Die(HRESULT hr);
    void ComeBack();
    bool IsDead();
    // The generation new objects belong to.
    unsigned Generation();
    // S_OK, or the dead server's HRESULT for an object of that generation.
    HRESULT DeadResult(unsigned generation);

    // ---- registrations ----
    DWORD AddRegistration(IVORNClient* client, const std::optional<DWORD>& cookie);
    bool RemoveRegistration(DWORD cookie);
    // The client under cookie (0: the latest live registration).
    CComPtr<IVORNClient> Client(DWORD cookie);
    std::vector<DWORD> Cookies();
    int ClientReferencesHeld();
    DWORD NextQueueId();

    // ---- handshake ----
    // The 16 bytes for a new handshake of pid whose buffer is at address.
    std::vector<BYTE> BeginHandshake(DWORD pid, LONGLONG address);
    // Whether a pending handshake of pid has its bytes in its buffer now;
    // that handshake is then consumed.
    bool CompleteHandshake(DWORD pid);

    // ---- local server ----
    // Whether handshakes of other (live) processes are accepted; not undone
    // by Reset.
    void SetServesOtherProcesses(bool serves);
    bool AcceptsProcess(DWORD pid);

    // ---- objects ----
    unsigned AddObject(CountedObject* object, int kind);  // VornStandinObjectKind
    void RemoveObject(unsigned serial);
    int LiveObjects(int kind);
    LONG RefCount(unsigned serial);
    unsigned LastServerSerial();

private:
    State() = default;
    std::vector<CComPtr<IVORNClient>> TakeRegistrationsLocked();

    // Steering rules by method name, each for a number of calls: set with a
    // count (negative: always; 0 removes the rule), used up call by call.
    template <typename T>
    class CountedRules {
    public:
        void Set(const wchar_t* method, T value, int times)
        {
            if (times == 0)
                rules_.erase(method);
            else
                rules_.insert_or_assign(method, Rule{std::move(value), times < 0 ? -1 : times});
        }
        // Hands the method's rule to use and counts the call against it;
        // false when there is none.
        template <typename Use>
        bool Take(const wchar_t* method, Use&& use)
        {
            const auto found = rules_.find(method);
            if (found == rules_.end())
                return false;
            use(static_cast<const T&>(found->second.value));
            if (found->second.remaining > 0 && --found->second.remaining == 0)
                rules_.erase(found);
            return true;
        }
        void Clear() { rules_.clear(); }

    private:
        struct Rule {
            T value;
            int remaining;  // -1: always
        };
        std::map<std::wstring, Rule> rules_;
    };
    struct Registration {
        CComPtr<IVORNClient> client;
        bool live = true;
    };
    struct Handshake {
        DWORD pid;
        LONGLONG address;
        std::vector<BYTE> bytes;
    };
    struct Object {
        CountedObject* object;
        int kind;
    };

    orva::SrwMutex lock_;
    orva::SrwConditionVariable callAdded_;
    std::deque<CallRecord> calls_;  // a deque: records are never relocated
    CountedRules<HRESULT> failRules_;
    CountedRules<orva::unique_handle> holdRules_;  // the event to wait for
    CountedRules<std::wstring> deliverRules_;      // the policy's XML
    std::map<std::wstring, HRESULT> successCodes_;
    std::map<std::pair<std::wstring, int>, OutValue> outs_;
    std::vector<IID> hidden_;
    int secretShape_ = 0;
    bool touchRegistry_ = false;
    int pullOnPoll_ = VORN_PULL_NONE;
    DWORD callbackTimeout_ = 60000;
    std::optional<KelmResponse> kelmResponse_;
    struct LogQueue {
        std::vector<std::vector<BYTE>> records;
        bool committed = false;
    };
    std::map<DWORD, LogQueue> logQueues_;

    bool dead_ = false;
    HRESULT deadHr_ = 0;
    unsigned generation_ = 1;
    unsigned deadUpTo_ = 0;  // objects of this generation and older are dead

    std::map<DWORD, Registration> registrations_;
    std::vector<DWORD> cookiesIssued_;
    DWORD nextCookie_ = 1;
    DWORD nextQueue_ = 1;

    BYTE secret_[16] = {};
    bool haveSecret_ = false;
    unsigned handshakeCount_ = 0;
    std::vector<Handshake> handshakes_;

    bool servesOtherProcesses_ = false;

    std::map<unsigned, Object> objects_;
    unsigned nextSerial_ = 1;
    unsigned lastServer_ = 0;
};

}  // namespace vornstandin
