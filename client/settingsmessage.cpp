#include "client/settingsmessage.h"

#include "client/communicator_log.h"
#include "client/exports.h"
#include "client/servercommunicator.h"
#include "client/xmltext.h"
#include "common/blystr.h"
#include "common/utf8string.h"

#include <tinyxml.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The host fills the tree through the header's plain layout; the name is a BlyStr.
static_assert(sizeof(BlyStr) == sizeof(const char*), "a node's name is a BlyStr");
static_assert(offsetof(BlySettings, name) == 0, "layout shared with the host");
static_assert(offsetof(BlySettings, kind) == sizeof(void*), "layout shared with the host");
static_assert(offsetof(BlySettings, text) == 2 * sizeof(void*), "layout shared with the host");
static_assert(offsetof(BlySettings, number) == 3 * sizeof(void*), "layout shared with the host");
static_assert(offsetof(BlySettings, children) == 4 * sizeof(void*), "layout shared with the host");
static_assert(offsetof(BlySettings, childCount) == 5 * sizeof(void*), "layout shared with the host");
static_assert(sizeof(BlySettings) == 6 * sizeof(void*), "layout shared with the host");

namespace {

const char* NameOf(const BlySettings& node)
{
    return node.name ? node.name : "";
}

bool IsAttribute(const BlySettings& node)
{
    return NameOf(node)[0] == '.';
}

std::string AttributeValue(const BlySettings& node)
{
    switch (node.kind) {
    case 1:
    case 4:
        return std::to_string(node.number);
    case 2: {
        const BlyWStr text(node.text);  // null: empty; below 0x10000: a string resource
        const Utf8String utf8 = XmlCarriableText(
            Utf8FromWide(text.c_str(), static_cast<std::size_t>(text.GetLength())));
        return utf8.empty() ? std::string() : std::string(utf8.data(), utf8.size());
    }
    default:
        return std::string();
    }
}

struct Pending {
    const BlySettings* node;
    TiXmlElement* element;
    int depth;
};

// Without a stack frame per level: the host's tree may be deep or even cyclic.
bool BuildChildren(const BlySettings& top, TiXmlElement* element, bool withAttributes)
{
    std::vector<Pending> pending{{&top, element, 0}};
    std::size_t built = 0;
    while (!pending.empty()) {
        const Pending at = pending.back();
        pending.pop_back();
        const BlySettings& node = *at.node;
        if (node.childCount <= 0 || !node.children)
            continue;
        const BlySettings* const* children = node.children;
        const int count = node.childCount;
        if (withAttributes || at.depth > 0) {
            for (int i = 0; i < count; ++i) {
                const BlySettings* child = children[i];
                if (!child || !IsAttribute(*child))
                    continue;
                const char* name = NameOf(*child) + 1;
                if (++built > kMaxSettingsNodes || !IsXmlName(name))
                    return false;
                at.element->SetAttribute(name, AttributeValue(*child).c_str());
            }
        }
        const std::size_t firstPending = pending.size();
        for (int i = 0; i < count; ++i) {
            const BlySettings* child = children[i];
            if (!child || IsAttribute(*child))
                continue;
            const char* name = NameOf(*child);
            if (at.depth >= kMaxSettingsDepth || ++built > kMaxSettingsNodes || !IsXmlName(name))
                return false;
            auto* made = new TiXmlElement(name);
            at.element->LinkEndChild(made);
            pending.push_back({child, made, at.depth + 1});
        }
        // Taken from the back: the first child's subtree is built first.
        std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(firstPending), pending.end());
    }
    return true;
}

bool IsKeyName(const char* name)
{
    return name && std::strcmp(name, "DEK") == 0;
}

// Every node below top in document order: enter before its children, leave after them.
// No stack frame per level: a reply may be as deep as the host made it.
template <typename Node, typename Enter, typename Leave>
void Walk(Node* top, Enter enter, Leave leave)
{
    Node* node = top->FirstChild();
    while (node) {
        enter(node);
        if (Node* child = node->FirstChild()) {
            node = child;
            continue;
        }
        for (;;) {
            leave(node);
            if (Node* next = node->NextSibling()) {
                node = next;
                break;
            }
            node = node->Parent();
            if (!node || node == top) {
                node = nullptr;
                break;
            }
        }
    }
}

bool HasKeyAttribute(const TiXmlElement& element)
{
    for (const TiXmlAttribute* attribute = element.FirstAttribute(); attribute; attribute = attribute->Next())
        if (IsKeyName(attribute->Name()))
            return true;
    return false;
}

bool HoldsKey(const TiXmlNode& document)
{
    bool found = false;
    Walk(
        &document,
        [&](const TiXmlNode* node) {
            const TiXmlElement* element = node->ToElement();
            if (element && (IsKeyName(element->Value()) || HasKeyAttribute(*element)))
                found = true;
        },
        [](const TiXmlNode*) {});
    return found;
}

std::string Masked(const char* value)
{
    return std::string(value ? std::strlen(value) : 0, 'X');
}

void MaskKeys(TiXmlNode& document)
{
    const TiXmlNode* key = nullptr;  // the outermost "DEK" element we are inside of
    Walk(
        &document,
        [&](TiXmlNode* node) {
            if (TiXmlElement* element = node->ToElement()) {
                if (!key && IsKeyName(element->Value()))
                    key = element;
                for (TiXmlAttribute* attribute = element->FirstAttribute(); attribute; attribute = attribute->Next())
                    if (key || IsKeyName(attribute->Name()))
                        attribute->SetValue(Masked(attribute->Value()).c_str());
            } else if (key && (node->ToText() || node->ToComment() || node->ToUnknown())) {
                node->SetValue(Masked(node->Value()).c_str());
            }
        },
        [&](TiXmlNode* node) {
            if (node == key)
                key = nullptr;
        });
}

// A document for the debug log, one tab per level: masked when it holds a key.
void LogForDebug(const TiXmlDocument& document)
{
    if (!DebugLogOn())
        return;
    try {
        TiXmlDocument masked;
        const TiXmlDocument& shown = MaskDekForLog(document, masked) ? masked : document;
        TiXmlPrinter printer;
        printer.SetIndent("\t");
        shown.Accept(&printer);
        LogPieces({printer.CStr(), "\n"});
    } catch (...) {
        // No memory for the copy: nothing is written rather than the key.
    }
}

}  // namespace

bool SettingsNodeToElement(const BlySettings* node, TiXmlElement* element)
{
    if (!node || !element)
        return false;
    return BuildChildren(*node, element, true);
}

TiXmlElement* FindDekElement(TiXmlNode* document)
{
    if (!document)
        return nullptr;
    TiXmlElement* self = document->ToElement();
    if (self && IsKeyName(self->Value()))
        return self;
    TiXmlElement* found = nullptr;
    Walk(
        document,
        [&](TiXmlNode* node) {
            TiXmlElement* element = node->ToElement();
            if (!found && element && IsKeyName(element->Value()))
                found = element;
        },
        [](TiXmlNode*) {});
    return found;
}

bool MaskDekForLog(const TiXmlDocument& document, TiXmlDocument& copy)
{
    copy.Clear();
    if (!HoldsKey(document))
        return false;
    copy = document;
    MaskKeys(copy);
    return true;
}

int SendSettings(ServerCommunicator& communicator, const BlySettings* tree, char** out, unsigned* outLen)
{
    if (out)
        *out = nullptr;
    if (outLen)
        *outLen = 0;
    if (!tree) {
        LogPieces({"[SendBlySettings] Error: no settings tree\n"});
        return 1;
    }
    try {
        TiXmlDocument request;
        TiXmlElement* root = communicator.PrepareMessageHeader(&request);
        const char* name = NameOf(*tree);
        bool built = false;
        if (*name == 0) {
            built = BuildChildren(*tree, root, false);  // the top node's attributes have no element to go to
        } else if (IsXmlName(name)) {
            auto* top = new TiXmlElement(name);
            root->LinkEndChild(top);
            built = BuildChildren(*tree, top, true);
        }
        if (!built) {
            LogPieces({"[SendBlySettings] Error: the settings tree is too deep or too large, or holds a name that "
                       "XML cannot carry; nothing was sent\n"});
            return 1;
        }

        LogForDebug(request);
        // The communicator is never asked to log: it would write the key in the
        // clear, of the request or of a reply, which may carry one of its own.
        TiXmlDocument reply;
        const bool answered = communicator.SendWithResponse(request, &reply, false);
        if (answered)
            LogForDebug(reply);

        TiXmlPrinter printer;  // four blanks per level, a line feed after each line
        reply.Accept(&printer);
        const std::size_t size = printer.Size();
        if (size > 0 && out) {
            char* text = static_cast<char*>(std::malloc(size + 1));
            if (!text) {
                LogPieces({"[SendBlySettings] Error: no memory for the reply's text\n"});
                return 1;
            }
            std::memcpy(text, printer.CStr(), size);
            text[size] = '\0';
            *out = text;
            if (outLen)
                *outLen = static_cast<unsigned>(size);
        }
        return answered ? 0 : 1;
    } catch (...) {
        LogPieces({"[SendBlySettings] Error: the settings could not be sent\n"});
        return 1;
    }
}

int SendBlySettings(BlySettings* tree, char** out, unsigned* outLen)
{
    ServerCommunicator* communicator = GetServerCommunicatorInstance();
    if (!communicator) {
        if (out)
            *out = nullptr;
        if (outLen)
            *outLen = 0;
        LogPieces({"[SendBlySettings] Error: no communicator\n"});
        return 1;
    }
    return SendSettings(*communicator, tree, out, outLen);
}

void FreeBlySettingsResponse(char* text)
{
    std::free(text);
}
