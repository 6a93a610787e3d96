#pragma once
// JSON of node files and transcripts, through nlohmann-json. Reading is bounded
// so that a hostile file cannot exhaust memory or stack: at most 1 MiB of input
// and kJsonMaxDepth levels of nesting; a member name given twice in one object
// is an error (the library alone would keep the last one silently).

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace fwl::sim {

using Json = nlohmann::json;

inline constexpr std::size_t kJsonMaxInput = 1u << 20;  // 1 MiB
inline constexpr int kJsonMaxDepth = 32;  // a value nested deeper than this is refused

// Parses one JSON document (surrounding white space allowed). On failure returns
// nothing and sets error to a message with the position where that is known.
std::optional<Json> parseJson(std::string_view text, std::string& error);

// One line of JSON text; bytes that are not UTF-8 become U+FFFD instead of throwing.
std::string dumpJson(const Json& v);
std::string dumpJson(const nlohmann::ordered_json& v);

}  // namespace fwl::sim
