#include "ostrel/core/json.hpp"

#include <boost/json/serialize.hpp>

namespace ostrel::json {

namespace {

void write_pretty(std::string& out, const boost::json::value& v, std::size_t depth) {
  const auto indent = [&](std::size_t d) {
    out.append(2 * d, ' ');
  };
  if (const auto* arr = v.if_array()) {
    if (arr->empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < arr->size(); ++i) {
      indent(depth + 1);
      write_pretty(out, (*arr)[i], depth + 1);
      out += i + 1 < arr->size() ? ",\n" : "\n";
    }
    indent(depth);
    out += ']';
  } else if (const auto* obj = v.if_object()) {
    if (obj->empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    std::size_t i = 0;
    for (const auto& member : *obj) {
      indent(depth + 1);
      out += boost::json::serialize(boost::json::string_view(member.key()));
      out += ": ";
      write_pretty(out, member.value(), depth + 1);
      out += ++i < obj->size() ? ",\n" : "\n";
    }
    indent(depth);
    out += '}';
  } else {
    out += boost::json::serialize(v);
  }
}

}  // namespace

std::string to_compact(const boost::json::value& value) {
  return boost::json::serialize(value);
}

std::string to_pretty(const boost::json::value& value) {
  std::string out;
  write_pretty(out, value, 0);
  return out;
}

}  // namespace ostrel::json
