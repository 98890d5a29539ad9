/*
 * Checks the JSON forms of times, durations, optionals and lists in both directions: a record is
 * dumped through its to_json, and a literal document is parsed and read back into the same types.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace sw {
namespace {

struct Record {
  std::string Name;
  Time At;
  Duration Took{};
  std::optional<int> Maybe;
  List<int> Values;
};

void to_json(Json& j, const Record& r) {
  j = Json{
      {"Name", r.Name}, {"At", r.At}, {"Took", r.Took}, {"Maybe", r.Maybe}, {"Values", r.Values}};
}

TEST(Json, RecordConventions) {
  // The expected times end in Z, which needs the process zone to be UTC; the variable is unset
  // again at the end.
  setenv("TZ", "UTC", 1);
  tzset();
  Record r{"a", Time(), 1500ms, std::nullopt, {}};
  EXPECT_EQ(
      DumpJson(Json(r)),
      R"({"Name":"a","At":"0001-01-01T00:00:00Z","Took":1500000000,"Maybe":null,"Values":null})");
  r.At = Time::FromUnix(1'700'000'000, 250'000'000);
  r.Maybe = 4;
  // Fill turns the null list into an empty one, so it dumps as [] instead of null.
  r.Values.Fill();
  EXPECT_EQ(
      DumpJson(Json(r)),
      R"({"Name":"a","At":"2023-11-14T22:13:20.25Z","Took":1500000000,"Maybe":4,"Values":[]})");
  r.Values.Add(3);
  EXPECT_EQ(Json(r)["Values"].dump(), "[3]");
  unsetenv("TZ");
  tzset();
}

TEST(Json, ReadBack) {
  auto j = ParseJson(R"({"t":"2023-11-14T22:13:20.25Z","d":2000,"l":null,"o":5})");
  ASSERT_TRUE(j.ok());
  EXPECT_EQ((*j)["t"].get<Time>(), Time::FromUnix(1'700'000'000, 250'000'000));
  EXPECT_EQ((*j)["d"].get<Duration>(), Duration(2000));
  EXPECT_TRUE((*j)["l"].get<List<int>>().IsNull());
  EXPECT_EQ((*j)["o"].get<std::optional<int>>(), 5);
  auto bad = ParseJson("{\"a\":");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("parse error"), std::string::npos);
}

}  // namespace
}  // namespace sw
