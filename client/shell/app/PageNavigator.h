#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QPixmap>
#include <QPointer>
#include <QVariant>
#include <QWidget>
#include <optional>

class QVariantAnimation;

namespace palvex {

class Page;

enum class PageTransition {
  Standard,  // the toolkit's ordinary page route: fade and zoom, 300 ms
  SlideUp,   // opacity and a slide from half the height below, 300 ms each way
  None,
};

// The stack of pages of the window. Only the top page is visible; covered pages keep their
// state but are hidden, so their animations rest.
class PageNavigator : public QWidget {
  Q_OBJECT
 public:
  explicit PageNavigator(QWidget* parent = nullptr);
  ~PageNavigator() override;

  void push(Page* page, PageTransition transition = PageTransition::Standard);
  // Pushes and completes with the result of the page's pop once it has left the stack; with
  // none when the page is destroyed without leaving it (its window torn down), so a waiting
  // coroutine ends then instead of staying suspended to the end of the process.
  QCoro::Task<std::optional<QVariant>> pushAndWait(Page* page, PageTransition transition = PageTransition::Standard);
  // Pushes `page` and removes every page below it, so it becomes the only page.
  void replaceAll(Page* page, PageTransition transition = PageTransition::Standard);
  // Pops the top page; does nothing on the last page.
  void pop(const QVariant& result = {});
  // Pops `page` when it is the top page.
  void popPage(Page* page, const QVariant& result = {});

  int depth() const { return int(stack_.size()); }
  Page* top() const { return stack_.isEmpty() ? nullptr : stack_.last().page; }
  QList<Page*> pages() const;
  bool isTransitioning() const;
  // Runs the running transition to its end at once.
  void finishTransition();

  static PageNavigator* of(const QWidget* widget);

 signals:
  void topChanged(Page* page);

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  struct Entry {
    Page* page;
    PageTransition transition;
  };
  class TransitionLayer;

  void place(Page* page);
  void retire(Page* page, const QVariant& result);
  void closeDialogsOf(const QList<Entry>& entries);
  void startTransition(Page* from, Page* to, PageTransition kind, bool reverse, std::function<void()> done);

  QList<Entry> stack_;
  TransitionLayer* layer_;
  std::function<void()> transitionDone_;
};

}  // namespace palvex
