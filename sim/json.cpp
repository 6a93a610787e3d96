#include "sim/json.h"

#include <set>
#include <vector>

namespace fwl::sim {

namespace {

// Thrown from the parser callback to stop at the first structural fault.
struct Refused {
  std::string what;
};

// nlohmann's messages start with "[json.exception.parse_error.101] "; the
// person reading a node file error needs only what follows.
std::string withoutPrefix(const char* what) {
  std::string s = what;
  if (!s.empty() && s[0] == '[') {
    auto close = s.find("] ");
    if (close != std::string::npos) s.erase(0, close + 2);
  }
  return s;
}

}  // namespace

std::optional<Json> parseJson(std::string_view text, std::string& error) {
  if (text.size() > kJsonMaxInput) {
    error = "input larger than 1 MiB";
    return std::nullopt;
  }
  // Member names seen so far in each object that is still open.
  std::vector<std::set<std::string>> names;
  auto bounds = [&names](int depth, Json::parse_event_t event, Json& parsed) {
    using E = Json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start:
      case E::value:
        if (depth > kJsonMaxDepth)
          throw Refused{"nesting deeper than " + std::to_string(kJsonMaxDepth) + " levels"};
        if (event == E::object_start) names.emplace_back();
        break;
      case E::key:
        if (!names.empty() && !names.back().insert(parsed.get_ref<const std::string&>()).second)
          throw Refused{"member name '" + parsed.get_ref<const std::string&>() + "' given twice"};
        break;
      case E::object_end:
        if (!names.empty()) names.pop_back();
        break;
      case E::array_end:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), bounds);
  } catch (const Refused& r) {
    error = r.what;
  } catch (const Json::exception& e) {
    error = withoutPrefix(e.what());
  } catch (const std::bad_alloc&) {
    error = "out of memory";
  }
  return std::nullopt;
}

std::string dumpJson(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dumpJson(const nlohmann::ordered_json& v) {
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace fwl::sim
