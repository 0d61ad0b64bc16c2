#pragma once
// File-system helpers with this system's error messages.

#include <filesystem>
#include <string>
#include <string_view>

#include "ostrel/core/error.hpp"

namespace ostrel::fs {

// `path` made absolute by joining it onto the current directory; kept as it
// is when already absolute or when the current directory cannot be read. No
// normalisation: "." and ".." stay.
[[nodiscard]] std::filesystem::path make_absolute(const std::filesystem::path& path);

// True when something (of any kind) exists at `path`, following symbolic links.
[[nodiscard]] bool exists(const std::filesystem::path& path) noexcept;

// Creates `dir` with all missing ancestors unless something exists there.
// Error: "failed to create directory: {dir}" with the system error as cause.
[[nodiscard]] Status ensure_dir(const std::filesystem::path& dir);

// Creates `dir` with all missing ancestors, like `mkdir -p`: an existing
// directory is fine, anything else in the way is an error. Error: "failed to
// create directory: {dir}" with the system error as cause.
[[nodiscard]] Status create_dir_all(const std::filesystem::path& dir);

// Writes `bytes` to `path`, creating or truncating it. Error: "failed to
// write file: {path}" with the system error as cause. `mode` applies to a
// newly created file (subject to the umask).
[[nodiscard]] Status write_file(const std::filesystem::path& path, std::string_view bytes,
                                unsigned mode = 0644);

// Reads the whole file. Error: the system error alone (callers add context).
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace ostrel::fs
