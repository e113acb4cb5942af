// The SVG plot: a well-formed file (read by xmllint) whatever the names and
// readings, one point of each reading's line per published round, and the
// marks for abandoned rounds, alarms and stale periods where they belong.
#include "glacio8000/alarms.h"
#include "host/plot/svg.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace tool;

// Builds rounds by hand, has plot_svg() draw them and judges the SVG text it returns. xml_errors()
// passes that text to xmllint, while count() finds points, bands and marks by the class attributes
// and element shapes in it. Both depend on how the SVG is written, so a change to its class names,
// groups or point lists has to be matched in count(). Times are milliseconds counted from the
// constant below.
constexpr std::int64_t kT0 = 1797600000000;

// Reading i gets base + i, so a base of 20 gives 20 to 28 over the nine readings and no two lines
// coincide. The alarms are given as indexes into the alarm table and must be below kAlarmCount, as
// they are used unchecked.
PlotRound published(std::int64_t t, float base, std::vector<std::size_t> alarms = {}) {
    PlotRound r;
    r.time_ms = t;
    r.published = true;
    for (std::size_t i = 0; i < r.readings.size(); ++i) r.readings[i] = base + static_cast<float>(i);
    r.alarms.assign(glacio::kAlarmCount, false);
    for (std::size_t a : alarms) r.alarms[a] = true;
    return r;
}

// Sets the time alone; published, the readings and the alarms keep the defaults of PlotRound.
PlotRound abandoned(std::int64_t t) {
    PlotRound r;
    r.time_ms = t;
    return r;
}

// What the file holds, counted by the classes it marks them with.
struct Counts {
    std::map<std::string, std::size_t> points;  // per reading
    std::size_t abandoned = 0, stale = 0, alarm_bands = 0;
};

std::size_t occurrences(const std::string& s, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

// Takes each series group from its reading's name to the next "</g>", so a group nested inside a
// series would end the count early. A point may be drawn as a circle or as a pair in a point list,
// and the sum covers both, however the line is broken up.
Counts count(const std::string& svg) {
    Counts c;
    const std::string open = "<g class=\"series\" data-reading=\"";
    for (std::size_t at = svg.find(open); at != std::string::npos; at = svg.find(open, at + 1)) {
        const std::size_t name_end = svg.find('"', at + open.size());
        const std::string name = svg.substr(at + open.size(), name_end - at - open.size());
        const std::string body = svg.substr(name_end, svg.find("</g>", name_end) - name_end);
        std::size_t points = occurrences(body, "<circle");
        const std::string attr = "points=\"";
        for (std::size_t p = body.find(attr); p != std::string::npos; p = body.find(attr, p + 1)) {
            const std::string list = body.substr(p + attr.size(), body.find('"', p + attr.size()) - p - attr.size());
            // Each "x,y" pair has one comma: "10,20 11,21" counts as two points.
            points += occurrences(list, ",");
        }
        // Assigned, not added: if a reading had two groups, the later one would replace the count
        // of the first.
        c.points[name] = points;
    }
    c.abandoned = occurrences(svg, "class=\"abandoned\"");
    c.stale = occurrences(svg, "class=\"stale\"");
    c.alarm_bands = occurrences(svg, "class=\"alarm\"");
    return c;
}

// xmllint's verdict on the text as a file: "" when it is well-formed.
std::string xml_errors(const std::string& svg) {
    const std::string base = ::testing::TempDir() + "glacio_plot_" + std::to_string(getpid());
    std::ofstream(base + ".svg", std::ios::binary) << svg;
    // The error output goes to a file because std::system() returns a status and no text. The
    // single quotes keep a temporary directory with spaces in its name in one piece.
    const int rc = std::system(("xmllint --noout '" + base + ".svg' 2>'" + base + ".err'").c_str());
    std::ifstream in(base + ".err");
    std::string errors((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove((base + ".svg").c_str());
    std::remove((base + ".err").c_str());
    // Makes sure that a failure without a message is not taken for a well-formed file. In the
    // other direction, a message with status 0 is returned too and fails the test.
    if (rc != 0 && errors.empty()) errors = "xmllint failed (is libxml2-utils installed?)";
    return errors;
}

TEST(Plot, OnePointPerPublishedRoundOfEachReading) {
    struct Case {
        const char* what;
        std::vector<PlotRound> rounds;
        std::size_t points, abandoned;
    };
    const std::int64_t s = 1000;
    // The number of points is what each of the nine readings must have. In the second case four of
    // the five rounds are published, so each reading has four points and there is one mark. The
    // list also has a time span of zero, in "one round", and lines that stay flat.
    const Case cases[] = {
        {"rounds in a row", {published(kT0, 20), published(kT0 + s, 21), published(kT0 + 2 * s, 22)}, 3, 0},
        {"an abandoned round between",
         {published(kT0, 20), published(kT0 + s, 20), abandoned(kT0 + 2 * s), published(kT0 + 3 * s, 20),
          published(kT0 + 4 * s, 20)},
         4, 1},
        {"each alone between abandoned ones",
         {published(kT0, 20), abandoned(kT0 + s), published(kT0 + 2 * s, 20), abandoned(kT0 + 3 * s),
          published(kT0 + 4 * s, 20)},
         3, 2},
        {"runs an hour apart",
         {published(kT0, 20), published(kT0 + s, 20), published(kT0 + 3600 * s, 25),
          published(kT0 + 3601 * s, 25)},
         4, 0},
        {"one round", {published(kT0, 20)}, 1, 0},
        {"nothing published", {abandoned(kT0), abandoned(kT0 + s)}, 0, 2},
        {"equal readings throughout", {published(kT0, 0), published(kT0 + s, 0)}, 2, 0},
    };
    for (const Case& c : cases) {
        PlotData d;
        d.title = c.what;
        d.rounds = c.rounds;
        const std::string svg = plot_svg(d);
        EXPECT_EQ(xml_errors(svg), "") << c.what;
        const Counts n = count(svg);
        ASSERT_EQ(n.points.size(), 9u) << c.what;
        for (const auto& [reading, points] : n.points) EXPECT_EQ(points, c.points) << c.what << ": " << reading;
        EXPECT_EQ(n.abandoned, c.abandoned) << c.what;
    }
}

TEST(Plot, AReadingThatIsNoNumberIsLeftOutOfItsLineOnly) {
    PlotData d;
    d.rounds = {published(kT0, 20), published(kT0 + 1000, 20), published(kT0 + 2000, 20)};
    // Indexes 0 to 2 are analog_42[0] to analog_42[2] and 3 to 8 are analog_47[0] to analog_47[5],
    // so index 4 is analog_47[1].
    d.rounds[1].readings[4] = std::nanf("");
    const std::string svg = plot_svg(d);
    EXPECT_EQ(xml_errors(svg), "");
    const Counts n = count(svg);
    EXPECT_EQ(n.points.at("analog_47[1]"), 2u);
    EXPECT_EQ(n.points.at("analog_47[0]"), 3u);
    // xmllint would accept "nan" as a coordinate, since it is well-formed text, so it is looked
    // for separately.
    EXPECT_EQ(svg.find("nan"), std::string::npos);
}

TEST(Plot, NamesOfAnyBytesStillMakeAWellFormedFile) {
    PlotData d;
    // Combines markup characters, control characters that XML 1.0 does not allow, two bytes that
    // occur nowhere in UTF-8, and at the end the first two bytes of a three-byte character. The
    // length of 31 covers the whole literal and has to change with it.
    d.title = std::string("<unit & \"roof\"> \x01\x1b[2J \xff\xfe end \xe4\xb8", 31);
    d.rounds = {published(kT0, 20)};
    const std::string svg = plot_svg(d);
    EXPECT_EQ(xml_errors(svg), "") << svg.substr(0, 600);
    EXPECT_NE(svg.find("&lt;unit &amp; &quot;roof&quot;&gt;"), std::string::npos);
}

// Bytes that look like UTF-8 to a loose check but that XML readers refuse.
TEST(Plot, TitlesThatOnlyLookLikeUtf8StillMakeAWellFormedFile) {
    const struct {
        const char* title;
        const char* what;
    } cases[] = {
        {"a\xC0\x80z", "NUL in two bytes (overlong)"},
        {"a\xE0\x80\xAFz", "'/' in three bytes (overlong)"},
        {"a\xED\xA0\x80z", "U+D800, a surrogate"},
        {"a\xED\xA0\xBD\xED\xB8\x80z", "a surrogate pair"},
        {"a\xF4\x90\x80\x80z", "U+110000, beyond the last code point"},
        {"a\xEF\xBF\xBEz\xEF\xBF\xBF", "U+FFFE and U+FFFF, which XML has no place for"},
    };
    for (const auto& c : cases) {
        PlotData d;
        d.title = c.title;
        d.rounds = {published(kT0, 20)};
        const std::string svg = plot_svg(d);
        EXPECT_EQ(xml_errors(svg), "") << c.what;
        // In each title the refused bytes come right after the "a", so U+FFFD, written EF BF BD,
        // must follow it there. How many replacements one sequence gives is left open.
        EXPECT_NE(svg.find("a\xEF\xBF\xBD"), std::string::npos) << c.what;
    }
}

TEST(Plot, AlarmBandsAndStalePeriods) {
    const std::size_t high = 2, filter = 6;  // rows of the driver's alarm table
    PlotData d;
    // The high alarm is on in rounds 0 to 2 and again in round 5, after two abandoned rounds,
    // which gives two bands. The filter alarm is on in round 1 alone, which makes three in total.
    d.rounds = {published(kT0, 20, {high}), published(kT0 + 1000, 20, {high, filter}),
                published(kT0 + 2000, 20, {high}), abandoned(kT0 + 3000), abandoned(kT0 + 4000),
                published(kT0 + 5000, 20, {high}), published(kT0 + 6000, 20)};
    // Starts between the two abandoned rounds: the one at 3000 ms lies before it and keeps its
    // mark, the one at 4000 ms falls inside.
    d.periods = {{PlotPeriod::Stale, kT0 + 3500, kT0 + 5000}};
    const std::string svg = plot_svg(d);
    EXPECT_EQ(xml_errors(svg), "");
    const Counts n = count(svg);
    // The high-temperature alarm in two bands (the abandoned rounds say
    // nothing of it), the filter alarm in one; one lane each, labelled.
    EXPECT_EQ(occurrences(svg, std::string("data-key=\"") + glacio::kAlarmTable[high].key + "\""), 2u);
    EXPECT_EQ(occurrences(svg, std::string("data-key=\"") + glacio::kAlarmTable[filter].key + "\""), 1u);
    EXPECT_EQ(n.alarm_bands, 3u);
    EXPECT_NE(svg.find("return air temperature too high"), std::string::npos);
    EXPECT_NE(svg.find("filter maintenance due"), std::string::npos);
    EXPECT_EQ(svg.find("no alarm active"), std::string::npos);
    EXPECT_EQ(n.stale, 1u);
    EXPECT_EQ(n.abandoned, 1u) << "the round inside the stale period is the band";
}

// A unit stale for hours: its abandoned rounds are the one grey band, not a
// mark each; those before it still are marks.
TEST(Plot, AbandonedRoundsInsideAStalePeriodAreTheBand) {
    PlotData d;
    d.rounds = {published(kT0, 20), abandoned(kT0 + 1000), abandoned(kT0 + 2000)};
    // Adds 207 rounds, from 3000 to 209000 ms. The first falls exactly on the start of the stale
    // period and must count as inside it, which leaves the marks at 1000 and 2000 ms.
    for (std::int64_t k = 3; k < 210; ++k) d.rounds.push_back(abandoned(kT0 + k * 1000));
    d.rounds.push_back(published(kT0 + 210000, 20));
    d.periods = {{PlotPeriod::Stale, kT0 + 3000, kT0 + 210000}};
    const Counts n = count(plot_svg(d));
    EXPECT_EQ(n.stale, 1u);
    EXPECT_EQ(n.abandoned, 2u);
}

// The site's names and units: a panel whose readings share a unit has it
// on its axis, one whose do not stays "as published"; each line's legend
// has its name and unit.
TEST(Plot, AxesAndLegendsCarryTheSitesNamesAndUnits) {
    PlotData d;
    d.rounds = {published(kT0, 20), published(kT0 + 1000, 21)};
    for (std::size_t i = 0; i < 3; ++i) d.units[i] = "°C";
    d.names[0] = "return air";
    // One of the six analog_47 readings has a unit and the others have none, so the panel has no
    // common unit, while this reading's legend still shows its own.
    d.units[3] = "bar";
    const std::string svg = plot_svg(d);
    EXPECT_EQ(xml_errors(svg), "");
    // The ">" and "<" around each text tie it to the whole content of an element. For
    // analog_47[1], with neither name nor unit, this also rules out stray blanks or brackets.
    EXPECT_NE(svg.find(">analog_42 (°C)<"), std::string::npos) << svg;
    EXPECT_NE(svg.find(">analog_47 (as published)<"), std::string::npos);
    EXPECT_NE(svg.find(">return air (analog_42[0]) °C<"), std::string::npos);
    EXPECT_NE(svg.find(">analog_47[0] bar<"), std::string::npos);
    EXPECT_NE(svg.find(">analog_47[1]<"), std::string::npos);
}

}  // namespace
