/*
 * Builds a JSON document as a cJSON tree and renders it as text. Callers start from root(), open
 * nested objects with newNode() and pass those opaque pointers back to the setters, which make a
 * cJSON item and hand it to add(). Attached items belong to the tree under root_, so the
 * destructor's single delete frees them, and node pointers stay valid only while the writer lives.
 */
#include "kel/kel_json.h"

#include <cjson/cJSON.h>

#include <cstdlib>

namespace kel {

namespace {
cJSON* obj(const void* node) { return static_cast<cJSON*>(const_cast<void*>(node)); }

// cJSON_AddItemToObject appends, so a repeated name becomes a second member in order.
void add(const void* node, const std::string& key, cJSON* item) {
    // With no node the item has no owner and must be freed here; with no item the delete does
    // nothing. Setters can therefore pass on a failed newNode() or a failed create unchecked.
    if (!node || !item) {
        cJSON_Delete(item);
        return;
    }
    cJSON_AddItemToObject(obj(node), key.c_str(), item);
}
}  // namespace

JsonWriter::JsonWriter() : root_(cJSON_CreateObject()) {}
JsonWriter::~JsonWriter() { cJSON_Delete(static_cast<cJSON*>(root_)); }

const void* JsonWriter::root() const { return root_; }

const void* JsonWriter::newNode(const void* parent, const std::string& name) {
    if (!parent) return nullptr;
    cJSON* child = cJSON_CreateObject();
    if (!child) return nullptr;
    cJSON_AddItemToObject(obj(parent), name.c_str(), child);
    return child;
}

void JsonWriter::setIntSubNode(const void* node, const std::string& key, int value) {
    add(node, key, cJSON_CreateNumber(value));
}

void JsonWriter::setFloatSubNode(const void* node, const std::string& key, float value) {
    add(node, key, cJSON_CreateNumber(static_cast<double>(value)));
}

void JsonWriter::setStringSubNode(const void* node, const std::string& key, const std::string& value) {
    add(node, key, cJSON_CreateString(value.c_str()));
}

// A null values pointer or a count of 0 still adds the key, with an empty array.
void JsonWriter::setIntSubArray(const void* node, const std::string& key, const int* values, int count) {
    cJSON* arr = cJSON_CreateArray();
    for (int i = 0; arr && values && i < count; ++i) cJSON_AddItemToArray(arr, cJSON_CreateNumber(values[i]));
    add(node, key, arr);
}

void JsonWriter::setFloatSubArray(const void* node, const std::string& key, const float* values, int count) {
    cJSON* arr = cJSON_CreateArray();
    for (int i = 0; arr && values && i < count; ++i) {
        cJSON_AddItemToArray(arr, cJSON_CreateNumber(static_cast<double>(values[i])));
    }
    add(node, key, arr);
}

void JsonWriter::setStringSubArray(const void* node, const std::string& name, const char** strings, int count) {
    cJSON* arr = cJSON_CreateArray();
    for (int i = 0; arr && strings && i < count; ++i) {
        // A null entry becomes "" so that later strings keep their index.
        cJSON_AddItemToArray(arr, cJSON_CreateString(strings[i] ? strings[i] : ""));
    }
    add(node, name, arr);
}

std::string JsonWriter::toString(bool formatted) const {
    char* text = formatted ? cJSON_Print(static_cast<cJSON*>(root_)) : cJSON_PrintUnformatted(static_cast<cJSON*>(root_));
    if (!text) return std::string();
    std::string out(text);
    // The text comes from cJSON's allocator, so it goes back through cJSON_free once copied.
    cJSON_free(text);
    return out;
}

}  // namespace kel
