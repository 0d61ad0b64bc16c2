// Cancelling a native build: whichever program of the build is running (a
// version query or a compiler) is killed with its process group, the build
// reports the cancellation, and its temporary directory is removed.

#include "ostrel/circuit_runner/native_build.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "ostrel/testing/process.hpp"
#include "support.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ostrel::Result;
using ostrel::runner::BuildOutcome;
using runner_test::write_script;

// Sets an environment variable of this process while it lives.
class EnvScope {
 public:
  EnvScope(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvScope() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

class NativeBuildCancelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const fs::path& d : {bin(), templates(), circuit(), scratch()}) fs::create_directories(d);
    std::ofstream(templates() / "main.circom") << "pragma circom 2.0.0;\n";
    std::ofstream(circuit() / "main.r1cs") << "r1cs one";
  }

  fs::path root() const { return tmp_.path(); }
  fs::path bin() const { return root() / "bin"; }
  fs::path templates() const { return root() / "circom" / "templates"; }
  fs::path circuit() const { return root() / "artifacts" / "circuits" / "main"; }
  fs::path scratch() const { return root() / "tmp"; }

  // A body that hangs (HangingProgram) when `when` holds and runs `otherwise`
  // if not.
  std::string hang_if(const std::string& when, const std::string& otherwise) const {
    return "if " + when + "; then\n" + hanging_.body() + "exit 0\nfi\n" + otherwise;
  }

  // Fakes of circom, g++ and nasm that answer at once, except where
  // `hang_*` says the program waits.
  void fake_tools(const std::string& hang_nasm, const std::string& hang_cxx) const {
    write_script(bin() / "circom",
                 "[ \"$1\" = --version ] && { echo 'circom compiler 2.2.3'; exit 0; }\n"
                 "mkdir -p \"$5/main_c_cpp\"\n"
                 "for f in main_c.cpp main_c.dat main.cpp calcwit.cpp fr.cpp fr.asm; do\n"
                 "  echo \"$f\" > \"$5/main_c_cpp/$f\"\n"
                 "done\n"
                 "cp '" +
                     (circuit() / "main.r1cs").string() + "' \"$5/main_c.r1cs\"\n");
    write_script(bin() / "g++", hang_if(hang_cxx,
                                        "[ \"$1\" = --version ] && { echo 'g++ (fake) 12'; exit 0; "
                                        "}\n"
                                        "exit 0\n"));
    write_script(bin() / "nasm",
                 hang_if(hang_nasm,
                         "[ \"$1\" = -v ] && { echo 'NASM version 2.16'; exit 0; }\n"
                         "exit 0\n"));
  }

  // Starts a build, cancels it once the hanging program runs, returns the result.
  Result<BuildOutcome> build_and_cancel() {
    runner_test::PathScope path(bin());
    EnvScope tmpdir("TMPDIR", scratch().string());
    EnvScope cxx("CXX", "g++");
    ostrel::runner::BuildOptions options;
    options.templates = templates();
    options.circuit_dir = circuit();
    asio::io_context io;
    asio::cancellation_signal signal;
    std::optional<Result<BuildOutcome>> result;
    asio::co_spawn(io, ostrel::runner::build_witness_generator(options),
                   asio::bind_cancellation_slot(signal.slot(),
                                                [&](std::exception_ptr e, Result<BuildOutcome> r) {
                                                  EXPECT_FALSE(e);
                                                  result = std::move(r);
                                                }));
    auto trigger = [&]() -> asio::awaitable<void> {
      co_await hanging_.started();
      signal.emit(asio::cancellation_type::terminal);
    };
    asio::co_spawn(io, trigger(), asio::detached);
    io.run();
    EXPECT_TRUE(result.has_value());
    return result ? std::move(*result) : ostrel::fail("no result");
  }

  ostrel::testkit::TempDir tmp_;
  runner_test::HangingProgram hanging_{root()};
};

TEST_F(NativeBuildCancelTest, CancellingKillsTheRunningProgram) {
  const struct {
    const char* what;
    std::string hang_nasm;  // shell conditions on the program's arguments
    std::string hang_cxx;
    std::string message;
  } cases[] = {
      // The version queries that make the build's key.
      {"nasm -v", "[ \"$1\" = -v ]", "false", "command cancelled: \"nasm\""},
      // A compiler of the build itself (two run at once; the message names
      // the first one to stop).
      {"g++ -c main_c.cpp", "false", "echo \"$*\" | grep -q main_c.cpp", "command cancelled: \""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hanging_.reset();
    fake_tools(c.hang_nasm, c.hang_cxx);
    const auto result = build_and_cancel();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with(c.message)) << result.error().message();
    EXPECT_EQ(result.error().code(), ostrel::ErrorCode::kCancelled);
    hanging_.expect_all_gone();
    EXPECT_TRUE(fs::is_empty(scratch()));
    EXPECT_FALSE(fs::exists(circuit() / "main_cpp"));
  }
}

}  // namespace
