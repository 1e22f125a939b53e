// The reference backend's view of a report: "bd_agentid=" and the agent's identifier, then
// numbered records "&et_N=code&d1_N=value[&d2_N=value]". Values are not escaped, so a value may
// hold "&" or "=": the text is split only at the next record's own markers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ReportRecord {
  uint32_t code = 0;
  std::string d1;
  std::optional<std::string> d2;

  bool operator==(const ReportRecord&) const = default;
};

struct Report {
  std::string agentId;
  std::vector<ReportRecord> records;
};

// Nothing, with why in error, when body is not a report.
std::optional<Report> ParseReport(std::string_view body, std::string& error);

// The first record whose code is bottedCode, if any.
const ReportRecord* FindBottedRecord(const Report& report, uint32_t bottedCode);

// The XML answer: result 1 or 0, a description, the time and the sending interval.
std::string MakeAnswer(const ReportRecord* botted, int64_t time, uint32_t interval);

// One line of the data file (JSON, ending in a line feed): agent, time, verdict, the HTTP status
// answered (0 for a stalled request), the report as received and its records.
std::string MakeDataLine(const Report& report, std::string_view body, int64_t time, bool botted, int status);
