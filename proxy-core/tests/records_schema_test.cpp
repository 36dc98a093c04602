/*
 * Checks the JSON form of a connector's settings schema: to_value builds the value, and
 * json::to_text turns it into the text that is compared. Object keys come out in alphabetical
 * order, while fields and select options keep the order of their lists.
 */
#include "proxy_core/records/schema.hpp"

#include <gtest/gtest.h>

#include <string>

#include "proxy_core/json/writer.hpp"

namespace json = proxy_core::json;
using namespace proxy_core::records;
namespace ft = proxy_core::records::field_type;

TEST(SchemaRecord, EveryKindIsAnObjectWithItsOwnKeysBeforeType) {
    struct Case {
        FieldType kind;
        const char* text;
    };
    // The smallest 64-bit number is written as a subtraction because 9223372036854775808 does not
    // fit a signed 64-bit literal before the minus is applied.
    const Case cases[] = {
        {ft::Text{}, R"({"type":"text"})"},
        {ft::Bool{}, R"({"type":"bool"})"},
        {ft::DirPath{true}, R"({"must_be_writable":true,"type":"dir_path"})"},
        {ft::DirPath{false}, R"({"must_be_writable":false,"type":"dir_path"})"},
        {ft::Select{{"cp437", "iso-8859-1"}}, R"({"options":["cp437","iso-8859-1"],"type":"select"})"},
        {ft::Select{}, R"({"options":[],"type":"select"})"},
        {ft::Number{1, 480}, R"({"max":480,"min":1,"type":"number"})"},
        {ft::Number{-9223372036854775807 - 1, -5}, R"({"max":-5,"min":-9223372036854775808,"type":"number"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(json::to_text(to_value(c.kind)), c.text);
}

TEST(SchemaRecord, FieldsKeepTheConnectorsOrderAndAlwaysCarryDefault) {
    // A default is itself a JSON value, so it can be the number 30 or the string "cp437". One that
    // is not set is still written, as null.
    DavezizorSchema schema{{
        SchemaField{"timeout_minuten", "Zeitlimit (Minuten)", false, nlohmann::json(30), ft::Number{1, 480}},
        SchemaField{"export_dir", "Export-Verzeichnis", true, std::nullopt, ft::DirPath{true}},
        SchemaField{"charset", "Zeichensatz", false, nlohmann::json("cp437"), ft::Select{{"cp437"}}},
    }};
    // The second piece uses the delimiter x because its label ends in a closing parenthesis and a
    // quote, which would end a plain raw string early.
    EXPECT_EQ(
        json::to_text(to_value(schema)),
        R"({"fields":[)"
        R"x({"default":30,"key":"timeout_minuten","kind":{"max":480,"min":1,"type":"number"},"label":"Zeitlimit (Minuten)","required":false},)x"
        R"({"default":null,"key":"export_dir","kind":{"must_be_writable":true,"type":"dir_path"},"label":"Export-Verzeichnis","required":true},)"
        R"({"default":"cp437","key":"charset","kind":{"options":["cp437"],"type":"select"},"label":"Zeichensatz","required":false}]})");
}

TEST(SchemaRecord, AConnectorWithoutFieldsHasAnEmptyArray) {
    EXPECT_EQ(json::to_text(to_value(DavezizorSchema{})), R"({"fields":[]})");
}
