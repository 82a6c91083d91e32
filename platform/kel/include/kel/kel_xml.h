// XML reader over tinyxml2; attribute values reach the caller unnormalised.
#pragma once

#include <memory>
#include <string>

namespace kel {

using XmlNode = const void*;

class XmlReader {
public:
    XmlReader();
    ~XmlReader();
    XmlReader(const XmlReader&) = delete;
    XmlReader& operator=(const XmlReader&) = delete;

    XmlNode load(const std::string& path);  // root element, null on failure
    XmlNode loadText(const std::string& text);

    XmlNode getNode(XmlNode node, const std::string& name) const;
    XmlNode getNextSiblingNode(XmlNode node, const std::string& name) const;
    std::string nodeName(XmlNode node) const;

    int getIntAttribute(XmlNode node, const std::string& name, int def) const;
    float getFloatAttribute(XmlNode node, const std::string& name, float def) const;
    std::string getStringAttribute(XmlNode node, const std::string& name, const std::string& def) const;
    bool hasAttribute(XmlNode node, const std::string& name) const;

    // Text of the first child element called name; def when the child or its text is missing.
    int getIntSubData(XmlNode node, const std::string& name, int def) const;
    float getFloatSubData(XmlNode node, const std::string& name, float def) const;
    std::string getStringSubData(XmlNode node, const std::string& name, const std::string& def) const;
    std::string getText(XmlNode node, const std::string& def) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kel
