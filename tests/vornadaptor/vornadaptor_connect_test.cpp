// The adaptor's connection to the framework and its provider information:
// the order of the calls, what each receives cell by cell, the failures and
// what is told of them, and what an abandoned registration leaves behind.
#include "vornadaptor/vornadaptor.h"

#include "vornadaptor_test_support.h"

#include "support/background_call.h"
#include "support/log_capture.h"
#include "support/ole_alloc_counter.h"
#include "support/recording_peer.h"
#include "support/sentrel_control.h"

#include "standins/vornserver/registration.h"

#include <atlcomvariant.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

using adaptor_test::CountOf;
using adaptor_test::Factory;
using adaptor_test::ServerMethods;
using orva_test::LogCapture;
using orva_test::PeerCall;
using orva_test::RecordingPeer;

namespace {

using Methods = std::vector<std::wstring>;

// A copy of the array argument of the n-th call of method (0-based).
orva::unique_safearray ArrayOf(const wchar_t* method, size_t nth, int argIndex)
{
    // Walks the whole recorded call list, because CallArray is addressed by the position among all
    // calls, while nth counts only the calls of this method. With Register, RegisterProvider and
    // SetProperties recorded, asking for SetProperties 0 ends at i = 2.
    const auto calls = vornstandin::Calls();
    size_t seen = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        // The order of the two tests matters: seen advances only when the method name matched, so
        // calls of other methods do not use up nth.
        if (calls[i].method != method || seen++ != nth)
            continue;
        // The result of CallArray is not looked at. An argument it gives no array for leaves copy
        // null and the holder empty, which the callers catch with ASSERT_TRUE. A real copy is
        // owned by the returned holder.
        SAFEARRAY* copy = nullptr;
        VORN_STANDIN(CallArray)(static_cast<int>(i), argIndex, &copy);
        return orva::unique_safearray(copy);
    }
    // Reached when the method was called nth times or fewer, so the empty holder means "no such
    // call".
    return orva::unique_safearray();
}

// Reads one cell as text from either kind of table the adaptor sends: the properties are an array
// of VARIANT, the notifications an array of BSTR. Missing cells, null strings and other types come
// back as marker texts, so a comparison shows what was wrong instead of crashing. The type is
// reported only for VARIANT cells; for a BSTR array the caller's variable keeps its value.
std::wstring Cell(SAFEARRAY* table, LONG column, LONG row, VARTYPE* type = nullptr)
{
    // The column is the first index, in line with the bounds checked below, where dimension 1
    // holds the columns and dimension 2 the rows. Swapping them would read a transposed table.
    LONG at[2] = {column, row};
    VARTYPE vt = VT_EMPTY;
    SafeArrayGetVartype(table, &vt);
    // SafeArrayGetElement writes the raw element type into the buffer it is given, so a BSTR array
    // needs a BSTR to write to and a VARIANT array a VARIANT. The array's own type has to be known
    // first.
    if (vt == VT_BSTR) {
        CComBSTR text;
        // The string received is a fresh copy, which CComBSTR frees. The element is written
        // straight into m_str, which must be null beforehand or the old string would leak.
        if (FAILED(SafeArrayGetElement(table, at, &text.m_str)))
            return L"<missing>";
        return text ? std::wstring(text, text.Length()) : L"<null>";
    }
    CComVariant value;
    if (FAILED(SafeArrayGetElement(table, at, &value)))
        return L"<missing>";
    // Stored before the value is turned into text, so the caller learns the type even of a cell
    // that ends as "<other>".
    if (type)
        *type = value.vt;
    if (value.vt == VT_BSTR)
        return value.bstrVal ? value.bstrVal : L"<null>";
    // The number is rendered as text so that numeric and string cells can be compared with one
    // table of expected strings.
    if (value.vt == VT_UI4)
        return std::to_wstring(value.ulVal);
    return L"<other>";
}

// Two properties, one XML chunk and two notifications. The tests below rely on these counts: the
// properties table has 2 + 1 = 3 rows and the notifications table 2.
ProviderInfo SampleInfo()
{
    ProviderInfo info(L"kaldara");
    info.Properties.Add(L"version", L"7.1");
    info.Properties.Add(L"edition", L"pro");
    info.XmlChunks.Add(L"state", L"<s a=\"1\"/>");
    info.Notifications.Add(L"first");
    info.Notifications.Add(L"second");
    return info;
}

// Adds an adaptor made anew for each test to the shared fixture, and two helpers. Tests that need
// an unusual start, such as no peer or no type, set up the adaptor themselves instead of calling
// Connect().
class ConnectTest : public adaptor_test::AdaptorFixture {
protected:
    void SetUp() override
    {
        // A fatal failure in the base only returns from the base's SetUp. The wrapper makes this
        // one return as well, so no adaptor is built on a fixture that is half set up.
        ASSERT_NO_FATAL_FAILURE(AdaptorFixture::SetUp());
        adaptor = MakeAdaptor();
    }
    // Connected as Kelm 13 with the test's peer, the monitor not started.
    void Connect()
    {
        // The peer and the type must be in place before ConnectToVORN, which otherwise returns 2
        // without calling the factory. The GUID is not needed to connect, but provider information
        // is refused without it.
        adaptor->SetNotificationPeer(&peer);
        adaptor->SetKelmType(13);
        adaptor->InitGuid();
        // ConnectToVORN returns 0 when connected, 1 for a failure that a later attempt may
        // overcome and 2 for missing configuration.
        ASSERT_EQ(adaptor->ConnectToVORN(), 0);
    }
    // The peer keeps its events for the whole test, so tests with several cases compare against
    // the count taken before the case.
    std::vector<orva_test::PeerEvent> Errors() { return peer.EventsOf(PeerCall::AdaptorError); }
};

TEST_F(ConnectTest, CallsInTheOrderOfAConnection)
{
    // Policies, response types and registration items are all given before Init, since each
    // becomes part of the registration made while connecting.
    CSimpleArray<int> policies;
    policies.Add(30);
    policies.Add(50);
    adaptor->SetSupportedPoliceis(policies);
    CSimpleArray<CString> types;
    types.Add(L"A");
    types.Add(L"B");
    adaptor->SetSupportedPayloadResponseTypes(types);
    // Unsorted keys with a repeat and two negative ones. The expected items are -3, 2 and 5:
    // ascending, the second 2 dropped, and -1 not sent although -3 is.
    for (int key : {5, 2, -3, -1, 2})
        adaptor->AddRegistrationItem(key);
    adaptor->SetNotificationPeer(&peer);
    // Saved while not connected, sent on connection.
    EXPECT_EQ(adaptor->CollectProviderInfo(SampleInfo()), E_VORN_NOT_CONNECTED);
    // Takes the number of server calls at the moment the peer hears of the connection. Five means
    // Register, three RegisterItem and AddExpectedMessageTypes are done, and RegisterProvider for
    // the resend is still to come.
    size_t callsAtConnect = 0;
    peer.SetAction(PeerCall::Connect, [&] { callsAtConnect = ServerMethods().size(); });

    ASSERT_EQ(adaptor->Init(13, &peer), S_OK);
    ASSERT_EQ(adaptor->Stop(), S_OK);

    // Stop undoes things in reverse: the provider is taken back before the registration that
    // carries it. RegisterProvider, SetProperties and SetNotification come from the information
    // saved before Init.
    const Methods expected =
        {L"Register",         L"RegisterItem",  L"RegisterItem",    L"RegisterItem",       L"AddExpectedMessageTypes",
         L"RegisterProvider", L"SetProperties", L"SetNotification", L"UnRegisterProvider", L"Unregister"};
    EXPECT_EQ(ServerMethods(), expected);
    EXPECT_EQ(callsAtConnect, 5u);  // OnConnect after the registration, before the resend
    // The cookie handed out by Register must be the first argument of the later registration
    // calls, which is what ties them to this registration.
    const DWORD cookie = vornstandin::Cookies().at(0);
    const auto reg = vornstandin::CallsOf(L"Register").at(0);
    EXPECT_EQ(reg.args[2], L"13");
    // The recorded form is type[lower bound:count]{elements}, so two policies give [0:2], and an
    // empty list gives [0:0].
    EXPECT_EQ(reg.args[3], L"ui4[0:2]{30,50}");
    const auto items = vornstandin::CallsOf(L"RegisterItem");
    const wchar_t* keys[] = {L"-3", L"2", L"5"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(items[i].args[0], std::to_wstring(cookie));
        EXPECT_EQ(items[i].args[1], keys[i]);
    }
    const auto expectedTypes = vornstandin::CallsOf(L"AddExpectedMessageTypes").at(0);
    EXPECT_EQ(expectedTypes.args[0], std::to_wstring(cookie));
    EXPECT_EQ(expectedTypes.args[1], L"bstr[0:2]{\"A\",\"B\"}");
    EXPECT_EQ(vornstandin::CallsOf(L"RegisterProvider").at(0).args[0], L"{A3918AB7-7D4B-4195-B24A-ED6BC751F9BB}");
    EXPECT_TRUE(log.Has(2, "VornAdaptor::ConnectToVORN", "Trying to register to payload response types: ( A, B ) "));
    EXPECT_EQ(peer.Count(PeerCall::Connect), 1u);
    EXPECT_TRUE(Errors().empty());
}

// With nothing configured the connection is made by Register alone. The policy argument is still
// an array, only with no elements, while empty lists of items and response types lead to no call.
// The gaps are reported in the log and do not fail the connection.
TEST_F(ConnectTest, EmptyListsStillConnect)
{
    Connect();
    EXPECT_EQ(ServerMethods(), (Methods{L"Register"}));
    EXPECT_EQ(vornstandin::CallsOf(L"Register").at(0).args[3], L"ui4[0:0]{}");
    EXPECT_TRUE(log.Has(3, "VornAdaptor::ConnectToVORN",
                        "VornAdaptor::SetSupportedPoliceis() should be called, no policy subscription"));
    EXPECT_TRUE(log.Has(3, "VornAdaptor::ConnectToVORN",
                        "VornAdaptor::SetSupportedPayloadResponseTypes() should be called, no payload response "
                        "subscription"));
    EXPECT_TRUE(log.Has(2, "VornAdaptor::ConnectToVORN", "Kelm: 13 did not set supported kelm messages"));
}

// Type 1001 may connect without a peer, whereas type 5 without one is refused as missing
// configuration further down. The last log line shows that the default peer is not just installed
// but also told of the connection.
TEST_F(ConnectTest, AMonitoringKelmWithoutAPeerGetsTheDefaultPeer)
{
    adaptor->SetKelmType(1001);
    ASSERT_EQ(adaptor->ConnectToVORN(), 0);
    EXPECT_NE(adaptor->GetNotificationPeer(), nullptr);
    EXPECT_TRUE(log.Has(3, "VornAdaptor::ConnectToVORN",
                        "No explicit NotificationPeer was set, using DEFAULT NotificationPeer"));
    EXPECT_TRUE(log.Has(1, "VornNotificationPeer::OnConnect", "Connected"));
}

// One way for a connection to fail. The code injected (hr) and the code the peer receives (told)
// differ: the original one survives only inside the text, as in "hr: 0x80004004" for E_ABORT.
struct FailureCase {
    const char* name;
    const wchar_t* failing;  // nullptr: the factory fails
    HRESULT hr;
    HRESULT told;
    std::wstring text;
    bool unregistered;  // the new registration abandoned and undone
};

TEST_F(ConnectTest, FailuresAreNonCriticalToldAndLeaveNoRegistration)
{
    // Without a response type AddExpectedMessageTypes would not be called, and the third case
    // would have nothing to fail.
    CSimpleArray<CString> types;
    types.Add(L"A");
    adaptor->SetSupportedPayloadResponseTypes(types);
    const FailureCase cases[] = {
        {"secure creation refused", nullptr, E_ABORT, E_VORN_CREATE_INSTANCE_FAILED,
         L"SecureCreateInstance failed, hr: 0x80004004, exiting", false},
        {"Register fails", L"Register", E_ACCESSDENIED, E_VORN_REGISTRATION_FAILED,
         L"Registration failed, hr: 0x80070005. Failed to register to VORN, releasing VORN pointer, exiting", false},
        {"AddExpectedMessageTypes fails", L"AddExpectedMessageTypes", E_FAIL, E_VORN_REGISTRATION_FAILED,
         L"AddExpectedMessageTypes failed, hr: 0x80004005. Failed to set Expected messages, failing registration to "
         L"VORN",
         true},
    };
    adaptor->SetNotificationPeer(&peer);
    adaptor->SetKelmType(13);
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        vornstandin::Reset();
        const size_t errorsBefore = Errors().size();
        if (c.failing) {
            // The last argument limits the failure to one call, so it does not carry over into the
            // next case.
            vornstandin::FailMethod(c.failing, c.hr, 1);
        } else {
            // A creation failure needs both steps: SetFailure gives the code to return, and Script
            // makes the next creation use it.
            factory.SetFailure(c.hr);
            factory.Script({Factory::Next::Fail});
        }
        EXPECT_EQ(adaptor->ConnectToVORN(), 1);
        // No half-made connection stays behind: after a failed first attempt the adaptor holds no
        // server object.
        EXPECT_EQ(adaptor->GetServer(), nullptr);
        const auto errors = Errors();
        ASSERT_EQ(errors.size(), errorsBefore + 1);
        EXPECT_EQ(errors.back().hr, c.told);
        EXPECT_EQ(errors.back().text, c.text);
        // Compared with zero and not with an earlier count, because none of the cases gets as far
        // as a connection.
        EXPECT_EQ(peer.Count(PeerCall::Connect), 0u);
        const auto unregister = vornstandin::CallsOf(L"Unregister");
        // There is a registration to undo only once Register has succeeded. A refused creation or
        // a failed Register therefore gives no Unregister, and a failed AddExpectedMessageTypes
        // gives exactly one, with the cookie just received.
        EXPECT_EQ(unregister.size(), c.unregistered ? 1u : 0u);
        if (c.unregistered && !unregister.empty()) {
            EXPECT_EQ(unregister[0].args[0], std::to_wstring(vornstandin::Cookies().at(0)));
        }
        // The references held and the live objects are checked apart: the first shows that the
        // adaptor let go, the second that the server object really went away.
        EXPECT_EQ(vornstandin::ClientReferencesHeld(), 0);
        EXPECT_EQ(vornstandin::LiveObjects(VORN_OBJECT_SERVER), 0);
    }
}

// A factory that claims success without an object is a failed creation.
TEST_F(ConnectTest, ACreationThatGivesNoObjectIsAFailure)
{
    VornAdaptor::Seams seams;
    // Leaves the out parameter untouched. The adaptor has to notice the null pointer itself and
    // report E_POINTER, the 0x80004003 in the text, in place of the S_OK it was given.
    seams.createServer = [](IVORNServer**) { return S_OK; };
    adaptor->SetSeams(seams);
    adaptor->SetNotificationPeer(&peer);
    adaptor->SetKelmType(13);
    EXPECT_EQ(adaptor->ConnectToVORN(), 1);
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors()[0].hr, E_VORN_CREATE_INSTANCE_FAILED);
    EXPECT_EQ(Errors()[0].text, L"SecureCreateInstance failed, hr: 0x80004003, exiting");
}

// Three attempts, each returning 2. The first two have no peer, so nobody can be told; the third
// has a peer but the type -1, and gives the only error event. The factory is not called, so the
// checks come before the creation.
TEST_F(ConnectTest, MissingConfigurationIsCriticalBeforeAnyCall)
{
    adaptor->SetKelmType(5);
    EXPECT_EQ(adaptor->ConnectToVORN(), 2);
    adaptor->SetKelmType(-1);
    EXPECT_EQ(adaptor->ConnectToVORN(), 2);
    adaptor->SetNotificationPeer(&peer);
    EXPECT_EQ(adaptor->ConnectToVORN(), 2);
    EXPECT_EQ(factory.Calls(), 0);
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors()[0].hr, E_VORN_KELM_TYPE_NOT_SET);
    EXPECT_EQ(Errors()[0].text, L"KelmType must be set");
}

// A module's peer set while the connection falls back on the default peer is
// kept, and hears the connection.
TEST_F(ConnectTest, APeerSetWhileTheDefaultPeerIsInstalledIsKept)
{
    adaptor->SetKelmType(1001);
    orva_test::SteerAtEntry steer("VornAdaptor::ConnectToVORN",
                                  "No explicit NotificationPeer was set, using DEFAULT NotificationPeer",
                                  [&] { adaptor->SetNotificationPeer(&peer); });
    ASSERT_EQ(adaptor->ConnectToVORN(), 0);
    EXPECT_TRUE(steer.Ran());
    EXPECT_EQ(adaptor->GetNotificationPeer(), &peer);
    EXPECT_EQ(peer.Count(PeerCall::Connect), 1u);
}

// After Stop the context is gone: a connection is refused and touches nothing,
// whether or not the Kelm type needs a peer of the module's own.
TEST_F(ConnectTest, AfterStopAConnectionIsRefusedAndTouchesNothing)
{
    struct AfterStopCase {
        const char* name;
        int kelmType;
        VornNotificationPeer* peer;
    };
    const AfterStopCase cases[] = {{"monitoring range, default peer", 0, nullptr},
                                   {"Kelm 13, its own peer", 13, &peer}};
    for (const AfterStopCase& c : cases) {
        SCOPED_TRACE(c.name);
        adaptor = MakeAdaptor();
        ASSERT_EQ(adaptor->Init(c.kelmType, c.peer), S_OK);
        ASSERT_EQ(adaptor->Stop(), S_OK);
        const int created = factory.Calls();
        const size_t methods = ServerMethods().size();
        const size_t told = peer.Events().size();
        EXPECT_EQ(adaptor->ConnectToVORN(), E_VORN_NOT_CONNECTED);
        adaptor->OnSuccesfullConnectToVOrn();
        EXPECT_EQ(factory.Calls(), created);
        EXPECT_EQ(ServerMethods().size(), methods);
        EXPECT_EQ(peer.Events().size(), told);
        EXPECT_EQ(adaptor->GetServer(), nullptr);
        EXPECT_FALSE(adaptor->HasContext());
    }
}

// A reconnection that replaces a server object undoes its registration first.
TEST_F(ConnectTest, AReplacedServerObjectIsUnregisteredBeforeItIsReleased)
{
    // The first connection is intact when ConnectToVORN is called again, so the adaptor holds one
    // server object while it obtains the next.
    Connect();
    const unsigned first = vornstandin::LastServerSerial();
    ASSERT_EQ(adaptor->ConnectToVORN(), 0);
    const auto unregister = vornstandin::CallsOf(L"Unregister");
    ASSERT_EQ(unregister.size(), 1u);
    // The serial number shows that Unregister went to the old object, and the cookie that it named
    // the old registration. Sent to the new object, it would leave the first registration
    // standing.
    EXPECT_EQ(unregister[0].object, first);
    EXPECT_EQ(unregister[0].args[0], std::to_wstring(vornstandin::Cookies().at(0)));
    // One reference in total, the new object's. The old object no longer has a count, for which -1
    // is reported.
    EXPECT_EQ(vornstandin::ClientReferencesHeld(), 1);
    EXPECT_EQ(vornstandin::ObjectRefCount(first), -1);
    EXPECT_EQ(adaptor->GetRegistrationCookie(), vornstandin::Cookies().at(1));
}

// A failed creation does not clear the server pointer that is already held, so GetServer() stays
// non-null here, unlike after a failed first connection. The old object is given up only when a
// new one takes its place.
TEST_F(ConnectTest, AFailedCreationKeepsTheDeadObjectUntilAReconnectionReplacesIt)
{
    Connect();
    vornstandin::Die(0);
    factory.Script({Factory::Next::Fail});
    EXPECT_EQ(adaptor->ConnectToVORN(), 1);
    EXPECT_NE(adaptor->GetServer(), nullptr);
    vornstandin::ComeBack();
    // The creation succeeds again because only one failure was scripted. The old registration is
    // still undone once, and one reference remains, so the dead object was released even though
    // its Unregister could not succeed.
    EXPECT_EQ(adaptor->ConnectToVORN(), 0);
    EXPECT_EQ(CountOf(L"Unregister"), 1u);  // on the dead one, result ignored
    EXPECT_EQ(vornstandin::ClientReferencesHeld(), 1);
}

// ---- provider information ----

TEST_F(ConnectTest, TheProviderTablesCellByCell)
{
    Connect();
    ASSERT_EQ(adaptor->CollectProviderInfo(SampleInfo()), S_OK);
    // The provider is registered first, then the properties are sent, then the notifications. The
    // order is part of what the framework sees.
    EXPECT_EQ(ServerMethods(), (Methods{L"Register", L"RegisterProvider", L"SetProperties", L"SetNotification"}));
    EXPECT_EQ(vornstandin::CallsOf(L"SetProperties").at(0).args[0], L"{A3918AB7-7D4B-4195-B24A-ED6BC751F9BB}");

    // Argument 0 of the call is the GUID, so the table is argument 1.
    orva::unique_safearray properties = ArrayOf(L"SetProperties", 0, 1);
    ASSERT_TRUE(properties);
    ASSERT_EQ(SafeArrayGetDim(properties.get()), 2u);
    // Preset to -1, which no expected bound equals, so a bounds call that fails and writes nothing
    // is noticed.
    LONG lower = -1, upper = -1;
    SafeArrayGetLBound(properties.get(), 1, &lower);
    SafeArrayGetUBound(properties.get(), 1, &upper);
    EXPECT_EQ(lower, 0);
    EXPECT_EQ(upper, 3);  // four columns
    SafeArrayGetLBound(properties.get(), 2, &lower);
    SafeArrayGetUBound(properties.get(), 2, &upper);
    EXPECT_EQ(lower, 0);
    EXPECT_EQ(upper, 2);  // two properties and one chunk
    // The columns are provider name, entry name, value and a number that tells the kinds apart: 0
    // for a property, 1 for an XML chunk. The chunks follow the properties in the same table.
    const wchar_t* rows[3][4] = {{L"kaldara", L"version", L"7.1", L"0"},
                                 {L"kaldara", L"edition", L"pro", L"0"},
                                 {L"kaldara", L"state", L"<s a=\"1\"/>", L"1"}};
    for (LONG row = 0; row < 3; ++row) {
        for (LONG column = 0; column < 4; ++column) {
            SCOPED_TRACE(testing::Message() << "row " << row << " column " << column);
            // Started afresh for each cell, so a cell that cannot be read does not pass with the
            // type of the one before.
            VARTYPE type = VT_EMPTY;
            EXPECT_EQ(Cell(properties.get(), column, row, &type), rows[row][column]);
            // The VARIANT of the last column must really be VT_UI4. Comparing the text alone would
            // accept a string "0" as well.
            EXPECT_EQ(type, column == 3 ? VT_UI4 : VT_BSTR);
        }
    }

    // This table is an array of BSTR without VARIANT cells, and has two columns, provider name and
    // notification, with one row for each notification.
    orva::unique_safearray notifications = ArrayOf(L"SetNotification", 0, 1);
    ASSERT_TRUE(notifications);
    VARTYPE vt = VT_EMPTY;
    SafeArrayGetVartype(notifications.get(), &vt);
    EXPECT_EQ(vt, VT_BSTR);
    SafeArrayGetUBound(notifications.get(), 1, &upper);
    EXPECT_EQ(upper, 1);
    SafeArrayGetUBound(notifications.get(), 2, &upper);
    EXPECT_EQ(upper, 1);
    EXPECT_EQ(Cell(notifications.get(), 0, 0), L"kaldara");
    EXPECT_EQ(Cell(notifications.get(), 1, 0), L"first");
    EXPECT_EQ(Cell(notifications.get(), 0, 1), L"kaldara");
    EXPECT_EQ(Cell(notifications.get(), 1, 1), L"second");
}

// Names are not checked for repeats: each entry is a row of its own.
TEST_F(ConnectTest, RepeatedNamesAreSentAsTheyWereAdded)
{
    Connect();
    ProviderInfo info(L"kaldara");
    // The same name with two values: rows 0 and 1 must both be there, in the order of adding, and
    // neither value may replace the other.
    info.Properties.Add(L"version", L"1");
    info.Properties.Add(L"version", L"2");
    info.Notifications.Add(L"same");
    info.Notifications.Add(L"same");
    ASSERT_EQ(adaptor->CollectProviderInfo(info), S_OK);
    orva::unique_safearray properties = ArrayOf(L"SetProperties", 0, 1);
    ASSERT_TRUE(properties);
    EXPECT_EQ(Cell(properties.get(), 1, 0), L"version");
    EXPECT_EQ(Cell(properties.get(), 2, 0), L"1");
    EXPECT_EQ(Cell(properties.get(), 1, 1), L"version");
    EXPECT_EQ(Cell(properties.get(), 2, 1), L"2");
    // Two columns by two rows, so the repeated notification is not merged either.
    EXPECT_EQ(vornstandin::CallsOf(L"SetNotification").at(0).args[1], L"bstr[0:2][0:2]");
}

// The second send finds the provider registered and skips RegisterProvider. That knowledge belongs
// to the connection: the new server object has to be told again, so it must be forgotten on
// reconnection.
TEST_F(ConnectTest, RegisterProviderOncePerConnection)
{
    Connect();
    ASSERT_EQ(adaptor->CollectProviderInfo(SampleInfo()), S_OK);
    ASSERT_EQ(adaptor->CollectProviderInfo(SampleInfo()), S_OK);
    EXPECT_EQ(CountOf(L"RegisterProvider"), 1u);
    // A new connection registers again, and resends the saved copy.
    ASSERT_EQ(adaptor->ConnectToVORN(), 0);
    // SetProperties counts three: two explicit sends and the resend made by the second connection.
    // The second RegisterProvider must have gone to the new object, not the replaced one.
    EXPECT_EQ(CountOf(L"RegisterProvider"), 2u);
    EXPECT_EQ(CountOf(L"SetProperties"), 3u);
    EXPECT_EQ(vornstandin::CallsOf(L"RegisterProvider").at(1).object, vornstandin::LastServerSerial());
    EXPECT_TRUE(log.Has(1, "VornAdaptor::OnSuccesfullConnectToVOrn", "Trying to send last saved provider info"));
}

// Sends from several threads at once register the provider once.
TEST_F(ConnectTest, ConcurrentSendsRegisterTheProviderOnce)
{
    Connect();
    // The threads race for the first send, where the test for "already registered" and the
    // registration must act as one step. Split apart, two threads could both find it missing and
    // register twice.
    constexpr int kThreads = 8;
    std::vector<std::unique_ptr<orva_test::BackgroundCall<HRESULT>>> sends;
    for (int i = 0; i < kThreads; ++i)
        sends.push_back(std::make_unique<orva_test::BackgroundCall<HRESULT>>(
            [&] { return adaptor->CollectProviderInfo(SampleInfo()); }));
    // The wait is bounded so that a deadlock between senders fails the test and does not hang it.
    // Each of the eight sends still delivers its own tables, giving eight calls of both methods.
    for (auto& send : sends) {
        ASSERT_TRUE(send->WaitFor(20000));
        EXPECT_EQ(send->Get(), S_OK);
    }
    EXPECT_EQ(CountOf(L"RegisterProvider"), 1u);
    EXPECT_EQ(CountOf(L"SetProperties"), size_t(kThreads));
    EXPECT_EQ(CountOf(L"SetNotification"), size_t(kThreads));
}

// With neither properties nor chunks there is no empty table to send: SetProperties is left out,
// while RegisterProvider still comes first. The single notification gives two columns by one row.
TEST_F(ConnectTest, OnlyNotificationsMeansNoPropertiesCall)
{
    Connect();
    ProviderInfo info(L"kaldara");
    info.Notifications.Add(L"only");
    ASSERT_EQ(adaptor->CollectProviderInfo(info), S_OK);
    EXPECT_EQ(ServerMethods(), (Methods{L"Register", L"RegisterProvider", L"SetNotification"}));
    EXPECT_EQ(vornstandin::CallsOf(L"SetNotification").at(0).args[1], L"bstr[0:2][0:1]");
}

// One send on a shared connection. The arrange step runs just before the send, so it steers that
// call and not the ones before it.
struct ProviderCase {
    const char* name;
    std::function<void()> arrange;
    ProviderInfo info;
    HRESULT result;
    HRESULT told;  // S_OK: nobody told
    std::wstring text;
};

TEST_F(ConnectTest, ProviderFailuresInTheOrderOfTheirTests)
{
    // Each of the two is invalid for one reason only: a name without entries, and entries without
    // a name.
    ProviderInfo noEntries(L"kaldara");
    ProviderInfo noName(L"");
    noName.Properties.Add(L"version", L"1");
    // The cases follow the steps of a send: validation, RegisterProvider, SetProperties,
    // SetNotification. The death of the framework comes last because nothing here brings it back.
    // By then the provider is registered, so the first call to fail is SetProperties.
    const ProviderCase cases[] = {
        {"no entries", [] {}, noEntries, E_VORN_INVALID_ARGUMENT, E_VORN_INVALID_ARGUMENT,
         L"Provider info is not valid."},
        {"no name", [] {}, noName, E_VORN_INVALID_ARGUMENT, E_VORN_INVALID_ARGUMENT, L"Provider info is not valid."},
        {"RegisterProvider fails", [] { vornstandin::FailMethod(L"RegisterProvider", E_FAIL, 1); }, SampleInfo(),
         E_VORN_CALL_FAILED, E_VORN_CALL_FAILED,
         L"RegisterProvider call failed, not sending providerInfo. KelmGuid: a3918ab7-7d4b-4195-b24a-ed6bc751f9bb, "
         L"hr: 0x80004005"},
        {"SetProperties fails", [] { vornstandin::FailMethod(L"SetProperties", E_FAIL, 1); }, SampleInfo(),
         E_VORN_CALL_FAILED, E_VORN_CALL_FAILED, L"SetProperties call failed"},
        {"SetNotification fails", [] { vornstandin::FailMethod(L"SetNotification", E_FAIL, 1); }, SampleInfo(),
         E_VORN_CALL_FAILED, E_VORN_CALL_FAILED, L"SetNotification call failed, not sending providerInfo"},
        {"the framework died", [] { vornstandin::Die(0); }, SampleInfo(), E_VORN_CALL_FAILED, E_VORN_CALL_FAILED,
         L"SetProperties call failed"},
    };
    // Connected once for all the cases, since the counts at the end depend on what one case leaves
    // for the next. Reordering the table changes them.
    Connect();
    for (const ProviderCase& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = Errors().size();
        c.arrange();
        EXPECT_EQ(adaptor->CollectProviderInfo(c.info), c.result);
        const auto errors = Errors();
        ASSERT_EQ(errors.size(), before + 1);
        EXPECT_EQ(errors.back().hr, c.told);
        EXPECT_EQ(errors.back().text, c.text);
    }
    // After the failed RegisterProvider the next send registered again; after
    // that, the provider stayed registered.
    EXPECT_EQ(CountOf(L"RegisterProvider"), 2u);
    // Only the SetNotification case gets that far. The two invalid ones send nothing, a failed
    // RegisterProvider ends the send, and a failed SetProperties keeps the notifications from
    // being sent.
    EXPECT_EQ(CountOf(L"SetNotification"), 1u);
}

TEST_F(ConnectTest, WithoutAGuidNothingIsSent)
{
    adaptor->SetNotificationPeer(&peer);
    // Type 1049 connects without InitGuid, so the connection itself does not need a GUID. The
    // provider calls are made under that GUID, so the send is refused before RegisterProvider and
    // the peer is told.
    adaptor->SetKelmType(1049);
    ASSERT_EQ(adaptor->ConnectToVORN(), 0);
    EXPECT_EQ(adaptor->CollectProviderInfo(SampleInfo()), E_VORN_PROVIDER_INFO);
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors()[0].text, L"Kelm: 1049, has no GUID defined or GUID was not set yet, not sending providerInfo");
    EXPECT_EQ(CountOf(L"RegisterProvider"), 0u);
}

TEST_F(ConnectTest, NotConnectedSavesAndTellsNobody)
{
    adaptor->SetNotificationPeer(&peer);
    // Being unconnected is an expected state and not an error for the peer: the information is
    // kept for the next connection, and only the return value and the log tell of it.
    EXPECT_EQ(adaptor->CollectProviderInfo(SampleInfo()), E_VORN_NOT_CONNECTED);
    EXPECT_EQ(log.MessagesOf("VornAdaptor::CollectProviderInfo"), (std::vector<std::string>{"Called"}));
    EXPECT_EQ(log.MessagesOf("VornAdaptor::SendProviderInfo"), (std::vector<std::string>{"Provider info saved"}));
    EXPECT_TRUE(Errors().empty());
    // An invalid one does not replace the saved copy.
    EXPECT_EQ(adaptor->CollectProviderInfo(ProviderInfo(L"")), E_VORN_INVALID_ARGUMENT);
    // The exactly one SetProperties proves two things: the copy saved before the connection is
    // sent by connecting, and the invalid information given in between neither replaced nor erased
    // it.
    adaptor->SetKelmType(13);
    adaptor->InitGuid();
    ASSERT_EQ(adaptor->ConnectToVORN(), 0);
    EXPECT_EQ(CountOf(L"SetProperties"), 1u);
    EXPECT_TRUE(log.Has(1, "VornAdaptor::SendProviderInfo", "Send last provider info flag was set. Clearing it"));
}

// A peer may call back into the adaptor from what it is told.
TEST_F(ConnectTest, APeerMayCallBackIntoTheAdaptor)
{
    // Both actions enter CollectProviderInfo while the adaptor is still inside the call that
    // notifies the peer. A lock held during the notification that the send also needs would block
    // here for good.
    peer.SetAction(PeerCall::Connect, [&] { adaptor->CollectProviderInfo(SampleInfo()); });
    peer.SetAction(PeerCall::AdaptorError, [&] { adaptor->CollectProviderInfo(SampleInfo()); });
    // Run on another thread so that a deadlock shows as an expired wait with a message.
    orva_test::BackgroundCall<HRESULT> init([&] { return adaptor->Init(13, &peer); });
    ASSERT_TRUE(init.WaitFor(20000)) << "Init hung with a peer calling back";
    EXPECT_EQ(init.Get(), S_OK);
    // Sent from OnConnect, and the copy it saved sent again by the connection.
    EXPECT_EQ(CountOf(L"SetProperties"), 2u);
    // Limited to one failure, which matters: the peer answers the error with another send, and if
    // that failed too it would be told again, and so on without end.
    vornstandin::FailMethod(L"SetProperties", E_FAIL, 1);
    orva_test::BackgroundCall<HRESULT> send([&] { return adaptor->CollectProviderInfo(SampleInfo()); });
    ASSERT_TRUE(send.WaitFor(20000)) << "CollectProviderInfo hung with a peer calling back";
    // The outer call keeps its own failure although the send made from the error callback
    // succeeded. The count goes from 2 to 4: the failed call and the one from the callback.
    EXPECT_EQ(send.Get(), E_VORN_CALL_FAILED);
    EXPECT_EQ(CountOf(L"SetProperties"), 4u);
    ASSERT_EQ(adaptor->Stop(), S_OK);
}

// ---- end to end ----

// Through real secure activation of the stand-in registered as the framework,
// in this process and as the local server.
class ConnectEndToEnd : public testing::TestWithParam<adaptor_test::Where> {};

TEST_P(ConnectEndToEnd, SecureActivationRegistersAndStopUndoesIt)
{
    // The thread joins the multithreaded apartment before anything is activated. The block that
    // follows ends before CoUninitialize, so the objects in it are destroyed while COM is still
    // initialized.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    {
        SentrelControl sentrel;
        adaptor_test::FrameworkRegistration registration(GetParam());
        ASSERT_EQ(registration.result, S_OK);
        // Cleared after the registration, so the list of calls compared below starts with the
        // adaptor's own.
        vornstandin::Reset();
        ASSERT_TRUE(orva::test::CountOleAllocationsOf(vornstandin::Module()));
        orva::test::OleAllocScope allocations;
        // Declared outside the adaptor's block: the peer has to outlive the adaptor that reports
        // to it, and its events are read after the adaptor is gone.
        RecordingPeer peer;
        {
            VornAdaptor adaptor;
            ASSERT_EQ(adaptor.Init(13, &peer), S_OK);
            EXPECT_EQ(adaptor.CollectProviderInfo(SampleInfo()), S_OK);
            // The activation had the file checked, and the path checked is that of the server
            // registered for this run.
            EXPECT_EQ(sentrel.LastCheck().path, registration.Path());
            EXPECT_EQ(vornstandin::ClientReferencesHeld(), 1);
            EXPECT_EQ(adaptor.Stop(), S_OK);
        }
        // Compared after the adaptor's destruction, so the list also shows that the destructor
        // adds no second Unregister after Stop.
        EXPECT_EQ(ServerMethods(), (Methods{L"Register", L"RegisterProvider", L"SetProperties", L"SetNotification",
                                            L"UnRegisterProvider", L"Unregister"}));
        EXPECT_EQ(vornstandin::ClientReferencesHeld(), 0);
        EXPECT_EQ(vornstandin::LiveObjects(VORN_OBJECT_SERVER), 0);
        EXPECT_EQ(peer.Count(PeerCall::Connect), 1u);
        vornstandin::Reset();
    }
    CoUninitialize();
}

// The same test runs against the in-process server and the local server, and expects identical
// calls from both.
INSTANTIATE_TEST_SUITE_P(Servers, ConnectEndToEnd,
                         testing::Values(adaptor_test::Where::InProcess, adaptor_test::Where::LocalServer),
                         adaptor_test::WhereName);

}  // namespace
