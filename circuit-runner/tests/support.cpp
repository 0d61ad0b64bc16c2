#include "support.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "ostrel/testing/process.hpp"

namespace runner_test {

void write_script(const std::filesystem::path& path, const std::string& body) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

PathScope::PathScope(const std::filesystem::path& dir, bool keep_rest) {
  if (const char* old = std::getenv("PATH")) saved_ = old;
  std::string value = dir.string();
  if (keep_rest && saved_) value += ":" + *saved_;
  ::setenv("PATH", value.c_str(), 1);
}

PathScope::~PathScope() {
  if (saved_) {
    ::setenv("PATH", saved_->c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}

std::string recording_body(const std::string& name, const std::filesystem::path& record,
                           const std::string& then) {
  // One write per run: concurrent fakes (the native build compiles two units
  // at a time) must not interleave their lines.
  return "entry=$(\n"
         "  printf 'program=%s\\n' '" +
         name +
         "'\n"
         "  printf 'cwd=%s\\n' \"$(pwd)\"\n"
         "  for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
         "  printf 'end'\n"
         ")\n"
         "printf '%s\\n' \"$entry\" >> '" +
         record.string() + "'\n" + then;
}

bool not_running(int pid) {
  const std::string stat = ostrel::testkit::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  // The state follows the parenthesised command name.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

std::optional<int> read_pid(const std::filesystem::path& file) {
  const std::string text = ostrel::testkit::read_file(file);
  if (text.empty() || text.back() != '\n') return std::nullopt;
  return std::atoi(text.c_str());
}

}  // namespace runner_test
