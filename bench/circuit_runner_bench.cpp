// Cost of running one external program through the runner: start, capture,
// reap. Run with `taskset -c 0` and compare medians.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "ostrel/circuit_runner/command.hpp"

namespace {

namespace runner = ostrel::runner;

void run_once(const runner::CommandSpec& spec) {
  boost::asio::io_context io;
  bool ok = false;
  boost::asio::co_spawn(io, spec.run(true),
                        [&](std::exception_ptr e, ostrel::Status status) { ok = !e && status; });
  io.run();
  if (!ok) throw std::runtime_error("command failed");
}

// A program that does nothing: the fixed cost of one command.
void BM_RunTrue(benchmark::State& state) {
  const runner::CommandSpec spec(std::filesystem::path("true"));
  for (auto _ : state) run_once(spec);
}
BENCHMARK(BM_RunTrue)->Unit(benchmark::kMicrosecond);

// A program writing `range(0)` bytes to each stream: capture throughput.
void BM_RunCaptureBothStreams(benchmark::State& state) {
  const std::string n = std::to_string(state.range(0));
  runner::CommandSpec spec(std::filesystem::path("sh"));
  spec.args = {"-c", "head -c " + n + " /dev/zero >&2 & head -c " + n + " /dev/zero; wait"};
  for (auto _ : state) run_once(spec);
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_RunCaptureBothStreams)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
