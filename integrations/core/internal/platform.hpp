// The library's only contact with the operating system: starting a program
// (with its output thrown away, or captured), testing whether a path exists,
// finding the per-user data directory, private temporary files, and giving
// freed memory back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace integrations::core::platform {

// Starts `program` (a bare name, looked up through the executable search path)
// with `arguments`, throws its output away and waits for it to end. True when
// the program could be started and waited for, whatever its exit status.
//
// No shell is involved, so arguments reach the program verbatim. On Windows
// the name is looked up only in the directories of PATH (as `name.exe`, or as
// given when it already has an extension), never in the current directory.
[[nodiscard]] bool run_quietly(std::string_view program, std::span<const std::string> arguments);

// One variable added to a child's environment. Its value may be a secret (a
// token): it is never rendered, logged or put in an error message.
struct EnvironmentVariable {
  std::string name;
  std::string value;

  friend bool operator==(const EnvironmentVariable&, const EnvironmentVariable&) = default;
};

// What run_and_capture starts, and within which limits.
struct RunRequest {
  // A bare name, looked up in the absolute directories of PATH only (on
  // Windows as `name.exe` unless it has an extension), or an absolute path.
  // Neither form ever finds a program in the current directory; a relative
  // path with a directory in it is refused.
  std::string program;
  // Passed verbatim: no shell takes part on any platform.
  std::vector<std::string> arguments;
  // Written to the child's standard input, which is then closed; absent, the
  // child reads from the null device.
  std::optional<std::string> input;
  // Set in the child's environment on top of this process's own (a name that
  // is already there takes the new value). This process's environment is not
  // changed. Names must be non-empty without '=' or NUL, values without NUL.
  std::vector<EnvironmentVariable> environment;
  // Names taken out of the child's environment: the child does not see this
  // process's variables of these names (unless `environment` sets them).
  // Names must be non-empty without '=' or NUL.
  std::vector<std::string> unset_environment;
  // The most bytes kept of standard output, and separately of standard error.
  // A child that writes more is ended and the run fails with OutputTooLarge.
  std::size_t output_limit = std::size_t{16} << 20U;
  // How long the child may run. A child still running then is ended (with any
  // processes it started that share its process group, or its job on Windows)
  // and the run fails with TimedOut.
  std::chrono::milliseconds time_limit{std::chrono::minutes(2)};
  // A stop requested here ends the child the same way (within a few tens of
  // milliseconds) and the run fails with Cancelled. Not compared or shown.
  std::stop_token stop{};

  friend bool operator==(const RunRequest& left, const RunRequest& right) {
    return left.program == right.program && left.arguments == right.arguments &&
           left.input == right.input && left.environment == right.environment &&
           left.unset_environment == right.unset_environment &&
           left.output_limit == right.output_limit && left.time_limit == right.time_limit;
  }
  // Shows the program, the arguments and the variables' names (set and
  // unset); never the variables' values or the input.
  friend std::ostream& operator<<(std::ostream& out, const RunRequest& request);
};

// A child that ended by itself within the limits, and what it printed.
struct RunOutput {
  // The exit status; on POSIX a child ended by a signal gets 128 + the signal
  // number here, and the signal in `signal`.
  int exit_status = 0;
  int signal = 0;
  std::string output;        // standard output, complete
  std::string error_output;  // standard error, complete

  friend bool operator==(const RunOutput&, const RunOutput&) = default;
  friend std::ostream& operator<<(std::ostream& out, const RunOutput& run);
};

struct RunError {
  enum class Kind {
    NotFound,        // no such program (on the search path, or at the path given)
    StartFailed,     // found but could not be started, or a request it cannot carry out
    TimedOut,        // ended after the time limit
    OutputTooLarge,  // ended after writing more than the output limit
    IoFailed,        // reading or writing its pipes failed
    Cancelled,       // ended because a stop was asked for (RunRequest::stop)
  };
  Kind kind = Kind::StartFailed;
  // What happened, naming the program; never an environment value or input.
  std::string message;

  friend bool operator==(const RunError&, const RunError&) = default;
  friend std::ostream& operator<<(std::ostream& out, const RunError& error);
};

// Starts request.program with its arguments, writes the input, captures
// standard output and standard error, and waits for it to end within the
// time limit. Never throws. Safe to call from several threads at once.
//
//   RunRequest request;
//   request.program = "gh";
//   request.arguments = {"api", "graphql", "-f", "query=..."};
//   request.environment.push_back({"GH_TOKEN", token});
//   auto run = run_and_capture(request);
//   if (run && run->exit_status == 0) parse(run->output);
[[nodiscard]] std::expected<RunOutput, RunError> run_and_capture(const RunRequest& request);

// The absolute path of this process's own executable file; absent when the
// platform cannot tell.
[[nodiscard]] std::optional<std::filesystem::path> running_program();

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

// Closes a C stream (used for the temporary files below).
struct FileCloser {
  void operator()(std::FILE* file) const noexcept {
    if (file != nullptr) std::fclose(file);
  }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

// How open_private_temp_file makes its file (tests pick the second to reach
// the fallback; callers leave the default).
enum class TempFileForm {
  Unnamed,   // never has a name where the system allows it, else as below
  Unlinked,  // created under a random name, readable by the owner only, and
             // unlinked at once
};

// A read-write binary file that only this process reaches and that the
// system removes when it is closed or the process ends, however it ends
// (a crash or SIGKILL included), in `folder`:
//   - Linux: an unnamed file (O_TMPFILE, mode 0600) that never appears in the
//     folder; where the file system cannot make one, a file created
//     exclusively with mode 0600 under a random name and unlinked at once.
//     Other systems take that second way.
//   - Windows: a new file under a random name, opened for this handle alone
//     (no sharing) and deleted on close (FILE_FLAG_DELETE_ON_CLOSE).
// The error names the folder and the system's reason.
[[nodiscard]] std::expected<UniqueFile, std::string> open_private_temp_file(
    const std::filesystem::path& folder, TempFileForm form = TempFileForm::Unnamed);

// The folder private temporary files go in when the caller names none:
// $TMPDIR when it is set to an absolute path, else the user's cache folder
// ($XDG_CACHE_HOME when absolute, else $HOME/.cache) when it exists, else the
// system's temporary folder; on Windows the user's temporary folder
// (GetTempPath). Absent when none can be found.
[[nodiscard]] std::optional<std::filesystem::path> private_temp_folder();

// The rule private_temp_folder follows outside Windows, reading variables
// through `lookup` and asking `exists` whether a folder is there; `fallback`
// is the system's temporary folder.
[[nodiscard]] std::optional<std::filesystem::path> posix_private_temp_folder(
    const EnvironmentLookup& lookup,
    const std::function<bool(const std::filesystem::path&)>& exists,
    const std::optional<std::filesystem::path>& fallback);

// From now on a write to a pipe whose reader has gone (`tool | head -1`)
// fails with an error the writer sees (EPIPE) instead of ending the process
// by SIGPIPE, so that the program can say which output failed and clean up.
// Does nothing on Windows, where no such signal exists.
void report_broken_pipes() noexcept;

// Makes the console show the program's UTF-8 output as UTF-8 (Windows
// consoles default to a legacy code page); output to a pipe or file is
// written byte for byte in any case. Does nothing elsewhere.
void use_utf8_console() noexcept;

// The program's arguments after its name, as UTF-8: on Windows read from the
// wide command line (main's argv holds them in the legacy code page), else
// argv as it is.
[[nodiscard]] std::vector<std::string> program_arguments(int argc, char** argv);

// True when standard error is a terminal (a console on Windows), where
// progress lines that rewrite themselves can be shown.
[[nodiscard]] bool standard_error_is_terminal() noexcept;

// From now on Ctrl-C (and, outside Windows, SIGTERM) asks `source` to stop
// instead of ending the process, so that waits and requests watching its
// token end cleanly; a second one ends the process at once (status 130).
// Call it once, early in main and before any thread is started: outside
// Windows the signals are blocked in the calling thread (and so in every
// thread started later) and taken by a thread of its own. Children started
// by run_and_capture get no blocked signals. When `received` is given, the
// first signal's number is stored there before the stop is asked for (SIGINT
// or SIGTERM; on Windows nothing is stored), so that the program can exit
// with 128 + that number; it must outlive the process's use of it (a static).
void stop_on_interrupt(std::stop_source source, std::atomic<int>* received = nullptr);

// Asks the memory allocator to give the memory it holds free back to the
// system, after large buffers were freed. GNU libc keeps freed blocks of up
// to tens of megabytes in the heap for reuse (its threshold for mapping a
// block on its own grows with each large block freed), so a process that
// once read a long text would otherwise stay that much larger. Does nothing
// where the allocator gives large blocks back by itself.
void return_free_memory() noexcept;

// Opens the null device on each of the standard descriptors 0, 1 and 2 that
// is closed, so that no file or socket opened later takes its number (a
// program started with standard output closed would otherwise write its
// output into the first socket it accepts). On Windows the standard handles
// that are missing get the null device. Call it first in main.
void open_missing_standard_descriptors() noexcept;

// From now on a write to a closed pipe, or past the file size limit, fails
// with an error the caller sees (EPIPE, EFBIG) instead of ending the process
// with a signal. Does nothing on Windows, where such writes only fail.
void report_write_failures() noexcept;

// The outcome of write_standard_output: the bytes that went out, and
// whether all did.
struct OutputWrite {
  std::size_t written = 0;
  bool complete = false;
};

// Writes `bytes` to standard output with the system's own write call,
// bypassing every buffer: goes on after short writes and interruptions, and
// stops at the first error (or a write that moves no byte).
[[nodiscard]] OutputWrite write_standard_output(std::string_view bytes) noexcept;

// The size of standard output when it is a regular file; absent otherwise.
[[nodiscard]] std::optional<std::uint64_t> standard_output_file_size() noexcept;

// Cuts standard output, a regular file, back to `size` bytes and puts its
// position there; false when that fails.
[[nodiscard]] bool truncate_standard_output(std::uint64_t size) noexcept;

}  // namespace integrations::core::platform
