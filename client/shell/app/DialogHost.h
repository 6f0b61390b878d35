#pragma once

#include <QColor>
#include <QCoro/QCoroTask>
#include <QList>
#include <QPixmap>
#include <QPointer>
#include <QVariant>
#include <QWidget>
#include <optional>

#include "app/Page.h"
#include "controls/Theme.h"

namespace palvex {

class Page;

struct DialogOptions {
  // Whether a tap outside the dialog (or Escape) closes it without a result.
  bool dismissible = true;
  QColor barrier = QColor(0, 0, 0, 138);
};

// One open dialog. `finished` carries the result, or nothing when it was dismissed or its page
// went away.
class DialogRoute : public QObject {
  Q_OBJECT
 public:
  QWidget* content() const { return content_; }
  Page* owner() const { return owner_; }
  bool isOpen() const { return open_; }

 signals:
  void finished(const std::optional<QVariant>& result);

 private:
  friend class DialogHost;
  DialogRoute(QWidget* content, Page* owner, DialogOptions options, QObject* parent);
  QPointer<QWidget> content_;
  QPointer<Page> owner_;
  DialogOptions options_;
  bool open_ = true;
};

// Modal dialogs over the whole window, newest on top. A dialog closes with its page. Each takes
// the size its content asks for, within the window less a margin, centred, and follows its
// content as that changes while it is open (a phase text, a progress line, a result).
class DialogHost : public QWidget {
  Q_OBJECT
 public:
  explicit DialogHost(QWidget* parent = nullptr);
  // Dialogs still open end as dismissed.
  ~DialogHost() override;

  DialogRoute* show(QWidget* content, const QWidget* context, DialogOptions options = {});
  // Closes the topmost dialog with `result`.
  void closeTop(const std::optional<QVariant>& result = std::nullopt);
  void close(DialogRoute* route, const std::optional<QVariant>& result = std::nullopt);
  // Closes every dialog that belongs to `page`.
  void closeFor(const Page* page);

  int count() const { return int(routes_.size()); }
  DialogRoute* top() const { return routes_.isEmpty() ? nullptr : routes_.last(); }

  static DialogHost* of(const QWidget* widget);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void keyPressEvent(QKeyEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  bool event(QEvent*) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void layoutDialogs();
  QList<DialogRoute*> routes_;
};

// A modal dialog over the page of `context`; a tap outside closes it when dismissible.
DialogRoute* showDialog(const QWidget* context, QWidget* content, DialogOptions options = {});
// A modal dialog that a tap outside does not close.
DialogRoute* showBlockingDialog(const QWidget* context, QWidget* content);
// Opens a dialog and completes with its result (nothing when dismissed).
QCoro::Task<std::optional<QVariant>> execDialog(const QWidget* context, QWidget* content, DialogOptions options = {});
// Closes the topmost dialog of the window of `context`.
void closeDialog(const QWidget* context, const std::optional<QVariant>& result = std::nullopt);

// The panel that dialog content sits on: a rounded card in the dialog colours, as large as its
// content needs within the window (40 units of inset at each side, at least 280 wide).
class DialogFrame : public QWidget {
  Q_OBJECT
 public:
  explicit DialogFrame(QWidget* child = nullptr, QColor background = colors::dialogBackground, qreal cornerRadius = 4,
                       QWidget* parent = nullptr);
  void setChild(QWidget* child);
  QWidget* child() const { return child_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor background_;
  qreal radius_;
  QWidget* child_ = nullptr;
  QPixmap face_;
};

}  // namespace palvex
