#pragma once
// The settings message: the host's BlySettings tree as a management-server
// document, sent through ServerCommunicator with the reply handed back as
// text. A tree can carry a data encryption key in an element named "DEK"; it
// goes to the server as it is, but every key is masked before anything about
// the request or the reply is written to the debug log.
#include "client/blysettings.h"

#include <cstddef>

class ServerCommunicator;
class TiXmlDocument;
class TiXmlElement;
class TiXmlNode;

// Limits on a tree the library turns into XML: the printer, the copies and the
// destruction of a document recurse once per level, on the host's stack; a
// node shared along many paths would be built once per path.
constexpr int kMaxSettingsDepth = 256;               // levels below the top node
constexpr std::size_t kMaxSettingsNodes = 1u << 18;  // nodes built per tree

// Sets the node's attribute children on element (in order; a repeated name
// replaces the value in its first place) and appends an element for each of
// its other children, recursively. False when the tree is deeper or larger
// than the limits, or names an element or attribute that XML cannot carry
// (empty, not well-formed UTF-8, or not a name of the Name production);
// element then holds what was built before that, and must not be sent.
// Attribute values go in with every character XML cannot carry replaced by
// U+FFFD.
bool SettingsNodeToElement(const BlySettings* node, TiXmlElement* element);

// The first element named "DEK" in document order (node itself included), or null.
TiXmlElement* FindDekElement(TiXmlNode* document);

// Empties copy. When document holds a key (an element named "DEK", or an
// attribute of that name anywhere), makes copy a deep copy of it in which
// every key is masked, one "X" for each byte: each "DEK" element's
// attributes, its texts and everything within it, and each "DEK" attribute.
// Returns whether it did; without a key copy stays empty.
bool MaskDekForLog(const TiXmlDocument& document, TiXmlDocument& copy);

// SendBlySettings through the given communicator (the export uses the module's one).
int SendSettings(ServerCommunicator& communicator, const BlySettings* tree, char** out, unsigned* outLen);
