// Reading the service's answers: the member lookup, the JSON reader of a
// successful answer, and the safe detail of a refusal.
#include "aio/utf8.hpp"
#include "http/handler_forms.hpp"
#include "infra/text.hpp"
#include "infra/unicode_text.hpp"
#include "tiktok/tiktok_live.hpp"

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace qh::tiktok {

namespace {

// Turns the service's answers into values the client can use. A member is looked up under several
// possible names, in the payload and then in its "data" object; null, "", [] and {} count as
// absent there, while false and 0 are values. The body of a successful answer is decoded by its
// charset and parsed, with an error for the caller if that fails. The body of a refusal never
// raises a JSON error: its messages are gathered, credentials masked, and the rest cut to one
// line. Both kinds are parsed with the same bound on nesting.
bool is_empty_value(const Json& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
         ((v.is_array() || v.is_object()) && v.empty());
}

// The scopes that pick looks at: the payload, then its "data" object.
std::vector<const Json*> scopes_of(const Json& payload) {
  // The pointers lead into payload, which has to outlive them. The payload stands first, so its
  // own members win over those in "data".
  std::vector<const Json*> scopes{&payload};
  if (payload.is_object()) {
    if (auto it = payload.find("data"); it != payload.end() && it->is_object()) scopes.push_back(&*it);
  }
  return scopes;
}

// Uses the parser's own exception type, so that a handler for Json::exception also covers these
// refusals.
[[noreturn]] void reader_error(const std::string& what) {
  throw Json::parse_error::create(101, std::size_t{0}, what, nullptr);
}

// The text as JSON, nesting bounded so that no later walk of the value can run
// out of stack.
Json parse_bounded(const std::string& text) {
  Json::parser_callback_t guard = [](int depth, Json::parse_event_t event, Json&) {
    // The outermost value has depth 0, so exactly JSON_MAX_DEPTH levels pass and the next one
    // throws while the text is still being parsed.
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= JSON_MAX_DEPTH) {
      reader_error("JSON nesting deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels");
    }
    // False would drop the value from the result.
    return true;
  };
  return Json::parse(text, guard);
}

bool is_latin1_name(std::string_view charset) {
  using boost::beast::iequals;
  return iequals(charset, "iso-8859-1") || iequals(charset, "iso8859-1") || iequals(charset, "latin-1") ||
         iequals(charset, "latin1");
}

// A Latin-1 byte is its own code point, and the upper half takes two bytes in UTF-8, hence the
// doubled reserve: E9 becomes C3 A9.
std::string latin1_to_utf8(std::string_view body) {
  std::string out;
  out.reserve(body.size() * 2);
  for (const char c : body) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

// Code points of valid UTF-8 text.
std::vector<int32_t> code_points(std::string_view s) {
  std::vector<int32_t> out;
  out.reserve(s.size());
  for (size_t pos = 0; pos < s.size();) {
    const utf8::Decoded d = utf8::decode(s, pos);
    // A negative result of the decoder becomes U+FFFD, which also keeps -1 free for flatten to use
    // as its marker.
    out.push_back(d.code_point < 0 ? 0xFFFD : d.code_point);
    pos += d.length;
  }
  return out;
}

// Expects a code point that is not negative. U+2026 takes the three-byte branch and gives E2 80
// A6.
void append_utf8(std::string& out, int32_t cp) {
  const auto u = static_cast<uint32_t>(cp);
  if (u < 0x80) {
    out.push_back(static_cast<char>(u));
  } else if (u < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (u >> 6)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else if (u < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (u >> 12)));
    out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (u >> 18)));
    out.push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  }
}

std::string to_text(const std::vector<int32_t>& cps) {
  std::string out;
  out.reserve(cps.size());
  for (const int32_t cp : cps) append_utf8(out, cp);
  return out;
}

bool is_control(int32_t cp) { return (cp >= 0 && cp <= 0x1F) || cp == 0x7F; }

int32_t ascii_lower(int32_t cp) { return cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp; }

// "bearer" in any case, white space, then the run of non-white-space after
// it: "Bearer ***".
std::vector<int32_t> mask_bearer(const std::vector<int32_t>& in) {
  static constexpr std::string_view kWord = "bearer";
  std::vector<int32_t> out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    // The length is tested first, so the comparison never reads past the end. Nothing is asked of
    // the character before the word: "xbearer abc" becomes "xBearer ***".
    bool word = i + kWord.size() <= in.size();
    for (size_t k = 0; word && k < kWord.size(); ++k) word = ascii_lower(in[i + k]) == kWord[k];
    if (word) {
      size_t j = i + kWord.size();
      const size_t blanks = j;
      while (j < in.size() && text::is_unicode_space(in[j])) ++j;
      const size_t credential = j;
      while (j < in.size() && !text::is_unicode_space(in[j])) ++j;
      // Both the white space and a credential must be there; "bearers" or a final "bearer" is
      // copied unchanged.
      if (credential > blanks && j > credential) {
        for (const char c : std::string_view("Bearer ***")) out.push_back(c);
        i = j;
        continue;
      }
    }
    out.push_back(in[i]);
    ++i;
  }
  return out;
}

// Runs of control characters, then runs of white space, as one blank; the
// ends trimmed.
std::vector<int32_t> flatten(const std::vector<int32_t>& in) {
  std::vector<int32_t> no_controls;
  no_controls.reserve(in.size());
  for (const int32_t cp : in) {
    if (is_control(cp)) {
      // -1 stands for a whole run of control characters. The second pass makes it a blank and
      // merges it with its neighbours, so "a", CR, LF, blank, tab, "b" ends as "a b".
      if (no_controls.empty() || no_controls.back() != -1) no_controls.push_back(-1);
    } else {
      no_controls.push_back(cp);
    }
  }
  std::vector<int32_t> out;
  out.reserve(no_controls.size());
  for (int32_t cp : no_controls) {
    if (cp == -1) cp = ' ';
    if (text::is_unicode_space(cp)) {
      if (!out.empty() && out.back() == ' ') continue;
      cp = ' ';
    }
    out.push_back(cp);
  }
  // A leading blank stays single; trim both ends.
  size_t begin = 0;
  while (begin < out.size() && out[begin] == ' ') ++begin;
  size_t end = out.size();
  while (end > begin && out[end - 1] == ' ') --end;
  return {out.begin() + static_cast<std::ptrdiff_t>(begin), out.begin() + static_cast<std::ptrdiff_t>(end)};
}

void replace_all(std::string& s, std::string_view what, std::string_view with) {
  // An empty text would be found at every position. The search goes on behind the inserted text,
  // so a replacement is not itself searched.
  if (what.empty()) return;
  for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size())) {
    s.replace(pos, what.size(), with);
  }
}

}  // namespace

// Every name is tried in the payload before "data" is looked at: with
// {"name":"a","data":{"username":"b"}}, asking for username, then name, gives "a". The result is a
// copy, or null when nothing usable is found.
Json pick(const Json& payload, std::initializer_list<std::string_view> names) {
  for (const Json* scope : scopes_of(payload)) {
    if (!scope->is_object()) continue;
    for (const std::string_view name : names) {
      auto it = scope->find(std::string(name));
      if (it != scope->end() && !is_empty_value(*it)) return *it;
    }
  }
  return nullptr;
}

Json read_answer(std::string_view body, std::string_view content_type) {
  const std::string charset = http::charset_of(content_type);
  std::string text;
  // An answer that names no charset is read as UTF-8.
  if (charset.empty() || boost::beast::iequals(charset, "utf-8") || boost::beast::iequals(charset, "utf8")) {
    text = std::string(body);
  } else if (is_latin1_name(charset)) {
    text = latin1_to_utf8(body);
  } else {
    reader_error("unknown charset of the answer");
  }
  // A blank body is a valid answer and gives null; the parser would throw on it.
  if (qh::text::trim(text).empty()) return nullptr;
  return parse_bounded(text);
}

std::string error_detail(std::string_view body, std::string_view token) {
  Json payload;
  try {
    // The cut counts bytes and may split a character, so invalid sequences are replaced after it.
    // A body cut in the middle of its JSON gives no detail.
    payload = parse_bounded(utf8::replace_invalid(body.substr(0, std::min(body.size(), ERROR_BODY_MAX))));
  } catch (const Json::exception&) {
    return {};
  }
  std::vector<std::string> parts;
  // A lambda cannot name itself, so it is handed in as self. An object is followed through its
  // message member until a string turns up; null or another type ends the search without adding
  // anything.
  auto add = [&parts](const Json& value, auto& self) -> void {
    if (value.is_string()) {
      std::string trimmed = text::strip(value.get_ref<const std::string&>());
      if (!trimmed.empty()) parts.push_back(std::move(trimmed));
    } else if (value.is_object()) {
      self(pick(value, {"message", "error_description", "detail"}), self);
    }
  };
  for (const Json* scope : scopes_of(payload)) {
    if (!scope->is_object()) continue;
    for (const char* name : {"message", "error", "error_description", "detail"}) {
      if (auto it = scope->find(name); it != scope->end()) add(*it, add);
    }
    auto errors = scope->find("errors");
    if (errors == scope->end()) continue;
    if (errors->is_object()) {
      // One part per field: {"title":["too long","empty"]} gives "title: too long; empty". A
      // single value is treated as a list of one, and a field without text reasons gives just its
      // name.
      for (const auto& [field, value] : errors->items()) {
        const Json reasons = value.is_array() ? value : Json::array({value});
        std::string joined;
        bool first = true;
        for (const Json& reason : reasons) {
          if (!reason.is_string()) continue;
          if (!first) joined += "; ";
          joined += reason.get_ref<const std::string&>();
          first = false;
        }
        parts.push_back(joined.empty() ? std::string(field) : std::string(field) + ": " + joined);
      }
    } else if (errors->is_array()) {
      for (const Json& element : *errors) add(element, add);
    }
  }
  // The same message often stands under several names or in both scopes; the first one keeps its
  // place.
  std::vector<std::string> unique;
  for (auto& part : parts) {
    if (std::find(unique.begin(), unique.end(), part) == unique.end()) unique.push_back(std::move(part));
  }
  std::string detail;
  for (size_t i = 0; i < unique.size(); ++i) detail += (i == 0 ? "" : " | ") + unique[i];
  // Masked before one_line shortens the text, because a token cut in half would no longer match
  // and its first part would remain.
  if (!token.empty()) replace_all(detail, token, "***");
  return one_line(to_text(mask_bearer(code_points(detail))));
}

std::string one_line(std::string_view text, size_t max) {
  std::vector<int32_t> cps = flatten(code_points(text));
  if (cps.size() > max) {
    // max counts characters and includes the ellipsis: "abcdef" with max 4 becomes "abc…".
    cps.resize(max > 0 ? max - 1 : 0);
    if (max > 0) cps.push_back(0x2026);
  }
  return to_text(cps);
}

}  // namespace qh::tiktok
