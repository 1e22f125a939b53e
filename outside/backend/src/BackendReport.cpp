/*
 * ParseReport cuts a report body at markers built by Marker, numbering records from 1 and stopping
 * at the first index whose "&et_N=" does not follow the previous one. FindBottedRecord then picks
 * the verdict record, and MakeAnswer and MakeDataLine render the XML answer and the JSON data
 * line. They escape text through XmlAttribute and JsonString. Each record's fields are found only
 * inside its own slice of the body, so markers of other numbers inside a value stay part of it.
 */
#include "BackendReport.h"

#include <charconv>
#include <cstdio>

namespace {

constexpr std::string_view kAgentPrefix = "bd_agentid=";

// For example Marker("et_", 3) gives "&et_3=".
std::string Marker(const char* field, size_t index) { return "&" + std::string(field) + std::to_string(index) + "="; }

// The characters that must not stand as they are inside a double-quoted XML attribute.
std::string XmlAttribute(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      // Other bytes below 0x20 are dropped rather than escaped. Bytes 0x80 and above pass through
      // unchanged, so UTF-8 survives.
      default:
        // Control characters have no place in XML 1.0 text.
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') out += c;
    }
  }
  return out;
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::optional<Report> ParseReport(std::string_view body, std::string& error) {
  if (!body.starts_with(kAgentPrefix)) {
    error = "the body does not begin with \"bd_agentid=\"";
    return std::nullopt;
  }
  body.remove_prefix(kAgentPrefix.size());
  Report report;
  // Without "&et_1=", the search gives npos, substr takes the whole rest as the agent, the loop
  // never runs, and a report with no records is accepted.
  size_t at = body.find(Marker("et_", 1));
  report.agentId = std::string(body.substr(0, at));
  for (size_t index = 1; at != std::string_view::npos; ++index) {
    const std::string marker = Marker("et_", index);
    // Record N ends where "&et_<N+1>=" begins. In "bd_agentid=A&et_1=206&d1_1=x&y&et_2=5&d1_2=z",
    // record 1 is "206&d1_1=x&y".
    const size_t next = body.find(Marker("et_", index + 1), at + marker.size());
    // With no next marker the length is npos, which takes the text to its end.
    std::string_view record = body.substr(at + marker.size(), next == std::string_view::npos ? next : next - at - marker.size());
    const std::string d1 = Marker("d1_", index);
    const size_t d1At = record.find(d1);
    ReportRecord parsed;
    const std::string_view code = record.substr(0, d1At);
    auto [end, status] = std::from_chars(code.data(), code.data() + code.size(), parsed.code);
    // The code must be only decimal digits that fit 32 bits and fill the whole text before
    // "&d1_N=". "206 ", an empty code and 4294967296 all fail.
    if (d1At == std::string_view::npos || status != std::errc() || end != code.data() + code.size()) {
      error = "record " + std::to_string(index) + " has no code and first value";
      return std::nullopt;
    }
    std::string_view values = record.substr(d1At + d1.size());
    const std::string d2 = Marker("d2_", index);
    // d2 starts at the first "&d2_N=" of this record, so a d1 holding that exact text is cut
    // there.
    const size_t d2At = values.find(d2);
    parsed.d1 = std::string(values.substr(0, d2At));
    // A marker at the very end gives an empty d2, which differs from a missing one.
    if (d2At != std::string_view::npos) parsed.d2 = std::string(values.substr(d2At + d2.size()));
    report.records.push_back(std::move(parsed));
    at = next;
  }
  // Checked after the records, so "bd_agentid=&et_1=206&d1_1=x" fails even though its record is
  // well formed.
  if (report.agentId.empty()) {
    error = "the report names no agent";
    return std::nullopt;
  }
  return report;
}

const ReportRecord* FindBottedRecord(const Report& report, uint32_t bottedCode) {
  for (const ReportRecord& record : report.records) {
    // Codes may repeat; only the earliest record with the code counts.
    if (record.code == bottedCode) return &record;
  }
  return nullptr;
}

std::string MakeAnswer(const ReportRecord* botted, int64_t time, uint32_t interval) {
  // Code 206 with d1 "x<y" gives "Bot activity: record 206 x<y", which the attribute carries as
  // "x&lt;y".
  const std::string description =
      botted ? "Bot activity: record " + std::to_string(botted->code) + " " + botted->d1 : "No bot activity found";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<analysis>\n  <result value=\"" + std::string(botted ? "1" : "0") +
         "\"/>\n  <description value=\"" + XmlAttribute(description) + "\"/>\n  <timestamp value=\"" +
         std::to_string(time) + "\"/>\n  <interval value=\"" + std::to_string(interval) + "\"/>\n</analysis>\n";
}

std::string MakeDataLine(const Report& report, std::string_view body, int64_t time, bool botted, int status) {
  // The body is stored whole, escaped, beside the parsed records. The status is whatever the
  // caller passes, 0 for a stall.
  std::string line = "{\"agent\":" + JsonString(report.agentId) + ",\"time\":" + std::to_string(time) +
                     ",\"botted\":" + (botted ? "true" : "false") + ",\"status\":" + std::to_string(status) + ",\"report\":" + JsonString(body) + ",\"records\":[";
  for (size_t i = 0; i < report.records.size(); ++i) {
    const ReportRecord& record = report.records[i];
    if (i != 0) line += ",";
    line += "{\"code\":" + std::to_string(record.code) + ",\"d1\":" + JsonString(record.d1);
    if (record.d2) line += ",\"d2\":" + JsonString(*record.d2);
    line += "}";
  }
  return line + "]}\n";
}
