#pragma once
// Fake toolchain programs and request bodies for the service's black-box tests.

#include <filesystem>
#include <fstream>
#include <string>

namespace ostrel::testkit {

// Writes an executable POSIX shell script at `path` that runs `body`.
inline void write_shell_program(const std::filesystem::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// A body of POST /api/proof/generate for `jwt`, with an ephemeral key of 32
// ones and the given user randomness and expiry time.
inline std::string proof_request_body(const std::string& jwt, int user_rand, long expiry_time) {
  std::string pk = "[";
  for (int i = 0; i < 32; ++i) pk += i ? ",1" : "1";
  return R"({"jwt":")" + jwt + R"(","ephemeral_pk":)" + pk +
         "],\"user_rand\":" + std::to_string(user_rand) +
         ",\"expiry_time\":" + std::to_string(expiry_time) + "}";
}

}  // namespace ostrel::testkit
