// The settings message: how the host's tree is placed in the document, the
// key masking for the debug log, and round trips with a host that answers as
// the real one does (Lock, ReadMessage, FreeMessage, Unlock, Respond) from a
// Win32 thread of its own.
#include "client/communicator_testing.h"
#include "client/exports.h"
#include "client/servercommunicator.h"
#include "client/settingsmessage.h"

#include "client/communicator_threads.h"
#include "common/blystr.h"
#include "common/moduledebuglog.h"
#include "support/background_call.h"
#include "support/module_debug_log_file.h"
#include "support/test_files.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

using communicator_test::JobThread;
using orva::test::WaitUntil;

namespace {

constexpr char kKey[] = "0123456789abcdef0123456789ABCDEF";  // 32 characters
constexpr char kReplyKey1[] = "reply-key-one-secret";
constexpr char kReplyKey2[] = "reply-key-two-secret";

// A settings tree as the host builds it: names in BlyStrs, every node and
// child list kept until the tree goes.
class Tree {
public:
    // The name and the child list are copied into the tree, so a caller may pass temporaries for
    // both. The text pointer is stored as it is and must outlive the tree. A null name stays a
    // null pointer in the node, which lets a test build nameless nodes; "" gives an empty name
    // instead.
    BlySettings* Node(const char* name, int kind, int number, const wchar_t* text,
                      std::initializer_list<BlySettings*> children = {})
    {
        m_names.emplace_back();
        if (name)
            m_names.back().Assign(static_cast<int>(std::strlen(name)), name);
        m_children.emplace_back(children);
        // An empty list becomes a null array with count 0. Otherwise the array points into the
        // vector just stored, so that vector must not be changed afterwards.
        m_nodes.push_back(BlySettings{name ? m_names.back().c_str() : nullptr, kind, text, number,
                                      m_children.back().empty() ? nullptr : m_children.back().data(),
                                      static_cast<int32_t>(m_children.back().size())});
        return &m_nodes.back();
    }
    // Kind 0 carries no value. What makes a node an attribute is a leading dot in its name and not
    // its kind, so Element(".x") would give an attribute too.
    BlySettings* Element(const char* name, std::initializer_list<BlySettings*> children = {})
    {
        return Node(name, 0, 0, nullptr, children);
    }
    BlySettings* Number(const char* name, int number) { return Node(name, 1, number, nullptr); }
    BlySettings* Text(const char* name, const wchar_t* text) { return Node(name, 2, 0, text); }
    // A "DEK" element carrying the key in its "param" attribute.
    BlySettings* Key(const wchar_t* key) { return Element("DEK", {Text(".param", key)}); }

private:
    // Nodes point at names, at child arrays and at one another. Adding at the end of a deque
    // leaves the addresses of its elements as they are; a vector would move them when it grows and
    // leave the earlier pointers dangling.
    std::deque<BlyStr> m_names;
    std::deque<std::vector<BlySettings*>> m_children;
    std::deque<BlySettings> m_nodes;
};

std::string Printed(const TiXmlNode& node, const char* indent = "")
{
    // With the line break and, by default, the indent empty, the whole node comes out on one line,
    // so the tests can compare it with a plain string.
    TiXmlPrinter printer;
    printer.SetIndent(indent);
    printer.SetLineBreak("");
    node.Accept(&printer);
    return printer.CStr();
}

// The element a node builds, printed on one line.
std::string Built(const BlySettings* node, bool* ok = nullptr)
{
    TiXmlElement element("top");
    // The text is returned even when the build is refused. A caller that cares about the refusal
    // has to pass ok.
    const bool built = SettingsNodeToElement(node, &element);
    if (ok)
        *ok = built;
    return Printed(element);
}

// Reads the number from the param attribute of sequenceID below the brinmor root. A missing root,
// element or attribute gives -1; a param that isn't a number gives 0, as atoi does.
int SequenceOf(const std::string& text)
{
    TiXmlDocument document;
    document.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
    const TiXmlElement* root = document.FirstChildElement("brinmor");
    const TiXmlElement* sequence = root ? root->FirstChildElement("sequenceID") : nullptr;
    const char* param = sequence ? sequence->Attribute("param") : nullptr;
    return param ? std::atoi(param) : -1;
}

std::string ReplyText(int sequence, const std::string& body)
{
    // The request's sequence number goes back in the reply, which ties the reply to the sender
    // waiting for it. The body is inserted unescaped, so it must already be well-formed markup.
    return "<?xml version=\"1.0\" encoding=\"utf-8\" ?><brinmor><sequenceID param=\"" + std::to_string(sequence) +
           "\" />" + body + "</brinmor>";
}

// The host: on a Win32 thread of its own takes every message out and answers
// each with answer(sequence, request text), until count were answered (or,
// with awaited, until one holding that text was).
class Host {
public:
    using Answer = std::function<std::string(int sequence, const std::string& request)>;

    // The communicator is captured by reference and must outlive the job; the answer, the count
    // and the awaited text are copied. With awaited set, count plays no part.
    Host(ServerCommunicator& communicator, Answer answer, int count = 1, std::string awaited = std::string())
    {
        m_job = m_thread.Post([this, &communicator, answer, count, awaited] {
            // The lambda is one polling pass and returns true when the host is done. A pass
            // empties the message list, answers what it took and then decides whether to go on.
            WaitUntil([&] {
                std::vector<std::string> taken;
                // Messages are taken out between Lock and Unlock, but answered after Unlock, so
                // neither the answer callback nor Respond runs with the lock held.
                communicator.Lock();
                char* text = nullptr;
                unsigned int length = 0;
                while (communicator.ReadMessage(&text, &length, true)) {
                    // The text is copied by its length before FreeMessage gives the buffer back;
                    // after that call the pointer must not be used.
                    taken.emplace_back(text, length);
                    communicator.FreeMessage(text);
                }
                communicator.Unlock();
                for (const auto& request : taken) {
                    m_requests.push_back(request);
                    communicator.Respond(answer(SequenceOf(request), request).c_str());
                }
                if (!awaited.empty()) {
                    // The search covers the requests of earlier passes too, and the pass has
                    // already answered everything it took, so the awaited request has its reply
                    // before the host stops.
                    for (const auto& request : m_requests)
                        if (request.find(awaited) != std::string::npos)
                            return true;
                    return false;
                }
                // One pass may take out more messages than were asked for, hence at least count
                // and not exactly count.
                return static_cast<int>(m_requests.size()) >= count;
            });
        });
    }
    // The texts the host took out, once it answered all it waited for.
    const std::vector<std::string>& Requests(DWORD timeoutMs = 30000)
    {
        // The job fills the list without a lock, so it may be read only after the job has ended.
        // EXPECT is used because ASSERT can't stand in a function that returns a value. After a
        // timeout the test has failed, and the list is returned as it stands.
        EXPECT_TRUE(m_job->Wait(timeoutMs)) << "the host did not answer in time";
        return m_requests;
    }

private:
    // Members are destroyed in reverse order, so the thread goes before the list its job writes
    // to. Keep the list declared first.
    std::vector<std::string> m_requests;
    JobThread m_thread;
    JobThread::JobRef m_job;
};

// The module's debug log in a file of the test's own.
class DebugLog : public orva_test::ModuleDebugLogFile {
public:
    DebugLog() : ModuleDebugLogFile("settings") {}
};

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

class SettingsMessage : public ::testing::Test {
protected:
    // The wait is set through a free function and not on the communicator, so it outlasts the
    // fixture. TearDown sets it to 0 again to keep this length out of the next test.
    void SetUp() override { communicator_testing::SetServerCommunicatorReplyWait(60000); }
    void TearDown() override { communicator_testing::SetServerCommunicatorReplyWait(0); }

    // One round trip through the test's own communicator; the host answers
    // with body behind the request's header.
    int RoundTrip(const BlySettings* tree, const std::string& body, std::string* request = nullptr)
    {
        // The host has to be running before SendSettings, which blocks until the reply comes or
        // the wait ends. The lambda holds body by reference, which is fine because the host goes
        // before this function returns.
        Host host(*communicator, [&](int sequence, const std::string&) { return ReplyText(sequence, body); });
        const int result = SendSettings(*communicator, tree, &out, &outLen);
        const auto& requests = host.Requests();
        // The request is copied because the list belongs to the host, which ends with this
        // function. If the host took out more or fewer than one message, the caller's string stays
        // as it was, and its later comparison fails.
        if (request && requests.size() == 1)
            *request = requests[0];
        return result;
    }
    // What the host took out: the text after the header, on one line.
    static std::string Body(const std::string& request)
    {
        TiXmlDocument document;
        document.Parse(request.c_str(), nullptr, TIXML_ENCODING_UTF8);
        std::string body;
        const TiXmlElement* root = document.FirstChildElement("brinmor");
        // A marker instead of an empty string, because an empty body is a valid result: a nameless
        // top node without children sends just the header.
        if (!root)
            return "<no brinmor>";
        // Only elements called sequenceID are skipped. Text or other nodes directly below the root
        // stay in the result, so unexpected content shows up in the comparison.
        for (const TiXmlNode* child = root->FirstChild(); child; child = child->NextSibling())
            if (!child->ToElement() || std::strcmp(child->Value(), "sequenceID") != 0)
                body += Printed(*child);
        return body;
    }
    void FreeOut()
    {
        // The reply text belongs to the caller and goes back through the module's own function.
        // Setting the pointer to null keeps a second call from freeing the same text twice.
        FreeBlySettingsResponse(out);
        out = nullptr;
    }

    // A communicator for each test, so a message left behind by one test can't be taken out by the
    // host of another.
    std::unique_ptr<ServerCommunicator> communicator = communicator_testing::NewServerCommunicator();
    char* out = reinterpret_cast<char*>(1);  // a sentinel: every call must write it
    // 77 does for the length what the sentinel does for the pointer: a call that fails must still
    // overwrite it with 0.
    unsigned outLen = 77;
};

}  // namespace

// ---- the tree as a document ----

TEST(SettingsTree, AttributesAndElementsTakeTheirPlaces)
{
    Tree t;
    // The leading dot marks an attribute and isn't part of its name. In the repeated case .a=1,
    // .b=2, .a=3 the third node overwrites the value of the first without moving it behind b,
    // which gives a="3" b="2".
    struct Case {
        const char* name;
        BlySettings* node;
        std::string expected;
    } cases[] = {
        {"an attribute of 3 and an element", t.Element("top", {t.Number(".a", 3), t.Element("child")}),
         "<top a=\"3\"><child /></top>"},
        {"attributes before elements whatever their order",
         t.Element("top", {t.Element("first"), t.Number(".late", 1), t.Element("second", {t.Number(".x", 2)})}),
         "<top late=\"1\"><first /><second x=\"2\" /></top>"},
        {"elements nest, in order",
         t.Element("top", {t.Element("a", {t.Element("b", {t.Element("c")}), t.Element("d")}), t.Element("e")}),
         "<top><a><b><c /></b><d /></a><e /></top>"},
        {"a repeated attribute keeps its first place and the last value",
         t.Element("top", {t.Number(".a", 1), t.Number(".b", 2), t.Number(".a", 3)}), "<top a=\"3\" b=\"2\" />"},
        {"an attribute node's children are ignored",
         t.Element("top", {t.Node(".a", 1, 5, nullptr, {t.Element("lost"), t.Number(".lost", 1)})}), "<top a=\"5\" />"},
        {"elements carry no text", t.Element("top", {t.Node("valued", 2, 9, L"text")}), "<top><valued /></top>"},
        {"no children", t.Element("top"), "<top />"},
    };
    for (const auto& c : cases) {
        bool ok = false;
        EXPECT_EQ(Built(c.node, &ok), c.expected) << c.name;
        EXPECT_TRUE(ok) << c.name;
    }
}

TEST(SettingsTree, TheKindsGiveTheirValues)
{
    Tree t;
    struct Case {
        const char* name;
        BlySettings* node;
        const char* value;
    } cases[] = {
        {"kind 1", t.Node(".v", 1, -2147483647 - 1, L"ignored"), "-2147483648"},
        {"kind 4", t.Node(".v", 4, 42, nullptr), "42"},
        {"kind 2", t.Node(".v", 2, 7, L"caf\u00e9 \u20ac & <x>"), "caf\xC3\xA9 \xE2\x82\xAC & <x>"},
        {"kind 2 without a text", t.Node(".v", 2, 7, nullptr), ""},
        {"kind 2 with what XML cannot carry", t.Node(".v", 2, 0, L"a\x01\x1E\x1A\xFFFE\xFFFF\xD800z"),
         "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"},
        {"kind 2 naming a string resource", t.Node(".v", 2, 0, reinterpret_cast<const wchar_t*>(4711)),
         "from a resource"},
        {"kind 2 naming a missing resource", t.Node(".v", 2, 0, reinterpret_cast<const wchar_t*>(4712)), ""},
        {"kind 3", t.Node(".v", 3, 5, L"ignored"), ""},
        {"kind 0", t.Node(".v", 0, 5, L"ignored"), ""},
        {"kind -1", t.Node(".v", -1, 5, L"ignored"), ""},
    };
    for (const auto& c : cases) {
        TiXmlElement element("top");
        const BlySettings* children[] = {c.node};
        const BlySettings parent{"top", 0, nullptr, 0, const_cast<BlySettings**>(children), 1};
        ASSERT_TRUE(SettingsNodeToElement(&parent, &element)) << c.name;
        const char* value = element.Attribute("v");
        ASSERT_NE(value, nullptr) << c.name;
        EXPECT_STREQ(value, c.value) << c.name;
    }
}

TEST(SettingsTree, ChildListsTheHostLeftEmptyOrHoley)
{
    Tree t;
    BlySettings* real = t.Element("real");
    // Null entries are skipped and not taken as the end of the list: the element behind the first
    // null must still appear.
    BlySettings* withNull[] = {nullptr, real, nullptr};
    const BlySettings holey{"top", 0, nullptr, 0, withNull, 3};
    BlySettings* list[] = {real};
    // The list holds a usable element here, so an empty result shows that a count of -1 or 0
    // decides. noArray is the reverse, a count of 5 with nothing to read.
    const BlySettings negative{"top", 0, nullptr, 0, list, -1};
    const BlySettings zero{"top", 0, nullptr, 0, list, 0};
    const BlySettings noArray{"top", 0, nullptr, 0, nullptr, 5};
    const BlySettings nullName{nullptr, 0, nullptr, 0, nullptr, 0};
    BlySettings* withNullName[] = {const_cast<BlySettings*>(&nullName)};
    // A missing child is skipped, but a child that is present and has a null name makes the whole
    // build fail.
    const BlySettings nameless{"top", 0, nullptr, 0, withNullName, 1};

    bool ok = false;
    EXPECT_EQ(Built(&holey, &ok), "<top><real /></top>");
    EXPECT_TRUE(ok);
    for (const BlySettings* empty : {&negative, &zero, &noArray}) {
        EXPECT_EQ(Built(empty, &ok), "<top />");
        EXPECT_TRUE(ok);
    }
    Built(&nameless, &ok);
    EXPECT_FALSE(ok) << "an element without a name";
    TiXmlElement element("top");
    EXPECT_FALSE(SettingsNodeToElement(nullptr, &element));
    EXPECT_FALSE(SettingsNodeToElement(real, nullptr));
}

TEST(SettingsTree, NamesThatWouldBreakTheMarkupAreRefused)
{
    const char* bad[] = {"", ".", "a b", "a>b", "a<b", "a/b", "a=b", "a\"b", "a'b", "a&b", "a\tb", "1a", "-a", "!x",
                         "?x",
                         // not UTF-8: a stray byte, a cut sequence, an overlong form, a surrogate
                         "a\xFF", "a\xC3", "\xC0\xAF", "a\xED\xA0\x80", "\x80",
                         // UTF-8, but no name character there
                         "a#b", "a;b", "a\x7F", "a\xC3\x97", "\xCC\x80", "a\xC2\x85", "a\xEF\xBF\xBE"};
    for (const char* name : bad) {
        Tree t;
        bool ok = true;
        Built(t.Element("top", {t.Element(name)}), &ok);
        EXPECT_FALSE(ok) << "element \"" << name << "\"";
        ok = true;
        Built(t.Element("top", {t.Number((std::string(".") + name).c_str(), 1)}), &ok);
        EXPECT_FALSE(ok) << "attribute \"" << name << "\"";
    }
    Tree t;
    bool ok = false;
    EXPECT_EQ(Built(t.Element("top", {t.Element("ns:name_1.x-y", {t.Number(".a-b.c", 1)})}), &ok),
              "<top><ns:name_1.x-y a-b.c=\"1\" /></top>");
    EXPECT_TRUE(ok);
    EXPECT_EQ(Built(t.Element("top", {t.Element("Ger\xC3\xA4t", {t.Number(".\xE6\x97\xA5\xC2\xB7\xCC\x80", 1)})}), &ok),
              "<top><Ger\xC3\xA4t \xE6\x97\xA5\xC2\xB7\xCC\x80=\"1\" /></top>");
    EXPECT_TRUE(ok);
}

TEST(SettingsTree, DeepCyclicAndExplodingTreesAreRefusedWithoutRecursion)
{
    // A chain of depth levels below the top.
    auto chain = [](int depth, std::vector<BlySettings>& nodes, std::vector<BlySettings*>& links) {
        // All nodes are created before any is linked, because the links hold their addresses. The
        // vectors belong to the caller, since the returned top points into them, and the next call
        // overwrites the chain. For depth 2, nodes[0] leads through links[0] to nodes[1] and
        // through links[1] to nodes[2], which has no children.
        nodes.assign(static_cast<size_t>(depth) + 1, BlySettings{"n", 0, nullptr, 0, nullptr, 0});
        links.resize(static_cast<size_t>(depth));
        for (int i = 0; i < depth; ++i) {
            links[i] = &nodes[i + 1];
            nodes[i].children = &links[i];
            nodes[i].childCount = 1;
        }
        return &nodes[0];
    };
    std::vector<BlySettings> nodes;
    std::vector<BlySettings*> links;
    // The limit counts levels below the top and is inclusive, so one level more is refused. The
    // chain of 200000 is there for the stack: a walk that called itself once per level could
    // exhaust it.
    struct Case {
        int depth;
        bool ok;
    } cases[] = {{kMaxSettingsDepth, true}, {kMaxSettingsDepth + 1, false}, {200000, false}};
    for (const auto& c : cases) {
        TiXmlElement element("top");
        EXPECT_EQ(SettingsNodeToElement(chain(c.depth, nodes, links), &element), c.ok) << c.depth;
    }

    // The count is set at once, but the child list has to wait until the node exists, as it holds
    // the node's own address.
    BlySettings loop{"loop", 0, nullptr, 0, nullptr, 1};
    BlySettings* self[] = {&loop};
    loop.children = self;
    TiXmlElement element("top");
    EXPECT_FALSE(SettingsNodeToElement(&loop, &element)) << "a node that is its own child";

    // Twenty levels of two links to one node: a million paths.
    std::vector<BlySettings> levels(21, BlySettings{"n", 0, nullptr, 0, nullptr, 0});
    // Both links of level i lead to level i + 1, so 21 nodes and 40 links give 2 paths to the
    // first level, 4 to the second and 1048576 to the last. Built in full, that would be 2097150
    // elements.
    std::vector<BlySettings*> pairs(40);
    for (int i = 0; i < 20; ++i) {
        pairs[2 * i] = pairs[2 * i + 1] = &levels[i + 1];
        levels[i].children = &pairs[2 * i];
        levels[i].childCount = 2;
    }
    TiXmlElement wide("top");
    EXPECT_FALSE(SettingsNodeToElement(&levels[0], &wide));
}

// ---- keys ----

TEST(SettingsKeys, TheFirstKeyElementInDocumentOrder)
{
    // Document order goes down before it goes on: the key inside b comes before the one that
    // follows b, although it sits deeper.
    TiXmlDocument document;
    document.Parse("<a><b><c/><DEK param=\"inner\"/></b><DEK param=\"later\"/><dek param=\"other case\"/></a>");
    TiXmlElement* found = FindDekElement(&document);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->Attribute("param"), "inner");
    // The search includes the node it starts from. The second document shows that the name must
    // match whole and in its case, and that an attribute called DEK doesn't make its element a key
    // element.
    EXPECT_EQ(FindDekElement(found), found);

    TiXmlDocument none;
    none.Parse("<a DEK=\"attribute only\"><dek/><DEKS/></a>");
    EXPECT_EQ(FindDekElement(&none), nullptr);
    EXPECT_EQ(FindDekElement(nullptr), nullptr);
}

TEST(SettingsKeys, EveryKeyIsMaskedWhereverItSits)
{
    // Masking keeps the length and counts bytes: the five bytes of "caf\xC3\xA9" become five X. In
    // a key element it covers the other attributes as well, and below it the text, comments and
    // attributes of nested elements.
    const std::string x32(32, 'X');
    struct Case {
        const char* name;
        std::string document;
        bool masked;
        std::string expected;  // the copy printed on one line
    } cases[] = {
        {"no key", "<a><b param=\"open\"/></a>", false, ""},
        {"the key of 32 characters", std::string("<a><DEK param=\"") + kKey + "\"/></a>", true,
         "<a><DEK param=\"" + x32 + "\" /></a>"},
        {"a key in UTF-8: one X per byte", "<DEK param=\"caf\xC3\xA9\"/>", true, "<DEK param=\"XXXXX\" />"},
        {"several keys at several depths, others untouched",
         "<a v=\"1\"><DEK param=\"one\"/><b><c><DEK param=\"second\" id=\"7\"/></c></b><DEK param=\"\"/></a>", true,
         "<a v=\"1\"><DEK param=\"XXX\" /><b><c><DEK param=\"XXXXXX\" id=\"X\" /></c></b><DEK param=\"\" /></a>"},
        {"a key as text and below the key element",
         "<DEK>secret<inner v=\"deep\">more</inner><!--note--></DEK><after v=\"kept\">kept</after>", true,
         "<DEK>XXXXXX<inner v=\"XXXX\">XXXX</inner><!--XXXX--></DEK><after v=\"kept\">kept</after>"},
        {"a key element without param", "<a><DEK/></a>", true, "<a><DEK /></a>"},
        {"a key attribute elsewhere", "<a DEK=\"secret\" v=\"kept\"/>", true, "<a DEK=\"XXXXXX\" v=\"kept\" />"},
    };
    for (const auto& c : cases) {
        TiXmlDocument document;
        document.Parse(c.document.c_str(), nullptr, TIXML_ENCODING_UTF8);
        ASSERT_FALSE(document.Error()) << c.name;
        const std::string before = Printed(document);
        TiXmlDocument copy;
        // The copy starts with old content that has to go. Without a key it must end up empty, as
        // the first case expects, so a caller needs the return value to know which document to
        // log.
        copy.Parse("<left>over</left>");
        EXPECT_EQ(MaskDekForLog(document, copy), c.masked) << c.name;
        EXPECT_EQ(Printed(copy), c.expected) << c.name;
        // The document itself must stay as it was: the key is still needed unmasked by whoever
        // receives the message.
        EXPECT_EQ(Printed(document), before) << c.name << ": the original changed";
    }
}

// ---- round trips ----

TEST_F(SettingsMessage, TheRequestAndTheReplyTextTheHostGets)
{
    Tree t;
    BlySettings* tree = t.Element("deviceSettings", {t.Number(".version", 3),
                                                     t.Element("rule", {t.Text(".name", L"usb")}), t.Element("empty")});
    std::string request;
    ASSERT_EQ(RoundTrip(tree, "<status code=\"0\"><detail>ok &amp; done</detail></status>", &request), 0);

    EXPECT_EQ(Body(request), "<deviceSettings version=\"3\"><rule name=\"usb\" /><empty /></deviceSettings>");
    const int sequence = SequenceOf(request);
    EXPECT_GT(sequence, 0);
    EXPECT_TRUE(Contains(request, "\n\t<sequenceID")) << "the host reads the message with tabs";

    // The reply as the host gets it: four blanks per level, a line feed after each line.
    ASSERT_NE(out, nullptr);
    // The host doesn't get the reply byte for byte. ReplyText builds it on one line, and what
    // arrives is printed anew with indents; an element that holds just text stays on one line, and
    // &amp; stays escaped.
    const std::string expected = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<brinmor>\n    <sequenceID param=\"" +
                                 std::to_string(sequence) +
                                 "\" />\n    <status code=\"0\">\n        <detail>ok &amp; done</detail>\n"
                                 "    </status>\n</brinmor>\n";
    EXPECT_EQ(std::string(out), expected);
    // The length leaves out the terminating null.
    EXPECT_EQ(outLen, expected.size());

    TiXmlDocument parsed;
    parsed.Parse(out, nullptr, TIXML_ENCODING_UTF8);
    ASSERT_FALSE(parsed.Error());
    const TiXmlElement* detail = parsed.FirstChildElement("brinmor")->FirstChildElement("status")->FirstChildElement(
        "detail");
    ASSERT_NE(detail, nullptr);
    EXPECT_STREQ(detail->GetText(), "ok & done");
    FreeOut();
}

TEST_F(SettingsMessage, ATopNodeWithoutANamePutsItsElementsBelowTheRootAndDropsItsAttributes)
{
    Tree t;
    // Only the top node may lack a name; a nameless child is refused. The top's elements then
    // stand directly below brinmor, while its attributes have no element to go to and are dropped.
    struct Case {
        const char* name;
        BlySettings* tree;
        const char* body;
    } cases[] = {
        {"elements and an attribute",
         t.Element("", {t.Number(".dropped", 1), t.Element("a", {t.Number(".kept", 2)}), t.Element("b")}),
         "<a kept=\"2\" /><b />"},
        {"an empty tree", t.Element(""), ""},
        {"a null name", t.Element(nullptr, {t.Element("c")}), "<c />"},
    };
    for (const auto& c : cases) {
        std::string request;
        ASSERT_EQ(RoundTrip(c.tree, "<status/>", &request), 0) << c.name;
        EXPECT_EQ(Body(request), c.body) << c.name;
        EXPECT_NE(out, nullptr) << c.name;
        EXPECT_EQ(outLen, out ? std::strlen(out) : 0) << c.name;
        FreeOut();
    }
}

TEST_F(SettingsMessage, KeysOfTheRequestAndOfTheReplyNeverReachTheDebugLog)
{
    DebugLog log;
    ASSERT_TRUE(log.on());
    // sizeof counts the terminator, so the array has 33 places and the loop copies the closing
    // null along with the 32 characters.
    wchar_t wideKey[sizeof kKey];
    for (size_t i = 0; i < sizeof kKey; ++i)
        wideKey[i] = static_cast<wchar_t>(kKey[i]);
    // The first reply key occurs twice, as a param and as the text of the second key element, so
    // masking the attributes alone wouldn't pass.
    const std::string replyKeys = std::string("<keys><DEK param=\"") + kReplyKey1 + "\"/><deeper><DEK param=\"" +
                                  kReplyKey2 + "\">" + kReplyKey1 + "</DEK></deeper></keys>";

    struct Case {
        const char* name;
        bool requestKey;
        bool replyKeys;
    } cases[] = {
        {"a key in the request, none in the reply", true, false},
        {"keys in the request and the reply", true, true},
        {"no key in the request, keys in the reply", false, true},
        {"no key anywhere", false, false},
    };
    for (const auto& c : cases) {
        Tree t;
        BlySettings* tree = c.requestKey ? t.Element("settings", {t.Element("wrap", {t.Key(wideKey)}),
                                                                  t.Number(".marker", 1234567)})
                                         : t.Element("settings", {t.Number(".marker", 1234567)});
        // The log keeps growing through the cases. Remembering its size limits the checks to what
        // this round trip wrote.
        const size_t before = log.Text().size();
        std::string request;
        ASSERT_EQ(RoundTrip(tree, c.replyKeys ? replyKeys : "<plain v=\"7654321\"/>", &request), 0) << c.name;
        const std::string written = log.Text().substr(before);

        EXPECT_EQ(Contains(request, kKey), c.requestKey) << c.name << ": the server gets the key as it is";
        EXPECT_FALSE(Contains(written, kKey)) << c.name;
        EXPECT_FALSE(Contains(written, kReplyKey1)) << c.name;
        EXPECT_FALSE(Contains(written, kReplyKey2)) << c.name;
        EXPECT_TRUE(Contains(written, "marker=\"1234567\"")) << c.name << ": the request is logged";
        // The reply keys have 20 characters, so a quoted row of exactly 32 X can only stem from
        // the request's key.
        EXPECT_EQ(Contains(written, "<DEK param=\"" + std::string(32, 'X') + "\" />"), c.requestKey) << c.name;
        if (c.replyKeys) {
            // The masked form must be present as well. Without this check, a log that left out the
            // reply would pass the searches for the plain keys.
            EXPECT_TRUE(Contains(written, "<DEK param=\"" + std::string(sizeof kReplyKey1 - 1, 'X') + "\" />"))
                << c.name;
            EXPECT_TRUE(Contains(written, "<DEK param=\"" + std::string(sizeof kReplyKey2 - 1, 'X') + "\">" +
                                              std::string(sizeof kReplyKey1 - 1, 'X') + "</DEK>"))
                << c.name;
        } else {
            EXPECT_TRUE(Contains(written, "<plain v=\"7654321\" />")) << c.name << ": the reply is logged";
        }
        EXPECT_TRUE(Contains(written, "Document logging is disabled")) << c.name;

        // The host gets the reply's keys as they are.
        ASSERT_NE(out, nullptr) << c.name;
        TiXmlDocument parsed;
        parsed.Parse(out, nullptr, TIXML_ENCODING_UTF8);
        TiXmlElement* key = FindDekElement(&parsed);
        EXPECT_EQ(key != nullptr, c.replyKeys) << c.name;
        if (key) {
            EXPECT_STREQ(key->Attribute("param"), kReplyKey1) << c.name;
        }
        FreeOut();
    }
}

TEST_F(SettingsMessage, ARefusedTreeOrAReplyThatNeverComesHandsOutNothing)
{
    // The last case has no host and runs out the whole wait, so it is cut from the 60000 of SetUp
    // to 200.
    communicator_testing::SetServerCommunicatorReplyWait(200);
    Tree t;
    // Two nodes more than the limit make a chain of kMaxSettingsDepth + 1 levels below the top,
    // the smallest depth that is refused.
    std::vector<BlySettings> deep(static_cast<size_t>(kMaxSettingsDepth) + 2,
                                  BlySettings{"n", 0, nullptr, 0, nullptr, 0});
    std::vector<BlySettings*> links(deep.size() - 1);
    for (size_t i = 0; i + 1 < deep.size(); ++i) {
        links[i] = &deep[i + 1];
        deep[i].children = &links[i];
        deep[i].childCount = 1;
    }
    struct Case {
        const char* name;
        const BlySettings* tree;
    } cases[] = {
        {"no tree", nullptr},
        {"too deep", &deep[0]},
        {"a top node that is an attribute", t.Number(".top", 1)},
        {"a bad name", t.Element("top", {t.Element("a b")})},
        {"no reply", t.Element("top")},
    };
    for (const auto& c : cases) {
        // The call before has overwritten both values, so the sentinels are put back for each
        // case.
        out = reinterpret_cast<char*>(1);
        outLen = 77;
        EXPECT_EQ(SendSettings(*communicator, c.tree, &out, &outLen), 1) << c.name;
        EXPECT_EQ(out, nullptr) << c.name;
        EXPECT_EQ(outLen, 0u) << c.name;
        // The list must be empty whichever way the call failed. In the case without a reply, the
        // unanswered request has to be gone when the call returns, or a host would later take out
        // a message nobody waits for.
        communicator->Lock();
        char* text = nullptr;
        unsigned int length = 0;
        EXPECT_FALSE(communicator->ReadMessage(&text, &length, true)) << c.name << ": a message stayed";
        communicator->Unlock();
    }
    EXPECT_EQ(SendSettings(*communicator, t.Element("top"), nullptr, nullptr), 1) << "no out parameters";
}

TEST_F(SettingsMessage, ANameXmlCannotCarryIsRefusedWithNothingQueued)
{
    // The host answers whatever it is sent: a tree that went out would come
    // back with 0, and the host would have seen it before the marker.
    Host host(
        *communicator, [](int sequence, const std::string&) { return ReplyText(sequence, "<ok/>"); }, 1, "<marker");
    Tree t;
    const struct {
        const char* name;
        const BlySettings* tree;
    } cases[] = {
        {"a top name cut short", t.Element("a\xC3")},
        {"an element name with a stray byte", t.Element("top", {t.Element("a\xFF")})},
        {"an overlong form deep down", t.Element("top", {t.Element("ok", {t.Element("\xC0\xAF")})})},
        {"a surrogate in an attribute name", t.Element("top", {t.Number(".a\xED\xA0\x80", 1)})},
        {"a name character XML does not have", t.Element("top", {t.Element("a#b")})},
    };
    for (const auto& c : cases) {
        out = reinterpret_cast<char*>(1);
        EXPECT_EQ(SendSettings(*communicator, c.tree, &out, &outLen), 1) << c.name;
        EXPECT_EQ(out, nullptr) << c.name;
        FreeOut();
    }
    EXPECT_EQ(SendSettings(*communicator, t.Element("marker"), &out, &outLen), 0);
    FreeOut();
    const std::vector<std::string>& requests = host.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(Contains(requests[0], "<marker")) << requests[0];
}

TEST_F(SettingsMessage, SeveralSendersEachGetTheirOwnReply)
{
    constexpr int kSenders = 4;
    Host host(
        *communicator,
        [](int sequence, const std::string&) {
            return ReplyText(sequence, "<mine seq=\"" + std::to_string(sequence) + "\"/>");
        },
        kSenders);
    // Counted from several threads at once, hence atomic. A sender that fails returns early and
    // leaves the count below kSenders.
    std::atomic<int> right{0};
    ASSERT_TRUE(communicator_test::RunThreads(kSenders, [&](int) {
        // Each sender builds its own tree, because Tree has no lock around its containers.
        Tree t;
        char* text = nullptr;
        unsigned length = 0;
        if (SendSettings(*communicator, t.Element("s"), &text, &length) != 0 || !text)
            return;
        TiXmlDocument parsed;
        parsed.Parse(text, nullptr, TIXML_ENCODING_UTF8);
        const TiXmlElement* root = parsed.FirstChildElement("brinmor");
        const TiXmlElement* mine = root ? root->FirstChildElement("mine") : nullptr;
        const TiXmlElement* sequence = root ? root->FirstChildElement("sequenceID") : nullptr;
        if (mine && sequence && std::strcmp(mine->Attribute("seq"), sequence->Attribute("param")) == 0 &&
            length == std::strlen(text))
            ++right;
        FreeBlySettingsResponse(text);
    }));
    EXPECT_EQ(host.Requests().size(), static_cast<size_t>(kSenders));
    EXPECT_EQ(right.load(), kSenders);
}

TEST_F(SettingsMessage, TheExportGoesThroughTheModulesCommunicator)
{
    ServerCommunicator* module = GetServerCommunicatorInstance();
    ASSERT_NE(module, nullptr);
    // Whatever else waits in the module's list is answered too, and leaves it.
    Host host(
        *module,
        [](int sequence, const std::string& request) {
            return ReplyText(sequence,
                             Contains(request, "<fromExport") ? "<status>OK</status>" : "<status>other</status>");
        },
        1, "<fromExport");
    Tree t;
    EXPECT_EQ(SendBlySettings(t.Element("fromExport"), &out, &outLen), 0);
    // Requests waits for the host's job to end, so the host is done with the module's communicator
    // before the test goes on.
    EXPECT_FALSE(host.Requests().empty());
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(Contains(out, "    <status>OK</status>\n"));
    EXPECT_EQ(outLen, std::strlen(out));
    FreeOut();
    // Freeing null must be accepted.
    FreeBlySettingsResponse(nullptr);
}
