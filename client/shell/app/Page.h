#pragma once

#include <QPointer>
#include <QVariant>
#include <QWidget>

namespace palvex {

class PageNavigator;

// One screen on the navigator's stack. A page counts as shown from the moment it is placed on
// the stack until it is popped or replaced, also while another page covers it; work that
// resumes after an await asks isShown() before it touches the page, shows a message or
// navigates.
class Page : public QWidget {
  Q_OBJECT
 public:
  explicit Page(QWidget* parent = nullptr);
  ~Page() override;

  bool isShown() const { return shown_; }
  PageNavigator* navigator() const { return navigator_; }

  // The page that holds `widget`, or null.
  static Page* of(const QWidget* widget);

 signals:
  // The page left the stack; `result` is what its pop handed back.
  void closed(const QVariant& result);

 private:
  friend class PageNavigator;
  PageNavigator* navigator_ = nullptr;
  bool shown_ = false;
};

// The check for work that may outlive the page object itself.
inline bool isShown(const QPointer<Page>& page) { return page && page->isShown(); }

}  // namespace palvex
