// Starting fake_services.py from a test process on POSIX systems.
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "integrations/testing/fake_services.hpp"

// The environment of this process, handed unchanged to the spawned server so that it finds python3
// and sees the same settings.
extern char** environ;

namespace integrations::testing::internal {
namespace {

using namespace std::chrono_literals;

// The server this process started; stopped when the process exits (the
// object is a function-local static, destroyed at exit).
class StartedServer {
 public:
  // Runs at process exit. It first asks the server to end with SIGTERM and reaps it so no zombie
  // stays. If the server has not ended after the polls, it sends SIGKILL and waits without limit.
  // Then the temporary folder goes.
  ~StartedServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      bool reaped = false;
      // 250 polls, 20 ms apart, bound the polite wait to 5 s.
      for (int waited = 0; waited < 250 && !reaped; ++waited) {  // at most 5 s
        reaped = ::waitpid(pid_, &status, WNOHANG) == pid_;
        if (!reaped) std::this_thread::sleep_for(20ms);
      }
      if (!reaped) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    // Removal errors are dropped because this runs during exit, where nothing can report them.
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }

  // Makes a fresh temporary folder and starts python3 on the script with an address file and a TLS
  // work folder inside it. Then it polls until the server has written the address file, and
  // returns that file's path or an error message.
  std::expected<std::string, std::string> start() {
    std::string pattern = (std::filesystem::temp_directory_path() / "integrations-fake-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so pattern then holds the name of the folder
    // it created.
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(std::string("mkdtemp failed"));
    folder_ = pattern;
    const std::string address = (folder_ / "address.json").string();
    std::vector<std::string> arguments = {"python3", INTEGRATIONS_FAKE_SERVICES_SCRIPT,
                                          "--address-file", address,
                                          "--work-dir", (folder_ / "tls").string(),
                                          "--idle-seconds", "60",
                                          "--lifetime-seconds", "1800"};
    // posix_spawnp wants a null-terminated array of char*, and these pointers refer into
    // arguments, which stays alive past the call.
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // The p variant searches PATH for python3. On failure pid_ goes back to 0 so the destructor
    // signals nothing.
    if (::posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = 0;
      return std::unexpected(std::string("could not start python3 fake_services.py"));
    }
    // 1500 polls 20 ms apart give 30 s. Each pass looks for the address file first, then checks
    // whether the child has already ended.
    for (int waited = 0; waited < 1500; ++waited) {  // at most 30 s
      std::error_code ignored;
      if (std::filesystem::exists(address, ignored)) return address;
      int status = 0;
      // A child reaped here is gone, so pid_ is cleared and the destructor will not signal an id
      // that may have been reused.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return std::unexpected(std::string("fake_services.py ended before it was ready"));
      }
      std::this_thread::sleep_for(20ms);
    }
    // The child keeps running on timeout and pid_ still names it, so the destructor stops it at
    // exit.
    return std::unexpected(std::string("fake_services.py did not write its address within 30 s"));
  }

 private:
  pid_t pid_ = 0;
  std::filesystem::path folder_;
};

// An empty variable counts as unset.
bool is_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

std::expected<std::string, std::string> start_fake_services() {
  // Constructed on the first call; its destructor stops the server at process exit.
  static StartedServer server;
  return server.start();  // called once, from fake_services()'s static initialiser
}

// On POSIX it is enough to name the authority in the transport options.
std::expected<net::TransportOptions, std::string> trust_authority(net::TransportOptions options,
                                                                 const std::string& ca_file) {
  options.extra_ca_file = ca_file;
  return options;
}

void keep_loopback_off_proxies() {
  const bool proxied = is_set("http_proxy") || is_set("HTTP_PROXY") || is_set("https_proxy") ||
                       is_set("HTTPS_PROXY") || is_set("all_proxy") || is_set("ALL_PROXY");
  if (!proxied) return;
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    std::string value = is_set(name) ? std::string(std::getenv(name)) + "," : std::string();
    value += "127.0.0.1,localhost";
    ::setenv(name, value.c_str(), 1);
  }
}

// Widened to long so that both platforms return the same type.
long process_id() { return static_cast<long>(::getpid()); }

}  // namespace integrations::testing::internal
