/*
 * Describes a schema as JSON values from the outside in: the schema wraps its list of fields, each
 * field nests its kind, and the kind adds the keys that belong to its variant alternative.
 */
#include "proxy_core/records/schema.hpp"

namespace proxy_core::records {

const char* field_type_name(const FieldType& kind) {
    // Indexed by the position in the variant, so index 2 gives "select". The order has to match
    // the alternatives of FieldType, and a new one needs its name here.
    static constexpr const char* names[] = {"text", "dir_path", "select", "number", "bool"};
    return names[kind.index()];
}

nlohmann::json to_value(const FieldType& kind) {
    nlohmann::json v = nlohmann::json::object();
    v["type"] = field_type_name(kind);
    if (const auto* dir = std::get_if<field_type::DirPath>(&kind)) {
        v["must_be_writable"] = dir->must_be_writable;
    } else if (const auto* select = std::get_if<field_type::Select>(&kind)) {
        nlohmann::json options = nlohmann::json::array();  // an empty list stays an array
        for (const auto& o : select->options) options.push_back(o);
        v["options"] = std::move(options);
    } else if (const auto* number = std::get_if<field_type::Number>(&kind)) {
        v["min"] = number->min;
        v["max"] = number->max;
    }
    return v;
}

nlohmann::json to_value(const SchemaField& field) {
    nlohmann::json v = nlohmann::json::object();
    v["key"] = field.key;
    v["label"] = field.label;
    v["required"] = field.required;
    // The key is written even without a default, as null.
    v["default"] = field.default_value ? *field.default_value : nlohmann::json(nullptr);
    v["kind"] = to_value(field.kind);
    return v;
}

nlohmann::json to_value(const DavezizorSchema& schema) {
    nlohmann::json fields = nlohmann::json::array();
    for (const auto& f : schema.fields) fields.push_back(to_value(f));
    // The list starts as an array, so a schema without fields gives {"fields": []}.
    return nlohmann::json{{"fields", std::move(fields)}};
}

}  // namespace proxy_core::records
