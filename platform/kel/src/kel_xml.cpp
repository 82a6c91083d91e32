/*
 * Reads XML through tinyxml2 and hands out elements as opaque XmlNode pointers. load() or
 * loadText() parses into the one document held by Impl and returns its root, or null on failure;
 * the getters then walk from node to node. A null node is accepted throughout and gives null, an
 * empty name or the default, so lookups can be chained without checks.
 */
#include "kel/kel_xml.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace kel {

struct XmlReader::Impl {
    // Entities are decoded, and text keeps its leading and trailing blanks, which string getters
    // therefore return.
    tinyxml2::XMLDocument doc{true, tinyxml2::PRESERVE_WHITESPACE};
};

namespace {
const tinyxml2::XMLElement* elem(XmlNode node) { return static_cast<const tinyxml2::XMLElement*>(node); }

// Numbers read as the C library's atoi/atof do: the leading number, else 0; integers beyond 32
// bits saturate.
int toInt(const char* text) {
    const long v = std::strtol(text, nullptr, 10);
    // Where long has 64 bits, "5000000000" ends up as 2147483647 instead of wrapping in the cast.
    return static_cast<int>(std::max<long>(INT32_MIN, std::min<long>(INT32_MAX, v)));
}
float toFloat(const char* text) { return static_cast<float>(std::atof(text)); }

// A missing child and a child with empty text both give null, so the SubData getters use the
// default for either.
const char* subText(XmlNode node, const std::string& name) {
    if (!node) return nullptr;
    const tinyxml2::XMLElement* child = elem(node)->FirstChildElement(name.c_str());
    if (!child) return nullptr;
    const char* text = child->GetText();
    return (text && *text) ? text : nullptr;
}
}  // namespace

XmlReader::XmlReader() : impl_(new Impl) {}
XmlReader::~XmlReader() = default;

XmlNode XmlReader::load(const std::string& path) {
    // Clearing deletes the earlier tree, so nodes from a previous load must not be used after this
    // call, even if the new load fails.
    impl_->doc.Clear();
    if (impl_->doc.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) return nullptr;
    return impl_->doc.RootElement();
}

XmlNode XmlReader::loadText(const std::string& text) {
    impl_->doc.Clear();
    if (impl_->doc.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) return nullptr;
    return impl_->doc.RootElement();
}

XmlNode XmlReader::getNode(XmlNode node, const std::string& name) const {
    return node ? elem(node)->FirstChildElement(name.c_str()) : nullptr;
}

XmlNode XmlReader::getNextSiblingNode(XmlNode node, const std::string& name) const {
    return node ? elem(node)->NextSiblingElement(name.c_str()) : nullptr;
}

std::string XmlReader::nodeName(XmlNode node) const { return node ? elem(node)->Name() : ""; }

bool XmlReader::hasAttribute(XmlNode node, const std::string& name) const {
    return node && elem(node)->Attribute(name.c_str()) != nullptr;
}

int XmlReader::getIntAttribute(XmlNode node, const std::string& name, int def) const {
    const char* v = node ? elem(node)->Attribute(name.c_str()) : nullptr;
    // Only an absent attribute yields def. An attribute that is present but empty or not numeric
    // reads as 0, unlike empty element text, which yields the default.
    return v ? toInt(v) : def;
}

float XmlReader::getFloatAttribute(XmlNode node, const std::string& name, float def) const {
    const char* v = node ? elem(node)->Attribute(name.c_str()) : nullptr;
    return v ? toFloat(v) : def;
}

std::string XmlReader::getStringAttribute(XmlNode node, const std::string& name, const std::string& def) const {
    const char* v = node ? elem(node)->Attribute(name.c_str()) : nullptr;
    return v ? std::string(v) : def;
}

int XmlReader::getIntSubData(XmlNode node, const std::string& name, int def) const {
    const char* t = subText(node, name);
    return t ? toInt(t) : def;
}

float XmlReader::getFloatSubData(XmlNode node, const std::string& name, float def) const {
    const char* t = subText(node, name);
    return t ? toFloat(t) : def;
}

std::string XmlReader::getStringSubData(XmlNode node, const std::string& name, const std::string& def) const {
    const char* t = subText(node, name);
    return t ? std::string(t) : def;
}

std::string XmlReader::getText(XmlNode node, const std::string& def) const {
    const char* t = node ? elem(node)->GetText() : nullptr;
    return (t && *t) ? std::string(t) : def;
}

}  // namespace kel
