// JSON access with defaults: typed reads of single pairs with a default, writes
// that keep pair order, and a parser that never throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pv {

using Json = nlohmann::ordered_json;

class TJSONFunc {
 public:
  // The pair's value, or nullptr when `obj` is null / not an object / has no such pair.
  // Lookup is by exact name; with two pairs of one name the first counts.
  static const Json* GetValue(const Json* obj, std::string_view name);
  static const Json* GetValue(const Json& obj, std::string_view name) { return GetValue(&obj, name); }
  // The value text: a string's text, a number's decimal text, "true"/"false"/"null", "" for containers.
  static std::string ValueText(const Json& value);

  static std::string GetString(const Json& obj, std::string_view name);
  static double GetFloatDef(const Json& obj, std::string_view name, double def);
  static double GetFloat(const Json& obj, std::string_view name) { return GetFloatDef(obj, name, 0); }
  // Rounded half to even; a value outside 32 bits gives `def`.
  static int32_t GetIntegerDef(const Json& obj, std::string_view name, int32_t def);
  static int32_t GetInteger(const Json& obj, std::string_view name) { return GetIntegerDef(obj, name, 0); }
  static int64_t GetInt64(const Json& obj, std::string_view name);
  static bool GetBooleanDef(const Json& obj, std::string_view name, bool def);
  static bool GetBoolean(const Json& obj, std::string_view name) { return GetBooleanDef(obj, name, false); }

  // Appends the pair; over an existing pair whose value text differs (ASCII case
  // ignored) the old pair is removed and the new one appended at the end; an equal
  // one stays as it is. Does nothing when `obj` is not an object.
  static void SetValue(Json& obj, std::string_view name, Json value);
  static void SetString(Json& obj, std::string_view name, std::string_view value);
  static void SetFloat(Json& obj, std::string_view name, double value);
  static void SetInteger(Json& obj, std::string_view name, int32_t value);
  static void SetInt64(Json& obj, std::string_view name, int64_t value);
  static void SetBoolean(Json& obj, std::string_view name, bool value);

  // Parses UTF-8 JSON text; nullopt for anything that is not valid JSON, for
  // nesting deeper than kMaxDepth, for more than `max_values` values in all
  // (every object, array, string, number and literal at every depth; the parse
  // stops there, so memory never grows past that count), and on any failure.
  // Never throws. With two pairs of one name in an object the first is kept.
  // Time: n log n in the number of names of an object, whatever the names. On
  // failure `failure` (when given) says what is wrong and where.
  static constexpr int kMaxDepth = 64;
  struct ParseFailure {
    std::string reason;
    bool too_many_values = false;  // the text holds more than `max_values` values
  };
  static std::optional<Json> ParseJSONValue(std::string_view text, ParseFailure* failure = nullptr,
                                            size_t max_values = SIZE_MAX);
  // As ParseJSONValue, but only an object counts.
  static std::optional<Json> ParseJSONObject(std::string_view text);
  // The value's compact JSON text; each backslash inside a text is written as
  // two (JSON escaping), and nothing more, so the text parses back unchanged.
  static std::string ToJSONString(const Json& value);
};

}  // namespace pv
