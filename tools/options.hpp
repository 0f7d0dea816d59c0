#pragma once

// Checks of option values, before CLI11 converts them: a value that is no
// plain decimal number in range is a usage error (exit 2), where CLI11
// alone would read "0x5015" as hex and let NaN through a range.

#include <string>

#include <CLI/CLI.hpp>

namespace encwire_tool {

// Decimal digits only, from `min` to `max`.
CLI::Validator decimal_in(unsigned long long min, unsigned long long max);
// A finite decimal number of seconds from `min` to `max`.
CLI::Validator seconds_in(double min, double max);
// HOST:PORT, as vexo::parse_host_port takes it.
CLI::Validator host_port();

}  // namespace encwire_tool
