/*
 * Runs programs as child processes and collects their exit status and output. spawn() prepares
 * arguments, environment and streams; BackgroundProcess sends the streams to files in a directory
 * of its own, so out() and err() can be read while the child runs and no full pipe can block it.
 * wait() reaps the child and sets reaped_, which tells the destructor that nothing is left to
 * stop. run_process() is built on the same class, and the remaining helpers supply temporary
 * directories, polling and a free port.
 */
#include "ostrel/testing/process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>

#include "ostrel/core/fs.hpp"

extern char** environ;

namespace ostrel::testkit {

namespace fs = std::filesystem;

namespace {

// Starts from the test's own environment and applies the changes on top: with A=1 and B=2
// inherited, {A: "3", B: nullopt} gives only A=3. Entries are split at the first '=', so values
// may contain more of them.
std::vector<std::string> merged_environment(const EnvChanges& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

int spawn(const std::vector<std::string>& argv, const EnvChanges& env, const fs::path& work_dir,
          const fs::path& out_file, const fs::path& err_file, int stdout_fd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // envp only borrows pointers from these strings, so they must stay alive until posix_spawnp()
  // has returned.
  const auto env_strings = merged_environment(env);
  std::vector<char*> envp;
  for (const auto& e : env_strings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // The child carries out these actions in the order they are added, before the program starts.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0) {
    // dup2 yields a descriptor without the close-on-exec flag, so the child keeps it even when
    // stdout_fd has that flag.
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  }
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  if (!work_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, work_dir.c_str());
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp() returns the error number itself, so the message is made from rc and not from
  // errno.
  if (rc != 0) throw std::runtime_error("spawn failed: " + std::string(std::strerror(rc)));
  return pid;
}

// A child that exits with 3 gives exit_code 3 and signal 0; one ended by SIGKILL keeps exit_code
// -1 and gets signal 9.
ProcessOutput decode_status(int status) {
  ProcessOutput out;
  if (WIFEXITED(status)) {
    out.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
  }
  return out;
}

}  // namespace

std::string read_file(const fs::path& path) {
  return ostrel::core::read_file(path).value_or(std::string());
}

TempDir::TempDir() {
  // mkdtemp() replaces the six X's in place, so it needs a writable string, which then holds the
  // real path.
  std::string tmpl = (fs::temp_directory_path() / "ostrel-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overloads keep file errors from throwing, which in a destructor would end the
  // program.
  std::error_code ec;
  // Restore write permission that tests may have removed, then delete.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The walk yields a directory before it steps into it, so permissions added here already count
    // for the descent.
    if (it->is_directory(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const EnvChanges& env,
                                     const fs::path& work_dir, int stdout_fd) {
  std::string tmpl = (fs::temp_directory_path() / "ostrel-proc-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  pid_ = spawn(argv, env, work_dir, dir_ / "stdout", dir_ / "stderr", stdout_fd);
}

BackgroundProcess::~BackgroundProcess() {
  // Once reaped, the process id may belong to another process, so it must not be signalled again.
  if (!reaped_) {
    // A polite stop first, so that a service can end what it started.
    ::kill(pid_, SIGTERM);
    // SIGKILL cannot be caught, so the blocking waitpid() after it collects the child and leaves
    // no zombie.
    if (!wait(std::chrono::seconds(5))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void BackgroundProcess::signal(int sig) const {
  ::kill(pid_, sig);
}

// Checks the child before the clock, so a zero limit still polls once. The status can be collected
// once; a later call finds no child and gives nullopt when the limit passes.
std::optional<ProcessOutput> BackgroundProcess::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      ProcessOutput out = decode_status(status);
      // Read after the child has ended, so its last writes are included.
      out.out = this->out();
      out.err = this->err();
      return out;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string BackgroundProcess::out() const {
  return read_file(dir_ / "stdout");
}
std::string BackgroundProcess::err() const {
  return read_file(dir_ / "stderr");
}

std::string BackgroundProcess::threads() const {
  const fs::path tasks = "/proc/" + std::to_string(pid_) + "/task";
  std::error_code ec;
  std::vector<fs::path> ids;
  // With the error code, a process that is already gone gives an empty report instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator(tasks, ec)) ids.push_back(entry.path());
  std::sort(ids.begin(), ids.end());
  const auto first_line = [](const fs::path& file) {
    std::string text = read_file(file);
    return text.substr(0, text.find('\n'));
  };
  std::string report;
  for (const fs::path& task : ids) {
    const std::string stat = read_file(task / "stat");
    // The thread name stands in parentheses and may itself contain one, so the last ')' counts: "7
    // (a) b) S 1" gives state "S".
    const auto after_name = stat.rfind(')');
    const std::string state =
        after_name == std::string::npos ? "?" : stat.substr(after_name + 2, 1);
    report += task.filename().string() + " " + first_line(task / "comm") + " " + state + " " +
              first_line(task / "wchan") + " syscall " + first_line(task / "syscall") + "\n";
  }
  return report;
}

bool BackgroundProcess::wait_for_output(const std::string& text,
                                        std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (out().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A last look catches text that arrived during the final sleep.
  return out().find(text) != std::string::npos;
}

ProcessOutput run_process(const std::vector<std::string>& argv, const EnvChanges& env,
                          std::chrono::seconds limit, const fs::path& work_dir) {
  BackgroundProcess proc(argv, env, work_dir);
  auto result = proc.wait(limit);
  if (!result) {
    // The second wait reaps the killed child and still picks up the output written before the
    // limit.
    proc.signal(SIGKILL);
    result = proc.wait(std::chrono::seconds(5));
  }
  return result.value_or(ProcessOutput{});
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Binding to port 0 lets the kernel choose a port, and getsockname() tells which. The socket is
// closed again so that the program under test can bind it.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace ostrel::testkit
