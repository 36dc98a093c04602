// The line format, the same for console and file (the file without colour codes):
//
//     2026-03-01T08:15:02.000250Z  WARN import{file="ERG.gdt"}:step: proxy_core::connectors::gdt: Datei bleibt liegen size=12
//
// the UTC time with microseconds and "Z", the level right-aligned in five, the spans entered on
// the writing thread (outermost first, fields in braces, each with a colon; one blank after the
// last), the target, ": ", the message, then each field as name=value, all separated by blanks,
// and the line end. Colours: time and target dimmed, the level in its colour, span names bold,
// field names italic.
#pragma once

#include <string>

#include "proxy_core/log/log.hpp"

namespace proxy_core::log {

// "2026-03-01T08:15:02.000250Z".
std::string format_time(util::Clock::WallTime time);
// "2026-03-01", the UTC date.
std::string format_date(util::Clock::WallTime time);
// The whole line with its line end.
std::string format_line(const Event& event, bool colour);

}  // namespace proxy_core::log
