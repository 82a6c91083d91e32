// JSON document writer over cJSON; members keep their order, duplicate names included.
#pragma once

#include <string>

namespace kel {

class JsonWriter {
public:
    JsonWriter();
    ~JsonWriter();
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;

    const void* root() const;
    // The returned handle goes back in as the node of the setters below, or as parent for a deeper
    // level; root() supplies the outermost one.
    const void* newNode(const void* parent, const std::string& name);

    void setIntSubNode(const void* node, const std::string& key, int value);
    void setFloatSubNode(const void* node, const std::string& key, float value);
    void setStringSubNode(const void* node, const std::string& key, const std::string& value);
    void setIntSubArray(const void* node, const std::string& key, const int* values, int count);
    void setFloatSubArray(const void* node, const std::string& key, const float* values, int count);
    void setStringSubArray(const void* node, const std::string& name, const char** strings, int count);

    std::string toString(bool formatted = true) const;

private:
    // Untyped so this header needs no cJSON include; a member-wise copy would share the pointer,
    // hence the deleted copy operations.
    void* root_;
};

}  // namespace kel
