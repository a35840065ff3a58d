// Background jobs in the window: run_job, the job poll and the status bar's job line.
// The poll runs every JOB_POLL_MS while jobs are active, for the job line's progress;
// a job's end is collected at once, on the runner's wake-up.
#include "tovrik/main_window.h"

#include <cmath>
#include <cstdio>

#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>

#include "tovrik/analysis.h"

namespace tovrik {

namespace {

// Sets the job line's text, which changes on every tick of a job that reports its
// steps. The label is kept at a fixed size, its size hint: a label of fixed size
// takes a new text without asking the status bar's layout again, so a text of the
// same size costs one repaint, where a relayout of the status bar and then of the
// window would cost two (in a window with an OpenGL view each repaint composes the
// whole window, beside the running job).
void set_job_text(QLabel* label, const QString& text) {
  if (label->text() == text) return;
  label->setText(text);
  const QSize hint = label->sizeHint();
  if (label->minimumSize() != hint || label->maximumSize() != hint) label->setFixedSize(hint);
}

}  // namespace

// ---- status bar ------------------------------------------------------------------------

void MainWindow::_make_status_bar() {
  job_label = new QLabel(this);
  job_progress = new QProgressBar(this);
  job_progress->setRange(0, 100);
  job_progress->setFixedWidth(160);
  job_cancel_button = new QPushButton("Cancel", this);
  connect(job_cancel_button, &QPushButton::clicked, this, [this] { cancel_shown_job(); });
  grid_label = new QLabel(this);
  autosave_label = new QLabel(QString::fromUtf8("⚠ Autosave failing"), this);
  QStatusBar* bar = statusBar();
  bar->addPermanentWidget(grid_label);
  bar->addPermanentWidget(autosave_label);
  bar->addPermanentWidget(job_label);
  bar->addPermanentWidget(job_progress);
  bar->addPermanentWidget(job_cancel_button);
  autosave_label->hide();
  job_label->hide();
  job_progress->hide();
  job_cancel_button->hide();
}

// ---- jobs ----------------------------------------------------------------------------

JobPtr MainWindow::run_job(const std::string& label, JobFunction function, JobOptions options) {
  // A finished job's callback may open a report or a box, which holds the event loop
  // until it closes: the job line is brought up to date first, so that it no longer
  // shows the job as running behind its own report.
  auto line_first = [this](JobCallback call) -> JobCallback {
    return [this, call = std::move(call)](const JobPtr& job) {
      _update_job_status();
      if (call) call(job);
    };
  };
  options.on_done = line_first(std::move(options.on_done));
  options.on_abandoned = line_first(std::move(options.on_abandoned));
  JobPtr job;
  try {
    job = jobs.submit(label, std::move(function), std::move(options));
  } catch (const JobQueueFull& full) {
    QMessageBox::information(this, QString::fromStdString(label), QString::fromStdString(full.what()));
    return nullptr;
  }
  _job_timer->start();
  _update_job_status();
  return job;
}

void MainWindow::cancel_shown_job() {
  const auto active = jobs.active_jobs();
  if (!active.empty()) active.front()->cancel();
}

void MainWindow::_poll_jobs() {
  // An error escaping a job's callback or a listener must not leave through the
  // event loop, which cannot carry it and would end the program. The runner has
  // finished every job of the tick before passing it on; it is reported on the
  // standard error stream, and the next tick brings the job line and the timer up
  // to date.
  try {
    jobs.poll();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Unhandled error in a job callback: %s\n", error.what());
    return;
  } catch (...) {
    std::fprintf(stderr, "Unhandled error in a job callback\n");
    return;
  }
  _update_job_status();
  if (!jobs.busy()) _job_timer->stop();
}

void MainWindow::_wake_poll() {
  // One queued poll at a time: the jobs that end before it runs are collected by it.
  if (_wake_pending.exchange(true)) return;
  QMetaObject::invokeMethod(
      this,
      [this] {
        _wake_pending = false;
        // Only while the job poll runs: once the window has stopped it (closing), a
        // late wake-up changes nothing.
        if (_job_timer->isActive()) _poll_jobs();
      },
      Qt::QueuedConnection);
}

void MainWindow::_update_job_status() {
  const auto active = jobs.active_jobs();
  const bool any = !active.empty();
  job_label->setVisible(any);
  job_progress->setVisible(any);
  job_cancel_button->setVisible(any);
  if (!any) return;
  const JobPtr& first = active.front();
  const std::string message = first->message();
  QString text = QString::fromStdString(first->label) +
                 (message.empty() ? QString::fromUtf8("…") : ": " + QString::fromStdString(message));
  if (active.size() > 1) text += QString(" (+%1 queued)").arg(active.size() - 1);
  set_job_text(job_label, text);
  const int value = static_cast<int>(std::lround(first->progress() * 100));
  if (value != job_progress->value()) {
    // A progress bar repaints at once when its value moves, and in a window with an
    // OpenGL view a repaint composes the whole window there and then, on this
    // thread, beside the running job. Held back, the bar is painted with the rest
    // of the job line at the next turn of the event loop.
    job_progress->setUpdatesEnabled(false);
    job_progress->setValue(value);
    job_progress->setUpdatesEnabled(true);
  }
}

void MainWindow::_on_job_finished(const JobPtr& job) {
  _update_job_status();
  const QString label = QString::fromStdString(job->label);
  switch (job->state()) {
    case JobState::FAILED: {
      QMessageBox box(QMessageBox::Warning, label, QString::fromStdString(job->error_message()),
                      QMessageBox::Ok, this);
      box.setInformativeText("Nothing in the document was changed.");
      box.setDetailedText(QString::fromStdString(job->error_details()));
      box.exec();
      break;
    }
    case JobState::CANCELLED: statusBar()->showMessage(label + " cancelled", 5000); break;
    case JobState::STALE:
      statusBar()->showMessage(label + ": result discarded because the mesh changed while it ran",
                               8000);
      break;
    default: break;
  }
}

void MainWindow::analyze_selected() {
  const auto id = selected_id();
  if (!id) return;
  const ObjectPtr object = scene.get(*id);
  const std::string name = object->name();
  MeshBuffers copy = to_buffers(object->mesh());
  JobOptions options;
  options.inputs = {*id};
  options.on_done = [this, name](const JobPtr& job) {
    QMessageBox::information(this, QString::fromStdString("Analysis of " + name),
                             QString::fromStdString(job->result_as<MeshReport>().summary()));
  };
  run_job("Analyze " + name,
          [copy = std::move(copy)](JobContext& context) -> std::any { return analyze_mesh(context, copy); },
          std::move(options));
}

}  // namespace tovrik
