#include "client/vornlogdata.h"

#include "client/module_state.h"
#include "common/moduledebuglog.h"

#include <atlexcept.h>

#include <climits>
#include <cstring>
#include <mutex>

// ---- record text ----

void VORN_attribute_stream::AppendSeparator()
{
    // An empty text means that no field has been written yet. VORN_logrecord_stream puts the type
    // id in at construction, so there the separators start with field 1.
    if (!m_text.empty())
        m_text.push_back(kRecordSeparator);
}

void VORN_attribute_stream::AppendText(std::string_view text)
{
    // Only the bytes just added are checked; those before start hold genuine separators and
    // empty-field marks. A text of "a", 0x1E, "b" ends up as "a?b".
    const size_t start = m_text.size();
    m_text.append(text.data(), text.size());
    for (size_t i = start; i < m_text.size(); ++i) {
        if (m_text[i] == kRecordSeparator || m_text[i] == kEmptyHeaderField)
            m_text[i] = kForgedByteReplacement;
    }
}

void VORN_attribute_stream::AppendField(std::string_view text)
{
    AppendSeparator();
    AppendText(text);
}

void VORN_attribute_stream::AppendBodyFields(std::string_view text)
{
    AppendSeparator();
    m_text.append(text.data(), text.size());
}

void VORN_attribute_stream::AppendHeaderField(std::string_view text)
{
    if (text.empty()) {
        AppendEmptyHeaderField();
        return;
    }
    AppendSeparator();
    AppendText(text);
}

void VORN_attribute_stream::AppendEmptyHeaderField()
{
    AppendSeparator();
    m_text.push_back(kEmptyHeaderField);
}

VORN_logrecord_stream::VORN_logrecord_stream(unsigned long typeId)
{
    m_text = std::to_string(typeId);
}

comarray_T::comarray_T(std::string_view bytes)
{
    m_array.reset(SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size())));
    if (!m_array)
        AtlThrow(E_OUTOFMEMORY);
    if (bytes.empty())
        return;
    void* data = nullptr;
    const HRESULT hr = SafeArrayAccessData(m_array.get(), &data);
    if (FAILED(hr))
        AtlThrow(hr);  // the owner destroys the array
    std::memcpy(data, bytes.data(), bytes.size());
    SafeArrayUnaccessData(m_array.get());
}

const char* SeverityText(int severityIndex)
{
    static const char* const kSeverities[] = {"1", "2", "3"};
    return severityIndex >= 0 && severityIndex <= 2 ? kSeverities[severityIndex] : "";
}

int WriteVornRecordHeader(VORN_attribute_stream& stream, const char* source, int severityIndex, LONGLONG time)
{
    for (int field = 1; field <= 8; ++field)
        stream.AppendEmptyHeaderField();
    stream.AppendHeaderField(source ? source : "");                              // 9
    stream.AppendEmptyHeaderField();                                             // 10
    stream.AppendHeaderField(time == 0 ? std::string() : std::to_string(time));  // 11
    stream.AppendHeaderField(SeverityText(severityIndex));                       // 12
    stream.AppendHeaderField("KAPX");                                            // 13
    stream.AppendField("");                                                      // 14: empty, but not marked so
    for (int field = 15; field <= 20; ++field)
        stream.AppendEmptyHeaderField();
    return 1;
}

const char* GetRecordField(const char* text, unsigned* length, int n)
{
    if (length)
        *length = 0;
    if (!text || n < 0)
        return nullptr;
    const char* p = text;
    // n = 0 skips one separator: in "7", 0x1E, "a", 0x1E, "b" it finds "a", n = 1 finds "b", and n
    // = 2 runs out of separators and gives null.
    for (int seen = 0; seen <= n; ++seen) {
        p = std::strchr(p, kRecordSeparator);
        if (!p)
            return nullptr;
        ++p;
    }
    const char* end = std::strchr(p, kRecordSeparator);
    if (end) {
        if (length)
            *length = static_cast<unsigned>(end - p);
        return p;
    }
    const size_t last = std::strlen(p);
    if (last == 0)
        return nullptr;
    // A last field of 65 bytes is reported as 65, one of 66 as 0 with the pointer still returned;
    // a caller that copies by length then sees an empty field.
    if (length)
        *length = last <= 65 ? static_cast<unsigned>(last) : 0;
    return p;
}

// Compares the beginning only and with case, so "ERRORS" gives 2 and "error" gives 1. The results
// are values from 1 to 3, not the index from 0 to 2 that WriteVornRecordHeader takes.
int SeverityFromText(const char* text)
{
    if (!text)
        return 1;
    if (std::strncmp(text, "ERROR", 5) == 0)
        return 2;
    if (std::strncmp(text, "ALARM", 5) == 0)
        return 3;
    return 1;
}

int WideToUtf8CoTaskMem(const wchar_t* text, char** out)
{
    if (!out)
        return 0;
    *out = nullptr;
    if (!text)
        return 0;
    const size_t chars = wcslen(text);
    if (chars > (INT_MAX - 1) / 2)
        return 0;
    const int room = static_cast<int>(chars * 2 + 1);
    char* buffer = static_cast<char*>(CoTaskMemAlloc(static_cast<SIZE_T>(room)));
    if (!buffer)
        return 0;
    // chars + 1 converts the terminator as well. Three characters of three UTF-8 bytes each need
    // 10 bytes while room is 7, so the call fails and *out stays null. On success the caller owns
    // the buffer and frees it with CoTaskMemFree.
    if (WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(chars) + 1, buffer, room, nullptr, nullptr) == 0) {
        CoTaskMemFree(buffer);
        return 0;
    }
    *out = buffer;
    return 0;
}

// ---- CVornLogData ----

CVornLogData::Queue CVornLogData::Snapshot()
{
    // The server object and the queue id are read apart: the generation tells
    // whether the object still goes with the id (the link forgets the queue
    // before it publishes another object).
    for (;;) {
        unsigned generation = 0;
        {
            std::lock_guard<orva::SrwMutex> hold(m_lock);
            if (m_queueId == 0)
                return Queue();
            generation = m_generation;
        }
        // Declared inside the loop so that a server reference taken for a stale id is dropped
        // before the next try, with m_lock free.
        Queue queue;
        queue.server = CurrentMainServer();
        {
            std::lock_guard<orva::SrwMutex> hold(m_lock);
            // An unchanged generation proves that ForgetQueue did not run between the two locks.
            // The server may still be null, so callers test it beside the id.
            if (generation == m_generation) {
                queue.id = m_queueId;
                queue.generation = generation;
                return queue;
            }
        }
    }
}

DWORD CVornLogData::Init()
{
    ModuleDebugLog() << "CVornLogData::Init() --->\n";
    DWORD id = 0;
    {
        std::unique_lock<orva::SrwMutex> hold(m_lock);
        // One thread opens; the others wait for its answer instead of opening
        // queues of their own. No lock is held across the framework's call,
        // nor while the link's server object is taken. A queue opened on a
        // server object that was replaced meanwhile is dropped, and the
        // current one is asked instead.
        for (;;) {
            m_opened.wait_for(hold, INFINITE, [this] { return !m_opening; });
            if (m_queueId != 0)
                break;
            const unsigned generation = m_generation;
            hold.unlock();
            CComPtr<IVORNServer> server = CurrentMainServer();
            hold.lock();
            // While the lock was open another thread may have begun or finished opening, or
            // ForgetQueue may have run. The reference is released without the lock because a last
            // Release runs the object's own code.
            if (m_opening || m_queueId != 0 || generation != m_generation) {
                hold.unlock();
                server.Release();
                hold.lock();
                continue;
            }
            if (!server)
                break;
            m_opening = true;
            hold.unlock();
            DWORD opened = 0;
            const HRESULT hr = server->LOG_CreateLogQueue(&opened);
            server.Release();
            hold.lock();
            m_opening = false;
            // Waiters wake after a failure too; m_queueId is then still 0, and the next one makes
            // its own attempt.
            m_opened.notify_all();
            if (generation != m_generation)
                continue;
            if (SUCCEEDED(hr))
                m_queueId = opened;
            break;
        }
        m_initialised = m_queueId != 0;
        id = m_queueId;
    }
    ModuleDebugLog().Printf("CVornLogData::Init() <--- Queue ID: %lu\n", id);
    return id;
}

void CVornLogData::ForgetQueue()
{
    std::lock_guard<orva::SrwMutex> hold(m_lock);
    m_queueId = 0;
    m_initialised = false;
    m_pending = 0;
    // Snapshot, Init and CreateLogRecord compare this count to notice a queue forgotten while they
    // worked without the lock. m_opening is left alone: the thread inside Init clears it once its
    // call returns.
    ++m_generation;
}

bool CVornLogData::IsQueueOpen()
{
    std::lock_guard<orva::SrwMutex> hold(m_lock);
    return m_queueId != 0;
}

int CVornLogData::CreateLogRecord(const comarray_T& record, HRESULT* result)
{
    ModuleDebugLog() << "CVornLogData::CreateLogRecord() --->\n";
    if (result)
        *result = E_FAIL;
    Queue queue = Snapshot();
    if (queue.id == 0 || !queue.server)
        return -1;

    HRESULT hr = queue.server->LOG_CreateLogRecord(queue.id, record.get());
    int pending = -1;
    if (SUCCEEDED(hr)) {
        int count = 0;
        {
            std::lock_guard<orva::SrwMutex> hold(m_lock);
            // Commit after every record, also when another writer's commit took
            // the count: only a commit made after this record was written
            // vouches for it. The count is that of this record's queue only.
            if (queue.generation == m_generation) {
                count = m_pending + 1;
                m_pending = 0;
            } else {
                count = 1;
            }
        }
        const HRESULT committed = queue.server->LOG_CommitLogQueue(queue.id);
        ModuleDebugLog().Printf("CVornLogData::Commit() pending: %d\n", count);
        // A record that was taken but whose commit failed returns -1 as well, so -1 does not prove
        // that nothing was written.
        if (FAILED(committed))
            hr = committed;
        else
            pending = 0;
    }
    ModuleDebugLog().Printf("CVornLogData::CreateLogRecord() <--- Queue ID: %lu Result: %08lX\n", queue.id,
                            static_cast<unsigned long>(hr));
    if (result)
        *result = pending < 0 ? hr : S_OK;
    return pending;
}

int CVornLogData::Commit()
{
    ModuleDebugLog() << "CVornLogData::Commit() --->\n";
    Queue queue = Snapshot();
    if (queue.id == 0 || !queue.server)
        return 0;
    int count = 0;
    {
        std::lock_guard<orva::SrwMutex> hold(m_lock);
        count = m_pending;
        m_pending = 0;
    }
    if (count != 0) {
        queue.server->LOG_CommitLogQueue(queue.id);
        ModuleDebugLog().Printf("CVornLogData::Commit() pending: %d\n", count);
    }
    ModuleDebugLog().Printf("CVornLogData::Commit() <--- Queue ID: %lu\n", queue.id);
    return 1;
}

int CVornLogData::SetMachineGUID(const char* text)
{
    if (!text)
        return 0;
    const size_t length = strnlen(text, kMaxIdentityChars + 1);
    if (length > kMaxIdentityChars)
        return 0;
    std::string copy(text, length);
    std::lock_guard<orva::SrwMutex> hold(m_lock);
    m_machineGUID.swap(copy);  // the old text is freed after the lock, never under a reader
    m_machineGUIDSet = true;
    return 1;
}

int CVornLogData::SetUserSid(const wchar_t* text)
{
    if (!text)
        return 0;
    const size_t chars = wcsnlen(text, kMaxIdentityChars + 1);
    if (chars > kMaxIdentityChars)
        return 0;
    std::string converted;
    // WideCharToMultiByte refuses a length of 0, so empty text skips it. converted then stays
    // empty, as it does after a failed conversion, and the swap below clears the old SID.
    if (chars > 0) {
        // Two bytes per character are allowed; a SID needs one.
        std::string buffer(chars * 2 + 1, '\0');
        const int written = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(chars), &buffer[0],
                                                static_cast<int>(buffer.size() - 1), nullptr, nullptr);
        if (written > 0)
            converted.assign(buffer.data(), static_cast<size_t>(written));
    }
    std::lock_guard<orva::SrwMutex> hold(m_lock);
    m_userSid.swap(converted);
    return m_userSid.empty() ? 0 : 1;
}

std::string CVornLogData::MachineGUID()
{
    std::lock_guard<orva::SrwMutex> hold(m_lock);
    // The flag decides, not the text: a GUID set to an empty text comes back empty. UserSid has no
    // such flag and returns the default for an empty text.
    return m_machineGUIDSet ? m_machineGUID : std::string(defaultMachineGUID);
}

std::string CVornLogData::UserSid()
{
    std::lock_guard<orva::SrwMutex> hold(m_lock);
    return m_userSid.empty() ? std::string(defaultUserSid) : m_userSid;
}
