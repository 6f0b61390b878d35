#include "controls/LazyColumn.h"

#include <QAbstractScrollArea>
#include <QEvent>
#include <QScrollBar>

namespace palvex {

namespace {
// Before the column is in a scroll area on screen, it makes the rows of about one window.
constexpr int kUnplacedBand = 1000;
// Until a row has been measured, rows count as this tall.
constexpr int kFirstEstimate = 88;
}  // namespace

LazyColumn::LazyColumn(int count, Factory make, int spacing, QWidget* parent)
    : QWidget(parent), count_(qMax(0, count)), make_(std::move(make)), spacing_(spacing), heights_(size_t(count_), -1) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  fill();
}

QList<QWidget*> LazyColumn::madeRows() const {
  QList<QWidget*> out;
  for (const auto& [index, row] : rows_)
    if (row) out.append(row);
  return out;
}

QList<QWidget*> LazyColumn::takeRows() {
  QList<QWidget*> out = madeRows();
  rows_.clear();
  return out;
}

void LazyColumn::reset(int count, Factory make) {
  for (auto& [index, row] : rows_) {
    if (!row) continue;
    row->hide();
    row->deleteLater();
  }
  rows_.clear();
  count_ = qMax(0, count);
  make_ = std::move(make);
  // Heights stay with their places, so what is in view stays there; the rows in view are
  // measured again, as they may hold something else now.
  heights_.resize(size_t(count_), -1);
  recountMeasured();
  fill(true);
  updateGeometry();
}

void LazyColumn::adoptHeights(const Heights& known) {
  if (known.width <= 0) return;
  heights_ = known.heights;
  heights_.resize(size_t(count_), -1);
  measuredWidth_ = known.width;
  estimate_ = known.estimate;
  recountMeasured();
  // Rows made before at another width (none while the column was not yet laid out) are placed again.
  fill(true);
  updateGeometry();
}

void LazyColumn::recountMeasured() {
  measuredSum_ = 0;
  measuredCount_ = 0;
  for (int h : heights_) {
    if (h < 0) continue;
    measuredSum_ += h;
    ++measuredCount_;
  }
}

int LazyColumn::estimate() const {
  if (estimate_ >= 0) return estimate_;
  return measuredCount_ > 0 ? int(measuredSum_ / measuredCount_) : kFirstEstimate;
}

int LazyColumn::heightOf(int index) const {
  const int h = heights_[size_t(index)];
  return h >= 0 ? h : estimate();
}

int LazyColumn::total() const {
  if (count_ == 0) return 0;
  const qint64 sum = measuredSum_ + qint64(count_ - measuredCount_) * estimate() + qint64(count_ - 1) * spacing_;
  return int(qMin<qint64>(sum, QWIDGETSIZE_MAX));
}

int LazyColumn::heightForWidth(int width) const {
  if (width <= 0 || width == measuredWidth_) return total();
  // Asked for another width than the rows were measured at: the rows there are measured at it.
  qint64 sum = 0;
  int measured = 0;
  for (const auto& [index, row] : rows_) {
    if (!row) continue;
    sum += qMax(row->hasHeightForWidth() ? row->heightForWidth(width) : row->sizeHint().height(),
                row->minimumSizeHint().height());
    ++measured;
  }
  if (measured == 0) return total();
  const qint64 all = sum + qint64(count_ - measured) * (sum / measured) + qint64(count_ - 1) * spacing_;
  return int(qMin<qint64>(all, QWIDGETSIZE_MAX));
}

QSize LazyColumn::sizeHint() const { return {width() > 0 ? width() : 300, total()}; }

QSize LazyColumn::minimumSizeHint() const { return {0, total()}; }

int LazyColumn::measure(QWidget* row) const {
  const int byWidth = row->hasHeightForWidth() ? row->heightForWidth(width()) : row->sizeHint().height();
  return qMax(byWidth, row->minimumSizeHint().height());
}

void LazyColumn::forgetHeights() {
  std::fill(heights_.begin(), heights_.end(), -1);
  measuredSum_ = 0;
  measuredCount_ = 0;
  estimate_ = -1;
}

void LazyColumn::followScrollArea() {
  QAbstractScrollArea* found = nullptr;
  for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
    if (auto* area = qobject_cast<QAbstractScrollArea*>(w)) {
      if (area->viewport()->isAncestorOf(this)) {
        found = area;
        break;
      }
    }
  }
  if (found == area_) return;
  if (area_) {
    area_->verticalScrollBar()->disconnect(this);
    area_->viewport()->removeEventFilter(this);
  }
  area_ = found;
  if (!area_) return;
  // Called after the area has moved its content, so the rows coming into view are there for
  // the frame that shows them.
  connect(area_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { fill(); });
  area_->viewport()->installEventFilter(this);
}

bool LazyColumn::event(QEvent* e) {
  switch (e->type()) {
    case QEvent::ParentChange:
    case QEvent::Show:
      followScrollArea();
      fill();
      break;
    case QEvent::Resize:
      fill();
      break;
    case QEvent::LayoutRequest:
      remeasure();
      break;
    default:
      break;
  }
  return QWidget::event(e);
}

bool LazyColumn::eventFilter(QObject* watched, QEvent* e) {
  if (area_ && watched == area_->viewport() && e->type() == QEvent::Resize) fill();
  return QWidget::eventFilter(watched, e);
}

void LazyColumn::remeasure() {
  if (width() <= 0 || width() != measuredWidth_) return;
  bool changed = false;
  for (const auto& [index, row] : rows_) {
    int& known = heights_[size_t(index)];
    if (!row || known < 0) continue;
    const int h = measure(row);
    if (h == known) continue;
    measuredSum_ += h - known;
    known = h;
    changed = true;
  }
  if (!changed) return;
  fill();
  updateGeometry();
}

void LazyColumn::fill(bool remeasureBand) {
  if (filling_ || count_ == 0) return;
  // Heights taken over from an earlier column wait for the width they were measured at: a
  // column not yet shown passes through other widths while its page is laid out.
  if (!isVisible() && measuredWidth_ > 0 && width() != measuredWidth_) return;
  filling_ = true;
  const int before = total();
  const int w = width();
  if (w > 0 && w != measuredWidth_) {
    forgetHeights();
    measuredWidth_ = w;
  }
  // The part of the column in view, and a screen above and below it.
  int bandTop = 0;
  int bandBottom = kUnplacedBand;
  if (area_ && isVisible()) {
    const QWidget* viewport = area_->viewport();
    const QRect view(mapFrom(viewport, QPoint(0, 0)), viewport->size());
    bandTop = view.top() - view.height();
    bandBottom = view.bottom() + view.height();
  }

  std::map<int, QPointer<QWidget>> kept;
  int y = 0;
  for (int i = 0; i < count_ && y <= bandBottom; ++i) {
    int h = heightOf(i);
    if (y + h >= bandTop) {
      QWidget* row = nullptr;
      if (auto it = rows_.find(i); it != rows_.end() && it->second) {
        row = it->second;
        rows_.erase(it);
      } else {
        row = make_(i);
        row->setParent(this);
      }
      int& known = heights_[size_t(i)];
      if (w > 0 && (known < 0 || remeasureBand)) {
        h = measure(row);
        if (known >= 0) {
          measuredSum_ -= known;
          --measuredCount_;
        }
        known = h;
        measuredSum_ += h;
        ++measuredCount_;
      }
      row->setGeometry(0, y, qMax(w, 0), h);
      row->show();
      kept.emplace(i, row);
    }
    y += h + spacing_;
  }
  // Rows that left the band are let go; a person cannot reach them without scrolling back.
  for (auto& [index, row] : rows_) {
    if (!row) continue;
    row->hide();
    row->deleteLater();
  }
  rows_ = std::move(kept);
  // The rows not yet made keep the height of the first screen's: a row that grows, or a
  // reload, moves only what follows it.
  if (estimate_ < 0 && measuredCount_ > 0 && w > 0) estimate_ = int(measuredSum_ / measuredCount_);
  filling_ = false;
  if (total() != before) updateGeometry();
}

}  // namespace palvex
