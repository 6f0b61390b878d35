#pragma once

#include <QColor>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include "format/RequestStatus.h"

namespace palvex {

// The words and colour in which a transfer's status is shown.
struct StatusLook {
  QString label;
  QColor colour;
  bool operator==(const StatusLook&) const = default;
};

// The chip form's label and colour for a status.
StatusLook statusChipLook(RequestStatus status);

// For the raw status text of a transfer record (compared lower-cased; shown as held).
StatusLook listStatusLook(const QString& status);
StatusLook cardStatusLook(const QString& status);

// The pill: bold label in the status colour on a 20 % fill with a thin outline.
class StatusChip : public QWidget {
  Q_OBJECT
 public:
  explicit StatusChip(StatusLook look, QWidget* parent = nullptr);
  explicit StatusChip(RequestStatus status, QWidget* parent = nullptr);
  const StatusLook& look() const { return look_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  StatusLook look_;
  QPixmap face_;
};

}  // namespace palvex
