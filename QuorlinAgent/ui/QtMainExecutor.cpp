/*
 * Queues jobs onto the thread that owns the QCoreApplication and tells callers whether they are on
 * it.
 */
#include "QuorlinAgent/ui/QtMainExecutor.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace quorlin::ui {

void QtMainExecutor::post(std::function<void()> job) {
  auto* application = QCoreApplication::instance();
  // With no application object, the job is dropped and never runs.
  if (!application) return;
  QMetaObject::invokeMethod(application, std::move(job), Qt::QueuedConnection);
}

bool QtMainExecutor::isMainThread() const {
  auto* application = QCoreApplication::instance();
  // Before the application exists, this is false on every thread.
  return application && QThread::currentThread() == application->thread();
}

}  // namespace quorlin::ui
