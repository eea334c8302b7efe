// The log upload through the framework stand-in: records into log queues, and
// the two-message upload of the converted record with a payload.
#include "vornadaptor_services_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using adaptor_test::BytesOf;
using adaptor_test::CountOf;
using adaptor_test::LastArrayOf;
using adaptor_test::ServerMethods;

namespace {

// Five bytes without a terminator and with a control byte in the middle, so the record has to
// travel by its length and unchanged, not as text.
const BYTE kRecord[] = {'r', 'e', 'c', 0x1E, 'f'};

// Upload() varies only the payload and the id; the record and the type T1 stay the same.
// LogCalls() leaves out the calls that belong to connecting, so a test can compare the upload's
// sequence exactly.
class LogUploadTest : public adaptor_test::ServiceTest {
protected:
    HRESULT Upload(const wchar_t* payload = L"ab", const wchar_t* id = L"id-7")
    {
        CComBSTR type(L"T1");
        return adaptor->SendLogAndKelmPayload(kRecord, sizeof(kRecord), type, payload, id);
    }
    std::vector<std::wstring> LogCalls()
    {
        std::vector<std::wstring> calls;
        for (const auto& m : ServerMethods()) {
            // Searching backwards from position 0 can match only at the very start, which makes
            // rfind a test for the prefix.
            if (m.rfind(L"LOG_", 0) == 0 || m == L"SendMultipleKelmMessages")
                calls.push_back(m);
        }
        return calls;
    }
};

// The row is the first index in this table. The cell is returned as a copy that owns its string or
// array, so a pointer taken from it is valid only within the same expression. A failed read gives
// an empty VARIANT, which the type checks notice.
CComVariant Cell(SAFEARRAY* array, LONG row, LONG column)
{
    LONG index[2] = {row, column};
    CComVariant cell;
    SafeArrayGetElement(array, index, &cell);
    return cell;
}

TEST_F(LogUploadTest, CollectLogWritesOneRecordAndCommitsWithoutConverting)
{
    Connect();
    EXPECT_EQ(adaptor->CollectLog(kRecord, sizeof(kRecord)), S_OK);
    // The order is create, write, commit. The conversion belongs to the upload alone, so it must
    // not appear here.
    EXPECT_EQ(LogCalls(),
              (std::vector<std::wstring>{L"LOG_CreateLogQueue", L"LOG_CreateLogRecord", L"LOG_CommitLogQueue"}));
    // The first argument is the queue's number, the second the five bytes. The expected text is
    // split after \x1E because a hex escape takes in as many hex digits as follow, and the f would
    // become part of it.
    EXPECT_EQ(vornstandin::CallsOf(L"LOG_CreateLogRecord")[0].args,
              (std::vector<std::wstring>{L"1", L"ui1[0:5]\"rec\x1E"
                                               L"f\""}));
    const auto queue = vornstandin::LogQueue(1);
    EXPECT_EQ(queue.records, 1);
    EXPECT_TRUE(queue.committed);
    EXPECT_TRUE(log.Has(1, "VornAdaptor::CollectLogInternal", "queue=1 created"));
    EXPECT_TRUE(log.Has(1, "VornAdaptor::CollectLogInternal", "queue=1 record created"));
    EXPECT_TRUE(log.Has(1, "VornAdaptor::CollectLogInternal", "Finished succesfully"));
}

TEST_F(LogUploadTest, ABadRecordIsRefusedAfterTheServerIsTaken)
{
    adaptor->SetNotificationPeer(&peer);
    // The arguments are bad as well, yet the answer is "not connected" and the peer hears nothing:
    // the server is looked up before the record is checked.
    EXPECT_EQ(adaptor->CollectLog(nullptr, 0), E_VORN_NOT_CONNECTED);
    EXPECT_TRUE(Errors().empty());
    Connect();
    // A null pointer with a length and a valid pointer with length 0 are refused alike. Both are
    // told to the peer, and neither opens a queue.
    EXPECT_EQ(adaptor->CollectLog(nullptr, 5), E_VORN_INVALID_ARGUMENT);
    EXPECT_EQ(adaptor->CollectLog(kRecord, 0), E_VORN_INVALID_ARGUMENT);
    ASSERT_EQ(Errors().size(), 2u);
    EXPECT_EQ(Errors()[0].text, L"Function called with invalid parameter");
    EXPECT_TRUE(LogCalls().empty());
}

TEST_F(LogUploadTest, ARecordTooLargeToCopyEndsAtTheBoundaryBeforeItIsRead)
{
    Connect();
    // The length claims 4294967295 bytes for a buffer of five. The allocation of the copy must
    // fail before any byte is read, or the read would run far past the record. The exception is
    // turned into its HRESULT at CollectLog and the peer is not told.
    EXPECT_EQ(adaptor->CollectLog(kRecord, 0xFFFFFFFFu), E_OUTOFMEMORY);
    EXPECT_TRUE(log.Has(4, "VornAdaptor::CollectLog", "CAtlException occured hr=0x8007000e"));
    EXPECT_EQ(CountOf(L"LOG_CreateLogRecord"), 0u);
    EXPECT_TRUE(Errors().empty());
}

// One answer of one queue call and its consequences. The committed field is the state of the queue
// in the framework afterwards, which can be true even though the upload is reported as failed.
struct CodeCase {
    const char* name;
    const wchar_t* method;
    HRESULT code;  // returned by the method
    HRESULT result;
    const wchar_t* told;  // nullptr: nobody
    bool committed;
};

// The queue and the conversion accept any success code, while the record and the commit insist on
// S_OK. In the S_FALSE commit case the framework did commit, so committed is true, but the upload
// still fails and nothing is sent.
const CodeCase kCodeCases[] = {
    {"S_FALSE from the queue is accepted", L"LOG_CreateLogQueue", S_FALSE, S_OK, nullptr, true},
    {"S_FALSE from the record is not", L"LOG_CreateLogRecord", S_FALSE, E_VORN_CALL_FAILED,
     L"LOG_CreateLogRecord call failed", false},
    {"S_FALSE from the conversion is accepted", L"LOG_ConvertLastRecordForUpload", S_FALSE, S_OK, nullptr, true},
    {"S_FALSE from the commit is not", L"LOG_CommitLogQueue", S_FALSE, E_VORN_CALL_FAILED,
     L"LOG_CommitLogQueue call failed", true},
    {"a failed queue", L"LOG_CreateLogQueue", E_ACCESSDENIED, E_VORN_CALL_FAILED, L"LOG_CreateLogQueue call failed",
     false},
    {"a failed record leaves the queue open", L"LOG_CreateLogRecord", E_ACCESSDENIED, E_VORN_CALL_FAILED,
     L"LOG_CreateLogRecord call failed", false},
    {"a failed conversion leaves it open", L"LOG_ConvertLastRecordForUpload", E_ACCESSDENIED, E_VORN_CALL_FAILED,
     L"LOG_ConvertLastRecordForUpload call failed", false},
};

TEST_F(LogUploadTest, EachQueueCallHasItsOwnRuleForSuccessCodes)
{
    for (const CodeCase& c : kCodeCases) {
        SCOPED_TRACE(c.name);
        SetUpAdaptorAgain();
        vornstandin::Reset();
        Connect();
        const size_t before = Errors().size();
        if (SUCCEEDED(c.code))
            vornstandin::SetSuccessCode(c.method, c.code);
        else
            vornstandin::FailMethod(c.method, c.code);
        EXPECT_EQ(Upload(), c.result);
        const auto errors = Errors();
        if (c.told) {
            ASSERT_EQ(errors.size(), before + 1);
            EXPECT_EQ(errors.back().hr, E_VORN_CALL_FAILED);
            EXPECT_EQ(errors.back().text, c.told);
            // A failure in any queue step ends the upload before the messages are sent.
            EXPECT_EQ(CountOf(L"SendMultipleKelmMessages"), 0u);
            // The text is built from the constant, so the expected log line follows it if its
            // value changes. The code logged is the adaptor's, not the one returned by the
            // framework.
            char hex[16];
            snprintf(hex, sizeof(hex), "0x%08x", static_cast<unsigned>(E_VORN_CALL_FAILED));
            EXPECT_TRUE(log.Has(4, "VornAdaptor::SendLogAndKelmPayload",
                                std::string("CollectLogInternal failed, hr: ") + hex + ", id=id-7"));
        } else {
            EXPECT_EQ(errors.size(), before);
            EXPECT_EQ(CountOf(L"SendMultipleKelmMessages"), 1u);
        }
        // What a failure leaves of the queue: it is neither committed nor closed.
        const auto queue = vornstandin::LogQueue(1);
        // If the queue could not be created there is no queue 1 to look at. The S_FALSE answer to
        // the same method did create one, hence the second half of the test.
        if (c.method != std::wstring(L"LOG_CreateLogQueue") || SUCCEEDED(c.code)) {
            EXPECT_EQ(queue.committed, c.committed);
        }
    }
}

TEST_F(LogUploadTest, TheUploadIsExactlyTwoMessagesOfTheKelmType)
{
    for (int kelmType : {13, 1001}) {
        SCOPED_TRACE(kelmType);
        SetUpAdaptorAgain();
        vornstandin::Reset();
        // Type 13 is set by the helper. In the other pass the test names no type at all: after
        // Init(0, nullptr) the messages must carry 1001.
        if (kelmType == 13) {
            Connect(13);
        } else {
            ASSERT_EQ(adaptor->Init(0, nullptr), S_OK);
        }
        auto converted = vornstandin::MakeByteArray("xyz");
        vornstandin::SetOutArray(L"LOG_ConvertLastRecordForUpload", 1, converted.get());
        EXPECT_EQ(Upload(), S_OK);
        // The queue is committed before the messages go out, so a send that fails leaves no open
        // queue.
        EXPECT_EQ(LogCalls(), (std::vector<std::wstring>{L"LOG_CreateLogQueue", L"LOG_CreateLogRecord",
                                                         L"LOG_ConvertLastRecordForUpload", L"LOG_CommitLogQueue",
                                                         L"SendMultipleKelmMessages"}));
        const auto call = vornstandin::CallsOf(L"SendMultipleKelmMessages")[0];
        EXPECT_EQ(call.args, (std::vector<std::wstring>{L"variant[0:2][0:3]", L"\"id-7\""}));
        auto sent = LastArrayOf(L"SendMultipleKelmMessages", 0);
        ASSERT_TRUE(sent);
        // Both rows have the same layout: the type as VT_INT, the message type as a string, the
        // content as a byte array.
        for (LONG row = 0; row < 2; ++row) {
            EXPECT_EQ(Cell(sent.get(), row, 0).vt, VT_INT);
            EXPECT_EQ(Cell(sent.get(), row, 0).intVal, kelmType);
            EXPECT_EQ(Cell(sent.get(), row, 1).vt, VT_BSTR);
            EXPECT_EQ(Cell(sent.get(), row, 2).vt, VT_ARRAY | VT_UI1);
        }
        // Row 0 is the caller's message with its type and payload. Row 1 has the fixed type
        // LOG_UPLOAD and carries the converted record, not the bytes passed in.
        EXPECT_STREQ(Cell(sent.get(), 0, 1).bstrVal, L"T1");
        EXPECT_EQ(BytesOf(Cell(sent.get(), 0, 2).parray), "ab");
        EXPECT_STREQ(Cell(sent.get(), 1, 1).bstrVal, L"LOG_UPLOAD");
        EXPECT_EQ(BytesOf(Cell(sent.get(), 1, 2).parray), "xyz");
        EXPECT_TRUE(log.Has(1, "VornAdaptor::SendLogAndKelmPayload", "SendLogAndKelmPayload succeeded"));
    }
}

TEST_F(LogUploadTest, TheStandinsOwnConversionTravelsAsTheSecondMessage)
{
    Connect();
    // A character outside ASCII shows the encoding of the payload: U+00E9 must arrive as the two
    // UTF-8 bytes C3 A9. The null id is passed on as null and not as an empty string.
    EXPECT_EQ(Upload(L"\u00e9", nullptr), S_OK);
    const auto call = vornstandin::CallsOf(L"SendMultipleKelmMessages")[0];
    EXPECT_EQ(call.args[1], L"null");
    auto sent = LastArrayOf(L"SendMultipleKelmMessages", 0);
    EXPECT_EQ(BytesOf(Cell(sent.get(), 0, 2).parray), "\xC3\xA9");
    EXPECT_EQ(BytesOf(Cell(sent.get(), 1, 2).parray), "UPLOAD:rec\x1E"
                                                      "f");
}

// A conversion that succeeds but gives no array does not stop the upload. The cell keeps the byte
// array type with a null pointer, so a receiver must check the pointer and not only the type.
TEST_F(LogUploadTest, AWithheldConversionTravelsAsANullArray)
{
    Connect();
    vornstandin::SetOutArray(L"LOG_ConvertLastRecordForUpload", 1, nullptr);
    EXPECT_EQ(Upload(), S_OK);
    auto sent = LastArrayOf(L"SendMultipleKelmMessages", 0);
    ASSERT_TRUE(sent);
    EXPECT_STREQ(Cell(sent.get(), 1, 1).bstrVal, L"LOG_UPLOAD");
    EXPECT_EQ(Cell(sent.get(), 1, 2).vt, VT_ARRAY | VT_UI1);
    EXPECT_EQ(Cell(sent.get(), 1, 2).parray, nullptr);
}

// The adaptor accepts a one-dimensional byte array with lower bound 0. Each shape departs from
// that in one respect only, so a refusal can be traced to a single check.
orva::unique_safearray Shaped(int shape)
{
    switch (shape) {
    case 0: {
        orva::unique_safearray a(SafeArrayCreateVector(VT_I4, 0, 2));
        return a;
    }
    case 1: {
        // A SAFEARRAYBOUND holds the count first and then the lower bound, so this is two by two,
        // starting at 0.
        SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
        return orva::unique_safearray(SafeArrayCreate(VT_UI1, 2, bounds));
    }
    default:
        // The arguments of SafeArrayCreateVector come the other way round: lower bound 1, three
        // elements.
        return orva::unique_safearray(SafeArrayCreateVector(VT_UI1, 1, 3));
    }
}

TEST_F(LogUploadTest, AConvertedRecordOfAnotherShapeIsRefusedBeforeAnyRequest)
{
    Connect();
    const char* names[] = {"other element type", "two dimensions", "lower bound 1"};
    for (int shape = 0; shape < 3; ++shape) {
        SCOPED_TRACE(names[shape]);
        auto converted = Shaped(shape);
        vornstandin::SetOutArray(L"LOG_ConvertLastRecordForUpload", 1, converted.get());
        // This is the general E_INVALIDARG, raised as an exception and caught in
        // SendLogAndKelmPayload, not E_VORN_INVALID_ARGUMENT. That way the peer is not told, which
        // the last check confirms.
        EXPECT_EQ(Upload(), E_INVALIDARG);
        EXPECT_TRUE(log.Has(4, "VornAdaptor::SendLogAndKelmPayload", "CAtlException occured hr=0x80070057"));
    }
    EXPECT_EQ(CountOf(L"SendMultipleKelmMessages"), 0u);
    EXPECT_TRUE(Errors().empty());
}

TEST_F(LogUploadTest, AFailedSendTellsThePeerWithTheId)
{
    Connect();
    // Given without a count, so the failure lasts for both uploads below.
    vornstandin::FailMethod(L"SendMultipleKelmMessages", E_ABORT);
    EXPECT_EQ(Upload(L"ab", L"id-7"), E_VORN_CALL_FAILED);
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors()[0].text, L"SendMultipleKelmMessage failed for id-7");
    // Two levels log the failure: the inner one with the framework's code, 0x80004004 for E_ABORT,
    // the outer one with the adaptor's own, 0x80580005, which is also what the caller gets.
    EXPECT_TRUE(
        log.Has(4, "VornAdaptor::SendMultipleKelmMessages", "SendMultipleKelmMessage failed hr: 0x80004004, id=id-7"));
    EXPECT_TRUE(
        log.Has(4, "VornAdaptor::SendLogAndKelmPayload", "SendMultipleKelmMessages failed, hr: 0x80580005, id=id-7"));

    // A null id must not break the messages: it is written as nothing, and the text then ends
    // after "for ".
    EXPECT_EQ(Upload(L"ab", nullptr), E_VORN_CALL_FAILED);
    EXPECT_EQ(Errors().back().text, L"SendMultipleKelmMessage failed for ");
    EXPECT_TRUE(
        log.Has(4, "VornAdaptor::SendLogAndKelmPayload", "SendMultipleKelmMessages failed, hr: 0x80580005, id="));
}

TEST_F(LogUploadTest, ANullPayloadIsAnInvalidArgumentAndOpensNoQueue)
{
    Connect();
    // The payload is checked before the queue is created, so a call that cannot succeed leaves no
    // queue open in the framework.
    EXPECT_EQ(Upload(nullptr), E_VORN_INVALID_ARGUMENT);
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors()[0].hr, E_VORN_INVALID_ARGUMENT);
    EXPECT_TRUE(LogCalls().empty());
}

TEST_F(LogUploadTest, TheRequestBuilderRefusesAnArrayAlreadyThere)
{
    Connect();
    auto existing = vornstandin::MakeByteArray("x");
    SAFEARRAY* out = existing.get();
    CComBSTR type(L"T1");
    // The out pointer must be null on entry. Otherwise the builder returns E_FAIL and leaves it as
    // it was, so the array still belongs to existing and is freed once.
    EXPECT_EQ(adaptor->getMultiRequestSafeArray(&out, nullptr, type, L"ab"), E_FAIL);
    EXPECT_EQ(out, existing.get());

    // A null record pointer gives a null array in the cell.
    SAFEARRAY* built = nullptr;
    EXPECT_EQ(adaptor->getMultiRequestSafeArray(&built, nullptr, type, L"ab"), S_OK);
    orva::unique_safearray owned(built);
    // The builder hands the array over locked once. It has to be unlocked before owned destroys
    // it, because SafeArrayDestroy refuses a locked array and the memory would leak.
    ASSERT_EQ(built->cLocks, 1u);
    SafeArrayUnlock(built);
    EXPECT_EQ(Cell(built, 1, 2).vt, VT_ARRAY | VT_UI1);
    EXPECT_EQ(Cell(built, 1, 2).parray, nullptr);
    EXPECT_EQ(Cell(built, 0, 0).intVal, 13);
}

}  // namespace
