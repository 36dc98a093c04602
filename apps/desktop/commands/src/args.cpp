/*
 * Checks a call's JSON arguments against a command's specs and then hands out typed values.
 * check_args looks up each spec's key and returns the first refusal as text. The Args readers
 * repeat the same lookup without checking again, so they rely on check_args having accepted the
 * same JSON and on being asked for a key and type that the specs declare.
 */
#include <fmt/format.h>

#include <limits>

#include "velmor_daveziz_lib/commands/commands.hpp"

namespace velmor_daveziz_lib::commands {

namespace {

// Gives null both for an absent key and for arguments that are not an object. A command without
// required keys therefore accepts null arguments, while one with a required key answers that the
// key is missing. The pointer refers into the given JSON and lives no longer than it.
const nlohmann::json* find(const nlohmann::json& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

// The received value as the bridge names it.
std::string describe(const nlohmann::json& got) {
    switch (got.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", got.dump());
        // dump() already puts quotes around a string, so this form needs no backticks.
        case nlohmann::json::value_t::string: return fmt::format("string {}", got.dump());
        case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", got.dump());
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", got.dump());
        case nlohmann::json::value_t::array: return "sequence";
        // Objects end up here.
        default: return "map";
    }
}

// Goes by the stored number type: 5 passes, but 5.0 is stored as floating point and is refused
// although it is whole. For a u32, 4294967295 passes and 4294967296 does not.
bool unsigned_within(const nlohmann::json& v, std::uint64_t max) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= max;
    // Signed values need the zero test before the cast. Without it -1 would turn into
    // 18446744073709551615 and pass as a u64.
    if (v.is_number_integer())
        return v.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(v.get<std::int64_t>()) <= max;
    return false;
}

}  // namespace

// For key id of test_device this gives: invalid args `id` for command `test_device`: command
// test_device missing required key id.
std::string missing_key_text(std::string_view command, std::string_view key) {
    return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command, command,
                       key);
}

// With the number 5 for id of test_device the text ends in: invalid type: integer `5`, expected a
// string.
std::string invalid_type_text(std::string_view command, std::string_view key, std::string_view expected,
                              const nlohmann::json& got) {
    return fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected {}", key, command, describe(got),
                       expected);
}

std::optional<std::string> check_args(std::string_view command, const std::vector<ArgSpec>& specs,
                                      const nlohmann::json& args) {
    // Specs are walked in table order, so with several bad arguments the one declared first is
    // reported, whatever the order in the JSON.
    for (const auto& spec : specs) {
        const nlohmann::json* value = find(args, spec.key);
        // Optional text is settled before the missing-key test below, which would otherwise refuse
        // an absent key.
        if (spec.type == ArgType::OptText) {
            if (value && !value->is_null() && !value->is_string()) {
                return invalid_type_text(command, spec.key, "a string", *value);
            }
            continue;
        }
        if (!value) return missing_key_text(command, spec.key);
        switch (spec.type) {
            case ArgType::Text:
                if (!value->is_string()) return invalid_type_text(command, spec.key, "a string", *value);
                break;
            case ArgType::Bool:
                if (!value->is_boolean()) return invalid_type_text(command, spec.key, "a boolean", *value);
                break;
            case ArgType::U32:
                if (!unsigned_within(*value, std::numeric_limits<std::uint32_t>::max())) {
                    return invalid_type_text(command, spec.key, "u32", *value);
                }
                break;
            case ArgType::U64:
                if (!unsigned_within(*value, std::numeric_limits<std::uint64_t>::max())) {
                    return invalid_type_text(command, spec.key, "u64", *value);
                }
                break;
            case ArgType::OptText:
            // A record only has to be present; even null passes here and is left to the command's
            // own reader.
            case ArgType::Record: break;
        }
    }
    return std::nullopt;
}

// The lookup result is dereferenced unchecked, so the key must be one that check_args has
// required.
std::string Args::text(std::string_view key) const { return find(args_, key)->get<std::string>(); }

std::optional<std::string> Args::opt_text(std::string_view key) const {
    const nlohmann::json* value = find(args_, key);
    if (!value || value->is_null()) return std::nullopt;
    return value->get<std::string>();
}

bool Args::boolean(std::string_view key) const { return find(args_, key)->get<bool>(); }

// A value checked as U32 fits 32 bits, so callers may narrow it without loss.
std::uint64_t Args::number(std::string_view key) const { return find(args_, key)->get<std::uint64_t>(); }

// The reference points into this object's own JSON and must not outlive it.
const nlohmann::json& Args::record(std::string_view key) const { return *find(args_, key); }

}  // namespace velmor_daveziz_lib::commands
