// Feature events from the feature-state library (its stand-in, loaded from
// the program's folder as the adaptor loads it) forwarded to the framework.

#include "vornadaptor/vornadaptor.h"

#include "vornadaptor_test_support.h"

#include "kelmis/featurestandin.h"
#include "support/background_call.h"
#include "support/log_capture.h"
#include "support/ole_alloc_counter.h"
#include "support/recording_peer.h"
#include "support/wait_until.h"

#include <process.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using adaptor_test::Factory;
using kelmis_test::FeatureStandIn;
using orva_test::LogCapture;
using orva_test::PeerCall;
using orva_test::RecordingPeer;

namespace {

class FeatureTest : public orva_test::StandinFixture {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(StandinFixture::SetUp());
        features.emplace();
        adaptor = adaptor_test::MakeAdaptor(factory);
    }
    void TearDown() override
    {
        adaptor.reset();
        void* context = nullptr;
        TavkelmisEventCallback callback = nullptr;
        EXPECT_FALSE(features->registration(&context, &callback)) << "the destroyed adaptor is still registered";
        features.reset();
        EXPECT_EQ(vornstandin::ClientReferencesHeld(), 0);
        StandinFixture::TearDown();
    }

    // The event as the library hands it over; false when nothing is registered.
    bool Fire(const wchar_t* text1, const wchar_t* text2, std::int32_t value, const wchar_t* text3,
              const wchar_t* text4, HRESULT& result)
    {
        // The return value tells whether there was a callback to fire at; what the callback
        // answered comes back through result. The two must not be mixed up, because result keeps
        // its old value when nothing is registered.
        return features->fireEventOnThread(text1, text2, value, text3, text4, 20000, &result) != FALSE;
    }

    Factory factory;
    std::optional<FeatureStandIn> features;
    LogCapture log;
    RecordingPeer peer;
    std::unique_ptr<VornAdaptor> adaptor;
};

TEST_F(FeatureTest, InitRegistersTheAdaptorAndStopRemovesIt)
{
    ASSERT_EQ(adaptor->Init(13, &peer), S_OK);
    void* context = nullptr;
    TavkelmisEventCallback callback = nullptr;
    ASSERT_TRUE(features->registration(&context, &callback));
    // The context the library hands back is the adaptor's own address. That is why the
    // registration must be gone before the adaptor is.
    EXPECT_EQ(context, adaptor.get());
    EXPECT_NE(callback, nullptr);
    ASSERT_EQ(adaptor->Stop(), S_OK);
    // Removed before the context went: no event can reach a deleted context.
    EXPECT_FALSE(features->registration(&context, &callback));
}

// The framework's answer to one event and what becomes of it. S_FALSE counts as success and
// reaches the library as S_OK; a failure becomes E_VORN_CALL_FAILED and is told to the peer.
struct AnswerCase {
    const char* name;
    HRESULT framework;  // S_OK: not steered
    HRESULT result;
    bool peerTold;
};

TEST_F(FeatureTest, AnEventReachesTheFrameworkWithTheKelmType)
{
    const AnswerCase cases[] = {
        {"success", S_OK, S_OK, false},
        {"S_FALSE is success", S_FALSE, S_OK, false},
        {"a failure", E_ACCESSDENIED, E_VORN_CALL_FAILED, true},
    };
    ASSERT_EQ(adaptor->Init(13, &peer), S_OK);
    for (const AnswerCase& c : cases) {
        // A count of 0 steers no call, for the plain success case; otherwise exactly the next call
        // returns the code. S_FALSE goes the same way although it is no failure.
        vornstandin::FailMethod(L"LogFeatureEvent", c.framework, c.framework == S_OK ? 0 : 1);
        const size_t before = vornstandin::CallsOf(L"LogFeatureEvent").size();
        const size_t toldBefore = peer.EventsOf(PeerCall::AdaptorError).size();
        // Preset to a code that no case expects, so an answer that is not written cannot pass as a
        // success.
        HRESULT hr = E_UNEXPECTED;
        ASSERT_TRUE(Fire(L"feature", L"state", 7, L"detail", L"on", hr)) << c.name;
        EXPECT_EQ(hr, c.result) << c.name;
        const auto calls = vornstandin::CallsOf(L"LogFeatureEvent");
        ASSERT_EQ(calls.size(), before + 1) << c.name;
        // The type given to Init is put in front of the five values of the event. Texts are
        // recorded in quotes, numbers without.
        EXPECT_EQ(calls.back().args,
                  (std::vector<std::wstring>{L"13", L"\"feature\"", L"\"state\"", L"7", L"\"detail\"", L"\"on\""}))
            << c.name;
        const auto told = peer.EventsOf(PeerCall::AdaptorError);
        ASSERT_EQ(told.size(), toldBefore + (c.peerTold ? 1 : 0)) << c.name;
        if (c.peerTold) {
            EXPECT_EQ(told.back().hr, E_VORN_CALL_FAILED) << c.name;
            // The peer gets a general text and code. The framework's own code, 0x80070005 for
            // E_ACCESSDENIED, is found only in the log.
            EXPECT_EQ(told.back().text, L"LogFeatureEvent call failed") << c.name;
            EXPECT_TRUE(log.Has(4, "VornAdaptor::FeatureTelemetryLogEvent", "Failed LogFeatureEvent, hr=0x80070005"))
                << c.name;
        }
    }
}

TEST_F(FeatureTest, NullTextsArriveAsNullTexts)
{
    ASSERT_EQ(adaptor->Init(13, &peer), S_OK);
    HRESULT hr = E_UNEXPECTED;
    ASSERT_TRUE(Fire(nullptr, L"b", 0, nullptr, nullptr, hr));
    EXPECT_EQ(hr, S_OK);
    const auto calls = vornstandin::CallsOf(L"LogFeatureEvent");
    ASSERT_EQ(calls.size(), 1u);
    // An unquoted null is a null pointer; an empty text or the word itself would stand in quotes.
    // The log line must cope with the same null texts, and prints them as (null).
    EXPECT_EQ(calls[0].args, (std::vector<std::wstring>{L"13", L"null", L"\"b\"", L"0", L"null", L"null"}));
    EXPECT_TRUE(log.Has(1, "VornAdaptor::FeatureTelemetryLogEvent", "Calling LogFeatureEvent (null)_b (null)"));
}

TEST_F(FeatureTest, WithoutAServerObjectTheEventIsNotConnected)
{
    // The framework cannot be reached: the adaptor runs, retrying, without a server object.
    factory.SetFailure(E_ABORT);
    // Init still succeeds, and the event callback is registered although there is no server
    // object. An event can therefore arrive before the first connection and must be refused, not
    // forwarded through a null pointer.
    factory.Script({Factory::Next::Fail});
    ASSERT_EQ(adaptor->Init(13, &peer), S_OK);
    // Preset to success here, since the expected answer is a failure.
    HRESULT hr = S_OK;
    ASSERT_TRUE(Fire(L"a", L"b", 1, L"c", L"d", hr));
    EXPECT_EQ(hr, E_VORN_NOT_CONNECTED);
    EXPECT_TRUE(log.Has(4, "VornAdaptor::FeatureTelemetryLogEvent", "Not connected to VORN, call failed"));
    EXPECT_TRUE(vornstandin::CallsOf(L"LogFeatureEvent").empty());
}

// ---- the adaptor's end while events run ----

// One event on a thread of the library's own: whether it reached a callback, and its result.
struct Fired {
    BOOL fired = FALSE;
    HRESULT hr = E_PENDING;
};

Fired FireOnLibraryThread(FeatureStandIn& features)
{
    Fired result;
    result.fired = features.fireEventOnThread(L"a", L"b", 1, L"c", L"d", 40000, &result.hr);
    return result;
}

TEST_F(FeatureTest, StopWaitsForAnEventInsideTheAdaptorWhenTheLibraryDoesNot)
{
    ASSERT_EQ(adaptor->Init(13, &peer), S_OK);
    features->setWaitForCallbacks(FALSE);
    const orva::unique_event release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    vornstandin::HoldMethod(L"LogFeatureEvent", release.get(), 1);
    orva_test::BackgroundCall<Fired> event([this] { return FireOnLibraryThread(*features); });
    ASSERT_TRUE(vornstandin::WaitForCalls(L"LogFeatureEvent", 1, 20000));

    orva_test::BackgroundCall<HRESULT> stop([this] { return adaptor->Stop(); });
    ASSERT_TRUE(orva::test::WaitUntil([this] { return features->callCount("kisSetLogEvent") >= 2; }, 20000))
        << "no removal";
    // The library let the removal return with the event still inside the adaptor.
    EXPECT_FALSE(stop.WaitFor(300)) << "Stop went on while an event was inside the adaptor";
    EXPECT_TRUE(vornstandin::CallsOf(L"Unregister").empty());

    SetEvent(release.get());
    ASSERT_TRUE(event.WaitFor(30000));
    EXPECT_TRUE(event.Get().fired);
    EXPECT_EQ(event.Get().hr, S_OK);
    ASSERT_TRUE(stop.WaitFor(30000));
    EXPECT_EQ(stop.Get(), S_OK);
    EXPECT_EQ(vornstandin::CallsOf(L"Unregister").size(), 1u);
    EXPECT_FALSE(features->registration(nullptr, nullptr));
}

// The library took the callback before the removal and calls it only after
// the adaptor's end: the event touches nothing of the adaptor.
TEST_F(FeatureTest, AnEventThatArrivesAfterTheAdaptorsEndFindsNothing)
{
    for (const bool destroyed : {false, true}) {
        SCOPED_TRACE(destroyed ? "destroyed" : "stopped");
        if (!adaptor)
            adaptor = adaptor_test::MakeAdaptor(factory);
        ASSERT_EQ(adaptor->Init(13, &peer), S_OK);
        features->setWaitForCallbacks(FALSE);
        const orva::unique_event entered(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        const orva::unique_event release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        ASSERT_TRUE(features->holdEvents(entered.get(), release.get()));
        orva_test::BackgroundCall<Fired> late([this] { return FireOnLibraryThread(*features); });
        ASSERT_EQ(WaitForSingleObject(entered.get(), 20000), WAIT_OBJECT_0);
        features->holdEvents(nullptr, nullptr);

        EXPECT_EQ(adaptor->Stop(), S_OK);
        EXPECT_FALSE(features->registration(nullptr, nullptr));
        if (destroyed)
            adaptor.reset();
        SetEvent(release.get());
        ASSERT_TRUE(late.WaitFor(30000));
        EXPECT_TRUE(late.Get().fired);
        EXPECT_EQ(late.Get().hr, E_VORN_NOT_CONNECTED);
        EXPECT_TRUE(vornstandin::CallsOf(L"LogFeatureEvent").empty());
        EXPECT_TRUE(log.Has(4, "VornAdaptor::FeatureTelemetryLogEvent", "Not connected to VORN, call failed"));
        adaptor.reset();
    }
}

// An event whose report reaches a peer that stops the adaptor: the end waits
// for other events, not for the one it runs in.
TEST_F(FeatureTest, AnEventMayStopTheAdaptorFromInside)
{
    for (const BOOL libraryWaits : {TRUE, FALSE}) {
        SCOPED_TRACE(libraryWaits ? "the library waits" : "the library does not wait");
        if (!adaptor)
            adaptor = adaptor_test::MakeAdaptor(factory);
        ASSERT_EQ(adaptor->Init(13, &peer), S_OK);
        features->setWaitForCallbacks(libraryWaits);
        vornstandin::FailMethod(L"LogFeatureEvent", E_ACCESSDENIED, 1);
        std::atomic<HRESULT> stopped{E_PENDING};
        peer.SetAction(PeerCall::AdaptorError, [&] { stopped = adaptor->Stop(); });
        orva_test::BackgroundCall<Fired> event([this] { return FireOnLibraryThread(*features); });
        ASSERT_TRUE(event.WaitFor(30000)) << "the adaptor's end waited for the event it runs in";
        peer.SetAction(PeerCall::AdaptorError, {});
        EXPECT_TRUE(event.Get().fired);
        EXPECT_EQ(event.Get().hr, E_VORN_CALL_FAILED);
        EXPECT_EQ(stopped.load(), S_OK);
        EXPECT_FALSE(adaptor->HasContext());
        EXPECT_FALSE(features->registration(nullptr, nullptr));
        adaptor.reset();
    }
}

// The library is refused at Stop, after its removal entry was found: the
// removal is made all the same.
struct RefusalCase {
    const char* name;
    std::function<void(FeatureStandIn&)> steer;
    const char* thrown;
};

TEST_F(FeatureTest, StopRemovesTheCallbackFromALibraryItThenRefuses)
{
    const RefusalCase cases[] = {
        {"a changed version", [](FeatureStandIn& f) { f.setVersion("2.0.2.0"); },
         "Non-supported tavkelmis.dll version"},
        {"no version text", [](FeatureStandIn& f) { f.setVersion(nullptr); }, "Non-supported tavkelmis.dll version"},
        {"no kisGetAPIVersion", [](FeatureStandIn& f) { f.hideEntry("kisGetAPIVersion"); }, "GetAPIVersion not found"},
        {"no kisReleaseInstance", [](FeatureStandIn& f) { f.hideEntry("kisReleaseInstance"); },
         "kisGetInstance/kisReleaseInstance not found"},
        {"no instance", [](FeatureStandIn& f) { f.setNullInstance(TRUE); }, "kisGetInstance failed"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        features->reset();
        if (!adaptor)
            adaptor = adaptor_test::MakeAdaptor(factory);
        ASSERT_EQ(adaptor->Init(13, &peer), S_OK);
        ASSERT_TRUE(features->registration(nullptr, nullptr));
        c.steer(*features);
        EXPECT_EQ(adaptor->Stop(), S_OK);
        EXPECT_FALSE(features->registration(nullptr, nullptr)) << "the refused library keeps the callback";
        EXPECT_TRUE(
            log.Has(4, "VornAdaptor::SetFeatureTelemetryCB", std::string("Failed to load tavkelmis.dll: ") + c.thrown));
        adaptor.reset();
    }
    features->reset();
}

// Events keep coming on the library's threads while the adaptor stops: each
// is forwarded, refused as not connected, or finds nothing registered.
struct EventStream {
    FeatureStandIn* features = nullptr;
    // The three fields below are shared by the firing thread and the test's thread, so they are
    // atomic.
    std::atomic<bool> stop{false};
    // Answers other than "forwarded" and "not connected". They are counted and not asserted on
    // this thread, and the test checks the number once the thread has ended.
    std::atomic<int> odd{0};
    std::atomic<int> fired{0};

    static unsigned __stdcall Run(void* arg)
    {
        auto* s = static_cast<EventStream*>(arg);
        while (!s->stop.load()) {
            HRESULT hr = S_OK;
            // A false return means nothing is registered, which is expected once Stop has removed
            // the adaptor. The loop simply tries again until it is told to stop.
            if (s->features->fireEventOnThread(L"a", L"b", 1, L"c", L"d", 20000, &hr)) {
                ++s->fired;
                if (hr != S_OK && hr != E_VORN_NOT_CONNECTED)
                    ++s->odd;
            }
        }
        return 0;
    }
};

TEST_F(FeatureTest, EventsWhileTheAdaptorStopsAreForwardedOrDropped)
{
    ASSERT_EQ(adaptor->Init(13, &peer), S_OK);
    EventStream stream;
    stream.features = &*features;
    orva::unique_handle thread(
        reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &EventStream::Run, &stream, 0, nullptr)));
    ASSERT_TRUE(thread);
    orva::test::WaitUntil([&] { return stream.fired.load() >= 3; }, 20000);
    EXPECT_EQ(adaptor->Stop(), S_OK);
    adaptor.reset();
    stream.stop = true;
    ASSERT_EQ(WaitForSingleObject(thread.get(), 30000), WAIT_OBJECT_0);
    EXPECT_GE(stream.fired.load(), 3);
    EXPECT_EQ(stream.odd.load(), 0);
}

}  // namespace
