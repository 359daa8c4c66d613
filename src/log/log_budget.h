// Keeps floods out of the log file and off standard output: each message
// form (its format) may log a burst of FORM_BURST lines and then
// FORM_RATE a second, and all forms together at most TOTAL_BYTES_A_SECOND
// bytes in any second (a sliding window of WINDOW_SLOTS slots). So that a
// rare line is never held back behind a flood of common ones, the first
// RARE_LINES_A_MINUTE lines of each form in a minute may use the whole of
// that; the others only COMMON_BYTES_A_SECOND of it. What is held back is
// counted per form and summed up in one line per form at most once a
// minute: "Suppressed N lines like: TEXT", with the text of the form up to
// its first variable part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ticks.h"

constexpr int64_t FORM_BURST = 200;
constexpr int64_t FORM_RATE = 50;  // lines a second
constexpr int64_t TOTAL_BYTES_A_SECOND = 16384;
constexpr int64_t COMMON_BYTES_A_SECOND = TOTAL_BYTES_A_SECOND - 4096;
constexpr int64_t RARE_LINES_A_MINUTE = 5;
constexpr int WINDOW_SLOTS = 100;  // of 10 ms each
constexpr platform::Tick SUMMARY_INTERVAL_MS = 60000;

// True when a line of `form` of `bytes` may be written now; false counts it
// as held back.
bool AdmitLine(const char* form, size_t bytes, platform::Tick now);
// The same in two steps, so that a line whose form has used its lines is
// refused before it is written out: AdmitForm needs no length, and a line
// it lets through is then weighed by AdmitBytes.
bool AdmitForm(const char* form, platform::Tick now);
bool AdmitBytes(const char* form, size_t bytes, platform::Tick now);

// True when TakeDueSummaries has something to give now.
bool SummariesDue(platform::Tick now);
// True while lines are held back; `*at` is then the earliest moment a
// summary may be due.
bool NextSummaryAt(platform::Tick* at);

// The summary lines now due, each ready to be logged; empties their counts.
// Cheap when none is.
std::string TakeDueSummaries(platform::Tick now);

// Lines held back since start-up.
long LinesHeldBack();

void ResetLogBudgetsForTesting();
