#pragma once
// What the tests of the adaptor's message, payload and log-upload services
// share: an adaptor connected to the framework stand-in (the monitor never
// cycles), allocation counting across the stand-in, and readers of the
// arrays the stand-in received.

#include "vornadaptor/vornadaptor.h"

#include "vornadaptor_test_support.h"

#include "support/log_capture.h"
#include "support/ole_alloc_counter.h"
#include "support/recording_peer.h"

#include <atlsafe.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace adaptor_test {

class ServiceTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        vornstandin::Reset();
        VORN_STANDIN(SetCallbackTimeout)(20000);
        ASSERT_TRUE(orva::test::CountOleAllocationsOf(vornstandin::Module()));
        allocations.emplace();
        SetUpAdaptorAgain();
    }
    // A new adaptor in place of the one there was.
    void SetUpAdaptorAgain()
    {
        adaptor.reset();
        adaptor = std::make_unique<VornAdaptor>();
        VornAdaptor::Seams seams;
        seams.createServer = factory.Function();
        time.Install(seams);
        adaptor->SetSeams(seams);
    }
    void TearDown() override
    {
        adaptor.reset();
        EXPECT_EQ(vornstandin::ClientReferencesHeld(), 0);
        vornstandin::Reset();
        allocations.reset();
        CoUninitialize();
    }

    // Connects with Kelm type 13 and the recording peer.
    void Connect(int kelmType = 13)
    {
        ASSERT_EQ(adaptor->Init(kelmType, &peer), S_OK);
        ASSERT_TRUE(adaptor->GetServer());
    }

    std::vector<orva_test::PeerEvent> Errors() const { return peer.EventsOf(orva_test::PeerCall::AdaptorError); }

    // Descriptors given as (type, protocol, port, auth, path), each through its setters.
    void Declare(std::initializer_list<std::tuple<const wchar_t*, const wchar_t*, int, const wchar_t*, const wchar_t*>>
                     descriptors)
    {
        CSimpleArray<MessageTransportProps> messages;
        for (const auto& d : descriptors) {
            MessageTransportProps props;
            props.SetType(std::get<0>(d));
            props.SetProtocol(std::get<1>(d));
            props.SetPort(std::get<2>(d));
            props.SetAuthType(std::get<3>(d));
            props.SetDstPath(std::get<4>(d));
            messages.Add(props);
        }
        adaptor->SetSupportedKelmMessages(messages);
    }

    adaptor_test::Factory factory;
    adaptor_test::SteppedTime time;
    std::optional<orva::test::OleAllocScope> allocations;
    orva_test::LogCapture log;
    orva_test::RecordingPeer peer;
    std::unique_ptr<VornAdaptor> adaptor;
};

// The index in the stand-in's call log of the last call of method (-1: none).
inline int LastCallIndex(const wchar_t* method)
{
    const auto calls = vornstandin::Calls();
    for (int i = static_cast<int>(calls.size()) - 1; i >= 0; --i) {
        if (calls[static_cast<size_t>(i)].method == method)
            return i;
    }
    return -1;
}

// A copy of array argument argIndex of the last call of method (null: none).
inline orva::unique_safearray LastArrayOf(const wchar_t* method, int argIndex)
{
    SAFEARRAY* copy = nullptr;
    const int index = LastCallIndex(method);
    if (index >= 0)
        VORN_STANDIN(CallArray)(index, argIndex, &copy);
    return orva::unique_safearray(copy);
}

struct Row {
    std::wstring kind, name, value;
    bool operator==(const Row& other) const { return kind == other.kind && name == other.name && value == other.value; }
};

inline std::ostream& operator<<(std::ostream& out, const Row& row)
{
    return out << orva_test::Utf8(row.kind + L"|" + row.name + L"|" + row.value);
}

// The rows of a property table (column index first).
inline std::vector<Row> Rows(SAFEARRAY* table)
{
    std::vector<Row> rows;
    if (!table)
        return rows;
    LONG upper = -1;
    SafeArrayGetUBound(table, 2, &upper);
    for (LONG r = 0; r <= upper; ++r) {
        Row row;
        std::wstring* cells[3] = {&row.kind, &row.name, &row.value};
        for (LONG c = 0; c < 3; ++c) {
            LONG index[2] = {c, r};
            CComBSTR cell;
            if (SUCCEEDED(SafeArrayGetElement(table, index, &cell.m_str)) && cell)
                *cells[c] = std::wstring(cell.m_str, cell.Length());
        }
        rows.push_back(row);
    }
    return rows;
}

// A BSTR table of the given columns x rows (lower bounds as given) filled from cells, row by row.
inline orva::unique_safearray BstrTable(ULONG columns, ULONG rows, const std::vector<std::wstring>& cells,
                                        LONG lowerColumn = 0, LONG lowerRow = 0)
{
    SAFEARRAYBOUND bounds[2] = {{columns, lowerColumn}, {rows, lowerRow}};
    orva::unique_safearray table(SafeArrayCreate(VT_BSTR, 2, bounds));
    for (size_t i = 0; i < cells.size() && table; ++i) {
        LONG index[2] = {lowerColumn + static_cast<LONG>(i % columns), lowerRow + static_cast<LONG>(i / columns)};
        CComBSTR cell(cells[i].c_str());
        SafeArrayPutElement(table.get(), index, cell.m_str);
    }
    return table;
}

// The bytes of a one-dimensional VT_UI1 array, as text.
inline std::string BytesOf(SAFEARRAY* array)
{
    if (!array)
        return std::string();
    LONG lower = 0, upper = -1;
    SafeArrayGetLBound(array, 1, &lower);
    SafeArrayGetUBound(array, 1, &upper);
    std::string bytes;
    for (LONG i = lower; i <= upper; ++i) {
        BYTE b = 0;
        SafeArrayGetElement(array, &i, &b);
        bytes.push_back(static_cast<char>(b));
    }
    return bytes;
}

}  // namespace adaptor_test
