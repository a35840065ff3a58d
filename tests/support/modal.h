#pragma once
// Answers the modal dialogs a window test opens: each answer handles the next modal
// widget that appears, in order, from a timer of the dialog's own event loop.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

namespace tovrik::testing {

// What a message box showed.
struct SeenBox {
  std::string title;
  std::string text;
};

class ModalAnswers {
 public:
  using Answer = std::function<void(QWidget*)>;

  explicit ModalAnswers(std::vector<Answer> answers) : answers_(std::move(answers)) {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    timer_.start();
  }
  ~ModalAnswers() { timer_.stop(); }

  // How many answers were used; the boxes seen, in order.
  std::size_t used() const { return next_; }
  const std::vector<SeenBox>& boxes() const { return boxes_; }

 private:
  void tick() {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || !modal->isVisible() || modal == last_.data()) return;
    if (next_ >= answers_.size()) return;
    last_ = modal;
    if (auto* box = qobject_cast<QMessageBox*>(modal))
      boxes_.push_back({box->windowTitle().toStdString(), box->text().toStdString()});
    // Answered from an event of its own: an answer that opens a further dialog (a
    // file dialog asking about replacing a file) must not block this timer.
    Answer answer = answers_[next_++];
    QPointer<QWidget> target = modal;
    QTimer::singleShot(0, modal, [answer, target] {
      if (target) answer(target.data());
    });
  }

  std::vector<Answer> answers_;
  std::size_t next_ = 0;
  QPointer<QWidget> last_;
  std::vector<SeenBox> boxes_;
  QTimer timer_;
};

// Presses a standard button of a message box.
inline ModalAnswers::Answer press(QMessageBox::StandardButton which) {
  return [which](QWidget* widget) {
    auto* box = qobject_cast<QMessageBox*>(widget);
    if (box != nullptr && box->button(which) != nullptr) box->button(which)->click();
  };
}

// Presses the button with this text (for boxes with buttons of their own).
inline ModalAnswers::Answer press_text(const QString& text) {
  return [text](QWidget* widget) {
    for (QAbstractButton* button : widget->findChildren<QAbstractButton*>())
      if (button->text() == text) {
        button->click();
        return;
      }
  };
}

// Accepts a dialog as it stands, or rejects it.
inline ModalAnswers::Answer accept() {
  return [](QWidget* widget) { static_cast<QDialog*>(widget)->accept(); };
}
inline ModalAnswers::Answer reject() {
  return [](QWidget* widget) { static_cast<QDialog*>(widget)->reject(); };
}

// Puts a name into a file dialog's name field as a user would type it (selectFile
// leaves the field alone while it has the focus).
inline void type_file(QFileDialog* dialog, const QString& path) {
  dialog->selectFile(path);
  if (auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit")) edit->setText(path);
}

// Types a name into a file dialog with a filter chosen and accepts it.
inline ModalAnswers::Answer choose_file(const QString& path, const QString& filter = {}) {
  return [path, filter](QWidget* widget) {
    auto* dialog = qobject_cast<QFileDialog*>(widget);
    if (dialog == nullptr) return;
    if (!filter.isEmpty()) dialog->selectNameFilter(filter);
    type_file(dialog, path);
    static_cast<QDialog*>(dialog)->accept();
  };
}

// Runs custom code on the dialog, then accepts it.
template <class D>
ModalAnswers::Answer with(std::function<void(D*)> work, bool then_accept = true) {
  return [work, then_accept](QWidget* widget) {
    auto* dialog = dynamic_cast<D*>(widget);
    if (dialog != nullptr) work(dialog);
    if (then_accept) static_cast<QDialog*>(widget)->accept();
  };
}

}  // namespace tovrik::testing
