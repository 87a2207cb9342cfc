// The flags every Google Benchmark binary here starts from: five repetitions
// in random interleaving, reported as aggregates, since these machines are
// noisy. Flags given on the command line come later and so win.
#pragma once

#include <benchmark/benchmark.h>

#include <vector>

inline std::vector<char*> withDefaultFlags(int argc, char** argv) {
  static char repetitions[] = "--benchmark_repetitions=5";
  static char aggregatesOnly[] = "--benchmark_report_aggregates_only=true";
  static char interleaving[] = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> flags{argv[0], repetitions, aggregatesOnly, interleaving};
  flags.insert(flags.end(), argv + 1, argv + argc);
  flags.push_back(nullptr);
  return flags;
}

// Initialises Google Benchmark with the defaults above; false when the command
// line holds a flag it does not know (it has said which).
inline bool initialiseBenchmarks(int argc, char** argv) {
  std::vector<char*> flags = withDefaultFlags(argc, argv);
  int flagCount = static_cast<int>(flags.size()) - 1;
  benchmark::Initialize(&flagCount, flags.data());
  return !benchmark::ReportUnrecognizedArguments(flagCount, flags.data());
}
