#include "app/DialogHost.h"

#include <QCoro/QCoroSignal>
#include <QKeyEvent>
#include <QLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <utility>

#include "app/Page.h"
#include "controls/Face.h"

namespace palvex {

DialogRoute::DialogRoute(QWidget* content, Page* owner, DialogOptions options, QObject* parent)
    : QObject(parent), content_(content), owner_(owner), options_(options) {}

DialogHost::DialogHost(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TranslucentBackground);
  setFocusPolicy(Qt::StrongFocus);
  hide();
}

// A dialog still open when its window goes ends as dismissed, so that what waits for its result
// resumes instead of staying suspended until the process ends.
DialogHost::~DialogHost() {
  const QList<DialogRoute*> open = std::exchange(routes_, {});
  for (DialogRoute* route : open) {
    route->open_ = false;
    emit route->finished(std::nullopt);
  }
}

DialogHost* DialogHost::of(const QWidget* widget) {
  const QWidget* top = widget ? widget->window() : nullptr;
  return top ? top->findChild<DialogHost*>() : nullptr;
}

DialogRoute* DialogHost::show(QWidget* content, const QWidget* context, DialogOptions options) {
  auto* route = new DialogRoute(content, Page::of(context), options, this);
  content->setParent(this);
  content->installEventFilter(this);
  routes_.append(route);
  if (Page* owner = route->owner()) {
    connect(owner, &Page::closed, route, [this, route] { close(route); });
  }
  QWidget::show();
  raise();
  layoutDialogs();
  content->show();
  content->raise();
  setFocus();
  update();
  return route;
}

void DialogHost::close(DialogRoute* route, const std::optional<QVariant>& result) {
  if (!route || !routes_.contains(route)) return;
  routes_.removeOne(route);
  route->open_ = false;
  if (route->content_) {
    route->content_->hide();
    route->content_->deleteLater();
  }
  if (routes_.isEmpty()) hide();
  update();
  emit route->finished(result);
  route->deleteLater();
}

void DialogHost::closeTop(const std::optional<QVariant>& result) { close(top(), result); }

void DialogHost::closeFor(const Page* page) {
  const QList<DialogRoute*> open = routes_;
  for (DialogRoute* r : open) {
    if (r->owner() == page) close(r);
  }
}

void DialogHost::layoutDialogs() {
  const int maxWidth = qMax(280, width() - 80);
  const int maxHeight = qMax(0, height() - 48);
  for (DialogRoute* r : routes_) {
    QWidget* c = r->content();
    if (!c) continue;
    // Ask the content's layout afresh: what it needs now, not what it needed when it opened.
    if (QLayout* l = c->layout()) l->activate();
    const int wanted = qMax(c->sizeHint().width(), c->minimumSizeHint().width());
    const int w = qMin(maxWidth, qMax(wanted, c->minimumWidth()));
    int h = c->hasHeightForWidth() ? c->heightForWidth(w) : c->sizeHint().height();
    h = qMin(maxHeight, qMax(h, c->minimumSizeHint().height()));
    const QRect target(QPoint((width() - w) / 2, (height() - h) / 2), QSize(w, h));
    if (c->geometry() != target) c->setGeometry(target);
  }
}

void DialogHost::resizeEvent(QResizeEvent*) { layoutDialogs(); }

// Both requests are posted events, which the toolkit folds into one per widget, so a rebuild
// that hides and adds many children still gives one new layout, before the next paint.
bool DialogHost::event(QEvent* e) {
  // A dialog's content asks this of its parent when what it shows needs another size.
  if (e->type() == QEvent::LayoutRequest) layoutDialogs();
  return QWidget::event(e);
}

bool DialogHost::eventFilter(QObject* watched, QEvent* e) {
  if (e->type() == QEvent::LayoutRequest) {
    for (DialogRoute* r : routes_) {
      if (r->content() == watched) {
        layoutDialogs();
        break;
      }
    }
  }
  return QWidget::eventFilter(watched, e);
}

void DialogHost::paintEvent(QPaintEvent*) {
  if (routes_.isEmpty()) return;
  QPainter p(this);
  // Each dialog brings its own barrier; stacked dialogs darken further.
  for (DialogRoute* r : routes_) p.fillRect(rect(), r->options_.barrier);
}

void DialogHost::mousePressEvent(QMouseEvent* e) {
  DialogRoute* route = top();
  if (!route) return;
  if (route->content() && route->content()->geometry().contains(e->position().toPoint())) return;
  if (route->options_.dismissible) close(route);
}

void DialogHost::keyPressEvent(QKeyEvent* e) {
  DialogRoute* route = top();
  if (e->key() == Qt::Key_Escape && route && route->options_.dismissible) {
    close(route);
    return;
  }
  QWidget::keyPressEvent(e);
}

DialogRoute* showDialog(const QWidget* context, QWidget* content, DialogOptions options) {
  DialogHost* host = DialogHost::of(context);
  if (!host) {
    content->deleteLater();
    return nullptr;
  }
  return host->show(content, context, options);
}

DialogRoute* showBlockingDialog(const QWidget* context, QWidget* content) {
  return showDialog(context, content, DialogOptions{.dismissible = false});
}

namespace {

// What a dialog's result is awaited on. QCoro resumes a signal's waiter through a queued call to
// the object that sent it, which is dropped with a route that goes in the turn it ends (with its
// window, say); this one lives as long as the wait.
class DialogEnd : public QObject {
  Q_OBJECT
 signals:
  void ended(const std::optional<QVariant>& result);
};

}  // namespace

QCoro::Task<std::optional<QVariant>> execDialog(const QWidget* context, QWidget* content, DialogOptions options) {
  DialogRoute* route = showDialog(context, content, options);
  if (!route) co_return std::nullopt;
  DialogEnd end;
  QObject::connect(route, &DialogRoute::finished, &end, &DialogEnd::ended);
  co_return co_await qCoro(&end, &DialogEnd::ended);
}

void closeDialog(const QWidget* context, const std::optional<QVariant>& result) {
  if (DialogHost* host = DialogHost::of(context)) host->closeTop(result);
}

DialogFrame::DialogFrame(QWidget* child, QColor background, qreal cornerRadius, QWidget* parent)
    : QWidget(parent), background_(background), radius_(cornerRadius) {
  setAttribute(Qt::WA_TranslucentBackground);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  if (child) setChild(child);
}

void DialogFrame::setChild(QWidget* child) {
  if (child_) child_->deleteLater();
  child_ = child;
  if (child_) layout()->addWidget(child_);
}

void DialogFrame::paintEvent(QPaintEvent*) {
  const QRectF box = rect();
  const QPixmap& face = cachedFace(face_, size(), devicePixelRatioF(), [&](QPainter& f) {
    f.setPen(Qt::NoPen);
    f.setBrush(background_);
    f.drawRoundedRect(box, radius_, radius_);
  });
  QPainter p(this);
  p.drawPixmap(0, 0, face);
}

}  // namespace palvex

#include "DialogHost.moc"
