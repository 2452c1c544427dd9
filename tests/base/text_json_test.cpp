/*
 * Exercises the text, JSON and id helpers, mostly through tables that pair an input with the
 * result it must give. parseJSON builds a value, then field copies one member into a typed
 * variable and throws Error when the value does not fit, so the reading tests check both the
 * variable and the throw. The bounded readers come last: refusal runs a read and turns its Error
 * into a status and text that a table row can state. No test depends on another having run.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/files.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/text.h"

namespace cuebolt {
namespace {

// Quoting looks at UTF-8 sequences rather than single bytes: the two bytes of "á" pass through,
// while a lone 0xff, which can start no sequence, becomes the four characters \xff.
TEST(Text, QuoteEscapesControlAndInvalidBytesButKeepsVietnamese) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc", "\"abc\""},
      {"Máy quay \"A\"", "\"Máy quay \\\"A\\\"\""},
      {"a\tb\n", "\"a\\tb\\n\""},
      {std::string("x\x01y"), "\"x\\x01y\""},
      {std::string("bad\xff"), "\"bad\\xff\""},
      {"c:\\dir", "\"c:\\\\dir\""},
  };
  for (auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Text, TrimSpaceUsesUnicodeWhiteSpace) {
  // The no-break, ideographic and em spaces take several bytes each in UTF-8, so a trim that
  // tested single bytes for ASCII space would leave them in place.
  EXPECT_EQ(trimSpace("\u00a0\u3000 Đèn \t\u2003"), "Đèn");
  EXPECT_EQ(trimSpace(" \n "), "");
  EXPECT_EQ(trimSpace("a b"), "a b");
}

TEST(Text, DurationsReadLikeTheMessagesExpect) {
  using namespace std::chrono;
  struct Case {
    // The table's literals of differing units all convert to nanoseconds without loss. Below a
    // second the text moves to a smaller unit (1500us gives 1.5ms); from a minute up the zero
    // parts stay, as in 2h0m0s.
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0s, "0s"}, {1s, "1s"}, {1500ms, "1.5s"}, {5min, "5m0s"}, {90s, "1m30s"},
      {2h, "2h0m0s"}, {300ms, "300ms"}, {1500us, "1.5ms"}, {-2s, "-2s"},
  };
  for (auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want);
}

TEST(Json, WriterEscapesMarkupAndReplacesInvalidUTF8) {
  Json j = {{"b", "<a&b>"}, {"a", std::string("x\xff")}};
  // Json sorts its keys, so "a" comes out first though "b" was given first. The lone 0xff turns
  // into U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(dumpJSON(j), "{\"a\":\"x\xEF\xBF\xBD\",\"b\":\"\\u003ca\\u0026b\\u003e\"}");
  OJson o;
  o["z"] = 1;
  o["a"] = 2;
  EXPECT_EQ(dumpJSON(o), "{\"z\":1,\"a\":2}");  // records keep their own order
}

TEST(Json, ReadingFollowsTheLenientRules) {
  auto j = parseJSON(R"({"n":5,"s":null,"list":null,"m":{"b":2},"extra":true,"bad":"x"})");
  int n = 0;
  // The starting values are markers: they show whether field left a variable alone, cleared it or
  // added to it.
  std::string s = "keep";
  std::vector<int> list = {1, 2};
  std::map<std::string, int> m = {{"a", 1}};
  int missing = 7;
  field(j, "n", n);
  field(j, "s", s);
  field(j, "list", list);
  field(j, "m", m);
  // An absent member is no error: field returns and the variable keeps its 7.
  field(j, "nope", missing);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(s, "keep");        // null leaves a scalar
  EXPECT_TRUE(list.empty());   // and clears a list
  EXPECT_EQ(m.size(), 2u);     // an object merges into a map
  EXPECT_EQ(missing, 7);
  int bad = 0;
  EXPECT_THROW(field(j, "bad", bad), Error);
  EXPECT_THROW(parseJSON("{nope"), Error);
}

TEST(Ids, NewIdsAndKeysHaveTheirLengths) {
  EXPECT_EQ(newId().size(), 16u);
  EXPECT_EQ(newKey().size(), 64u);
}

}  // namespace
}  // namespace cuebolt

namespace cuebolt {
namespace {
TEST(Json, NumbersThatDoNotFitTheFieldAreWrongTypes) {
  auto j = parseJSON(R"({"big":4294976296,"neg":-1,"frac":1.5,"whole":3.0,"ok":65535})");
  int i = 0;
  unsigned u = 0;
  int64_t wide = 0;
  // 4294976296 is 2^32 + 9000, so keeping the low 32 bits would give a believable but wrong
  // number.
  EXPECT_THROW(field(j, "big", i), Error);   // would wrap to 9000
  EXPECT_THROW(field(j, "neg", u), Error);
  EXPECT_THROW(field(j, "frac", i), Error);
  // The value decides, not the spelling: 3.0 is whole and goes into an int, while 1.5 above does
  // not.
  field(j, "whole", i);
  EXPECT_EQ(i, 3);
  field(j, "big", wide);
  EXPECT_EQ(wide, 4294976296);
  field(j, "ok", u);
  EXPECT_EQ(u, 65535u);
}

// Every number a field cannot hold exactly is a wrong type; none is converted on
// the way (a conversion out of range would be undefined).
TEST(Json, NumbersAtAndBeyondEachFieldsRangeAreReadExactlyOrRefused) {
  // The table is data but field needs a variable of a fixed type, so the kind selects the switch
  // branch that declares it.
  enum Kind { I32, I64, U64, F64 };
  struct Case {
    const char* json;
    Kind kind;
    bool ok;
    const char* why;
  } cases[] = {
      {"2147483647", I32, true, "int's largest"},
      {"-2147483648", I32, true, "int's smallest"},
      {"2147483648", I32, false, "one past int"},
      {"2147483648.0", I32, false, "one past int, written as a fraction"},
      {"-2147483649.0", I32, false, "one below int, written as a fraction"},
      {"1e300", I32, false, "far beyond int"},
      {"0.5", I32, false, "a fraction"},
      {"-0.0", I32, true, "negative zero is zero"},
      {"9223372036854775807", I64, true, "int64's largest"},
      {"-9223372036854775808", I64, true, "int64's smallest"},
      {"9223372036854775808", I64, false, "one past int64, read as unsigned"},
      {"9223372036854775808.0", I64, false, "2^63 as a fraction: one past int64"},
      {"18446744073709551616", I64, false, "2^64, read as a double"},
      {"-1e19", I64, false, "below int64"},
      {"1e300", I64, false, "far beyond int64"},
      {"18446744073709551615", U64, true, "uint64's largest"},
      {"18446744073709551616", U64, false, "2^64, read as a double"},
      {"1.8446744073709552e19", U64, false, "2^64 as a fraction"},
      {"-1", U64, false, "negative"},
      {"-0.5", U64, false, "a negative fraction"},
      {"1e300", U64, false, "far beyond uint64"},
      {"1e308", F64, true, "a large double"},
      {"18446744073709551615", F64, true, "a large integer into a double"},
      {"-9223372036854775808", F64, true, "a small integer into a double"},
      {"\"1\"", F64, false, "text"},
  };
  for (const auto& c : cases) {
    // field reads a named member, so each bare number is first placed in an object under "v".
    Json j = Json::object();
    j["v"] = parseJSON(c.json);
    bool threw = false;
    try {
      switch (c.kind) {
        case I32: {
          // No row holds 7, so a field call that returned without writing would fail the
          // comparison.
          int v = 7;
          field(j, "v", v);
          EXPECT_EQ(Json(v), j["v"]) << c.why;
          break;
        }
        case I64: {
          int64_t v = 7;
          field(j, "v", v);
          // Both sides round to double alike: int64's largest compares as 2^63 on each.
          EXPECT_EQ(static_cast<double>(v), j["v"].get<double>()) << c.why;
          break;
        }
        case U64: {
          uint64_t v = 7;
          field(j, "v", v);
          EXPECT_EQ(static_cast<double>(v), j["v"].get<double>()) << c.why;
          break;
        }
        case F64: {
          // Large integers are accepted at the nearest double, so 18446744073709551615 arrives as
          // 2^64.
          double v = 7;
          field(j, "v", v);
          EXPECT_EQ(v, j["v"].get<double>()) << c.why;
          break;
        }
      }
    } catch (const Error& e) {
      threw = true;
      EXPECT_EQ(e.status(), 400) << c.why;
    }
    // The value checks above run only once field has returned; this line also catches a row that
    // was accepted or refused against its ok.
    EXPECT_EQ(!threw, c.ok) << c.why;
  }
}

// Ids in another program's replies come as numbers or as decimal text.
TEST(Json, DecimalOfReadsWholeNumbersAndTheirText) {
  struct Case {
    const char* json;
    // Unusable input gives 0 rather than an exception, so a caller cannot tell it from a genuine
    // 0.
    int64_t want;
    const char* why;
  } cases[] = {
      {"42", 42, "a number"},
      {"-7", -7, "a negative number"},
      {"\"1234567890123\"", 1234567890123, "its decimal text"},
      {"\"12x\"", 0, "text with other characters"},
      {"\"\"", 0, "empty text"},
      {"\"99999999999999999999\"", 0, "text beyond int64"},
      {"18446744073709551615", 0, "a number beyond int64, not wrapped to -1"},
      {"1.5", 0, "a fraction"},
      {"null", 0, "null"},
      {"{\"id\":1}", 0, "an object"},
  };
  for (const auto& c : cases) EXPECT_EQ(decimalOf(parseJSON(c.json)), c.want) << c.why;
}

TEST(Json, MemberOfIsNullWhenThereIsNone) {
  auto j = parseJSON(R"({"a":{"b":3}})");
  EXPECT_EQ(memberOf(memberOf(j, "a"), "b"), 3);
  EXPECT_TRUE(memberOf(j, "x").is_null());
  EXPECT_TRUE(memberOf(memberOf(j, "x"), "b").is_null());  // a missing parent reads on as null
  // An array has no named members, so the lookup gives null instead of throwing.
  EXPECT_TRUE(memberOf(parseJSON("[1]"), "a").is_null());
}
}  // namespace
}  // namespace cuebolt

namespace cuebolt {
namespace {

// What a bounded read throws: its status and text (0, "" when it read the text).
std::pair<int, std::string> refusal(const std::function<void()>& read) {
  // Just Error is caught here; another exception type leaves this function and fails the test.
  try {
    read();
  } catch (const Error& e) {
    return {e.status(), e.text()};
  }
  return {0, ""};
}

TEST(BoundedJson, ReadsLikeTheLibraryWithinItsBudget) {
  const std::string doc = R"({"a":[1,-2,3.5,"x",true,null,{"b":{}}],"c":"d\u00e9"} trailing bytes)";
  // The bounded parser stops after the first complete value, while Json::parse rejects trailing
  // text, so the library is given the document cut before it.
  EXPECT_EQ(parseJSONBounded(doc, 1 << 20), Json::parse(doc.substr(0, doc.find(" trailing"))));
  std::vector<Json> seen;
  // The limit of 5 equals the number of elements, which shows the limit itself is allowed. The
  // callback may move each element out.
  eachJSONElement(R"([{"k":[1,2]}, 7, "s", [], {}])", 1 << 20, 5, [&](Json& e) { seen.push_back(std::move(e)); });
  EXPECT_EQ(Json(seen), Json::parse(R"([{"k":[1,2]}, 7, "s", [], {}])"));
}

TEST(BoundedJson, RefusesMalformedAndCostlyTextWithoutQuotingIt) {
  // 50,000 empty objects take 150,001 bytes of text. Refusing them under a budget of 1,048,576
  // means each must be charged more than about 20 bytes.
  std::string many = "[{}";
  for (int i = 1; i < 50000; ++i) many += ",{}";
  many += "]";
  struct Case {
    const char* why;
    std::function<void()> read;
    int status;
    // The whole message is compared, so a piece of the input such as secret-body appearing in it
    // would fail the row.
    std::string text;
  };
  // These helpers return closures holding their own copy of the text, since the read happens
  // later, inside refusal. The "lỗi" passed in is the message expected for malformed text;
  // exceeding a limit has its own text and status 413.
  auto whole = [](std::string t, size_t budget) { return [t, budget] { parseJSONBounded(t, budget, "lỗi"); }; };
  auto each = [](std::string t, size_t budget, size_t elements) {
    return [t, budget, elements] { eachJSONElement(t, budget, elements, [](Json&) {}, "lỗi"); };
  };
  const std::vector<Case> cases = {
      {"cut off", whole(R"({"secret-body":"abc)", 1 << 20), 400, "lỗi"},
      {"not JSON", whole("secret-body", 1 << 20), 400, "lỗi"},
      {"empty", whole("", 1 << 20), 400, "lỗi"},
      {"a long string over the budget", whole("\"" + std::string(4096, 'x') + "\"", 1024), 413, "nội dung quá lớn"},
      {"small values adding up", whole(many, 1 << 20), 413, "nội dung quá lớn"},
      {"deeper than anything genuine", whole(std::string(100, '[') + std::string(100, ']'), 1 << 20), 413,
       "nội dung quá lớn"},
      {"the list's elements add up", each(many, 1 << 20, 1 << 20), 413, "nội dung quá lớn"},
      {"more elements than allowed", each("[1,2,3]", 1 << 20, 2), 413, "nội dung quá lớn"},
      {"an object where a list is read", each(R"({"a":1})", 1 << 20, 10), 400, "lỗi"},
      {"a number where a list is read", each("5", 1 << 20, 10), 400, "lỗi"},
      {"a list cut off", each(R"([{"a":1},{"secret-body)", 1 << 20, 10), 400, "lỗi"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.read), std::make_pair(c.status, c.text)) << c.why;
  // The small values above cost far more than their text: the budget is counted on
  // what is built, not on the bytes read.
  EXPECT_LT(many.size(), size_t{1} << 20);
}

TEST(BoundedJson, TheBudgetCountsEveryElementOfAList) {
  // Each element alone fits the budget many times over but all of them do not: the
  // budget counts every element read, so what callers keep stays bounded too.
  std::string list = "[";
  // The strings hold 100,000 characters against a budget of 51,200, and the element limit of 1000
  // is out of reach, so the budget must be what stops the read.
  for (int i = 0; i < 100; ++i) list += (i ? "," : "") + std::string("\"") + std::string(1000, 'a') + "\"";
  list += "]";
  size_t handed = 0;
  // Elements are handed over as they are read, so the callback has already run for some when the
  // refusal comes; a caller must expect a partial list.
  auto r = refusal([&] { eachJSONElement(list, 50 * 1024, 1000, [&](Json& e) { handed += e.is_string(); }); });
  EXPECT_EQ(r.first, 413);
  // By characters alone about 51 strings fit the budget, and overhead lowers that, hence a range
  // instead of an exact count.
  EXPECT_GT(handed, 20u);
  EXPECT_LT(handed, 60u);
  // A failure inside the caller's function passes through as it is.
  auto mine = refusal([&] { eachJSONElement("[1]", 1024, 10, [](Json&) { throw Error("của tôi", 409); }); });
  // Status 409 and its text survive, so the reader does not recast a callback's Error as its own
  // 400 or 413.
  EXPECT_EQ(mine, std::make_pair(409, std::string("của tôi")));
}

}  // namespace
}  // namespace cuebolt
