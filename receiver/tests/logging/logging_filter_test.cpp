/*
 * Checks how the log filter reads text and matches events. parse_level_filter turns a level word
 * or number into a LevelFilter. parse_directive splits one comma-separated piece into an optional
 * target and a level. build_filter turns a directive string plus a configured level into a filter
 * whose enabled() judges each event by level and target. Invalid pieces can be collected through
 * an optional vector, and they are skipped.
 */
#include "logging_internal.hpp"

#include <gtest/gtest.h>

namespace {

using corvane::log::build_filter;
using corvane::log::Directive;
using corvane::log::IgnoredDirective;
using corvane::log::kLevelFilterParseError;
using corvane::log::Level;
using corvane::log::LevelFilter;
using corvane::log::parse_directive;
using corvane::log::parse_level_filter;

TEST(LevelFilterText, AcceptedForms) {
  // Words match in any letter case. Numbers may have a plus sign and leading zeros, and 0 through
  // 5 map to Off through Trace, so "+5" and "005" both give Trace. The empty string parses as
  // Error instead of failing.
  const std::vector<std::pair<std::string, LevelFilter>> cases{
      {"off", LevelFilter::Off},     {"ERROR", LevelFilter::Error}, {"Warn", LevelFilter::Warn},
      {"info", LevelFilter::Info},   {"DEBUG", LevelFilter::Debug}, {"Debug", LevelFilter::Debug},
      {"tRaCe", LevelFilter::Trace}, {"0", LevelFilter::Off},       {"1", LevelFilter::Error},
      {"3", LevelFilter::Info},      {"+5", LevelFilter::Trace},    {"005", LevelFilter::Trace},
      {"+00", LevelFilter::Off},     {"", LevelFilter::Error},
  };
  for (const auto& [text, expected] : cases) {
    auto parsed = parse_level_filter(text);
    ASSERT_TRUE(parsed.has_value()) << '"' << text << '"';
    EXPECT_EQ(*parsed, expected) << '"' << text << '"';
  }
}

TEST(LevelFilterText, RejectedFormsGiveTheParseMessage) {
  EXPECT_EQ(kLevelFilterParseError,
            "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", "
            "\"trace\", or a number 0-5");
  // Rejected inputs include numbers above 5 or below 0, a lone or doubled sign, leading or
  // trailing spaces (nothing is trimmed at this level), decimal and hex forms, a number too large
  // for any integer type, and near-miss words such as "warning".
  for (std::string text :
       {"6", "verbose", "+", "-1", "++1", " info", "info ", "1.0", "0x1", "99999999999999999999", "warning", "inf"}) {
    auto parsed = parse_level_filter(text);
    ASSERT_FALSE(parsed.has_value()) << '"' << text << '"';
    EXPECT_EQ(parsed.error(), kLevelFilterParseError);
  }
}

TEST(LevelFilterText, FilterLetsThroughItsLevelAndMoreSevere) {
  using corvane::log::level_passes;
  // A filter passes a level when that level is at least as severe as the filter. Off passes
  // nothing, not even Error.
  EXPECT_TRUE(level_passes(LevelFilter::Info, Level::Error));
  EXPECT_TRUE(level_passes(LevelFilter::Info, Level::Info));
  EXPECT_FALSE(level_passes(LevelFilter::Info, Level::Debug));
  EXPECT_FALSE(level_passes(LevelFilter::Off, Level::Error));
  EXPECT_TRUE(level_passes(LevelFilter::Trace, Level::Trace));
}

TEST(Directives, ParseValidPieces) {
  // A bare level word or number sets the default level with no target. A bare target gets Trace.
  // Spaces around the piece are trimmed, and a target may contain ::, - and dots.
  const std::vector<std::pair<std::string, Directive>> cases{
      {"debug", {std::nullopt, LevelFilter::Debug}},
      {"4", {std::nullopt, LevelFilter::Debug}},
      {"OFF", {std::nullopt, LevelFilter::Off}},
      {"corvane::streaming_session", {"corvane::streaming_session", LevelFilter::Trace}},
      {"corvane::streaming_session=trace", {"corvane::streaming_session", LevelFilter::Trace}},
      {"kvo_corvane=WARN", {"kvo_corvane", LevelFilter::Warn}},
      {"kvo_corvane=+2", {"kvo_corvane", LevelFilter::Warn}},
      {" corvane=info ", {"corvane", LevelFilter::Info}},
      {"my-lib.x=error", {"my-lib.x", LevelFilter::Error}},
  };
  for (const auto& [piece, expected] : cases) {
    auto parsed = parse_directive(piece);
    ASSERT_TRUE(parsed.has_value()) << piece << ": " << parsed.error();
    EXPECT_EQ(*parsed, expected) << piece;
  }
}

TEST(Directives, RejectInvalidPieces) {
  // An empty target, a bad level, a second '=', brackets or braces, and inner spaces on either
  // side of '=' all fail. Only a non-empty message is required, not its wording.
  for (std::string piece : {"=info", "corvane=verbose", "corvane=6", "a=b=c", "corvane[span]=debug", "corvane{x}",
                            "two words", "corvane=de bug"}) {
    auto parsed = parse_directive(piece);
    ASSERT_FALSE(parsed.has_value()) << piece;
    EXPECT_FALSE(parsed.error().empty()) << piece;
  }
}

// One probe: an event at this level from this target, and whether the filter should let it
// through.
struct Event {
  Level level;
  std::string target;
  bool passes;
};

TEST(TargetFilterMatching, MostSpecificTargetDecides) {
  struct Case {
    std::string directives;
    std::vector<Event> events;
  };
  // Worked case: with "info,corvane::session_manager=debug", a Debug event from
  // corvane::session_manager matches the target and passes, while a Debug event from kvo_corvane
  // falls back to the bare info and is dropped. A target matches its ::-children ("kvo_corvane"
  // covers kvo_corvane::signaling_server_manager) but not "kvo_corvane" from "corvane". The longer
  // target wins whatever the order, and for a repeated target the later directive wins.
  const std::vector<Case> cases{
      {"corvane::streaming_session=trace",
       {{Level::Trace, "corvane::streaming_session", true},
        {Level::Error, "corvane::logging", false},
        {Level::Error, "kvo_corvane", false}}},
      {"info,corvane::session_manager=debug",
       {{Level::Debug, "corvane::session_manager", true},
        {Level::Trace, "corvane::session_manager", false},
        {Level::Info, "kvo_corvane", true},
        {Level::Debug, "kvo_corvane", false}}},
      {"corvane::streaming_session=trace,corvane=warn",
       {{Level::Debug, "corvane::streaming_session", true},
        {Level::Info, "corvane::logging", false},
        {Level::Warn, "corvane::logging", true},
        {Level::Error, "kvo_corvane", false}}},
      {"debug,corvane::streaming_session=off",
       {{Level::Error, "corvane::streaming_session", false}, {Level::Debug, "corvane::logging", true}}},
      {"kvo_corvane",
       {{Level::Trace, "kvo_corvane::signaling_server_manager", true}, {Level::Error, "corvane::logging", false}}},
      {"kvo_corvane=debug,kvo_corvane=error", {{Level::Warn, "kvo_corvane", false}}},
      {"off", {{Level::Error, "kvo_corvane", false}}},
  };
  for (const auto& c : cases) {
    // Passing nullptr means invalid pieces are not reported. The Trace passed here never applies,
    // because every case has a valid directive.
    auto filter = build_filter(LevelFilter::Trace, c.directives, nullptr);
    for (const auto& e : c.events) {
      EXPECT_EQ(filter.enabled(e.level, e.target), e.passes)
          << c.directives << " / " << e.target << " at " << static_cast<int>(e.level);
    }
  }
}

TEST(BuildFilter, ConfiguredLevelOnlyWithoutValidDirectives) {
  // Empty and whitespace-only pieces are skipped without being reported. With no valid directive
  // left, the configured Warn applies to every target.
  for (std::string spec : {"", ",,,", " , "}) {
    std::vector<IgnoredDirective> ignored;
    auto filter = build_filter(LevelFilter::Warn, spec, &ignored);
    EXPECT_TRUE(ignored.empty()) << '"' << spec << '"';
    EXPECT_TRUE(filter.enabled(Level::Warn, "anything")) << '"' << spec << '"';
    EXPECT_FALSE(filter.enabled(Level::Info, "anything")) << '"' << spec << '"';
  }
}

TEST(BuildFilter, InvalidPiecesAreReportedAndSkipped) {
  std::vector<IgnoredDirective> ignored;
  // The empty piece between the commas is skipped silently. Only the two bad pieces are recorded,
  // in input order, each with its text and a reason. A bad level gives the shared parse message as
  // its reason.
  auto only_bad = build_filter(LevelFilter::Warn, "=info,,corvane=verbose", &ignored);
  ASSERT_EQ(ignored.size(), 2u);
  EXPECT_EQ(ignored[0].piece, "=info");
  EXPECT_EQ(ignored[1].piece, "corvane=verbose");
  EXPECT_EQ(ignored[1].reason, kLevelFilterParseError);
  EXPECT_TRUE(only_bad.enabled(Level::Warn, "corvane::logging"));
  EXPECT_FALSE(only_bad.enabled(Level::Info, "corvane::logging"));

  // One valid directive replaces the configured level entirely.
  ignored.clear();
  auto mixed = build_filter(LevelFilter::Trace, "a=b=c,corvane=debug", &ignored);
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(ignored[0].piece, "a=b=c");
  EXPECT_TRUE(mixed.enabled(Level::Debug, "corvane::logging"));
  // Error from kvo_corvane is dropped even though the configured level is Trace, because the only
  // valid directive names corvane and nothing else.
  EXPECT_FALSE(mixed.enabled(Level::Error, "kvo_corvane"));
}

}  // namespace
