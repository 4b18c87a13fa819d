// The demo's print jobs and its console writer, which hands each line to standard output whole.
#include "demo/demo_jobs.h"

#include <iostream>

void writeLine(std::string line) {
  // Grows the by-value parameter, so the caller's string stays unchanged.
  line.push_back('\n');
  std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
  std::cout.flush();
}

void printNormalTask(int n) { writeLine("Tache normale " + std::to_string(n)); }

void printImportantTask(int n) { writeLine("Tache importante " + std::to_string(n)); }
