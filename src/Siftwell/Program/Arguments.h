#pragma once
// The scanner's command line: the option table, the help text and the check that takes the
// options into the program-wide paths and the log settings.
#include <ostream>
#include <string>

struct LoggerSettings;

// 0 when the options were taken; -1 after printing the help (standard output); 1 after a
// fault in the command line ("Error: " and its text on standard error); 2 after any other
// failure. Writes the message path, the scan path (programMessagePath, programScanPath) and
// the level, size and keep days of `settings`, each only when its option was given.
int validateArguments(int argc, char** argv, LoggerSettings& settings);

// The help text for a program started as `program`, without the final line break.
void printHelp(std::ostream& out, const std::string& program);
