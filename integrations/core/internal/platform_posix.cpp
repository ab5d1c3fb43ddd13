// The POSIX half of the platform layer: starting programs (posix_spawn in a
// process group of their own, with pipes), the executable's path and the
// user's data directory.
#include "integrations/core/internal/platform.hpp"

#include "integrations/core/internal/platform_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include "integrations/core/text.hpp"

// The process's own environment, passed unchanged by run_quietly and used as the starting point by
// child_environment.
extern char** environ;

namespace integrations::core::platform {

using namespace process;

// Starts the program with all three standard streams on /dev/null, lets posix_spawnp search PATH,
// and waits for it to end. It returns true once the child was started and collected, whatever its
// exit status: "false" exits with 1 and still gives true. An empty name, a failed start or wait,
// or any exception gives false.
bool run_quietly(std::string_view program, std::span<const std::string> arguments) {
  try {
    const std::string name(program);
    if (name.empty()) return false;
    std::vector<char*> argv;
    // The two extra slots hold argv[0] (the program name) and the null pointer that ends the list.
    argv.reserve(arguments.size() + 2);
    // The spawn interface takes char*, so const is cast away; name and arguments outlive the call.
    argv.push_back(const_cast<char*>(name.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, name.c_str(), &actions, nullptr, argv.data(), environ);
    // The file actions are destroyed whether or not the start worked, before `spawned` is looked
    // at.
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    // A wait interrupted by a signal is retried; any other wait error gives false.
    while (waitpid(child, &status, 0) < 0) {
      if (errno != EINTR) return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

namespace {

// A regular file the process may execute. stat follows links, so a link to a program counts, while
// a directory such as "/bin" fails S_ISREG.
bool executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// The program's absolute path: a bare name is looked up in the absolute
// directories of PATH (empty and relative entries, which would mean the
// current directory, are skipped); an absolute path is taken as it is.
std::optional<std::string> resolve_program(const std::string& program) {
  if (program.empty()) return std::nullopt;
  // Any name containing '/' is treated as a path and is never searched for; "bin/sh" and "./sh"
  // give nullopt because they do not start with '/'.
  if (program.find('/') != std::string::npos) {
    if (program.front() != '/' || !executable_file(program)) return std::nullopt;
    return program;
  }
  const char* path_list = std::getenv("PATH");
  // Without PATH nothing is found; no default search list is used.
  if (path_list == nullptr) return std::nullopt;
  const std::string_view directories(path_list);
  std::size_t start = 0;
  // The `<=` lets the entry after the last ':' be visited. For "/usr/bin:" the loop sees
  // "/usr/bin", then an empty entry at start == size, which is skipped; start then becomes size +
  // 1 and the loop ends.
  while (start <= directories.size()) {
    auto end = directories.find(':', start);
    if (end == std::string_view::npos) end = directories.size();
    const std::string_view directory = directories.substr(start, end - start);
    // start moves past the ':' before the `continue`, so a skipped entry cannot be visited again.
    start = end + 1;
    if (directory.empty() || directory.front() != '/') continue;
    std::string candidate(directory);
    // "/usr/bin/" and "/usr/bin" both become "/usr/bin/sh" for "sh".
    if (candidate.back() != '/') candidate += '/';
    candidate += program;
    if (executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// A file descriptor closed when it goes out of scope.
class Descriptor {
 public:
  // -1 marks "no descriptor"; reset and the destructor close only values of 0 or more.
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  // The source is left at -1, so exactly one object closes the descriptor.
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      // The descriptor held so far is closed before the new one is taken over.
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Both ends of a pipe, close-on-exec from the start so that a program started
// by another thread at the same moment does not inherit them.
bool make_pipe(Descriptor& read_end, Descriptor& write_end) {
  int fds[2];
  // pipe2 sets O_CLOEXEC in the same call as it creates the pipe. The child still gets its ends,
  // because the dup2 file actions create new descriptors without that flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  // Move assignment closes whatever these objects held before.
  read_end = Descriptor(fds[0]);
  write_end = Descriptor(fds[1]);
  return true;
}

// This process's environment as the request changes it (child_entries).
std::vector<std::string> child_environment(const RunRequest& request) {
  std::vector<std::string> own;
  // A null environ is treated as an empty environment.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) own.emplace_back(*entry);
  std::vector<std::pair<std::string, std::string>> set;
  set.reserve(request.environment.size());
  for (const auto& variable : request.environment) set.emplace_back(variable.name, variable.value);
  // POSIX environment names compare exactly: "Gh_Debug" is not removed by "GH_DEBUG".
  return child_entries(own, request.unset_environment, set,
                       [](std::string_view left, std::string_view right) { return left == right; });
}

// Ends the child's process group and collects the child.
void end_child(pid_t child) {
  ::kill(-child, SIGKILL);
  ::kill(child, SIGKILL);
  // The child is collected so that it does not stay a zombie. EINTR is retried and other wait
  // errors are given up on.
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

// Checks the request and turns the program into an absolute path. It then starts the child in its
// own process group, with standard output and standard error on pipes and standard input on a
// socket or /dev/null. One poll loop feeds the input and drains both outputs until all are closed,
// and a final wait collects the exit status. A single deadline, the output limit and the stop
// token apply throughout, and every failure after the start ends the child's group.
std::expected<RunOutput, RunError> run_and_capture(const RunRequest& request) {
  using Kind = RunError::Kind;
  // Quoted before the try block so that the catch handler can use it.
  const std::string quoted_program = text::quoted(request.program);
  try {
    // An invalid request is refused before anything is created.
    if (auto refused = refuse_request(request, quoted_program)) return std::move(*refused);
    const auto resolved = resolve_program(request.program);
    if (!resolved) return run_failure(Kind::NotFound, "program not found: " + quoted_program);

    std::vector<char*> argv;
    argv.reserve(request.arguments.size() + 2);
    // argv[0] keeps the name as requested; the resolved path is only the file that posix_spawn
    // executes.
    argv.push_back(const_cast<char*>(request.program.c_str()));
    for (const auto& argument : request.arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // These strings must outlive envp, which points into them; data() gives the writable char*
    // that exec needs.
    std::vector<std::string> environment = child_environment(request);
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    // All six ends are declared together, so any early return closes whichever are open.
    Descriptor out_read, out_write, err_read, err_write, in_parent, in_child;
    if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write))
      return run_failure(Kind::StartFailed, "cannot make pipes for " + quoted_program);
    if (request.input) {
      // A socket rather than a pipe for the input: send() with MSG_NOSIGNAL
      // reports a child that stopped reading as an error instead of raising
      // SIGPIPE in this process.
      int fds[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return run_failure(Kind::StartFailed, "cannot make pipes for " + quoted_program);
      in_parent = Descriptor(fds[0]);
      in_child = Descriptor(fds[1]);
      ::shutdown(in_parent.get(), SHUT_RD);
      ::fcntl(in_parent.get(), F_SETFL, ::fcntl(in_parent.get(), F_GETFL) | O_NONBLOCK);
    }

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
      return run_failure(Kind::StartFailed, "cannot start " + quoted_program);
    if (in_child.valid())
      posix_spawn_file_actions_adddup2(&actions, in_child.get(), STDIN_FILENO);
    else
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The copies made on 1 and 2 are not close-on-exec, while the original pipe descriptors close
    // when the program starts.
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A process group of its own, so that a time-out ends whatever it started
    // too; default signal handling and no blocked signals, whatever this
    // process has set for itself.
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    // Ignored signals are kept across exec, so SIGPIPE, which report_broken_pipes sets to ignored
    // here, is put back to its default in the child.
    sigaddset(&signals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    // Without these flags the group, mask and default settings above are not applied.
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = 0;
    const int spawned =
        posix_spawn(&child, resolved->c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns the error number itself rather than setting errno.
    if (spawned != 0) {
      return run_failure(Kind::StartFailed, "cannot start " + quoted_program + ": " +
                                                std::generic_category().message(spawned));
    }
    // The parent's copies of the write ends must be closed, or read() would never see end of file
    // while this process still holds a writer.
    out_write.reset();
    err_write.reset();
    in_child.reset();

    // One deadline covers both the reading loop and the final wait.
    const auto deadline = std::chrono::steady_clock::now() + request.time_limit;
    RunOutput run;
    std::string_view pending_input = request.input ? std::string_view(*request.input) : "";
    // Empty input closes the socket at once, so the child reads end of file immediately.
    if (in_parent.valid() && pending_input.empty()) in_parent.reset();
    std::array<char, 65536> buffer{};
    // Each round either moves bytes, sees an end, or waits until the
    // deadline; the round count is bounded by the bytes allowed plus a few.
    while (out_read.valid() || err_read.valid() || in_parent.valid()) {
      // At most three descriptors are watched. Index i of watched, sources and targets describes
      // the same one, and a null target marks the input socket.
      std::array<pollfd, 3> watched{};
      nfds_t count = 0;
      std::array<Descriptor*, 3> sources{};
      std::array<std::string*, 3> targets{};
      auto watch = [&](Descriptor& fd, short events, std::string* target) {
        if (!fd.valid()) return;
        watched[count] = pollfd{fd.get(), events, 0};
        sources[count] = &fd;
        targets[count] = target;
        ++count;
      };
      watch(out_read, POLLIN, &run.output);
      watch(err_read, POLLIN, &run.error_output);
      watch(in_parent, POLLOUT, nullptr);
      // The wait lasts at most 60 s, and at most 20 ms while a stop can be requested, so a stop is
      // noticed within one step.
      const int waited = ::poll(watched.data(), count, milliseconds_until(deadline, request.stop));
      // Checked after every poll, whether it returned early or not.
      if (request.stop.stop_requested()) {
        end_child(child);
        return stopped(quoted_program);
      }
      if (waited < 0 && errno != EINTR) {
        end_child(child);
        return run_failure(Kind::IoFailed, "cannot read the output of " + quoted_program);
      }
      // A zero result alone is not a timeout, since a 20 ms step can end long before the deadline.
      if (waited == 0 && std::chrono::steady_clock::now() >= deadline) {
        end_child(child);
        return run_failure(Kind::TimedOut, quoted_program + " did not end within " +
                                               std::to_string(request.time_limit.count()) + " ms");
      }
      for (nfds_t index = 0; index < count; ++index) {
        // revents also carries POLLHUP and POLLERR, and the read below then sees 0 or an error.
        if (watched[index].revents == 0) continue;
        Descriptor& fd = *sources[index];
        if (targets[index] == nullptr) {
          const ssize_t sent =
              ::send(fd.get(), pending_input.data(), pending_input.size(), MSG_NOSIGNAL);
          if (sent > 0) pending_input.remove_prefix(static_cast<std::size_t>(sent));
          // A child that closed its input has all it wanted of it.
          if (pending_input.empty() ||
              (sent < 0 && errno != EAGAIN && errno != EINTR && errno != EWOULDBLOCK)) {
            fd.reset();
          }
          continue;
        }
        // A result of 0 means every writer of that pipe has closed it, the child and anything it
        // started included.
        const ssize_t received = ::read(fd.get(), buffer.data(), buffer.size());
        if (received == 0) {
          fd.reset();
        } else if (received > 0) {
          std::string& target = *targets[index];
          // The limit applies to each stream separately and is checked before appending. With a
          // limit of 100000, exactly 100000 bytes fit and 100001 are refused; with a limit of 0,
          // the first byte is refused.
          if (target.size() + static_cast<std::size_t>(received) > request.output_limit) {
            end_child(child);
            return run_failure(
                Kind::OutputTooLarge,
                quoted_program + " wrote more than " + std::to_string(request.output_limit) +
                    " bytes to " +
                    (targets[index] == &run.output ? "standard output" : "standard error"));
          }
          target.append(buffer.data(), static_cast<std::size_t>(received));
        } else if (errno != EINTR && errno != EAGAIN) {
          end_child(child);
          return run_failure(Kind::IoFailed, "cannot read the output of " + quoted_program);
        }
      }
    }

    // Both outputs are closed; the child may still be running. Waits in
    // short steps up to the deadline.
    int status = 0;
    // The outputs can close before the child ends, for example after "exec >&-". The child is
    // therefore checked with WNOHANG in steps of at most 5 ms.
    for (;;) {
      const pid_t ended = ::waitpid(child, &status, WNOHANG);
      if (ended == child) break;
      if (ended < 0 && errno != EINTR) {
        return run_failure(Kind::IoFailed, "cannot wait for " + quoted_program);
      }
      if (request.stop.stop_requested()) {
        end_child(child);
        return stopped(quoted_program);
      }
      // Without a stop token there is no 20 ms cap, so the step is min(left, 5).
      const int left = milliseconds_until(deadline);
      // A passed deadline gives 0, because the remaining time is clamped at zero.
      if (left == 0) {
        end_child(child);
        return run_failure(Kind::TimedOut, quoted_program + " did not end within " +
                                               std::to_string(request.time_limit.count()) + " ms");
      }
      ::poll(nullptr, 0, std::min(left, 5));
    }
    if (WIFEXITED(status)) {
      run.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      run.signal = WTERMSIG(status);
      // Follows the shell convention of 128 plus the signal number: SIGTERM (15) gives 143.
      run.exit_status = 128 + run.signal;
    }
    return run;
  } catch (...) {
    // Any exception, most likely a failed allocation, is reported as a failure to start.
    return run_failure(Kind::StartFailed, "cannot start " + quoted_program + ": out of memory");
  }
}

// Reads the /proc/self/exe link. On an error, such as no /proc, or on a relative result, it gives
// nullopt.
std::optional<std::filesystem::path> running_program() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !path.is_absolute()) return std::nullopt;
  return path;
}

// Lookups return empty values as empty strings, and xdg_user_data_dir decides what they mean: an
// empty XDG_DATA_HOME falls back to HOME.
std::optional<std::filesystem::path> user_data_dir() {
  return xdg_user_data_dir([](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

namespace {

std::string system_reason(int error) { return std::generic_category().message(error); }

}  // namespace

// Returns a read-write stream on a file that has no name, or whose name has already been removed.
// An unnamed O_TMPFILE file is used when the Unnamed form is asked for and the flag exists;
// otherwise mkostemp creates the file and unlink removes its name. Errors come back as messages
// that carry the system's reason.
std::expected<UniqueFile, std::string> open_private_temp_file(const std::filesystem::path& folder,
                                                              TempFileForm form) {
  const std::string where = folder.string();
  int descriptor = -1;
  int error = 0;
#ifdef O_TMPFILE
  if (form == TempFileForm::Unnamed) {
    // O_TMPFILE creates the file in the folder's file system without any name. If this fails, the
    // fallback below is used, and its own errno replaces this one.
    descriptor = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
    error = errno;
  }
#else
  (void)form;
#endif
  if (descriptor < 0) {
    // No unnamed files here (or the second form asked for): mkostemp creates
    // the file exclusively with mode 0600, never through another user's file
    // or link, and the name goes at once.
    std::string pattern = (folder / "fenfold-XXXXXX").string();
    // mkostemp writes the chosen name over the XXXXXX in place, so `pattern` then holds the real
    // name for unlink.
    descriptor = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (descriptor < 0) {
      error = errno;
      return std::unexpected("cannot create a temporary file in " + where + ": " + system_reason(error));
    }
    // After unlink, the open descriptor alone keeps the file until it is closed.
    if (::unlink(pattern.c_str()) != 0) {
      error = errno;
      ::close(descriptor);
      ::unlink(pattern.c_str());
      return std::unexpected("cannot remove the temporary file's name in " + where + ": " +
                             system_reason(error));
    }
  }
  // An umask may have narrowed the mode further; it is never wider than 0600.
  std::FILE* file = ::fdopen(descriptor, "w+b");
  // On success the FILE owns the descriptor; on failure it is closed here.
  if (file == nullptr) {
    error = errno;
    ::close(descriptor);
    return std::unexpected("cannot open a temporary file in " + where + ": " + system_reason(error));
  }
  return UniqueFile(file);
}

// Unlike user_data_dir, this lookup treats an empty variable as unset. A failed system temp lookup
// passes nullopt, and a failed directory check counts as "not a directory".
std::optional<std::filesystem::path> private_temp_folder() {
  std::error_code failed;
  const auto system = std::filesystem::temp_directory_path(failed);
  return posix_private_temp_folder(
      [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr || *value == '\0') return std::nullopt;
        return std::string(value);
      },
      [](const std::filesystem::path& path) {
        std::error_code ignored;
        return std::filesystem::is_directory(path, ignored);
      },
      failed ? std::nullopt : std::optional<std::filesystem::path>(system));
}

// Ignoring SIGPIPE makes writes to a closed pipe fail with EPIPE instead of ending the process;
// children started by run_and_capture get the default back.
void report_broken_pipes() noexcept { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace integrations::core::platform
