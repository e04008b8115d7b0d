// The event line as the contract: how each type of field is written, that a
// line read back gives the same event, that a field read wrongly is an
// error that says so, and that the schema catches an event that strays.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "sim/event_schema.h"
#include "sim/events.h"
#include "sim/simulation.h"

using sim::Event;

namespace {

// Pins down the event line in both directions and what is built on it. Events made with chained
// setters are compared as text from to_json(), read back through parse_event(), read field by
// field with typed getters, printed by the readable view or judged by check_event(). Failures are
// checked as closely as successes: each has to say what was wrong. The last test compares a docs
// file with the schema and can rewrite that file when an environment variable is set.
std::string all_bytes() {
  std::string s;
  // The counter is an int because an unsigned char would wrap at 255 and never end the loop. The
  // string holds a zero byte, so it must be handled by length.
  for (int c = 0; c < 256; ++c) s += static_cast<char>(c);
  return s;
}

// What a view prints for one event.
std::string shown(const Event &e, bool verbose = false) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  sim::make_human_view(f, verbose, true)->emit(e);
  // open_memstream sets buf and len for good only on a flush or close, so they are read after
  // this; the buffer is then the caller's to free.
  std::fclose(f);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

}  // namespace

TEST(EventLine, EachTypeIsWrittenAsTheStreamHasAlwaysWrittenIt) {
  struct Case {
    const char *name;
    Event e;
    const char *line;
  } cases[] = {
      {"no fields", Event(0, "watchdog_refresh"), R"({"t_ns":0,"kind":"watchdog_refresh"})"},
      {"order kept, not sorted", Event(7, "pin").str("pin", "PB5").num("level", 1),
       R"({"t_ns":7,"kind":"pin","pin":"PB5","level":1})"},
      {"integers", Event(1, "x").num("neg", -1).unum("big", UINT64_MAX).num("min", INT64_MIN),
       R"({"t_ns":1,"kind":"x","neg":-1,"big":18446744073709551615,"min":-9223372036854775808})"},
      {"reals to nine digits", Event(1, "x").real("a", 0.1).real("b", 1.0 / 3).real("c", 2.0).real("d", 1e-12),
       R"({"t_ns":1,"kind":"x","a":0.1,"b":0.333333333,"c":2,"d":1e-12})"},
      {"reals that are no number", Event(1, "x").real("n", NAN).real("p", INFINITY).real("m", -INFINITY),
       R"({"t_ns":1,"kind":"x","n":"nan","p":"inf","m":"-inf"})"},
      {"booleans", Event(1, "x").boolean("t", true).boolean("f", false), R"({"t_ns":1,"kind":"x","t":true,"f":false})"},
      {"escapes", Event(1, "x").str("s", std::string("q\"b\\n\nr\rt\t\x01\x7f\xe9", 13)),
       R"({"t_ns":1,"kind":"x","s":"q\"b\\n\nr\rt\t\u0001\u007f\u00e9"})"},
      {"nested text kept as given", Event(1, "x").raw("v", "[229.800000,null, 1.50]").raw("o", "{\"a\" : 1}"),
       R"({"t_ns":1,"kind":"x","v":[229.800000,null, 1.50],"o":{"a" : 1}})"},
  };
  // Compared as text, not as parsed JSON, so field order, digits and the spacing inside raw values
  // all count.
  for (const Case &c : cases) EXPECT_EQ(c.e.to_json(), c.line) << c.name;
}

// The monitor and the fleet read the runner's lines back: every byte of a
// string comes back as it was, numbers keep their type, and the line
// written again is the same line.
TEST(EventLine, ReadBackGivesTheSameEvent) {
  Event e(123456789012, "console");
  e.str("text", all_bytes()).num("neg", -5).unum("count", 42).real("r", 0.25).boolean("b", true);
  e.raw("frame", R"({"source":"radio","ok":true,"values":[230.5,null],"uid":"\u00ff"})");
  // Starts with another time and kind, so the checks below fail if parse_event() leaves either
  // unset.
  Event back(0, "");
  std::string why;
  ASSERT_TRUE(sim::parse_event(e.to_json(), &back, &why)) << why;
  EXPECT_EQ(back.t, e.t);
  EXPECT_EQ(back.kind, "console");
  EXPECT_EQ(back.get_str("text"), all_bytes());
  EXPECT_EQ(back.get_int("neg"), -5);
  EXPECT_EQ(back.get_uint("count"), 42u);
  // Exact equality holds because 0.25 needs fewer than nine digits and is exact in binary; a third
  // would come back as 0.333333333, a different double.
  EXPECT_EQ(back.get_real("r"), 0.25);
  EXPECT_TRUE(back.get_bool("b"));
  EXPECT_EQ(back.at("frame").at("values").size(), 2u);
  EXPECT_EQ(back.at("frame").at("uid").get<std::string>(), "\xff");
  EXPECT_EQ(back.to_json(), e.to_json());

  // Text someone wrote with raw UTF-8 stays UTF-8.
  ASSERT_TRUE(sim::parse_event("{\"t_ns\":1,\"kind\":\"console\",\"text\":\"\xc3\xa9\"}", &back, &why)) << why;
  EXPECT_EQ(back.get_str("text"), "\xc3\xa9");
}

TEST(EventLine, ALineThatIsNoEventIsRefusedWithTheReason) {
  struct Case {
    const char *line, *why;
  } cases[] = {
      {"", "not JSON"},
      {"{\"t_ns\":1,\"kind\":\"console\",\"text\":\"cut", "not JSON"},
      {"[1,2]", "not a JSON object"},
      {"{\"kind\":\"console\"}", "t_ns"},
      {"{\"t_ns\":-1,\"kind\":\"console\"}", "t_ns"},
      {"{\"t_ns\":1.5,\"kind\":\"console\"}", "t_ns"},
      {"{\"t_ns\":1,\"kind\":7}", "kind"},
  };
  for (const Case &c : cases) {
    // Filled beforehand to show that a refused line leaves the caller's event as it was.
    Event e(9, "untouched");
    std::string why;
    EXPECT_FALSE(sim::parse_event(c.line, &e, &why)) << c.line;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.line << ": " << why;
    EXPECT_EQ(e.kind, "untouched");
  }
}

TEST(EventRead, AMissingOrMistypedFieldIsAnErrorNamingIt) {
  Event e(5, "meter_step");
  e.str("step", "late:900").num("neg", -1).real("r", 1.5);
  struct Case {
    const char *name;
    // A plain function pointer suffices because the lambdas capture nothing; each gets the event
    // as its argument.
    void (*read)(const Event &);
    const char *says;
  } cases[] = {
      {"missing", [](const Event &e) { e.get_int("line"); }, "field \"line\" is missing"},
      {"string as integer", [](const Event &e) { e.get_int("step"); }, "field \"step\" is a string, not an integer"},
      {"integer as string", [](const Event &e) { e.get_str("neg"); }, "field \"neg\" is an integer, not a string"},
      {"negative as count", [](const Event &e) { e.get_uint("neg"); }, "not an integer from 0 up"},
      {"real as integer", [](const Event &e) { e.get_int("r"); }, "is a real number, not an integer"},
      {"string as flag, default or not", [](const Event &e) { e.get_bool("step", false); }, "not a boolean"},
      {"any type, missing", [](const Event &e) { e.at("nothing"); }, "\"nothing\" is missing"},
  };
  for (const Case &c : cases) {
    try {
      // A getter's default covers only an absent field: get_bool("step", false) must still throw,
      // because "step" is there as a string.
      c.read(e);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const sim::EventError &err) {
      const std::string what = err.what();
      // The kind and time must be in each message, so that the event can be found in a long log.
      EXPECT_NE(what.find("meter_step event at t_ns 5"), std::string::npos) << c.name << ": " << what;
      EXPECT_NE(what.find(c.says), std::string::npos) << c.name << ": " << what;
    }
  }
  // Absent with a default is no error; "nan" reads as a real.
  EXPECT_EQ(e.get_int("line", -7), -7);
  // Tested with isnan because nan never compares equal, not even to itself.
  EXPECT_TRUE(std::isnan(Event(0, "x").real("v", NAN).get_real("v")));
}

// An event the readable view cannot read (a log of another program, a
// field gone) is shown as it is, with what is wrong, instead of taking the
// program down.
TEST(EventRead, TheReadableViewShowsABrokenEventInsteadOfFailing) {
  // The first row shows the whole fallback form: the kind, the fields as key=value, then the error
  // in brackets. The others check only the error, which names the first field the view could not
  // read.
  struct Case {
    Event e;
    const char *says;
  } cases[] = {
      {Event(1000, "meter_step").str("step", "late:900"),
       "meter_step  step=late:900  (meter_step event at t_ns 1000: "
       "field \"line\" is missing)"},
      {Event(1000, "heap_violation")
           .str("what", "write into a freed block")
           .num("block", 1)
           .unum("offset", 0)
           .str("writer", "firmware"),
       "field \"size\" is missing"},
      {Event(1000, "line_collision")
           .str("node_start_ns", "soon")
           .unum("node_end_ns", 2)
           .unum("meter_start_ns", 1)
           .unum("meter_end_ns", 2),
       "field \"node_start_ns\" is a string, not an integer from 0 up"},
      {Event(1000, "radio_tx")
           .str("hex", "01")
           .unum("airtime_ns", 1)
           .unum("sf", 7)
           .unum("bw_hz", 125000)
           .str("cr", "4/5")
           .str("sync_word", "0x1424")
           .num("power_dbm", 14)
           .boolean("received", true),
       "field \"freq_hz\" is missing"},
  };
  for (const Case &c : cases) {
    const std::string out = shown(c.e);
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
  }
  // The same step text in a complete event gets the normal layout, with 2500000 ns shown as
  // 0.002500 seconds.
  EXPECT_EQ(shown(Event(2500000, "meter_step").num("line", 3).str("step", "late:900")),
            "    0.002500  meter    script line 3: late:900\n");
}

// check_event() returns an empty string for an event that fits, else a complaint. Order is part of
// the schema: the last row has the same two fields as the first, only swapped. A nan is accepted
// where a real goes, although it is written as a string.
TEST(EventSchema, CatchesAnEventThatStrays) {
  struct Case {
    const char *name;
    Event e;
    const char *says;  // "" when it fits
  } cases[] = {
      {"fits", Event(1, "meter_step").num("line", 2).str("step", "ok"), ""},
      {"optional field left out", Event(1, "console").str("text", "x\n"), ""},
      {"nan where a real goes",
       Event(1, "run_end")
           .str("reason", "time_limit")
           .num("cycles", 0)
           .num("resets", 0)
           .unum("frames_sent", 0)
           .unum("airtime_ns", 0)
           .real("duty_cycle", NAN),
       ""},
      {"unknown kind", Event(1, "meter_stp"), "unknown kind \"meter_stp\""},
      {"required field missing", Event(1, "meter_step").num("line", 2), "\"step\" is missing"},
      {"unknown field", Event(1, "meter_step").num("line", 2).str("step", "ok").str("note", ""),
       "\"note\" is not one of its kind"},
      {"wrong type", Event(1, "meter_step").str("line", "2").str("step", "ok"), "\"line\" is not integer"},
      {"negative count", Event(1, "meter_request").str("hex", "").num("len", -1), "\"len\" is not integer >= 0"},
      {"out of order", Event(1, "meter_step").str("step", "ok").num("line", 2), "\"line\" out of order"},
  };
  for (const Case &c : cases) {
    const std::string got = sim::check_event(c.e);
    // The empty case needs its own exact check, since find("") succeeds at position 0 in any
    // string and would let every complaint pass.
    if (*c.says == '\0') EXPECT_EQ(got, "") << c.name;
    else EXPECT_NE(got.find(c.says), std::string::npos) << c.name << ": " << got;
  }
}

// The docs' table of kinds is the schema's own, written out.
TEST(EventSchema, TheDocsShowTheSchema) {
  const std::string path = std::string(VANTOREL_SOURCE_DIR) + "/docs/events.md";
  const std::string begin = "<!-- the kinds, made from the schema -->\n", end = "<!-- end of the kinds -->";
  std::stringstream buf;
  // A file that cannot be opened leaves doc empty, so the marker check below fails and names the
  // path.
  buf << std::ifstream(path).rdbuf();
  std::string doc = buf.str();
  const size_t a = doc.find(begin), b = doc.find(end);
  ASSERT_TRUE(a != std::string::npos && b != std::string::npos && a < b) << path << " has no table markers";
  const std::string want = sim::event_schema_markdown();
  // Being set is enough, whatever the value. The test then writes the table and returns without
  // comparing.
  if (std::getenv("VANTOREL_WRITE_DOCS")) {
    // Replaces only what lies between the markers. Both stay in place, so the next run finds them
    // again.
    doc.replace(a + begin.size(), b - a - begin.size(), want);
    std::ofstream(path) << doc;
    return;
  }
  EXPECT_EQ(doc.substr(a + begin.size(), b - a - begin.size()), want)
      << path << " differs from the schema; VANTOREL_WRITE_DOCS=1 writes it anew";
}
