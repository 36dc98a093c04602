// The settings a device connector declares, from which the front end builds the device form.
//
// The schema is only written, as a generic JSON value: so every object lists its keys in ascending
// byte order (a field as default, key, kind, label, required; a kind's own keys before `type`), while
// the `fields` array keeps the connector's order. `default` is always present, null when the field
// has none. Converting cannot fail.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace proxy_core::records {

namespace field_type {
struct Text {
    friend bool operator==(const Text&, const Text&) = default;
};
struct DirPath {
    bool must_be_writable = false;
    friend bool operator==(const DirPath&, const DirPath&) = default;
};
struct Select {
    std::vector<std::string> options;
    friend bool operator==(const Select&, const Select&) = default;
};
struct Number {
    std::int64_t min = 0;
    std::int64_t max = 0;
    friend bool operator==(const Number&, const Number&) = default;
};
struct Bool {
    friend bool operator==(const Bool&, const Bool&) = default;
};
}  // namespace field_type

// In this order: text, dir_path, select, number, bool.
using FieldType =
    std::variant<field_type::Text, field_type::DirPath, field_type::Select, field_type::Number, field_type::Bool>;

struct SchemaField {
    std::string key;    // the key under which the device keeps the value in its `values`
    std::string label;  // shown in the form
    bool required = false;
    std::optional<nlohmann::json> default_value;  // written under "default"; none is null
    FieldType kind;
    friend bool operator==(const SchemaField&, const SchemaField&) = default;
};

struct DavezizorSchema {
    std::vector<SchemaField> fields;
    friend bool operator==(const DavezizorSchema&, const DavezizorSchema&) = default;
};

// The tag under "type": "text", "dir_path", "select", "number" or "bool".
const char* field_type_name(const FieldType& kind);

nlohmann::json to_value(const FieldType& kind);
nlohmann::json to_value(const SchemaField& field);
nlohmann::json to_value(const DavezizorSchema& schema);

}  // namespace proxy_core::records
