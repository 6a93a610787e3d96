#pragma once
// A small, bounded JSON reader for node files and transcripts: objects, arrays,
// strings (with \uXXXX escapes), numbers, true/false/null. Nesting depth and
// input size are limited so that a hostile file cannot exhaust the stack or memory.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fwl::sim {

struct JsonMember;

class JsonValue {
 public:
  enum class Type { Null, Bool, Number, String, Array, Object };

  // Defined where JsonMember is complete: a container of an incomplete type may
  // be declared here but not destroyed or copied.
  JsonValue();
  JsonValue(const JsonValue&);
  JsonValue(JsonValue&&) noexcept;
  JsonValue& operator=(const JsonValue&);
  JsonValue& operator=(JsonValue&&) noexcept;
  ~JsonValue();

  Type type = Type::Null;
  bool boolean = false;
  double number = 0.0;
  std::string text;  // the string value, or the number as written in the source
  std::vector<JsonValue> items;
  std::vector<JsonMember> members;

  bool isNull() const { return type == Type::Null; }
  bool isObject() const { return type == Type::Object; }
  bool isArray() const { return type == Type::Array; }
  bool isString() const { return type == Type::String; }
  bool isNumber() const { return type == Type::Number; }
  bool isBool() const { return type == Type::Bool; }

  // Member of an object by key, or nullptr.
  const JsonValue* find(std::string_view key) const;
};

// One member of an object, in file order.
struct JsonMember {
  std::string first;
  JsonValue second;
};

inline constexpr std::size_t kJsonMaxInput = 1u << 20;  // 1 MiB
inline constexpr int kJsonMaxDepth = 32;

// Parses one JSON document (surrounding white space allowed). On failure returns
// nothing and sets error to a message with the byte offset.
std::optional<JsonValue> parseJson(std::string_view text, std::string& error);

// Appends s as a quoted JSON string to out.
void appendJsonString(std::string& out, std::string_view s);

}  // namespace fwl::sim
