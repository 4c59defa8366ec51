// The gateway's pure parts: topic names, the metrics text, times and the
// payloads' shape where the engine tests cannot see the edge.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "messages.h"
#include "metrics.h"

namespace gateway {
namespace {

// Each run of other characters becomes one dash, none is left at either end, and letters turn
// lower case while an underscore stays. In "Door  Contact #2" the two spaces give one dash, and so
// does " #".
TEST(TopicName, KeepsOneLevelOfLettersDigitsAndDashes) {
    const struct {
        const char *in, *out;
    } rows[] = {
        {"door contact", "door-contact"},
        {"Door  Contact #2", "door-contact-2"},
        {"a/b+c#d", "a-b-c-d"},  // no level separator or wildcard survives
        {"  --lead and trail--  ", "lead-and-trail"},
        {"bench_ADC", "bench_adc"},
        {"dio-127.0.0.1", "dio-127-0-0-1"},
        {"\xC3\xA9t\xC3\xA9", "t"},  // bytes outside ASCII are gaps
        {"///", ""},
        {"", ""},
    };
    for (const auto &r : rows) EXPECT_EQ(TopicName(r.in), r.out) << r.in;
}

TEST(SplitUnitTopic, TakesOnlyTheLabsOwnTwoLevels) {
    std::string unit, leaf;
    ASSERT_TRUE(SplitUnitTopic("north", "qm5xxx/north/door/set", &unit, &leaf));
    EXPECT_EQ(unit, "door");
    EXPECT_EQ(leaf, "set");
    // Each topic breaks one rule: another lab, no unit level, an empty unit, an empty leaf, a
    // level too many, a lab name that merely begins with "north", and a level in front of the
    // prefix.
    for (const char *topic : {"qm5xxx/south/door/set", "qm5xxx/north/set", "qm5xxx/north//set", "qm5xxx/north/door/",
                              "qm5xxx/north/door/set/more", "qm5xxx/northern/door/set", "x/qm5xxx/north/door/set"})
        EXPECT_FALSE(SplitUnitTopic("north", topic, &unit, &leaf)) << topic;
}

TEST(UtcMicros, WritesTheMicrosecondsOfTheInstant) {
    EXPECT_EQ(UtcMicros(0), "1970-01-01T00:00:00.000000Z");
    EXPECT_EQ(UtcMicros(1767607872345678), "2026-01-05T10:11:12.345678Z");
    // An instant before 1970 must round down to the earlier second: -1 is second -1 plus 999999
    // microseconds. Division towards zero would give second 0 and a negative fraction.
    EXPECT_EQ(UtcMicros(-1), "1969-12-31T23:59:59.999999Z");
}

TEST(Exposition, EscapesLabelValuesAndHelp) {
    Exposition e;
    // Help text has its backslash and line feed escaped. Label values have the double quote
    // escaped as well, since it would end the value.
    e.Family("m", "gauge", "a \\ help\nline");
    e.Sample("m", {{"unit", "a\"b\\c\nd"}, {"empty", ""}}, 1.5);
    // Without labels the braces are left out altogether.
    e.Sample("m", {}, -3);
    EXPECT_EQ(e.Text(),
              "# HELP m a \\\\ help\\nline\n# TYPE m gauge\n"
              "m{unit=\"a\\\"b\\\\c\\nd\",empty=\"\"} 1.5\n"
              "m -3\n");
}

TEST(Exposition, HistogramBucketsAreCumulativeUpToInf) {
    Histogram h;
    // Two observations are at most 0.0005, a third is under 0.001, 0.02 is the fourth, 7 falls
    // between the bounds 5 and 10, and 30 is counted only under +Inf.
    for (double s : {0.0001, 0.0005, 0.0006, 0.02, 7.0, 30.0}) h.Observe(s);
    Exposition e;
    e.Histogram("t", {{"call", "c"}}, h);
    const std::string text = e.Text();
    // 0.0005 is inside its own bucket (le means "less or equal").
    EXPECT_NE(text.find("t_bucket{call=\"c\",le=\"0.0005\"} 2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("t_bucket{call=\"c\",le=\"0.001\"} 3\n"), std::string::npos);
    EXPECT_NE(text.find("t_bucket{call=\"c\",le=\"0.025\"} 4\n"), std::string::npos);
    // Nothing lies between 0.025 and 5, so the running count stays at 4 instead of dropping to 0.
    EXPECT_NE(text.find("t_bucket{call=\"c\",le=\"5\"} 4\n"), std::string::npos);
    EXPECT_NE(text.find("t_bucket{call=\"c\",le=\"10\"} 5\n"), std::string::npos);
    EXPECT_NE(text.find("t_bucket{call=\"c\",le=\"+Inf\"} 6\n"), std::string::npos);
    EXPECT_NE(text.find("t_count{call=\"c\"} 6\n"), std::string::npos);
    // Compared with a tolerance because these decimal fractions have no exact binary form.
    EXPECT_NEAR(h.Sum(), 37.0212, 1e-9);
}

TEST(Exposition, ValuesReadBackExactly) {
    EXPECT_EQ(SampleValue(0), "0");
    EXPECT_EQ(SampleValue(-2500), "-2500");
    EXPECT_EQ(SampleValue(0.1), "0.1");
    EXPECT_EQ(SampleValue(0.1 + 0.2), "0.30000000000000004");  // 15 digits would read back as another double
    EXPECT_EQ(SampleValue(0.0025), "0.0025");
    EXPECT_EQ(SampleValue(1e20), "1e+20");
    EXPECT_EQ(SampleValue(std::numeric_limits<double>::infinity()), "+Inf");
    EXPECT_EQ(SampleValue(-std::numeric_limits<double>::infinity()), "-Inf");
    EXPECT_EQ(SampleValue(std::nan("")), "NaN");
    // 5e-324 is the smallest positive double, where precision is lowest. NaN cannot join this
    // loop, as it never equals itself.
    for (double v : {0.1, 1.0 / 3, 12345.678901234567, 5e-324}) EXPECT_EQ(std::strtod(SampleValue(v).c_str(), nullptr), v);
}

TEST(StateJson, AFailureCarriesItsStatusAndNoValues) {
    UnitInfo u{"door", {}};
    Reading r;
    // The negative code alone makes "ok" false, and its name is given as the status text.
    r.code = -301;
    r.call = "Qm_IO_Get_Di";
    r.a = 5;
    const json j = StateJson(u, r);
    EXPECT_FALSE(j["ok"].get<bool>());
    EXPECT_EQ(j["status"], "recv-timeout");
    EXPECT_EQ(j["call"], "Qm_IO_Get_Di");
    // The key must be absent, not empty or zero, so that a subscriber cannot take a failed call
    // for a measurement.
    EXPECT_FALSE(j.contains("values"));
}

TEST(Values, OffsetBinaryWordsAreReadInTheirCoding) {
    UnitInfo u{"adc", {}};
    u.unit.kind = UnitKind::AnalogIn;
    Reading r;
    // Offset binary puts zero at 0x8000, so the value is the word less 32768: 0x0000 gives -32768
    // and 0xFFFF gives 32767.
    r.offset_binary = true;
    r.words[0] = 0x8000;
    r.words[1] = 0x0000;
    r.words[2] = 0xFFFF;
    const auto v = Values(u, r);
    ASSERT_EQ(v.size(), 8u);
    EXPECT_EQ(v[0].value, 0);
    EXPECT_EQ(v[1].value, -32768);
    EXPECT_EQ(v[2].value, 32767);
    // The raw word is passed on unchanged beside the converted value.
    EXPECT_EQ(v[2].word, 0xFFFF);
    r.offset_binary = false;
    // The same word read as two's complement is -1, so the flag must travel with the words.
    EXPECT_EQ(Values(u, r)[2].value, -1);
}

TEST(ParseScale, AllCoversTheChannelsWithoutTheirOwn) {
    std::array<cli::ChannelScale, 8> s{};
    std::string error;
    ASSERT_TRUE(cli::ParseScale(json::parse(R"({"all": {"gain": 2, "unit": "V"}, "ch3": {"gain": 0.5, "offset": -1}})"),
                                UnitKind::AnalogOut, &s, &error))
        << error;
    EXPECT_EQ(s[0].Apply(10), 20);
    // The channel's own entry applies: 10 * 0.5 - 1 = 4. Keys count from 1, so "ch3" is index 2.
    EXPECT_EQ(s[2].Apply(10), 4);
    // An own entry replaces "all" as a whole; the unit "V" is not inherited.
    EXPECT_EQ(s[2].unit, "");
    EXPECT_EQ(s[3].unit, "V");
    EXPECT_FALSE(s[4].set);  // the analog output unit has four channels
    // Channel keys must match exactly, without a leading zero, trailing text or a channel 0. 1e400
    // overflows a double, so the parse, told not to throw, hands ParseScale a discarded value,
    // which it must refuse as it does an array.
    for (const char *bad : {R"({"ch01": {"gain": 1}})", R"({"ch1x": {"gain": 1}})", R"({"ch0": {"gain": 1}})",
                            R"({"ch1": {"gain": 1e400}})", R"([1])"})
        EXPECT_FALSE(cli::ParseScale(json::parse(bad, nullptr, false), UnitKind::AnalogIn, &s, &error)) << bad;
}

}  // namespace
}  // namespace gateway
