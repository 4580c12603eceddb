// JSON through nlohmann-json without exceptions: a parse failure gives a
// discarded value, and a wrong access ends the program instead of throwing.
#pragma once

#ifndef JSON_NOEXCEPTION
#define JSON_NOEXCEPTION
#endif
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

using Json = nlohmann::json;

// Parses text; a discarded value when it is no JSON.
inline Json parse_json(const std::string& text) {
  return Json::parse(text, nullptr, false);
}

// A member as a string or a number, with a fallback for any other value or
// a missing member: the answers of QEMU are read without trusting them.
inline std::string json_string(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

// The text of a value. A string that is no UTF-8 (a file name is bytes)
// has U+FFFD for each bad byte, where nlohmann-json would end the program.
inline std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Whether text is UTF-8, the only text QMP carries: dropped and replaced
// bad bytes give the same JSON only when there are none.
inline bool is_utf8(const std::string& text) {
  const Json value = text;
  return value.dump(-1, ' ', false, Json::error_handler_t::ignore) == json_text(value);
}

inline bool json_unsigned(const Json& object, const char* key, std::uint64_t* value) {
  if (!object.is_object()) return false;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_unsigned()) return false;
  *value = found->get<std::uint64_t>();
  return true;
}
