#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>

extern char** environ;

namespace ostrel::runner::detail {

namespace asio = boost::asio;

namespace {

// The most of each output stream kept in memory. A program that writes more
// (a runaway one flooding its output until the deadline) is still drained to
// the end, but the rest is counted, not kept, so that it cannot exhaust the
// service's memory or end up in a job record many megabytes long.
constexpr std::size_t kCaptureLimit = 4 << 20;

// How long a cancelled program has between SIGTERM and SIGKILL.
constexpr std::chrono::seconds kTermGrace{2};

// Appends what fits under kCaptureLimit and counts the rest.
void capture(std::string& text, std::size_t& dropped, const char* data, std::size_t n) {
  const std::size_t room = kCaptureLimit - std::min(text.size(), kCaptureLimit);
  const std::size_t kept = std::min(room, n);
  text.append(data, kept);
  dropped += n - kept;
}

// Notes at the end of a stream's text how much of it was not kept.
void note_dropped(std::string& text, std::size_t dropped) {
  if (dropped > 0) text += "\n[" + std::to_string(dropped) + " more bytes of output not kept]";
}

// Closes a descriptor once; -1 means none.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  [[nodiscard]] int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A close-on-exec pipe whose ends are both above the standard descriptors,
// so that the dup2 actions for 1 and 2 can never overwrite one of them.
std::error_code make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {errno, std::system_category()};
  Fd ends[2] = {Fd(fds[0]), Fd(fds[1])};
  for (Fd& end : ends) {
    if (end.get() < 3) {
      const int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
      if (moved < 0) return {errno, std::system_category()};
      end = Fd(moved);
    }
  }
  read_end = std::move(ends[0]);
  write_end = std::move(ends[1]);
  return {};
}

// Whether the variable `entry` ("NAME=value") reaches the toolchain. Children
// see only what they need: PATH, HOME, the locale, TMPDIR and TZ, plus the
// names listed in OSTREL_CHILD_ENV (separated by commas or white space), and
// the prover's own three settings. The service's OSTREL_* settings never do,
// even when listed: they may hold secrets (a Redis password, the signing key's
// path).
bool passed_to_child(std::string_view entry, std::string_view extras) {
  const std::size_t eq = entry.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  const std::string_view name = entry.substr(0, eq);
  if (name == "OSTREL_PROVER_THREADS" || name == "OSTREL_PROVER_KERNEL" ||
      name == "OSTREL_PROVER_TABLES")
    return true;
  if (name.starts_with("OSTREL_")) return false;
  if (name == "PATH" || name == "HOME" || name == "LANG" || name == "TMPDIR" || name == "TZ" ||
      name.starts_with("LC_"))
    return true;
  constexpr std::string_view kSeparators = ", \t\n";
  while (!extras.empty()) {
    const std::size_t start = extras.find_first_not_of(kSeparators);
    if (start == std::string_view::npos) break;
    extras.remove_prefix(start);
    const std::size_t end = std::min(extras.find_first_of(kSeparators), extras.size());
    if (extras.substr(0, end) == name) return true;
    extras.remove_prefix(end);
  }
  return false;
}

// The environment handed to a child: the passed entries of ours, in order,
// then those of `added` whose names none of ours has.
std::vector<char*> child_environment(const std::vector<std::string>& added) {
  const char* extras = std::getenv("OSTREL_CHILD_ENV");
  const std::string_view listed = extras != nullptr ? extras : "";
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (passed_to_child(*e, listed)) env.push_back(*e);
  }
  const std::size_t passed = env.size();
  for (const std::string& entry : added) {
    const std::string_view prefix(entry.data(), entry.find('=') + 1);
    if (prefix.empty()) continue;  // no '=': not a variable
    const bool ours =
        std::any_of(env.begin(), env.begin() + static_cast<std::ptrdiff_t>(passed),
                    [&](const char* e) { return std::string_view(e).starts_with(prefix); });
    if (!ours) env.push_back(const_cast<char*>(entry.c_str()));
  }
  env.push_back(nullptr);
  return env;
}

// glibc 2.36 declares pidfd_open without C linkage in <sys/pidfd.h>; call the
// system call directly.
int open_pidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// The read end of a pipe whose write end this process holds until it ends,
// however it ends: every supervisor (below) watches it and sees end-of-file
// once the service is gone. Both ends are close-on-exec, so no program
// inherits them; the supervisors, which never exec, close the write end.
struct Lifeline {
  int read_end = -1;
  int write_end = -1;
};

const Lifeline& lifeline() {
  static const Lifeline line = [] {
    Lifeline l;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      l.read_end = fds[0];
      l.write_end = fds[1];
    }
    return l;
  }();
  return line;
}

// Closes every descriptor from 3 up except `keep_a` and `keep_b` (-1: none).
// Only system calls: it runs between fork and exec.
void close_all_but(int keep_a, int keep_b) {
  int keep[2] = {std::min(keep_a, keep_b), std::max(keep_a, keep_b)};
  unsigned from = 3;
  for (const int fd : keep) {
    if (fd < 3) continue;
    if (static_cast<unsigned>(fd) > from) ::syscall(SYS_close_range, from, fd - 1, 0);
    from = static_cast<unsigned>(fd) + 1;
  }
  ::syscall(SYS_close_range, from, ~0U, 0);
}

// Sends errno through the error pipe and exits; only system calls.
[[noreturn]] void report_and_exit(int error_pipe, int error) {
  while (::write(error_pipe, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

void set_all_signals_default() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
}

// What everything the service starts looks like (runs in the forked child,
// so it uses only system calls): this process is a small supervisor that
// leads the program's process group. It starts the program in that group
// (standard input on /dev/null, output on the pipes, the program's signal
// dispositions and mask reset) and then waits for either the program's exit,
// which it passes on as its own (the same exit status, or the same signal),
// or the end of the service (the lifeline reaches end-of-file), on which it
// kills the whole group, itself included. So nothing of a job's toolchain
// outlives the service, even when the service is killed outright. The
// program gets SIGKILL should the supervisor die (PR_SET_PDEATHSIG: the
// supervisor has a single thread).
[[noreturn]] void supervise(const char* path, char* const* argv, char* const* envp,
                            const char* work_dir, int out_write, int err_write, int error_pipe,
                            int line) {
  ::setpgid(0, 0);
  set_all_signals_default();
  // A SIGTERM for the group is for the program; the SIGKILL that follows a
  // program which ignores it ends everyone.
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ign, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (line < 0) report_and_exit(error_pipe, EBADF);
  const pid_t supervisor = ::getpid();
  const pid_t program = ::fork();
  if (program < 0) report_and_exit(error_pipe, errno);
  if (program == 0) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != supervisor) ::_exit(127);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGTERM, &dfl, nullptr);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0) report_and_exit(error_pipe, errno);
    if (::dup2(null, 0) < 0 || ::dup2(out_write, 1) < 0 || ::dup2(err_write, 2) < 0)
      report_and_exit(error_pipe, errno);
    if (work_dir != nullptr && ::chdir(work_dir) != 0) report_and_exit(error_pipe, errno);
    // Nothing of ours (sockets, other children's pipes) reaches the program.
    close_all_but(error_pipe, -1);
    ::execve(path, argv, envp);
    report_and_exit(error_pipe, errno);
  }
  // The supervisor passes a program's fatal signal on as its own: that must
  // not dump its memory (a copy of the service's) into a core file.
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  // The lifeline's write end goes with everything else this copy holds.
  close_all_but(line, -1);
  ::close(0);
  ::close(1);
  ::close(2);
  const int exit_fd = open_pidfd(program);
  while (true) {
    pollfd watch[2] = {{line, POLLIN, 0}, {exit_fd, POLLIN, 0}};
    const int ready = ::poll(watch, exit_fd >= 0 ? 2 : 1, exit_fd >= 0 ? -1 : 100);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && watch[0].revents != 0) ::kill(0, SIGKILL);  // the service is gone
    int status = 0;
    const pid_t done = ::waitpid(program, &status, WNOHANG);
    if (done == program) {
      if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
      if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(sig, &dfl, nullptr);
        ::kill(::getpid(), sig);
        ::_exit(128 + sig);
      }
    } else if (done < 0 && errno != EINTR) {
      break;
    }
  }
  ::kill(0, SIGKILL);
  ::_exit(127);
}

// Where execve finds `program`: itself when it names a path, else the first
// executable file of that name on PATH (as posix_spawnp looks for it), else
// the first file of that name (execve then fails with EACCES), else the bare
// name (ENOENT).
std::string resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path_var = std::getenv("PATH");
  std::string_view path = path_var != nullptr ? path_var : "/bin:/usr/bin";
  std::string first_existing;
  while (true) {
    const std::size_t colon = std::min(path.find(':'), path.size());
    std::string dir(path.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      if (first_existing.empty()) first_existing = candidate;
    }
    if (colon == path.size()) break;
    path.remove_prefix(colon + 1);
  }
  return first_existing.empty() ? program : first_existing;
}

struct Spawned {
  pid_t pid = -1;
  Fd out;
  Fd err;
};

std::error_code spawn(const ChildRequest& request, Spawned& spawned) {
  Fd out_read, out_write, err_read, err_write, error_read, error_write;
  if (auto ec = make_pipe(out_read, out_write)) return ec;
  if (auto ec = make_pipe(err_read, err_write)) return ec;
  if (auto ec = make_pipe(error_read, error_write)) return ec;

  // Everything the forked child uses is prepared here: after fork it may only
  // make system calls.
  const std::string path = resolve_program(request.program.string());
  std::vector<char*> argv;
  argv.reserve(request.args.size() + 2);
  argv.push_back(const_cast<char*>(request.program.c_str()));
  for (const std::string& arg : request.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> env = child_environment(request.env);
  const char* work_dir = request.work_dir ? request.work_dir->c_str() : nullptr;
  const Lifeline& line = lifeline();

  const pid_t pid = ::fork();
  if (pid < 0) return {errno, std::system_category()};
  if (pid == 0) {
    supervise(path.c_str(), argv.data(), env.data(), work_dir, out_write.get(), err_write.get(),
              error_write.get(), line.read_end);
  }
  // Also here, so that the group exists before anyone signals it.
  ::setpgid(pid, pid);
  error_write.reset();
  out_write.reset();
  err_write.reset();
  // End-of-file once the program has been executed (the pipe closes on
  // exec); an error number when it could not be started.
  int error = 0;
  ssize_t n;
  while ((n = ::read(error_read.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof error)) {
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {error, std::system_category()};
  }
  spawned.pid = pid;
  spawned.out = std::move(out_read);
  spawned.err = std::move(err_read);
  return {};
}

void kill_group(pid_t pid) {
  // The child leads its group (pgid == pid). Kill the child by its pid as well,
  // in case it moved itself to another group.
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// The wait status of `pid`, or nullopt when it cannot be learned (SIGCHLD
// ignored by this process makes the kernel reap children itself).
std::optional<int> reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  return status;
}

// One running child. Its handlers run on a strand, so the state needs no lock.
// Owned by the handlers of its pending operations; when the last of them goes
// (normally after completion, or when the context is destroyed), the
// destructor makes sure the child is dead and reaped.
class ChildRun : public std::enable_shared_from_this<ChildRun> {
 public:
  explicit ChildRun(const asio::any_io_executor& ex)
      : strand_(asio::make_strand(ex)),
        out_(strand_),
        err_(strand_),
        exit_(strand_),
        grace_(strand_) {}

  ChildRun(const ChildRun&) = delete;
  ChildRun& operator=(const ChildRun&) = delete;

  ~ChildRun() {
    if (pid_ > 0 && !reaped_) {
      kill_group(pid_);
      reap(pid_);
    }
  }

  std::error_code start(const ChildRequest& request) {
    Spawned spawned;
    if (auto ec = spawn(request, spawned)) return ec;
    pid_ = spawned.pid;
    Fd pidfd(open_pidfd(pid_));
    if (pidfd.get() < 0) {
      const std::error_code ec(errno, std::system_category());
      kill_group(pid_);
      reap(pid_);
      reaped_ = true;
      return ec;
    }
    boost::system::error_code ignored;
    out_.assign(spawned.out.release(), ignored);
    err_.assign(spawned.err.release(), ignored);
    exit_.assign(pidfd.release(), ignored);
    return {};
  }

  void run(asio::cancellation_slot slot, ChildCompletion done) {
    done_ = std::move(done);
    if (slot.is_connected()) {
      // A weak reference: the slot belongs to the caller and must not keep
      // this state (and through `done_` the caller itself) alive.
      slot.assign([weak = weak_from_this()](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        if (auto self = weak.lock()) {
          asio::post(self->strand_, [self] { self->cancel(); });
        }
      });
    }
    asio::post(strand_, [self = shared_from_this()] {
      self->read_more(self->out_, self->out_buffer_, self->out_text_, self->out_dropped_,
                      self->out_open_);
      self->read_more(self->err_, self->err_buffer_, self->err_text_, self->err_dropped_,
                      self->err_open_);
      self->wait_exit();
    });
  }

 private:
  using Buffer = std::array<char, 65536>;

  void read_more(asio::posix::stream_descriptor& pipe, Buffer& buffer, std::string& text,
                 std::size_t& dropped, bool& open) {
    if (!pipe.is_open()) {  // closed by a cancellation before the first read
      open = false;
      finish_if_done();
      return;
    }
    pipe.async_read_some(asio::buffer(buffer),
                         [self = shared_from_this(), &pipe, &buffer, &text, &dropped, &open](
                             const boost::system::error_code& ec, std::size_t n) {
                           capture(text, dropped, buffer.data(), n);
                           if (ec) {  // end of file, or closed by a cancellation
                             open = false;
                             boost::system::error_code ignored;
                             pipe.close(ignored);
                             self->finish_if_done();
                             return;
                           }
                           self->read_more(pipe, buffer, text, dropped, open);
                         });
  }

  void wait_exit() {
    exit_.async_wait(asio::posix::stream_descriptor::wait_read,
                     [self = shared_from_this()](const boost::system::error_code& ec) {
                       // Only closing the pidfd after the end aborts this wait.
                       if (ec == asio::error::operation_aborted) return;
                       if (ec) {
                         // The exit cannot be watched; do not let the child
                         // outlive us unobserved.
                         kill_group(self->pid_);
                       }
                       self->exited_ = true;
                       self->finish_if_done();
                     });
  }

  void cancel() {
    if (finished_ || cancelled_) return;
    cancelled_ = true;
    // SIGTERM to the group first (the supervisor passes it by), SIGKILL to
    // whatever is left after the grace period.
    ::kill(-pid_, SIGTERM);
    grace_.expires_after(kTermGrace);
    grace_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec && !self->finished_) kill_group(self->pid_);
    });
    // A grandchild outside the group may still hold the pipes open; do not
    // wait for their end.
    boost::system::error_code ignored;
    out_.close(ignored);
    err_.close(ignored);
  }

  void finish_if_done() {
    if (finished_ || out_open_ || err_open_ || !exited_) return;
    finished_ = true;
    grace_.cancel();
    // Reaped only now: until then the (possibly zombie) child keeps its pid
    // and process group id from being reused, so a late kill cannot hit a
    // stranger.
    ChildOutcome outcome;
    outcome.wait_status = reap(pid_);
    reaped_ = true;
    boost::system::error_code ignored;
    exit_.close(ignored);
    note_dropped(out_text_, out_dropped_);
    note_dropped(err_text_, err_dropped_);
    outcome.out = std::move(out_text_);
    outcome.err = std::move(err_text_);
    const std::error_code ec =
        cancelled_ ? std::make_error_code(std::errc::operation_canceled) : std::error_code();
    ChildCompletion done = std::move(done_);
    done(ec, std::move(outcome));
  }

  asio::strand<asio::any_io_executor> strand_;
  asio::posix::stream_descriptor out_;
  asio::posix::stream_descriptor err_;
  asio::posix::stream_descriptor exit_;  // the pidfd: readable once the child has exited
  asio::steady_timer grace_;             // from SIGTERM to SIGKILL on a cancellation
  ChildCompletion done_;
  Buffer out_buffer_;
  Buffer err_buffer_;
  std::string out_text_;
  std::string err_text_;
  std::size_t out_dropped_ = 0;  // bytes read past kCaptureLimit
  std::size_t err_dropped_ = 0;
  pid_t pid_ = -1;
  bool out_open_ = true;
  bool err_open_ = true;
  bool exited_ = false;
  bool cancelled_ = false;
  bool finished_ = false;
  bool reaped_ = false;
};

}  // namespace

bool ChildOutcome::succeeded() const noexcept {
  return wait_status && WIFEXITED(*wait_status) && WEXITSTATUS(*wait_status) == 0;
}

void launch_child(const asio::any_io_executor& ex, ChildRequest request,
                  asio::cancellation_slot slot, ChildCompletion done) {
  auto child = std::make_shared<ChildRun>(ex);
  if (const std::error_code ec = child->start(request)) {
    asio::post(ex, [done = std::move(done), ec]() mutable { done(ec, ChildOutcome{}); });
    return;
  }
  child->run(slot, std::move(done));
}

}  // namespace ostrel::runner::detail
