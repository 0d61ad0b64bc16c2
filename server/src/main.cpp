// ostrel-server: loads its configuration from the environment and reports it.

#include <cstdio>
#include <cstdlib>

#include "ostrel/core/error.hpp"
#include "ostrel/core/log.hpp"
#include "ostrel/server/config.hpp"

namespace {

ostrel::Status run() {
  ostrel::log::init_tracing();
  auto config = ostrel_server::ServerConfig::from_env();
  if (!config) return ostrel::fail(config.error());
  ostrel::log::info({}, "ostrel_server", "loaded configuration", {{"config", config->render()}});
  return {};
}

}  // namespace

int main() {
  const ostrel::Status status = run();
  if (!status) {
    const std::string report = ostrel::fatal_report(status.error());
    std::fwrite(report.data(), 1, report.size(), stderr);
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
