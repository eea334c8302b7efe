// Payloads through the framework stand-in: the one slot and the framework's
// pull, payloads sent as Kelm messages, and the byte-array helpers.
#include "vornadaptor_services_support.h"

#include "support/background_call.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using adaptor_test::BytesOf;
using adaptor_test::CountOf;
using adaptor_test::LastArrayOf;
using adaptor_test::Row;
using adaptor_test::Rows;

namespace {

class PayloadTest : public adaptor_test::ServiceTest {
protected:
    // One pull by the stand-in on demand; type and bytes of what it got.
    struct Pulled {
        HRESULT hr = E_PENDING;
        bool got = false;
        std::wstring type;
        std::string bytes;
    };
    // Safe on any thread: it asserts nothing.
    static Pulled PullNowQuietly(HRESULT* called = nullptr)
    {
        Pulled pulled;
        SAFEARRAY* payload = nullptr;
        BSTR type = nullptr;
        const HRESULT hr = VORN_STANDIN(CallPullData)(0, 1, &pulled.hr, &payload, &type);
        if (called)
            *called = hr;
        // Owns the array until the function returns, so the bytes must be copied out before then.
        const orva::unique_safearray owned(payload);
        // Judged by the pointer, because a pull from an empty slot also ends in S_OK.
        pulled.got = payload != nullptr;
        pulled.type = vornstandin::TakeText(type);
        pulled.bytes = BytesOf(payload);
        return pulled;
    }
    Pulled PullNow()
    {
        Pulled pulled;
        SAFEARRAY* payload = nullptr;
        BSTR type = nullptr;
        // EXPECT rather than ASSERT, since a fatal googletest assertion needs a function returning
        // void.
        EXPECT_EQ(VORN_STANDIN(CallPullData)(0, 1, &pulled.hr, &payload, &type), S_OK);
        const orva::unique_safearray owned(payload);
        pulled.got = payload != nullptr;
        pulled.type = vornstandin::TakeText(type);
        pulled.bytes = BytesOf(payload);
        return pulled;
    }
};

// ---- the slot and the pull ----

TEST_F(PayloadTest, TheFrameworkPullsTheCollectedPayloadOnceAfterThePoll)
{
    Connect();
    // Must come before the collect, because it is the collect's poll that sets off the pull.
    vornstandin::SetPullOnPayloadPoll(true);
    EXPECT_EQ(adaptor->CollectPayload(L"T1", L"abc"), S_OK);
    // The pull may finish after CollectPayload has returned, so the test waits for its record;
    // ASSERT, because the next line indexes into the calls.
    ASSERT_TRUE(vornstandin::WaitForCalls(L"client.PullData", 1, 20000));
    const auto pull = vornstandin::CallsOf(L"client.PullData")[0];
    // The recorded arguments are the cookie, the type and the bytes. In ui1[0:3] the 0 is the
    // lower bound and the 3 the count: "abc" has three bytes, at indexes 0 to 2.
    EXPECT_EQ(pull.args, (std::vector<std::wstring>{std::to_wstring(adaptor->GetRegistrationCookie()), L"\"T1\"",
                                                    L"ui1[0:3]\"abc\""}));
    EXPECT_EQ(pull.result, S_OK);
    EXPECT_EQ(vornstandin::CallsOf(L"TriggerPayloadPoll")[0].args[0],
              std::to_wstring(adaptor->GetRegistrationCookie()));
    EXPECT_TRUE(log.Has(1, "VornAdaptor::CollectPayload", "Payload collected, type: T1"));
    EXPECT_TRUE(log.Has(1, "VornAdaptor::GetPayload", "Payload returned, type: T1"));

    // The first pull emptied the slot. A further pull still succeeds, but with a null array and no
    // type, so S_OK alone does not mean there was a payload.
    const Pulled again = PullNow();
    EXPECT_EQ(again.hr, S_OK);
    EXPECT_FALSE(again.got);
    EXPECT_TRUE(again.type.empty());
}

TEST_F(PayloadTest, APullDuringThePollWaitsForTheCollectAndFindsThePayload)
{
    Connect();
    // Manual-reset and unsignaled at the start: it stays open once set, however late the held call
    // gets to wait on it.
    const orva::unique_event release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    vornstandin::HoldMethod(L"TriggerPayloadPoll", release.get(), 1);
    orva_test::BackgroundCall<HRESULT> collect([this] { return adaptor->CollectPayload(L"T1", L"held"); });
    // The collect must be inside the held poll before the pull starts; otherwise the pull could
    // get to the slot first and find it empty.
    ASSERT_TRUE(vornstandin::WaitForCalls(L"TriggerPayloadPoll", 1, 20000));
    orva_test::BackgroundCall<Pulled> pull([] { return PullNowQuietly(); });
    // The collect holds the payload lock across the poll.
    EXPECT_FALSE(pull.WaitFor(300));
    // Lets the poll return, which ends the collect and frees the lock. The waiting pull then finds
    // "held" in the slot instead of reporting it empty.
    SetEvent(release.get());
    ASSERT_TRUE(collect.WaitFor(20000));
    EXPECT_EQ(collect.Get(), S_OK);
    ASSERT_TRUE(pull.WaitFor(20000));
    EXPECT_EQ(pull.Get().hr, S_OK);
    EXPECT_EQ(pull.Get().type, L"T1");
    EXPECT_EQ(pull.Get().bytes, "held");
}

// A framework object in the caller's apartment may pull before its poll
// returns, on the thread that is inside CollectPayload.
TEST_F(PayloadTest, APullInsideThePollOnTheCollectingThreadGetsThePayload)
{
    Connect();
    vornstandin::SetPullOnPayloadPoll(VORN_PULL_INSIDE_POLL);
    orva_test::BackgroundCall<HRESULT> collect([this] { return adaptor->CollectPayload(L"T1", L"inline"); });
    ASSERT_TRUE(collect.WaitFor(20000)) << "the pull inside the poll waited for the collect's own lock";
    EXPECT_EQ(collect.Get(), S_OK);
    const auto pulls = vornstandin::CallsOf(L"client.PullData");
    ASSERT_EQ(pulls.size(), 1u);
    EXPECT_EQ(pulls[0].args, (std::vector<std::wstring>{std::to_wstring(adaptor->GetRegistrationCookie()), L"\"T1\"",
                                                        L"ui1[0:6]\"inline\""}));
    EXPECT_EQ(pulls[0].result, S_OK);
    EXPECT_TRUE(log.Has(1, "VornAdaptor::GetPayload", "Payload returned, type: T1"));
    EXPECT_FALSE(PullNow().got) << "the pull inside the poll left the payload queued";
}

TEST_F(PayloadTest, TwoCollectsBeforeOnePullHandOutTheSecondAndWarnOfTheFirst)
{
    Connect();
    EXPECT_EQ(adaptor->CollectPayload(L"T1", L"a"), S_OK);
    EXPECT_EQ(adaptor->CollectPayload(L"T2", L"b"), S_OK);
    // Both collects poll, though just one payload is left to fetch: T2 has taken the place of T1.
    // The first pull below gets "b" and the one after it nothing.
    EXPECT_EQ(CountOf(L"TriggerPayloadPoll"), 2u);
    EXPECT_TRUE(log.Has(3, "VornAdaptor::CollectPayload", "Payload of type: T1 was not pulled and is replaced"));
    const Pulled pulled = PullNow();
    EXPECT_EQ(pulled.hr, S_OK);
    EXPECT_EQ(pulled.type, L"T2");
    EXPECT_EQ(pulled.bytes, "b");
    EXPECT_FALSE(PullNow().got);
}

TEST_F(PayloadTest, AnEmptyTextIsRefusedAndLeavesTheQueuedPayload)
{
    Connect();
    ASSERT_EQ(adaptor->CollectPayload(L"T1", L"kept"), S_OK);
    // Empty type, empty data, then both. The refusal comes before the slot or the poll is touched,
    // which is why the poll count below stays at the 1 made by the valid collect.
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {{L"", L"x"}, {L"T", L""}, {L"", L""}};
    for (const auto& c : cases) {
        EXPECT_EQ(adaptor->CollectPayload(c.first, c.second), E_VORN_INVALID_ARGUMENT);
        EXPECT_EQ(Errors().back().text, L"Payload type or data is empty. Not collecting payload");
    }
    EXPECT_EQ(Errors().size(), 3u);
    EXPECT_EQ(CountOf(L"TriggerPayloadPoll"), 1u);
    EXPECT_EQ(PullNow().bytes, "kept");
}

TEST_F(PayloadTest, AFailedPollKeepsThePayloadForTheNextPull)
{
    Connect();
    // Fails one poll. The caller gets the adaptor's general E_VORN_CALL_FAILED, while the log
    // keeps the underlying 0x80070005, which is E_ACCESSDENIED.
    vornstandin::FailMethod(L"TriggerPayloadPoll", E_ACCESSDENIED, 1);
    EXPECT_EQ(adaptor->CollectPayload(L"T1", L"\u00e9"), E_VORN_CALL_FAILED);
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors()[0].text, L"TriggerPayloadPoll call failed");
    EXPECT_TRUE(log.Has(4, "VornAdaptor::TriggerPayloadPoll", "TriggerPayloadPoll call failed, hr: 0x80070005"));
    // The slot is filled independently of the poll's success, so the payload can still be pulled.
    // The single character U+00E9 arrives as the two UTF-8 bytes C3 A9.
    const Pulled pulled = PullNow();
    EXPECT_EQ(pulled.type, L"T1");
    EXPECT_EQ(pulled.bytes, "\xC3\xA9");
}

TEST_F(PayloadTest, WithoutAServerThePayloadWaitsAndIsHandedOutLater)
{
    // There is no Connect in this test, so the poll cannot go out. The payload is stored all the
    // same, and the error tells the caller just that nobody was notified.
    EXPECT_EQ(adaptor->CollectPayload(L"T1", L"abc\0def"), E_VORN_NOT_CONNECTED);
    // The explicit length keeps the zero inside the string: four characters, x, zero, y and z. The
    // cut to "x" therefore happens when the bytes are made.
    CString withZero(L"x\0yz", 4);
    EXPECT_EQ(adaptor->CollectPayload(L"T2", withZero), E_VORN_NOT_CONNECTED);
    SAFEARRAY* payload = nullptr;
    BSTR type = nullptr;
    ASSERT_EQ(adaptor->GetPayload(&payload, &type), S_OK);
    const orva::unique_safearray ownedPayload(payload);
    const std::wstring typeText = vornstandin::TakeText(type);
    EXPECT_EQ(typeText, L"T2");
    // Up to the first zero character.
    EXPECT_EQ(BytesOf(payload), "x");
    LONG lower = -1;
    SafeArrayGetLBound(payload, 1, &lower);
    EXPECT_EQ(lower, 0);
    EXPECT_EQ(SafeArrayGetDim(payload), 1u);

    // The slot is now empty: S_OK with both outputs null. A null output pointer is an error
    // instead, reported as E_POINTER.
    SAFEARRAY* none = nullptr;
    BSTR noType = nullptr;
    EXPECT_EQ(adaptor->GetPayload(&none, &noType), S_OK);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(noType, nullptr);
    EXPECT_EQ(adaptor->GetPayload(nullptr, &noType), E_POINTER);
}

TEST_F(PayloadTest, APullRacingStopFindsThePayloadOrNoAdaptorAndLeaksNothing)
{
    // The second round needs a fresh adaptor, since the first one has been stopped.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        if (round > 0)
            SetUpAdaptorAgain();
        Connect();
        ASSERT_EQ(adaptor->CollectPayload(L"T1", L"racing"), S_OK);
        constexpr int kThreads = 8;
        // The background call writes into these three local arrays, so they may be read only after
        // WaitFor has reported it finished.
        HRESULT results[kThreads];
        SAFEARRAY* payloads[kThreads] = {};
        BSTR types[kThreads] = {};
        orva_test::BackgroundCall<HRESULT> pulls(
            [&] { return VORN_STANDIN(CallPullData)(0, kThreads, results, payloads, types); });
        EXPECT_EQ(adaptor->Stop(), S_OK);
        ASSERT_TRUE(pulls.WaitFor(60000));
        int got = 0;
        for (int i = 0; i < kThreads; ++i) {
            const orva::unique_safearray payload(payloads[i]);
            const std::wstring type = vornstandin::TakeText(types[i]);
            // Pulls may meet the adaptor before, during or after Stop, so the statuses vary from
            // run to run and several are accepted.
            EXPECT_TRUE(results[i] == S_OK || results[i] == E_FAIL || results[i] == E_PENDING) << results[i];
            if (payload) {
                ++got;
                EXPECT_EQ(type, L"T1");
                EXPECT_EQ(BytesOf(payload.get()), "racing");
            }
        }
        // Eight pulls compete for one payload. One may win it, or none if Stop comes first, but
        // two would mean the slot was handed out twice.
        EXPECT_LE(got, 1);
    }
}

TEST_F(PayloadTest, AFrameworkThatDiesInTheMiddleOfAPullLeavesNothingBehind)
{
    Connect();
    vornstandin::SetPullOnPayloadPoll(true);
    const orva::unique_event release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // Holds the pull open so that the server can die while it is under way. The collect below
    // returns S_OK regardless, so it does not wait for the pull to end.
    vornstandin::HoldMethod(L"client.PullData", release.get(), 1);
    EXPECT_EQ(adaptor->CollectPayload(L"T1", L"abc"), S_OK);
    vornstandin::Die();
    SetEvent(release.get());
    ASSERT_TRUE(vornstandin::WaitForCalls(L"client.PullData", 1, 20000));
    // The pull that was under way got the payload; what comes later meets the dead server.
    EXPECT_EQ(vornstandin::CallsOf(L"client.PullData")[0].args[2], L"ui1[0:3]\"abc\"");
    EXPECT_EQ(adaptor->CollectPayload(L"T2", L"def"), E_VORN_CALL_FAILED);
    // T2 was stored although its poll met a dead server, and GetPayload reaches it without the
    // framework.
    SAFEARRAY* payload = nullptr;
    BSTR type = nullptr;
    ASSERT_EQ(adaptor->GetPayload(&payload, &type), S_OK);
    const orva::unique_safearray owned(payload);
    EXPECT_EQ(vornstandin::TakeText(type), L"T2");
    // Destroyed before ComeBack, so that the adaptor's cleanup runs against the dead server;
    // TearDown then checks that no client reference is left.
    adaptor.reset();
    vornstandin::ComeBack();
}

// ---- the sent payload ----

struct SendCase {
    // One way of sending: the trace name, which of the two send methods to call, and the value
    // expected in the MSG_REQ_SEND_RELIABLY row.
    const char* name;
    bool reliably;
    const wchar_t* reliableRow;
};

TEST_F(PayloadTest, ASentPayloadOfANewTypeGoesWithTheDefaultEntry)
{
    Connect();
    vornstandin::SetKelmResponse(L"the reply");
    const SendCase cases[] = {{"plain", false, L"NO"}, {"reliably", true, L"YES"}};
    for (const SendCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled beforehand, so the check shows that a successful send replaces the caller's text.
        CString reply(L"untouched");
        const HRESULT hr = c.reliably ? adaptor->SendKelmPayloadWithFlag(L"T1", L"data", reply)
                                      : adaptor->SendKelmPayload(L"T1", L"data", reply);
        EXPECT_EQ(hr, S_OK);
        EXPECT_EQ(reply, L"the reply");
        auto sent = LastArrayOf(L"SendKelmMessage", 0);
        const auto rows = Rows(sent.get());
        // ASSERT guards the indexing below. Rows 7, 8, 9 and 12 are counted but not compared.
        ASSERT_EQ(rows.size(), 13u);
        EXPECT_EQ(rows[0], (Row{L"PROP", L"MSG_TYPE", L"T1"}));
        EXPECT_EQ(rows[1], (Row{L"PROP", L"MSG_PROTOCOL", L"HTTP"}));
        EXPECT_EQ(rows[2], (Row{L"PROP", L"MSG_AUTH_TYPE", L"NONE"}));
        EXPECT_EQ(rows[3], (Row{L"PROP", L"MSG_PORT", L"80"}));
        EXPECT_EQ(rows[4], (Row{L"PROP", L"MSG_DST_PATH", L"DUMMY_PATH"}));
        EXPECT_EQ(rows[5], (Row{L"PROP", L"MSG_DST_IPDNS", L"INTERNAL"}));
        EXPECT_EQ(rows[6], (Row{L"PROP", L"MSG_REQ_DATA", L"data"}));
        EXPECT_EQ(rows[10], (Row{L"PROP", L"MSG_REQ_IS_PAYLOAD", L"YES"}));
        EXPECT_EQ(rows[11], (Row{L"PROP", L"MSG_REQ_SEND_RELIABLY", c.reliableRow}));
    }
    // A declared type keeps the module's entry.
    Declare({{L"T9", L"HTTPS", 443, L"DEVICE", L"/nine"}});
    CString reply;
    EXPECT_EQ(adaptor->SendKelmPayload(L"T9", L"x", reply), S_OK);
    // Rows copies the cell texts, so the temporary array may be freed at the end of this
    // statement.
    const auto rows = Rows(LastArrayOf(L"SendKelmMessage", 0).get());
    EXPECT_EQ(rows[1].value, L"HTTPS");
    EXPECT_EQ(rows[4].value, L"/nine");
    EXPECT_TRUE(Errors().empty());
}

TEST_F(PayloadTest, AFailedSendIsReportedTwiceAndLeavesTheReply)
{
    // Connect would hand over the peer through Init; without it the peer has to be set here for
    // the error to be seen.
    adaptor->SetNotificationPeer(&peer);
    CString reply(L"untouched");
    EXPECT_EQ(adaptor->SendKelmPayload(L"T1", L"data", reply), E_VORN_PAYLOAD_SEND_FAILED);
    EXPECT_EQ(reply, L"untouched");
    ASSERT_EQ(Errors().size(), 1u);  // not connected: SendKelmMessage tells nobody
    EXPECT_EQ(Errors()[0].hr, E_VORN_PAYLOAD_SEND_FAILED);
    // The number in the text follows the cause, 0x80580004 here and 0x80580005 once the framework
    // call itself fails, while the returned code is the same both times.
    EXPECT_EQ(Errors()[0].text, L"SendKelmPayload failed. Payload Type: T1, hr: 0x80580004");

    Connect();
    vornstandin::FailMethod(L"SendKelmMessage", E_ABORT);
    EXPECT_EQ(adaptor->SendKelmPayload(L"T1", L"data", reply), E_VORN_PAYLOAD_SEND_FAILED);
    const auto errors = Errors();
    // One error from the unconnected send plus two from this one: first the message layer with
    // 0x80004004, which is E_ABORT, then the payload layer.
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[1].text, L"SendKelmMessage failed. Message Type: T1, hr: 0x80004004");
    EXPECT_EQ(errors[2].text, L"SendKelmPayload failed. Payload Type: T1, hr: 0x80580005");

    EXPECT_EQ(adaptor->SendKelmPayload(L"", L"data", reply), E_VORN_INVALID_ARGUMENT);
    EXPECT_EQ(Errors().back().text, L"Payload type or data is empty. Not sending payload");
    EXPECT_TRUE(
        log.Has(4, "VornAdaptor::SendKelmPayloadInternal", "Payload type or data is empty. Not sending kelm payload"));
}

// ---- byte arrays ----

TEST_F(PayloadTest, TextBecomesUtf8BytesUpToItsFirstZero)
{
    // The third text is five characters long with a zero at index 2, so two bytes remain. The
    // empty text must give a real array with no elements, not a null pointer.
    const std::pair<CString, std::string> cases[] = {
        {CString(L"abc"), "abc"},
        {CString(L"\u00e9"), "\xC3\xA9"},
        {CString(L"ab\0cd", 5), "ab"},
        {CString(L""), ""},
    };
    for (const auto& c : cases) {
        SAFEARRAY* out = nullptr;
        ASSERT_EQ(VornAdaptor::GetSafeArrayFromCString(c.first, &out), S_OK);
        const orva::unique_safearray owned(out);
        ASSERT_NE(out, nullptr);
        VARTYPE vt = VT_EMPTY;
        SafeArrayGetVartype(out, &vt);
        EXPECT_EQ(vt, VT_UI1);
        EXPECT_EQ(BytesOf(out), c.second);
    }
    EXPECT_EQ(VornAdaptor::GetSafeArrayFromCString(L"x", nullptr), E_POINTER);
}

// An array of messages rows by three columns, both counted from 0, whose cells start as VT_EMPTY.
// With 2 messages the valid rows are 0 and 1.
orva::unique_safearray MultiRequest(ULONG messages)
{
    SAFEARRAYBOUND bounds[2] = {{messages, 0}, {3, 0}};
    return orva::unique_safearray(SafeArrayCreate(VT_VARIANT, 2, bounds));
}

CComVariant Cell(SAFEARRAY* array, LONG row, LONG column)
{
    // Row first here, unlike the property tables read by Rows, where the column comes first. The
    // element is copied out, and the CComVariant frees that copy.
    LONG index[2] = {row, column};
    CComVariant cell;
    SafeArrayGetElement(array, index, &cell);
    return cell;
}

TEST_F(PayloadTest, SetPayloadIntoSAWritesThreeCopiedCellsOrFailsAtTheFirst)
{
    auto array = MultiRequest(2);
    SAFEARRAY* raw = array.get();
    CComBSTR text(L"T1");
    auto bytes = vornstandin::MakeByteArray("xy");
    SAFEARRAY* cell = bytes.get();
    ASSERT_EQ(VornAdaptor::SetPayloadIntoSA(raw, 1, 1001, text, &cell), S_OK);
    EXPECT_EQ(Cell(raw, 1, 0).vt, VT_INT);
    EXPECT_EQ(Cell(raw, 1, 0).intVal, 1001);
    EXPECT_STREQ(Cell(raw, 1, 1).bstrVal, L"T1");
    const CComVariant byteCell = Cell(raw, 1, 2);
    EXPECT_EQ(byteCell.vt, VT_ARRAY | VT_UI1);
    // A different pointer with equal bytes: the cell holds its own copy, so bytes still owns and
    // frees the source array.
    EXPECT_NE(byteCell.parray, bytes.get());
    EXPECT_EQ(BytesOf(byteCell.parray), "xy");

    // Row 2 is one past the end of a two-row array. The write stops at the first cell, {2,0}, and
    // row 0 is still empty afterwards.
    EXPECT_EQ(VornAdaptor::SetPayloadIntoSA(raw, 2, 5, text, &cell), DISP_E_BADINDEX);
    EXPECT_TRUE(log.Has(4, "SetPayloadIntoSA", "Failed to set element {2,0} -> (int)5 hr=0x8002000b"));
    EXPECT_EQ(Cell(raw, 0, 0).vt, VT_EMPTY);

    // Takes a pointer and a length instead of a ready array and has no row argument: the message
    // lands in row 0.
    ASSERT_EQ(VornAdaptor::GetSafeArrayFromBytes(raw, 7, text, reinterpret_cast<const BYTE*>("raw"), 3), S_OK);
    EXPECT_EQ(Cell(raw, 0, 0).intVal, 7);
    EXPECT_EQ(BytesOf(Cell(raw, 0, 2).parray), "raw");
}

}  // namespace
