// Activity log and local-time stamps.
#pragma once

#include <span>

#include "platform/clock.h"

namespace plk {

inline constexpr int kLogEntrySize = 300;  // a whole entry with its NUL

// fnLogFileDesc (include/plinkard.h): names the activity log, replacing
// (and closing) an earlier one.
int OpenLog(const char* log_path);

// Makes a stamp of the local time into dst (a kStampTextSize buffer; every
// caller passes StampText): display form "YY/MM/DD HH:MM:SS" when display is
// nonzero, compact "YYMMDDHHMMSSmmm" otherwise. Returns StampText.
char* MakeStamp(char* dst, char display);

// The formatting half of MakeStamp, for a given time.
void FormatStamp(std::span<char> dst, const platform::LocalTime& t, bool display);

// Appends "<display stamp> <message>" to the log with one write. -1 when no
// log is open, 0 otherwise (also when the write failed: "write error" goes to
// stderr). The entry always ends in a line feed: one is added behind a
// message that lacks it. A message longer than the entry holds is cut,
// keeping its start, and its last kept character becomes the line feed.
int WriteLog(const char* message);

}  // namespace plk
