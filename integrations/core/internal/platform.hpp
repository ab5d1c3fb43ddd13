// The library's only contact with the operating system: starting a program,
// testing whether a path exists, and finding the per-user data directory.
#pragma once

#include <filesystem>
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

// Makes the console show the program's UTF-8 output as UTF-8 (Windows
// consoles default to a legacy code page); output to a pipe or file is
// written byte for byte in any case. Does nothing elsewhere.
void use_utf8_console() noexcept;

}  // namespace integrations::core::platform
