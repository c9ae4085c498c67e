// Reading the TikTok service's answers: the member lookup, the refusal detail,
// the JSON reader of a successful answer, the account record and the rule on a
// replacement base address.
#include "support/log_capture.hpp"
#include "tiktok/tiktok_live.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qh::tiktok {
namespace {

// One distinctive string, joined into the refusal bodies below so that the exact comparisons show
// whether masking removed it, even from the middle of a word.
const std::string kToken = "SENTINEL-tok-7f3a9";

// The lookup finishes the whole top level, name by name, before it opens "data". With {"b": 2,
// "data": {"a": 1}} and the names a, b the result is 2, although a comes first in the list. An
// empty string, array or object counts as missing, while 0 and false count as found; null stands
// for nothing found.
TEST(TikTokPick, TopLevelFirstThenData) {
  struct Case {
    std::string name;
    Json payload;
    // One or two names; the loop below has a call for these two sizes and no other.
    std::vector<std::string> names;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"empty top-level string falls through", Json::parse(R"({"key": "", "data": {"key": "K"}})"), {"key"}, "K"},
      {"0 is a value", Json::parse(R"({"key": 0, "data": {"key": 5}})"), {"key"}, 0},
      {"false is a value", Json::parse(R"({"key": false})"), {"key"}, false},
      {"empty array and object are not", Json::parse(R"({"key": [], "data": {"key": {}}})"), {"key"}, nullptr},
      {"top-level b wins over a under data", Json::parse(R"({"b": 2, "data": {"a": 1}})"), {"a", "b"}, 2},
      {"first name wins within a scope", Json::parse(R"({"a": 1, "b": 2})"), {"a", "b"}, 1},
      {"data that is not an object", Json::parse(R"({"data": [{"key": 1}]})"), {"key"}, nullptr},
      {"an array", Json::parse(R"([{"key": 1}])"), {"key"}, nullptr},
      {"null", nullptr, {"key"}, nullptr},
      {"a value of any type as it is",
       Json::parse(R"({"data": {"key": {"x": [1]}}})"),
       {"key"},
       Json::parse(R"({"x": [1]})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The names are spelled out in braces at the call, so the vector is unpacked by its size. A
    // case with three names would lose the third, and one with none would read past the end.
    Json got = c.names.size() == 1 ? pick(c.payload, {c.names[0]}) : pick(c.payload, {c.names[0], c.names[1]});
    EXPECT_EQ(got, c.expected);
  }
}

// The detail is built from message texts joined by " | ", followed by the validation errors, where
// reasons for one field are joined by "; ". Texts equal after trimming appear once, and a body
// that is not a JSON object gives an empty string instead of a failure.
TEST(TikTokErrorDetail, MessageFieldsMaskedFlattenedAndBounded) {
  struct Case {
    std::string name;
    std::string body;
    std::string expected;
  };
  // Past the bound of 200 characters: 199 are kept and the ellipsis is the 200th.
  const std::string long_text(300, 'a');
  // Each é takes two bytes in UTF-8, so this is 600 bytes long and the 199 letters kept are 398
  // bytes. A bound counted in bytes would stop at about half of that and could split a letter.
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "é";
  std::string accents_199;
  for (int i = 0; i < 199; ++i) accents_199 += "é";
  // The closing quote and brace come after 4100 bytes of text, so a reader that stops earlier is
  // left with an unterminated string, and the expected detail is empty.
  const std::string over_bound = R"({"message": ")" + std::string(4100, 'x') + R"("})";
  // Balanced brackets, 2000 levels deep. An array gives no detail anyway, so what this adds is
  // that the depth must not throw or exhaust the stack.
  const std::string deep = std::string(2000, '[') + std::string(2000, ']');
  const std::vector<Case> cases = {
      {"HTML", "<html><body>401 Unauthorized</body></html>", ""},
      {"message and validation errors", R"({"message": "X", "errors": {"category": ["Y", "Z"]}})",
       "X | category: Y; Z"},
      {"the same text twice", R"({"message": "Titre refusé", "detail": "  Titre refusé\n"})", "Titre refusé"},
      {"nested error object", R"({"error": {"message": "inner"}})", "inner"},
      {"nested error_description", R"({"error": {"error_description": "desc", "detail": "d"}})", "desc"},
      {"data parts after the top level", R"({"data": {"error": "below"}, "message": "top"})", "top | below"},
      {"reasons that are not strings", R"({"errors": {"title": [1, null], "audience": {"x": 1}}})", "title | audience"},
      {"one reason, not in an array", R"({"errors": {"title": "trop long"}})", "title: trop long"},
      {"errors as an array", R"({"errors": ["e1", {"message": "e2"}, 3, "  "]})", "e1 | e2"},
      {"a cut body is no longer JSON", over_bound, ""},
      {"a string body", R"("just text")", ""},
      {"an array body", R"(["a", "b"])", ""},
      {"a number body", "42", ""},
      {"the token anywhere", R"({"message": "jeton )" + kToken + R"( refusé", "detail": "x)" + kToken + R"(y"})",
       "jeton *** refusé | x***y"},
      {"bearer in any case", R"({"message": "header bEaReR  abc.def rejected"})", "header Bearer *** rejected"},
      {"bearer at the end of a word", R"({"message": "MyBearer\tabc"})", "MyBearer ***"},
      {"bearer with nothing after it", R"({"message": "no bearer "})", "no bearer"},
      {"line breaks and tabs", R"({"message": "line1\nline2\t\ttab\r\n\u0000 end\u007f"})", "line1 line2 tab end"},
      {"Unicode white space", R"({"message": "a\u00a0\u2003b\u3000"})", "a b"},
      {"300 characters", R"({"message": ")" + long_text + R"("})", std::string(199, 'a') + "…"},
      {"300 characters of two bytes", R"({"message": ")" + accents + R"("})", accents_199 + "…"},
      {"bytes that are not UTF-8", "{\"message\": \"a\xff\xfe b\"}", "a\xEF\xBF\xBD\xEF\xBF\xBD b"},
      {"nesting too deep", deep, ""},
      {"nothing said", R"({"status": 401})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_detail(c.body, kToken), c.expected);
  }
  // The second argument can be left out, and then the token text stays in the result, so a caller
  // that holds a token has to pass it.
  EXPECT_EQ(error_detail(R"({"message": "a )" + kToken + R"("})"), "a " + kToken) << "no token given, none masked";
}

// A blank answer is read as null, not as an error. The content type matters for its charset alone:
// text/html is still parsed as JSON.
TEST(TikTokReadAnswer, CharsetsBlanksAndBadInput) {
  EXPECT_EQ(read_answer(""), Json(nullptr));
  EXPECT_EQ(read_answer(" \r\n\t "), Json(nullptr));
  EXPECT_EQ(read_answer(R"({"a": [1, "é"]})", "text/html"), Json::parse(R"({"a": [1, "é"]})"))
      << "parsed whatever the content type";
  // The byte E9 is é in ISO-8859-1 and must become C3 A9 before the parser sees it. The same body
  // without a charset is among the failures below.
  EXPECT_EQ(read_answer("{\"name\": \"caf\xe9\"}", "application/json; charset=ISO-8859-1"),
            Json::parse(R"({"name": "café"})"));
  // The charset may be quoted and in capitals, and a bare string is accepted as a whole answer.
  EXPECT_EQ(read_answer("\"caf\xc3\xa9\"", "application/json; charset=\"UTF-8\""), Json("café"));
  struct Bad {
    std::string name;
    std::string body;
    std::string content_type;
  };
  // Well-formed JSON of 200000 bytes, so a failure here is about depth; it must arrive as an
  // exception and not as a stack overflow.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The utf-16 body is plain ASCII that would parse if the charset were ignored, so its failure
  // comes from the declared charset.
  for (const Bad& b : std::vector<Bad>{{"HTML", "<html>gateway</html>", "text/html"},
                                       {"not UTF-8", "{\"name\": \"caf\xe9\"}", "application/json"},
                                       {"another charset", R"({"a": 1})", "application/json; charset=utf-16"},
                                       {"nesting too deep", deep, ""}}) {
    SCOPED_TRACE(b.name);
    // One exception type covers bad syntax, bad bytes, an unsupported charset and excess depth, so
    // callers need a single handler.
    EXPECT_THROW(read_answer(b.body, b.content_type), Json::parse_error);
  }
}

TEST(TikTokAccount, NameStatusAndEligibilityFromTheAnswer) {
  struct Case {
    std::string name;
    std::string info;
    std::string username;
    std::string application_status;
    // Three states: the number 1 and the text "true" give no value, while a real false stays
    // false, so unknown is not mistaken for a refusal.
    std::optional<bool> can_go_live;
  };
  // Absent or wrongly typed names and statuses become empty strings. In the last case the two flag
  // names go through the same scope order as other lookups, so can_go_live at the top level beats
  // can_be_live under data.
  const std::vector<Case> cases = {
      {"nothing", "{}", "", "", std::nullopt},
      {"empty top-level name falls through", R"({"username": "", "data": {"display_name": "Dana"}})", "Dana", "",
       std::nullopt},
      {"a user object's nickname", R"({"user": {"nickname": "Nick"}})", "Nick", "", std::nullopt},
      {"a numeric name", R"({"username": 42})", "", "", std::nullopt},
      {"status object", R"({"application_status": {"status": "never_applied"}})", "", "never_applied", std::nullopt},
      {"state in the object", R"({"application_status": {"state": "pending"}})", "", "pending", std::nullopt},
      {"status string", R"({"application_status": "approved"})", "", "approved", std::nullopt},
      {"status object without status or state", R"({"application_status": {"code": 3}})", "", "", std::nullopt},
      {"can_be_live false", R"({"can_be_live": false})", "", "", false},
      {"can_go_live true alone", R"({"can_go_live": true})", "", "", true},
      {"can_be_live 1", R"({"can_be_live": 1})", "", "", std::nullopt},
      {"can_be_live as text", R"({"can_be_live": "true"})", "", "", std::nullopt},
      {"top-level can_go_live over can_be_live in data", R"({"can_go_live": true, "data": {"can_be_live": false}})", "",
       "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Account a = account_from(Json::parse(c.info));
    EXPECT_EQ(a.username, c.username);
    EXPECT_EQ(a.application_status, c.application_status);
    EXPECT_EQ(a.can_go_live, c.can_go_live);
  }
}

TEST(TikTokApiBase, ReplacementHonouredOnlyOverHttpsOrLoopback) {
  struct Case {
    std::string value;
    bool used;
  };
  const std::vector<Case> cases = {
      {"https://api.example.test/api/v5/slobs", true},
      {"http://127.0.0.1:8123/api/v5/slobs", true},
      {"http://127.45.6.7/api", true},
      {"http://[::1]:9000/api", true},
      {"http://LocalHost:9000/api", true},
      {"http://example.invalid/api/v5/slobs", false},
      {"http://127.0.0.1.example.invalid/api", false},
      {"http://10.0.0.1/api", false},
      {"ftp://127.0.0.1/api", false},
      {"not an address", false},
      {"http://127.0.0.1:9/api ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // A new capture for each value, so the count of one below belongs to this value alone.
    support::LogCapture logs;
    const auto got = usable_api_base(c.value);
    EXPECT_EQ(got.has_value(), c.used);
    if (c.used) {
      // An accepted value comes back unchanged, including its letter case and path.
      EXPECT_EQ(*got, c.value);
      EXPECT_TRUE(logs.lines().empty()) << logs.dump();
    } else {
      // The line names the variable, so a user can find the setting, without repeating what it
      // held.
      ASSERT_EQ(logs.count(spdlog::level::info, "QH_TIKTOK_API_BASE"), 1u) << logs.dump();
      EXPECT_FALSE(logs.contains_text(c.value)) << "the value is never logged";
    }
  }
}

TEST(TikTokError, NeedsLoginOnlyFor401And403) {
  // The empty status stands for an error raised without an HTTP answer, such as a timeout; it must
  // not send the user to log in again.
  for (auto [status, needs] : std::vector<std::pair<std::optional<int>, bool>>{
           {401, true}, {403, true}, {404, false}, {500, false}, {std::nullopt, false}}) {
    TikTokLiveError e("m", status);
    EXPECT_EQ(e.needs_login(), needs);
    EXPECT_EQ(e.status(), status);
  }
}

}  // namespace
}  // namespace qh::tiktok
