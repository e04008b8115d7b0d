#include "sim/events.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace sim {

namespace {

void escape_into(std::string &out, const std::string &s) {
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

void write_value(std::string &out, const Event::Json &v) {
  using T = Event::Json::value_t;
  switch (v.type()) {
    case T::string:
      out += '"';
      escape_into(out, v.get_ref<const std::string &>());
      out += '"';
      break;
    case T::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case T::number_integer: out += std::to_string(v.get<int64_t>()); break;
    case T::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    case T::number_float: {
      const double d = v.get<double>();
      if (!std::isfinite(d)) {
        out += std::isnan(d) ? "\"nan\"" : d > 0 ? "\"inf\"" : "\"-inf\"";
        break;
      }
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.9g", d);
      out += buf;
      break;
    }
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto &e : v) {
        if (!first) out += ',';
        first = false;
        write_value(out, e);
      }
      out += ']';
      break;
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (const auto &f : v.items()) {
        if (!first) out += ',';
        first = false;
        out += '"';
        escape_into(out, f.key());
        out += "\":";
        write_value(out, f.value());
      }
      out += '}';
      break;
    }
    default: out += "null";
  }
}

const char *type_name(const Event::Json &v) {
  using T = Event::Json::value_t;
  switch (v.type()) {
    case T::string: return "a string";
    case T::boolean: return "a boolean";
    case T::number_integer:
    case T::number_unsigned: return "an integer";
    case T::number_float: return "a real number";
    case T::array: return "a list";
    case T::object: return "an object";
    case T::null: return "null";
    default: return "no JSON value";
  }
}

// The writer escapes each byte from 0x7F up as \u00XX; a parser makes
// U+0080..U+00FF of them, two bytes each in UTF-8. Back to the bytes, unless
// the line itself carried raw bytes above 0x7F (then its strings are text
// someone wrote, and stay as they are).
void to_bytes(Event::Json &v) {
  if (v.is_string()) {
    std::string &s = v.get_ref<std::string &>();
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if ((c == 0xC2 || c == 0xC3) && i + 1 < s.size()) {
        out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F));
        ++i;
      } else {
        out += static_cast<char>(c);
      }
    }
    s.swap(out);
  } else if (v.is_structured()) {
    for (auto &e : v) to_bytes(e);
  }
}

bool raw_high_bytes(const std::string &s) {
  for (unsigned char c : s)
    if (c >= 0x80) return true;
  return false;
}

Event::Json parse_text(const std::string &text) {
  Event::Json j = Event::Json::parse(text, nullptr, false);
  if (!j.is_discarded() && !raw_high_bytes(text)) to_bytes(j);
  return j;
}

}  // namespace

std::string json_escape(const std::string &s) {
  std::string out;
  out.reserve(s.size() + 8);
  escape_into(out, s);
  return out;
}

Event::Event(ns_t t_ns, std::string kind_name) : t(t_ns), kind(std::move(kind_name)) {}
Event::Event(const Event &o)
    : t(o.t), kind(o.kind), fields_(o.fields_ ? std::make_unique<Json>(*o.fields_) : nullptr), verbatim_(o.verbatim_) {}
Event::Event(Event &&o) noexcept = default;
Event &Event::operator=(const Event &o) {
  if (this != &o) *this = Event(o);
  return *this;
}
Event &Event::operator=(Event &&o) noexcept = default;
Event::~Event() = default;

Event::Json &Event::values() {
  if (!fields_) fields_ = std::make_unique<Json>(Json::object());
  return *fields_;
}

Event &Event::set(const std::string &key, Json &&v) {
  values()[key] = std::move(v);
  return *this;
}

Event &Event::str(const std::string &key, std::string v) { return set(key, Json(std::move(v))); }
Event &Event::num(const std::string &key, int64_t v) { return set(key, Json(v)); }
Event &Event::unum(const std::string &key, uint64_t v) { return set(key, Json(v)); }
Event &Event::boolean(const std::string &key, bool v) { return set(key, Json(v)); }

Event &Event::real(const std::string &key, double v) {
  if (std::isnan(v)) return str(key, "nan");
  if (std::isinf(v)) return str(key, v > 0 ? "inf" : "-inf");
  return set(key, Json(v));
}

Event &Event::raw(const std::string &key, std::string json) {
  Json j = parse_text(json);
  set(key, j.is_discarded() ? Json() : std::move(j));
  for (auto &v : verbatim_)
    if (v.first == key) {
      v.second = std::move(json);
      return *this;
    }
  verbatim_.emplace_back(key, std::move(json));
  return *this;
}

const Event::Json &Event::fields() const {
  static const Json none = Json::object();
  return fields_ ? *fields_ : none;
}

const Event::Json *Event::find(const std::string &key) const {
  if (!fields_) return nullptr;
  auto it = fields_->find(key);
  return it == fields_->end() ? nullptr : &*it;
}

void Event::wrong(const std::string &key, const char *wanted) const {
  const Json *v = find(key);
  std::string what = kind + " event at t_ns " + std::to_string(t) + ": field \"" + key + "\" ";
  what += v ? std::string("is ") + type_name(*v) + ", not " + wanted : std::string("is missing");
  throw EventError(what);
}

const Event::Json &Event::at(const std::string &key) const {
  const Json *v = find(key);
  if (!v) wrong(key, "");
  return *v;
}

const std::string &Event::get_str(const std::string &key) const {
  const Json *v = find(key);
  if (!v || !v->is_string()) wrong(key, "a string");
  return v->get_ref<const std::string &>();
}

int64_t Event::get_int(const std::string &key) const {
  const Json *v = find(key);
  if (!v || !v->is_number_integer() || (v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX))
    wrong(key, "an integer");
  return v->get<int64_t>();
}

uint64_t Event::get_uint(const std::string &key) const {
  const Json *v = find(key);
  if (!v || !v->is_number_integer() || (!v->is_number_unsigned() && v->get<int64_t>() < 0))
    wrong(key, "an integer from 0 up");
  return v->get<uint64_t>();
}

double Event::get_real(const std::string &key) const {
  const Json *v = find(key);
  if (v && v->is_number()) return v->get<double>();
  if (v && v->is_string()) {
    const std::string &s = v->get_ref<const std::string &>();
    if (s == "nan") return NAN;
    if (s == "inf") return INFINITY;
    if (s == "-inf") return -INFINITY;
  }
  wrong(key, "a number");
}

bool Event::get_bool(const std::string &key) const {
  const Json *v = find(key);
  if (!v || !v->is_boolean()) wrong(key, "a boolean");
  return v->get<bool>();
}

std::string Event::get_str(const std::string &key, const std::string &absent) const {
  return has(key) ? get_str(key) : absent;
}
int64_t Event::get_int(const std::string &key, int64_t absent) const { return has(key) ? get_int(key) : absent; }
uint64_t Event::get_uint(const std::string &key, uint64_t absent) const { return has(key) ? get_uint(key) : absent; }
double Event::get_real(const std::string &key, double absent) const { return has(key) ? get_real(key) : absent; }
bool Event::get_bool(const std::string &key, bool absent) const { return has(key) ? get_bool(key) : absent; }

void Event::write_field(std::string &out, const std::string &key, const Json &value) const {
  for (const auto &v : verbatim_)
    if (v.first == key) {
      out += v.second;
      return;
    }
  write_value(out, value);
}

std::string Event::field_json(const std::string &key) const {
  std::string out;
  write_field(out, key, at(key));
  return out;
}

std::string Event::to_json() const {
  std::string out = "{\"t_ns\":" + std::to_string(t) + ",\"kind\":\"";
  escape_into(out, kind);
  out += '"';
  for (const auto &f : fields().items()) {
    out += ",\"";
    escape_into(out, f.key());
    out += "\":";
    write_field(out, f.key(), f.value());
  }
  out += '}';
  return out;
}

bool parse_event(const std::string &line, Event *out, std::string *why) {
  Event::Json j = parse_text(line);
  auto fail = [why](const char *w) {
    if (why) *why = w;
    return false;
  };
  if (j.is_discarded()) return fail("not JSON");
  if (!j.is_object()) return fail("not a JSON object");
  auto t = j.find("t_ns");
  if (t == j.end() || !t->is_number_unsigned()) return fail("no \"t_ns\" of whole nanoseconds");
  auto k = j.find("kind");
  if (k == j.end() || !k->is_string()) return fail("no \"kind\" string");
  Event e(t->get<ns_t>(), k->get<std::string>());
  for (auto &f : j.items())
    if (f.key() != "t_ns" && f.key() != "kind") e.values()[f.key()] = std::move(f.value());
  *out = std::move(e);
  return true;
}

}  // namespace sim
