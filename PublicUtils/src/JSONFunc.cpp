#include "pv/JSONFunc.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <vector>
#include "pv/TextFunc.h"

namespace pv {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// A leading '+' is accepted as a sign; from_chars takes only '-'.
std::string_view StripPlus(std::string_view text) {
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  return text;
}

// Decimal text (with an optional fraction and exponent) to a finite double.
std::optional<double> TextToFloat(std::string_view text) {
  text = StripPlus(Trim(text));
  if (text.empty()) return std::nullopt;
  // from_chars would also read "inf", "nan" and hex digits after "0x": only plain decimals count.
  for (char c : text)
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<int64_t> TextToInt64(std::string_view text) {
  text = StripPlus(Trim(text));
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// An object's names in byte order, as positions of its pairs: a name is found in
// logarithmic time whatever names the text holds (a hash index with a fixed
// seed lets chosen names share one bucket and costs a scan per name), and no
// name is copied. The pairs stay in place while the object is read, as only the
// innermost open value grows.
class NameIndex {
 public:
  explicit NameIndex(const Json::object_t& pairs) : positions_(Order{&pairs}) {}
  bool Contains(std::string_view name) const { return positions_.find(name) != positions_.end(); }
  void Add(size_t position) { positions_.insert(position); }

 private:
  struct Order {
    using is_transparent = void;
    const Json::object_t* pairs;
    std::string_view Name(size_t position) const { return pairs->begin()[position].first; }
    bool operator()(size_t a, size_t b) const { return Name(a) < Name(b); }
    bool operator()(size_t a, std::string_view b) const { return Name(a) < b; }
    bool operator()(std::string_view a, size_t b) const { return a < Name(b); }
  };
  std::set<size_t, Order> positions_;
};

// Builds the value from the parser's events. Each object keeps an index of its
// names (the ordered object's own lookup scans its pairs: quadratic in a large
// object); the first of two pairs of one name is kept and the later one's value
// is skipped whole. Nesting deeper than kMaxDepth, or more values than the
// caller allows, stops the parse.
class TreeBuilder {
 public:
  TreeBuilder(Json& root, size_t max_values) : root_(root), max_values_(max_values) {}

  bool null() { return Put(nullptr); }
  bool boolean(bool value) { return Put(value); }
  bool number_integer(Json::number_integer_t value) { return Put(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return Put(value); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return Put(value); }
  bool string(Json::string_t& value) { return Put(std::move(value)); }
  bool binary(Json::binary_t&) { return false; }  // JSON text holds none

  bool start_object(std::size_t) { return Open(Json::object()); }
  bool start_array(std::size_t) { return Open(Json::array()); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool key(Json::string_t& name) {
    if (skipped_ > 0) return true;
    Level& level = open_.back();
    if (level.names->Contains(name)) {
      skip_next_ = true;
      return true;
    }
    auto& pairs = level.value->get_ref<Json::object_t&>();
    pairs.emplace_back(std::move(name), nullptr);  // ordered_map's emplace would scan
    level.names->Add(pairs.size() - 1);
    level.slot = &pairs.back().second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const Json::exception& e) {
    // The library's text begins with its own tag, "[json.exception.parse_error.101] ".
    const std::string_view text = e.what();
    const size_t tag_end = text.find("] ");
    failure_ = std::string(tag_end == std::string_view::npos ? text : text.substr(tag_end + 2));
    return false;
  }
  const std::string& Failure() const { return failure_; }

  bool TooManyValues() const { return values_ > max_values_; }

 private:
  struct Level {
    Json* value;
    Json* slot = nullptr;               // an object's value being read
    std::optional<NameIndex> names;     // objects only
  };

  // Counts the value; false once there are more than allowed.
  bool Count() { return ++values_ <= max_values_; }
  // Where the next value goes; null while it is skipped.
  Json* Slot() {
    if (skipped_ > 0) return nullptr;
    if (skip_next_) {
      skip_next_ = false;
      return nullptr;
    }
    if (open_.empty()) return &root_;
    Level& level = open_.back();
    if (level.value->is_array()) {
      level.value->get_ref<Json::array_t&>().emplace_back();
      return &level.value->get_ref<Json::array_t&>().back();
    }
    return level.slot;
  }
  bool Put(Json value) {
    if (!Count()) return false;
    if (Json* slot = Slot()) *slot = std::move(value);
    return true;
  }
  bool Open(Json empty) {
    if (!Count()) return false;
    if (open_.size() + static_cast<size_t>(skipped_) >= static_cast<size_t>(TJSONFunc::kMaxDepth)) {
      failure_ = "nested deeper than " + std::to_string(TJSONFunc::kMaxDepth) + " levels";
      return false;
    }
    Json* slot = Slot();
    if (!slot) {
      ++skipped_;
      return true;
    }
    *slot = std::move(empty);
    Level level{slot};
    if (slot->is_object()) level.names.emplace(slot->get_ref<const Json::object_t&>());
    open_.push_back(std::move(level));
    return true;
  }
  bool Close() {
    if (skipped_ > 0)
      --skipped_;
    else
      open_.pop_back();
    return true;
  }

  Json& root_;
  const size_t max_values_;
  size_t values_ = 0;
  std::vector<Level> open_;  // the containers being read, outermost first
  int skipped_ = 0;          // depth inside a skipped value
  bool skip_next_ = false;   // the next value belongs to a repeated name
  std::string failure_;      // why the parse stopped
};

std::string FloatText(double value) {
  // The shortest text that reads back the same; whole numbers without ".0".
  std::string text = Json(value).dump();
  if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
  return text;
}

}  // namespace

const Json* TJSONFunc::GetValue(const Json* obj, std::string_view name) {
  if (!obj || !obj->is_object()) return nullptr;
  for (const auto& [key, value] : obj->get_ref<const Json::object_t&>())
    if (key == name) return &value;
  return nullptr;
}

std::string TJSONFunc::ValueText(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get_ref<const std::string&>();
    case Json::value_t::number_integer:
      return std::to_string(value.get<int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<uint64_t>());
    case Json::value_t::number_float:
      return FloatText(value.get<double>());
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::null:
      return "null";
    default:
      return {};
  }
}

std::string TJSONFunc::GetString(const Json& obj, std::string_view name) {
  const Json* value = GetValue(obj, name);
  return value ? ValueText(*value) : std::string();
}

double TJSONFunc::GetFloatDef(const Json& obj, std::string_view name, double def) {
  const Json* value = GetValue(obj, name);
  if (!value) return def;
  return TextToFloat(ValueText(*value)).value_or(def);
}

int32_t TJSONFunc::GetIntegerDef(const Json& obj, std::string_view name, int32_t def) {
  const double value = GetFloatDef(obj, name, def);
  // Default rounding mode: to nearest, a half to the even neighbour.
  const double rounded = std::nearbyint(value);
  if (rounded < std::numeric_limits<int32_t>::min() || rounded > std::numeric_limits<int32_t>::max()) return def;
  return static_cast<int32_t>(rounded);
}

int64_t TJSONFunc::GetInt64(const Json& obj, std::string_view name) {
  const Json* value = GetValue(obj, name);
  if (!value) return 0;
  return TextToInt64(ValueText(*value)).value_or(0);
}

bool TJSONFunc::GetBooleanDef(const Json& obj, std::string_view name, bool def) {
  const Json* value = GetValue(obj, name);
  if (!value) return def;
  const std::string text = ValueText(*value);
  if (EqualsNoCase(text, "true")) return true;
  if (EqualsNoCase(text, "false")) return false;
  if (auto number = TextToFloat(text)) return *number != 0;
  return def;
}

void TJSONFunc::SetValue(Json& obj, std::string_view name, Json value) {
  if (!obj.is_object()) return;
  auto& pairs = obj.get_ref<Json::object_t&>();
  for (auto it = pairs.begin(); it != pairs.end(); ++it) {
    if (it->first != name) continue;
    if (EqualsNoCase(ValueText(it->second), ValueText(value))) return;
    pairs.erase(it);
    break;
  }
  pairs.emplace_back(std::string(name), std::move(value));
}

void TJSONFunc::SetString(Json& obj, std::string_view name, std::string_view value) {
  SetValue(obj, name, Json(std::string(value)));
}
void TJSONFunc::SetFloat(Json& obj, std::string_view name, double value) { SetValue(obj, name, Json(value)); }
void TJSONFunc::SetInteger(Json& obj, std::string_view name, int32_t value) {
  SetValue(obj, name, Json(static_cast<int64_t>(value)));
}
void TJSONFunc::SetInt64(Json& obj, std::string_view name, int64_t value) { SetValue(obj, name, Json(value)); }
void TJSONFunc::SetBoolean(Json& obj, std::string_view name, bool value) { SetValue(obj, name, Json(value)); }

std::optional<Json> TJSONFunc::ParseJSONValue(std::string_view text, ParseFailure* failure, size_t max_values) {
  try {
    Json result;
    TreeBuilder builder(result, max_values);
    if (Json::sax_parse(text.begin(), text.end(), &builder)) return result;
    if (failure) {
      failure->too_many_values = builder.TooManyValues();
      failure->reason = failure->too_many_values ? "more than " + std::to_string(max_values) + " JSON values"
                        : builder.Failure().empty() ? "not valid JSON"
                                                    : builder.Failure();
    }
  } catch (const std::exception& e) {
    if (failure) failure->reason = e.what();
  } catch (...) {
    if (failure) failure->reason = "not valid JSON";
  }
  return std::nullopt;
}

std::optional<Json> TJSONFunc::ParseJSONObject(std::string_view text) {
  auto value = ParseJSONValue(text);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

std::string TJSONFunc::ToJSONString(const Json& value) {
  // The escaper already writes each backslash of a text as two; doubling the
  // result again would turn one backslash into two after parsing and would
  // break every escaped quote, so the text stays as the escaper writes it.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace pv
