/*
 * Checks the text and the HRESULT that CBlyException and CBlyMemoryException carry, and that a
 * CBlyCritSectionLock lets go during stack unwinding. Expected messages are built at run time by
 * SystemText and Expected, so they follow the language of the machine. The parameterised cases
 * combine caller text with the system description, and the length tests pin the limit of 255
 * characters.
 */
#include "common/blycritsection.h"
#include "common/blyexception.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace {

// The system's own text for hr as the message would carry it, or "" when the
// system has none.
std::string SystemText(HRESULT hr, DWORD room = 255)
{
    // Zeroed and one larger than the default room, so the text stays terminated. A caller's room
    // must not exceed 256.
    char buffer[256] = {};
    // IGNORE_INSERTS keeps placeholders such as %1 as text; without it FormatMessageA would look
    // for arguments, and none are passed.
    if (!FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(hr),
                        MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buffer, room, nullptr))
        return "";
    std::string text = buffer;
    // System messages usually end in a line break, which is trimmed here together with blanks and
    // tabs. The emptiness test has to come first, because back() on an empty string is undefined.
    while (!text.empty() && std::string(" \t\r\n").find(text.back()) != std::string::npos)
        text.pop_back();
    return text;
}

std::string Expected(HRESULT hr)
{
    std::string text = SystemText(hr);
    if (!text.empty())
        return text;
    char buffer[64];
    snprintf(buffer, sizeof buffer, "Unknown error: 0x%lx", static_cast<unsigned long>(hr));
    return buffer;
}

}  // namespace

TEST(CBlyMemoryException, CarriesOutOfMemoryWithTheSystemText)
{
    try {
        throw CBlyMemoryException();
    } catch (const std::exception& e) {
        // Catching the standard base and casting down shows that generic handlers see the same
        // object and its text.
        const auto* bly = dynamic_cast<const CBlyException*>(&e);
        ASSERT_NE(bly, nullptr);
        EXPECT_EQ(bly->hr(), E_OUTOFMEMORY);
        // Without this guard an absent system text would turn the next comparison into one with an
        // empty string.
        ASSERT_FALSE(SystemText(E_OUTOFMEMORY).empty());
        EXPECT_EQ(std::string(e.what()), SystemText(E_OUTOFMEMORY));
        const std::string what = e.what();
        EXPECT_TRUE(what.back() != '\n' && what.back() != '\r');
    }
    EXPECT_THROW(throw CBlyMemoryException(), CBlyMemoryException);
    EXPECT_THROW(throw CBlyMemoryException(), CBlyException);
}

TEST(CBlyException, CopyKeepsCodeAndMessage)
{
    CBlyException original(E_FAIL, "copied", false);
    CBlyException copy(original);
    EXPECT_EQ(copy.hr(), E_FAIL);
    EXPECT_STREQ(copy.what(), "copied");
}

struct MessageCase {
    HRESULT hr;
    const char* text;
    bool withSystemText;
};

class CBlyExceptionMessage : public ::testing::TestWithParam<MessageCase> {};

TEST_P(CBlyExceptionMessage, TextThenSystemDescription)
{
    const MessageCase& c = GetParam();
    CBlyException e(c.hr, c.text, c.withSystemText);
    std::string expected;
    // E_ABORT with "Aborted" gives "Aborted : " and the description; a null text drops the
    // separator too. With neither text nor description the fixed sentence is left.
    if (!c.withSystemText)
        expected = c.text ? c.text : "Unknown exception.";
    else
        expected = (c.text ? std::string(c.text) + " : " : std::string()) + Expected(c.hr);
    EXPECT_EQ(std::string(e.what()), expected);
}

// 0xA0580001 has the customer bit set: no system has a text for it.
INSTANTIATE_TEST_SUITE_P(Cases, CBlyExceptionMessage,
                         ::testing::Values(MessageCase{E_FAIL, nullptr, false}, MessageCase{E_FAIL, "plain", false},
                                           MessageCase{E_OUTOFMEMORY, nullptr, true},
                                           MessageCase{E_OUTOFMEMORY, "Allocating", true},
                                           MessageCase{E_ABORT, "Aborted", true},
                                           MessageCase{static_cast<HRESULT>(0xA0580001), nullptr, true},
                                           MessageCase{static_cast<HRESULT>(0xA0580001), "Custom", true}));

TEST(CBlyExceptionMessageLimits, UnknownCodeReadsInLowerCaseHex)
{
    const HRESULT noText = static_cast<HRESULT>(0xA0580001);
    ASSERT_TRUE(SystemText(noText).empty());
    // The temporary lives until the end of the full statement, so the pointer from what() is still
    // valid during the comparison.
    EXPECT_STREQ(CBlyException(noText).what(), "Unknown error: 0xa0580001");
}

struct LongTextCase {
    size_t length;
    bool separator;  // " : " between the text and the system part
};

class CBlyExceptionLongText : public ::testing::TestWithParam<LongTextCase> {};

TEST_P(CBlyExceptionLongText, CutsToTheRoomLeft)
{
    const LongTextCase& c = GetParam();
    const std::string text(c.length, 'x');
    CBlyException e(E_OUTOFMEMORY, text.c_str(), true);
    const std::string message = e.what();
    ASSERT_LE(message.size(), 255u);
    // The caller's text takes precedence over the description: of 200 characters all stay and 55
    // are left for the rest, of 400 the first 255 stay.
    const size_t kept = c.length < 255 ? c.length : 255;
    EXPECT_EQ(message.substr(0, kept), text.substr(0, kept));
    const std::string rest = message.substr(kept);
    // The separator appears only if something can follow it. 251 + 3 = 254 leaves one character
    // for the description, while 252 + 3 = 255 leaves none, so there the description follows the
    // text directly.
    if (c.separator)
        EXPECT_EQ(rest.substr(0, 3), " : ");
    else
        EXPECT_NE(rest.substr(0, 1), " ");
    if (c.length >= 255)
        EXPECT_TRUE(rest.empty());
    else
        EXPECT_FALSE(rest.empty());  // whatever fits of the description or the fallback
}

INSTANTIATE_TEST_SUITE_P(Lengths, CBlyExceptionLongText,
                         ::testing::Values(LongTextCase{200, true}, LongTextCase{251, true}, LongTextCase{252, false},
                                           LongTextCase{254, false}, LongTextCase{255, false},
                                           LongTextCase{400, false}));

TEST(CBlyExceptionMessageLimits, WithoutSystemTextCutsTo255)
{
    const std::string text(300, 'y');
    CBlyException e(E_FAIL, text.c_str(), false);
    EXPECT_EQ(std::string(e.what()), text.substr(0, 255));
}

TEST(CBlyCritSectionLock, ReleasesWhenAnExceptionLeavesTheScope)
{
    CBlyCritSection section;
    try {
        CBlyCritSectionLock lock(section);
        throw CBlyException(E_FAIL, "leave", false);
    } catch (const CBlyException&) {
    }

    // Another thread gets in only when the lock was let go.
    std::promise<void> entered;
    std::future<void> done = entered.get_future();
    std::thread other([&] {
        CBlyCritSectionLock lock(section);
        entered.set_value();
    });
    // The wait has a limit, so a lock that is still held ends in a failure and not in a hang.
    if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
        other.join();
    } else {
        other.detach();
        FAIL() << "the lock was still held";
    }
}
