#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <vector>

class QAbstractScrollArea;

namespace palvex {

// A column of rows inside a scroll area that makes only the rows that are in view (and a
// screen's worth around them), so a list of any length scrolls and takes memory like a short
// one. Rows that scroll far away are let go and made again when they come back. The column is as
// tall as all its rows: measured rows count with their own height, the others with the average
// of the first ones measured.
class LazyColumn : public QWidget {
  Q_OBJECT
 public:
  using Factory = std::function<QWidget*(int index)>;
  LazyColumn(int count, Factory make, int spacing = 0, QWidget* parent = nullptr);

  int count() const { return count_; }
  // The rows that exist now, in list order.
  QList<QWidget*> madeRows() const;
  // Hands the rows that exist now to the caller, who may give them back from the factory of the
  // next reset (a row that stays on screen across a reload keeps its state and animations).
  QList<QWidget*> takeRows();
  // Another list in the same place: `count` rows from `make`. Rows still held are let go.
  void reset(int count, Factory make);

  // What the column has learnt of its rows' heights. A column made anew for the same list (a
  // page that rebuilds after a reload) takes them over, so its rows start where the earlier
  // column's stood and the row a person tapped is still under their finger after Back.
  struct Heights {
    std::vector<int> heights;  // -1 where unknown
    int width = -1;
    int estimate = -1;
  };
  Heights heights() const { return {heights_, measuredWidth_, estimate_}; }
  void adoptHeights(const Heights& known);

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void followScrollArea();
  void fill(bool remeasureBand = false);
  // A row asked for another height (it expanded, or its text changed).
  void remeasure();
  int measure(QWidget* row) const;
  int heightOf(int index) const;
  int estimate() const;
  // The sum and count of the heights measured so far, from heights_.
  void recountMeasured();
  int total() const;
  void forgetHeights();

  int count_;
  Factory make_;
  int spacing_;
  // Heights of the rows measured at measuredWidth_, -1 where a row has not been made yet.
  std::vector<int> heights_;
  qint64 measuredSum_ = 0;
  int measuredCount_ = 0;
  // What a row not made yet counts as, once the first rows at this width are measured.
  int estimate_ = -1;
  int measuredWidth_ = -1;
  std::map<int, QPointer<QWidget>> rows_;
  QPointer<QAbstractScrollArea> area_;
  bool filling_ = false;
};

}  // namespace palvex
