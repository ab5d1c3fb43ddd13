// The library's only contact with the operating system: starting a program,
// testing whether a path exists, and finding the per-user data directory.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace integrations::core::platform {

// Starts `program` (a bare name, looked up through the executable search path)
// with `arguments`, throws its output away and waits for it to end. True when
// the program could be started and waited for, whatever its exit status.
//
// No shell is involved, so arguments reach the program verbatim. On Windows
// the name is looked up only in the directories of PATH (as `name.exe`, or as
// given when it already has an extension), never in the current directory.
[[nodiscard]] bool run_quietly(std::string_view program, std::span<const std::string> arguments);

// True when any file-system entry exists at `path`; false also when the
// question cannot be answered.
[[nodiscard]] bool path_exists(const std::filesystem::path& path) noexcept;

// The per-user application-data directory: the roaming application-data folder
// on Windows; elsewhere $XDG_DATA_HOME when it is an absolute path, else
// $HOME/.local/share. Absent when the platform cannot tell.
[[nodiscard]] std::optional<std::filesystem::path> user_data_dir();

// The value of the environment variable `name`, or absent when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The rule user_data_dir follows outside Windows, reading the variables
// through `lookup` (user_data_dir passes the process's environment):
// $XDG_DATA_HOME when it is an absolute path (a relative or empty one is
// ignored), else $HOME/.local/share when $HOME is set and not empty, else
// absent.
//
//   xdg_user_data_dir(lookup)   // XDG_DATA_HOME=/data, HOME=/home/u  -> "/data"
//                               // XDG_DATA_HOME=data,  HOME=/home/u  -> "/home/u/.local/share"
[[nodiscard]] std::optional<std::filesystem::path> xdg_user_data_dir(
    const EnvironmentLookup& lookup);

// Makes the console show the program's UTF-8 output as UTF-8 (Windows
// consoles default to a legacy code page); output to a pipe or file is
// written byte for byte in any case. Does nothing elsewhere.
void use_utf8_console() noexcept;

}  // namespace integrations::core::platform
