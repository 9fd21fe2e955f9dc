// The funnel as a page of horizontal bars: plain HTML with the chart as inline SVG, so it
// needs no script and nothing from the network; it reloads itself to follow the table.
#include <algorithm>
#include <cstdio>

#include "tools/hotlaunch/funnel.h"

namespace hotlaunch::tools {

namespace {
// Also the x at which the bars start.
constexpr int kLabelWidth = 330;  // room for "20300 HotfixDLLVersionComparisonComplete"
// The step with the most devices gets this width and the others are scaled to it.
constexpr int kBarSpace = 420;    // the widest bar
constexpr int kValueWidth = 130;  // "12345 · 100.0%" after the widest bar
// A row is 30 high and its bar 20, which leaves 5 above and 5 below.
constexpr int kRow = 30;
constexpr int kBar = 20;
// Feeds both the refresh tag and the sentence at the foot of the page, so the two agree.
constexpr int kReloadSeconds = 5;

// Fits text for element content and for attributes in double quotes. A single quote passes
// unchanged, so attributes filled with it must keep double quotes. Apply it exactly once: a second
// pass would turn "&lt;" into "&amp;lt;".
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A step without a name shows its id alone, with no trailing space.
std::string Label(const FunnelStep& step) {
  return std::to_string(step.stepId) + (step.name.empty() ? "" : " " + step.name);
}

// 3 devices with a share of 0.75 read "3 · 75.0%"; without a share only the count is shown.
std::string Value(const FunnelStep& step) {
  std::string value = std::to_string(step.devices);
  if (step.share) {
    char percent[32];
    std::snprintf(percent, sizeof percent, " \u00b7 %.1f%%", *step.share * 100);
    value += percent;
  }
  return value;
}

// Bars are scaled to the largest count, not to the first step's, because a later step can have
// more devices than the first and its bar must still fit. The percentages keep the first step as
// their base, so the longest bar need not be the one at 100%.
std::string Chart(const std::vector<FunnelStep>& steps) {
  int64_t most = 0;
  for (const FunnelStep& step : steps) most = std::max(most, step.devices);
  const int width = kLabelWidth + kBarSpace + kValueWidth;
  const int height = static_cast<int>(steps.size()) * kRow;
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) +
                    "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " +
                    std::to_string(width) + " " + std::to_string(height) +
                    "\" role=\"img\" aria-label=\"Launch funnel\">\n";
  int y = 0;
  for (const FunnelStep& step : steps) {
    // Multiplied before dividing, since the integer quotient alone would be 0 or 1: 3 devices of
    // at most 4 give 420 * 3 / 4 = 315. A very small count can round down to no bar, as 1 of 500
    // does, but its value is still printed. With no devices at all the division is skipped.
    const int bar = most > 0 ? static_cast<int>(kBarSpace * step.devices / most) : 0;
    const std::string top = std::to_string(y + (kRow - kBar) / 2);
    // SVG places text by its baseline, not its top. In the first row the bar starts at 5 and the
    // text stands at 20; in the second they are 35 and 50.
    const std::string baseline = std::to_string(y + (kRow - kBar) / 2 + 15);
    // The data attributes hold the plain id and count, so a script can read the page without
    // parsing the drawn text.
    svg += "<g class=\"step\" data-step=\"" + std::to_string(step.stepId) + "\" data-devices=\"" +
           std::to_string(step.devices) + "\">\n";
    svg +=
        "<text class=\"label\" x=\"0\" y=\"" + baseline + "\">" + Escape(Label(step)) + "</text>\n";
    // The title element is what browsers show as a tooltip over the bar.
    svg += "<rect class=\"bar\" x=\"" + std::to_string(kLabelWidth) + "\" y=\"" + top +
           "\" width=\"" + std::to_string(bar) + "\" height=\"" + std::to_string(kBar) +
           "\"><title>" + Escape(Label(step) + ": " + Value(step)) + "</title></rect>\n";
    // The value follows the end of its own bar: after one of 315 it starts at 330 + 315 + 6 = 651.
    svg += "<text class=\"value\" x=\"" + std::to_string(kLabelWidth + bar + 6) + "\" y=\"" +
           baseline + "\">" + Escape(Value(step)) + "</text>\n</g>\n";
    y += kRow;
  }
  return svg + "</svg>\n";
}

// Leaves the body element open; the caller adds the content and the closing tags.
std::string Head() {
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta http-equiv=\"refresh\" content=\"" +
         std::to_string(kReloadSeconds) +
         "\">\n<title>Launch funnel</title>\n<style>\n"
         "body { font: 14px sans-serif; margin: 24px; color: #222; }\n"
         "svg text { font: 13px sans-serif; fill: #222; }\n"
         "rect.bar { fill: #3b7dd8; }\n"
         "p.note { color: #666; }\n"
         "p.halt { color: #a00; font-weight: bold; }\n"
         "table.steps td { padding: 2px 10px 2px 0; vertical-align: top; }\n</style>\n</head>\n"
         "<body>\n<h1>Launch funnel</h1>\n";
}

// Built from StepMeanings(), so a row added there appears on the page with no change here. The
// explanation above the table names step ids in its text, though, and has to be kept in step by
// hand.
std::string Meanings() {
  std::string html =
      "<h2>What each step means</h2>\n<p class=\"note\">A launch reports each step once it is "
      "past it. Steps marked <em>always</em> are sent whatever the outcome of what they mark, "
      "so they count devices that failed there too: a device that cannot reach the version "
      "server still sends 10000, 20100 and 20300 but not 20000, and its share goes up again "
      "after a dip.</p>\n<table class=\"steps\">\n";
  for (const StepMeaning& m : StepMeanings())
    html += "<tr class=\"meaning\" data-step=\"" + std::to_string(m.stepId) + "\"><td>" +
            std::to_string(m.stepId) + " " + m.name + "</td><td>" +
            (m.sentWhateverTheOutcome ? "always" : "") + "</td><td>" + Escape(m.meaning) +
            "</td></tr>\n";
  return html + "</table>\n";
}
}  // namespace

// Halts come first, then the filter, the summary and the chart of the whole selection, and after
// them one section per release and channel.
std::string FunnelPage(const FunnelReport& report, const std::string& readAt,
                       const std::vector<std::string>& halts) {
  const std::vector<FunnelStep> steps = MakeFunnel(report.rows);
  std::string html = Head();
  for (const std::string& halt : halts) html += "<p class=\"halt\">" + Escape(halt) + "</p>\n";
  if (!report.filter.Empty()) {
    std::string what;
    if (!report.filter.release.empty()) what += " of release " + report.filter.release;
    if (!report.filter.channel.empty()) what += " on channel " + report.filter.channel;
    if (!report.filter.since.empty()) what += " from " + report.filter.since;
    if (!report.filter.until.empty()) what += " until " + report.filter.until;
    // Filter texts come from outside, so the joined sentence is escaped here, once and as a whole.
    html += "<p class=\"filter\">Reports" + Escape(what) + ".</p>\n";
  }
  // Decided by the first step alone: later steps may have devices while the summary still says
  // that none reported the first. The chart is drawn in either case.
  const bool started = !steps.empty() && steps.front().devices > 0;
  html += "<p class=\"summary\">" +
          Escape(started ? std::to_string(steps.front().devices) +
                               " devices reached the first step. Each bar counts the distinct "
                               "devices that reported its step; the percentage is their share "
                               "of those."
                         : "No device has reported the first step yet.") +
          "</p>\n" + Chart(steps);
  // Each chart is scaled to its own largest count, so bar lengths compare steps within one
  // release, not one release with another.
  for (const ReleaseFunnel& r : report.byRelease) {
    // For devices without a release the attribute stays empty while the heading spells it out, so
    // a script can tell the two cases apart.
    html += "<h2 class=\"release\" data-release=\"" + Escape(r.release) + "\" data-channel=\"" +
            Escape(r.channel) + "\">Release " +
            Escape(r.release.empty() ? "(none: the version file's answer)" : r.release) +
            ", channel " + Escape(r.channel) + "</h2>\n" + Chart(MakeFunnel(r.rows));
    html += "<p class=\"outcome\" data-failed-devices=\"" + std::to_string(r.failedStartDevices) +
            "\" data-rollbacks=\"" + std::to_string(r.rollbackDevices) +
            "\">Failed starts: " + std::to_string(r.failedStartDevices) + " devices (" +
            std::to_string(r.failedStarts) +
            " starts). Rolled back: " + std::to_string(r.rollbackDevices) + " devices.</p>\n";
  }
  // The "&amp;" here is already markup, which is why this literal is joined outside Escape; only
  // `readAt` goes through it.
  return html + Meanings() + "<p class=\"note\">Read from the telemetry database at " +
         Escape(readAt) + "; the page reloads every " + std::to_string(kReloadSeconds) +
         " s. Add ?release=ID, &amp;channel=NAME, &amp;since=2h or &amp;until=2024-05-01 to the "
         "address to narrow it.</p>\n</body>\n</html>\n";
}

// The page for one funnel without a report: no filter, releases, halts or meanings. It writes its
// own head instead of calling Head(), so a change to the shared styles has to be made in both.
// `steps` comes straight from the caller and may be empty, which gives a chart of height 0.
std::string FunnelPage(const std::vector<FunnelStep>& steps, const std::string& readAt) {
  const bool started = !steps.empty() && steps.front().devices > 0;
  std::string summary = started ? std::to_string(steps.front().devices) +
                                      " devices reached the first step. Each bar counts the "
                                      "distinct devices that reported its step; the percentage is "
                                      "their share of those."
                                : "No device has reported the first step yet.";
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta http-equiv=\"refresh\" content=\"" +
         std::to_string(kReloadSeconds) +
         "\">\n<title>Launch funnel</title>\n<style>\n"
         "body { font: 14px sans-serif; margin: 24px; color: #222; }\n"
         "svg text { font: 13px sans-serif; fill: #222; }\n"
         "rect.bar { fill: #3b7dd8; }\n"
         "p.note { color: #666; }\n</style>\n</head>\n<body>\n<h1>Launch funnel</h1>\n"
         "<p class=\"summary\">" +
         Escape(summary) + "</p>\n" + Chart(steps) + "<p class=\"note\">Read from the telemetry " +
         "database at " + Escape(readAt) + "; the page reloads every " +
         std::to_string(kReloadSeconds) + " s.</p>\n</body>\n</html>\n";
}

}  // namespace hotlaunch::tools
