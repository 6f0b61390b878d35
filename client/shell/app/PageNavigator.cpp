/*
 * Keeps a stack of pages and animates changes on a layer that paints snapshots above them. Each
 * push, pop or replacement first completes any running transition, then updates the stack and the
 * shown flags at once. The hiding or retiring of old pages waits for a callback that runs when the
 * animation ends, or at once when there is none. Retiring emits closed, which resumes any
 * pushAndWait waiter.
 */
#include "app/PageNavigator.h"

#include <QEasingCurve>
#include <QPainter>
#include <QResizeEvent>
#include <QVariantAnimation>
#include <coroutine>
#include <memory>
#include <optional>

#include "app/DialogHost.h"
#include "app/Page.h"
#include "controls/Accessibility.h"

namespace palvex {

namespace {

// Builds a one-segment cubic Bézier easing from (0,0) to (1,1) with the two given control points,
// as in CSS cubic-bezier.
QEasingCurve cubic(qreal x1, qreal y1, qreal x2, qreal y2) {
  QEasingCurve curve(QEasingCurve::BezierSpline);
  curve.addCubicBezierSegment(QPointF(x1, y1), QPointF(x2, y2), QPointF(1, 1));
  return curve;
}

}  // namespace

// Paints the two pages from snapshots while a transition runs and keeps input away from them.
class PageNavigator::TransitionLayer : public QWidget {
 public:
  explicit TransitionLayer(QWidget* parent) : QWidget(parent), animation(new QVariantAnimation(this)) {
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    animation->setDuration(300);
    connect(animation, &QVariantAnimation::valueChanged, this, [this] { update(); });
    // Pictures of pages only: the pages themselves are what the tree shows.
    hideFromAccessibility(this);
    hide();
  }

  QPixmap below;  // the page that stays underneath
  QPixmap above;  // the page that enters (or leaves, when reversed)
  PageTransition kind = PageTransition::Standard;
  bool reverse = false;
  QVariantAnimation* animation;
  QEasingCurve slideCurve = cubic(0.645, 0.045, 0.355, 1.0);
  QEasingCurve zoomCurve{QEasingCurve::OutCubic};

  // The animation value runs from 0 to 1, and reversed runs count it down, so a pop plays the push
  // backwards: a value of 0.25 gives a progress of 0.75.
  qreal progress() const {
    const qreal t = animation->currentValue().toReal();
    return reverse ? 1.0 - t : t;
  }

 protected:
  void mousePressEvent(QMouseEvent*) override {}
  void mouseReleaseEvent(QMouseEvent*) override {}
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.fillRect(rect(), Qt::black);
    const qreal t = progress();
    const QRectF full = rect();
    // In SlideUp the new page fades in while rising from half the height. At v = 0.5 it is drawn
    // at opacity 0.5, a quarter of the height down.
    if (kind == PageTransition::SlideUp) {
      p.drawPixmap(QPointF(0, 0), below);
      const qreal v = slideCurve.valueForProgress(t);
      p.setOpacity(v);
      p.drawPixmap(QPointF(0, (1 - v) * 0.5 * full.height()), above);
      return;
    }
    const qreal v = zoomCurve.valueForProgress(t);
    // The page underneath grows slightly and fades as the new one zooms in over it.
    p.save();
    p.setOpacity(1 - v);
    p.translate(full.center());
    p.scale(1 + 0.05 * v, 1 + 0.05 * v);
    p.translate(-full.center());
    p.drawPixmap(QPointF(0, 0), below);
    p.restore();
    p.setOpacity(v);
    p.translate(full.center());
    p.scale(0.85 + 0.15 * v, 0.85 + 0.15 * v);
    p.translate(-full.center());
    p.drawPixmap(QPointF(0, 0), above);
  }
};

PageNavigator::PageNavigator(QWidget* parent) : QWidget(parent), layer_(new TransitionLayer(this)) {
  setAttribute(Qt::WA_TranslucentBackground);
  connect(layer_->animation, &QVariantAnimation::finished, this, [this] {
    layer_->hide();
    layer_->below = QPixmap();
    layer_->above = QPixmap();
    if (auto done = std::exchange(transitionDone_, nullptr)) done();
  });
}

PageNavigator::~PageNavigator() {
  // The window is closing; nobody resumes on pages that are being destroyed with it.
  for (Entry& e : stack_) {
    e.page->shown_ = false;
    e.page->navigator_ = nullptr;
  }
}

QList<Page*> PageNavigator::pages() const {
  QList<Page*> list;
  for (const Entry& e : stack_) list.append(e.page);
  return list;
}

bool PageNavigator::isTransitioning() const { return layer_->animation->state() == QAbstractAnimation::Running; }

// Brings a running animation to its end at once and runs any pending completion, so the hides and
// retirements of the previous change are done before the caller alters the stack. The exchange
// makes the callback run at most once, whichever path reaches it first.
void PageNavigator::finishTransition() {
  if (!isTransitioning()) return;
  layer_->animation->setCurrentTime(layer_->animation->duration());
  layer_->animation->stop();
  layer_->hide();
  if (auto done = std::exchange(transitionDone_, nullptr)) done();
}

PageNavigator* PageNavigator::of(const QWidget* widget) {
  if (Page* page = Page::of(widget)) {
    if (page->navigator()) return page->navigator();
  }
  for (auto* w = const_cast<QWidget*>(widget); w; w = w->parentWidget()) {
    if (auto* nav = qobject_cast<PageNavigator*>(w)) return nav;
    if (auto* nav = w->findChild<PageNavigator*>(QString(), Qt::FindDirectChildrenOnly)) return nav;
  }
  return nullptr;
}

void PageNavigator::resizeEvent(QResizeEvent*) {
  for (const Entry& e : stack_) e.page->setGeometry(rect());
  layer_->setGeometry(rect());
}

// Marks the page shown before any transition, so isShown() is true from the moment it is on the
// stack.
void PageNavigator::place(Page* page) {
  page->setParent(this);
  page->navigator_ = this;
  page->shown_ = true;
  page->setGeometry(rect());
}

// Order matters. shown_ is cleared before closed is emitted, so waiters that resume on it see the
// page as gone, and deletion is deferred so handlers of closed can still touch the page.
void PageNavigator::retire(Page* page, const QVariant& result) {
  page->shown_ = false;
  page->hide();
  emit page->closed(result);
  page->navigator_ = nullptr;
  page->deleteLater();
}

void PageNavigator::closeDialogsOf(const QList<Entry>& entries) {
  // A page's dialogs go with it at once, not after its leaving transition.
  if (DialogHost* host = DialogHost::of(this)) {
    for (const Entry& e : entries) host->closeFor(e.page);
  }
}

void PageNavigator::startTransition(Page* from, Page* to, PageTransition kind, bool reverse,
                                    std::function<void()> done) {
  // Without an animation (no kind, no page on one side, or the navigator not visible), the
  // completion runs synchronously before this returns.
  if (kind == PageTransition::None || !from || !to || !isVisible()) {
    done();
    return;
  }
  layer_->kind = kind;
  layer_->reverse = reverse;
  // Snapshots are taken now. below is always the page that stays, so for a pop (reverse) it is the
  // destination, and above is the page that leaves.
  layer_->below = reverse ? to->grab() : from->grab();
  layer_->above = reverse ? from->grab() : to->grab();
  layer_->setGeometry(rect());
  layer_->show();
  layer_->raise();
  transitionDone_ = std::move(done);
  layer_->animation->start();
}

void PageNavigator::push(Page* page, PageTransition transition) {
  finishTransition();
  Page* previous = top();
  place(page);
  stack_.append({page, transition});
  page->show();
  page->raise();
  emit topChanged(page);
  QPointer<Page> prev(previous);
  // The previous page stays visible underneath until the animation ends. It is then hidden unless
  // it has become the top again, and the QPointer guards against it having been deleted meanwhile.
  startTransition(previous, page, transition, false, [this, prev] {
    if (prev && prev != top()) prev->hide();
  });
}

namespace {

// Resumes its coroutine once, with the page's result when it closes or with none when it is
// destroyed first.
class PageEnd {
 public:
  explicit PageEnd(Page* page) : page_(page) {}
  bool await_ready() const noexcept { return false; }
  // Both signals share one finish lambda through a shared State. Whichever fires first disconnects
  // both and resumes the coroutine, and the waiter check makes any later firing do nothing.
  void await_suspend(std::coroutine_handle<> waiter) {
    auto state = state_;
    state->waiter = waiter;
    auto finish = [state](std::optional<QVariant> result) {
      // Held here: disconnecting may release the connection's copy while this runs.
      const std::shared_ptr<State> held = state;
      if (!held->waiter) return;
      QObject::disconnect(held->onClosed);
      QObject::disconnect(held->onDestroyed);
      held->result = std::move(result);
      std::exchange(held->waiter, {}).resume();
    };
    state->onClosed = QObject::connect(page_, &Page::closed, [finish](const QVariant& result) { finish(result); });
    state->onDestroyed = QObject::connect(page_, &QObject::destroyed, [finish] { finish(std::nullopt); });
  }
  std::optional<QVariant> await_resume() { return std::move(state_->result); }

 private:
  struct State {
    std::coroutine_handle<> waiter;
    std::optional<QVariant> result;
    QMetaObject::Connection onClosed;
    QMetaObject::Connection onDestroyed;
  };
  Page* page_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

QCoro::Task<std::optional<QVariant>> waitForEnd(Page* page) { co_return co_await PageEnd(page); }

}  // namespace

QCoro::Task<std::optional<QVariant>> PageNavigator::pushAndWait(Page* page, PageTransition transition) {
  // Listening before the push: a page may close at once. The wait holds nothing of the navigator.
  QCoro::Task<std::optional<QVariant>> ended = waitForEnd(page);
  push(page, transition);
  return ended;
}

// Every old page loses shown_ and its dialogs at once, but is hidden and deleted only after the
// transition, newest first, with an empty result.
void PageNavigator::replaceAll(Page* page, PageTransition transition) {
  finishTransition();
  const QList<Entry> removed = stack_;
  Page* previous = top();
  for (const Entry& e : removed) e.page->shown_ = false;
  closeDialogsOf(removed);
  stack_.clear();
  place(page);
  stack_.append({page, transition});
  page->show();
  page->raise();
  emit topChanged(page);
  auto retireAll = [this, removed] {
    for (auto it = removed.rbegin(); it != removed.rend(); ++it) retire(it->page, {});
  };
  startTransition(previous, page, transition, false, retireAll);
}

void PageNavigator::pop(const QVariant& result) {
  finishTransition();
  if (stack_.size() < 2) return;
  const Entry leaving = stack_.takeLast();
  Page* below = top();
  below->show();
  leaving.page->shown_ = false;
  closeDialogsOf({leaving});
  // Raised so the leaving page still covers the revealed one until the reversed transition ends
  // and retire hides it.
  leaving.page->raise();
  emit topChanged(below);
  startTransition(leaving.page, below, leaving.transition, true,
                  [this, page = leaving.page, result] { retire(page, result); });
}

// Pops only when page is the top, so a request from a page that is covered or already gone is
// ignored.
void PageNavigator::popPage(Page* page, const QVariant& result) {
  if (page && page == top()) pop(result);
}

}  // namespace palvex
