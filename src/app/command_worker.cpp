#include "app/command_worker.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/shell_core.h"

namespace zun::app {

// Outlives the worker for as long as a thread still uses it.
struct CommandWorker::Shared {
  std::mutex mutex;
  std::condition_variable finished;
  int running = 0;
  bool alive = true;  // the worker may still receive answers
  process::StopSignal cancel;
};

namespace {
// Long enough for a cancelled program's group to be ended (SIGTERM, SIGKILL after 3 s).
constexpr auto kCancelWait = std::chrono::seconds(5);
}  // namespace

CommandWorker::CommandWorker(const commands::Context& context, QObject* parent)
    : QObject(parent), shared_(std::make_shared<Shared>()), context_(context) {
  context_.cancel = &shared_->cancel;
}

CommandWorker::~CommandWorker() {
  std::unique_lock lock(shared_->mutex);
  shared_->alive = false;
  shared_->cancel.request();
  shared_->finished.wait_for(lock, kCancelWait, [this] { return shared_->running == 0; });
}

void CommandWorker::start(const std::string& name, const std::string& args_json, int request_id) {
  {
    std::lock_guard lock(shared_->mutex);
    ++shared_->running;
  }
  std::thread([shared = shared_, context = context_, name, args_json, request_id, self = this]() mutable {
    const auto reply = QString::fromStdString(answer_invoke(name, args_json, context));
    std::lock_guard lock(shared->mutex);
    // Posted while the worker is known to be alive; a worker destroyed before the
    // posted call runs takes the call with it.
    if (shared->alive)
      QMetaObject::invokeMethod(
          self, [self, request_id, reply] { emit self->answered(request_id, reply); }, Qt::QueuedConnection);
    --shared->running;
    shared->finished.notify_all();
  }).detach();
}

}  // namespace zun::app
