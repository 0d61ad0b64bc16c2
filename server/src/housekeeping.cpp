#include "ostrel/server/housekeeping.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ostrel/core/dir_fd.hpp"
#include "ostrel/core/log.hpp"
#include "ostrel/login/workspace.hpp"

namespace ostrel::server {

namespace asio = boost::asio;
using ostrel::core::log::Span;

namespace {

constexpr std::string_view kTarget = "ostrel_server::housekeeping";

// Periods beyond a century behave as "never" without overflowing the clock.
std::chrono::steady_clock::duration clamp_period(Seconds period) {
  constexpr std::uint64_t kCentury = 100ull * 365 * 86400;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(period.count(), kCentury)));
}

}  // namespace

Interval::Interval(asio::any_io_executor executor, Seconds period)
    : timer_(std::move(executor)),
      next_(std::chrono::steady_clock::now()),
      period_(clamp_period(period)) {}

asio::awaitable<void> Interval::tick() {
  timer_.expires_at(next_);
  boost::system::error_code ec;
  co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Ticks are counted from the creation of the timer, not from the end of a pass.
  next_ += period_;
}

void spawn(std::shared_ptr<ServerState> state, Executors executors) {
  auto interval = std::make_shared<Interval>(executors.task, state->config().job_cleanup_interval);
  auto task = run(std::move(state), executors, std::move(interval));
  asio::co_spawn(executors.task, std::move(task), asio::detached);
}

asio::awaitable<void> run(std::shared_ptr<ServerState> state, Executors executors,
                          std::shared_ptr<Interval> interval) {
  const std::size_t swept = co_await sweep_job_directories(state, executors);
  if (swept > 0) {
    ostrel::core::log::info({}, kTarget, "removed job directories left by an earlier run",
                            {{"count", std::to_string(swept)}});
  }
  if (auto pass = co_await run_once(state, executors); !pass) {
    ostrel::core::log::warn({}, kTarget, "initial housekeeping run failed",
                            {{"error", pass.error().message()}});
  }
  while (true) {
    co_await interval->tick();
    if (auto pass = co_await run_once(state, executors); !pass) {
      ostrel::core::log::warn({}, kTarget, "housekeeping tick failed",
                              {{"error", pass.error().message()}});
    }
  }
}

asio::awaitable<ostrel::Status> run_once(std::shared_ptr<ServerState> state, Executors executors) {
  const Span span = Span{}.child("run_once");
  const ostrel::UtcTime now = state->now();
  const ostrel::Result<std::vector<ostrel::Uuid>> pruned = co_await state->prune_expired_jobs(now);
  // Only a shared store can fail here (while it cannot be reached).
  OSTREL_CO_RETURN_IF_ERROR(pruned);
  const std::vector<ostrel::Uuid>& removed = *pruned;
  if (!removed.empty()) {
    const std::filesystem::path jobs_root = ostrel::login::jobs_dir(state->config().workspace_root);
    for (const ostrel::Uuid& id : removed) {
      co_await remove_job_directory(jobs_root / id.to_string(), executors, span);
    }
  }
  // Counted before the record, so that a pass visible in /metrics is counted.
  state->telemetry().housekeeping_pass(removed.size());
  co_await state->record_cleanup(removed.size());
  co_return ostrel::Status{};
}

asio::awaitable<std::size_t> sweep_job_directories(std::shared_ptr<ServerState> state,
                                                   Executors executors) {
  const std::filesystem::path jobs_root = ostrel::login::jobs_dir(state->config().workspace_root);
  std::vector<std::pair<ostrel::Uuid, std::filesystem::path>> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(jobs_root, ec)) {
    std::error_code type_error;
    if (!entry.is_directory(type_error)) continue;
    if (auto id = ostrel::Uuid::parse(entry.path().filename().string()))
      found.emplace_back(*id, entry.path());
  }
  std::size_t removed = 0;
  const ostrel::UtcTime now = state->now();
  for (const auto& [id, dir] : found) {
    const auto record = co_await state->get_job(id);
    if (!record) continue;  // the store cannot tell now: keep it
    const bool final = *record && ((*record)->phase == JobPhase::kCompleted ||
                                   (*record)->phase == JobPhase::kFailed);
    const bool stale = !*record || (final && (*record)->expires_at < now);
    if (!stale) {
      state->store().note_job_directory(id, (*record)->expires_at);
      continue;
    }
    co_await remove_job_directory(dir, executors, Span{});
    ++removed;
  }
  co_return removed;
}

namespace {

// Removes `dir` on the calling thread; the failure text, or empty when there is
// nothing to report. A directory that is not there (whatever the reason the
// removal gives, such as a parent that is a file) is not a failure.
std::string remove_directory_now(const std::filesystem::path& dir) {
  try {
    // Removed through its parent's descriptor without following a link: a
    // link planted in a job directory is removed, not what it points to.
    auto parent = ostrel::core::DirFd::open(dir.parent_path());
    std::expected<void, int> removed;
    if (parent) {
      removed = parent->remove_tree(dir.filename().native());
    } else {
      removed = std::unexpected(parent.error());
    }
    if (removed) return {};
    std::error_code probe;
    const auto status = std::filesystem::symlink_status(dir, probe);
    if (status.type() == std::filesystem::file_type::not_found) return {};
    return ostrel::os_error(removed.error()).message();
  } catch (...) {
    return "background task failed";
  }
}

}  // namespace

asio::awaitable<void> remove_job_directory(std::filesystem::path dir, Executors executors,
                                           Span span) {
  // The removal runs as its own coroutine on the blocking pool; awaiting it
  // brings this coroutine back to its own executor afterwards. (Posting to the
  // pool with use_awaitable would resume here, on a request-serving thread.)
  auto removal = [](std::filesystem::path target) -> asio::awaitable<std::string> {
    co_return remove_directory_now(target);
  };
  auto task = removal(dir);
  const std::string failure =
      co_await asio::co_spawn(executors.blocking, std::move(task), asio::use_awaitable);
  if (!failure.empty()) {
    ostrel::core::log::warn(span, kTarget, "failed to remove job directory",
                            {{"error", failure}, {"path", dir.string()}});
  }
}

}  // namespace ostrel::server
