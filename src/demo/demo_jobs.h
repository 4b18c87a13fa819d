#pragma once

#include <string>

// The demo's print jobs and the console writer that every demo job uses.
//
// Thread safety: every function here may be called from any number of threads at once. A line
// reaches standard output whole: it is handed to std::cout in a single write and flushed, and
// std::cout, synchronised with C stdio as it is by default, passes that write to stdio as one
// locked call, so lines of jobs that run at the same time never cut into each other.

// Writes `line` and an end of line to standard output in one piece, then flushes.
void writeLine(std::string line);

// Job bodies: each writes one line, "Tache normale n" or "Tache importante n", and nothing else.
void printNormalTask(int n);
void printImportantTask(int n);
