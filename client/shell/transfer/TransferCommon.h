#pragma once

// What the transfer screens share: the choosers, the engine of the application, the page host
// handed to the engine, the pages' frame, and the small controls and date readings the pages
// have in common.

#include <QAbstractButton>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QIcon>
#include <QJsonObject>
#include <QJsonValue>
#include <QMargins>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "app/Page.h"
#include "controls/Icons.h"
#include "controls/Theme.h"
#include "controls/WidgetSlot.h"
#include "transfer/TransferEngine.h"
#include "transfer/TransferPageHost.h"

class QHBoxLayout;
class QVBoxLayout;

namespace palvex {

class StoreContainer;
class TextView;

// The platform's file and folder choosers; tests put their own in place to answer them.
class FileChooser {
 public:
  virtual ~FileChooser() = default;
  // One file of any type, no title; nothing when cancelled.
  virtual QCoro::Task<std::optional<QString>> chooseFile(QWidget* parent) = 0;
  // A folder, without locking the parent window; nothing when cancelled.
  virtual QCoro::Task<std::optional<QString>> chooseFolder(QWidget* parent, QString title) = 0;
};
FileChooser& fileChooser();
// Where the platform's file chooser opens: the person's Documents folder, else Downloads, else
// the home folder.
QString fileChooserStartFolder();
// Null puts the platform's choosers back.
void setFileChooser(std::shared_ptr<FileChooser> chooser);

// The engine of the application that owns `stores`, made on first use and kept as long as the
// stores live, so identities made on accepting stay with it.
TransferEngine& transferEngineOf(StoreContainer& stores);
// Takes effect for an engine made after the call.
void setTransferEngineOptions(StoreContainer& stores, TransferEngineOptions options);

// The engine's view of a page. It outlives the page; once the page has left its navigator the
// host reports it as not shown and drops every change.
class PageHost : public TransferPageHost {
 public:
  PageHost(Page* page, std::function<void(const PageChange&)> apply);

  bool isShown() const override;
  void update(const PageChange& change) override;
  void showBlockingDialog(DialogBuilder builder) override;
  void closeDialog() override;
  void showSnackBar(const QString& text, quint32 colour, std::chrono::milliseconds duration) override;
  void closePage() override;

 private:
  QPointer<Page> page_;
  std::function<void(const PageChange&)> apply_;
};

// The column of a transfer page over the page's backdrop, opened by the row of the back arrow
// (which also names itself in a tooltip when `backTooltip`); the page adds the rest.
struct TransferPageColumn {
  QVBoxLayout* column;
  QHBoxLayout* topRow;
};
TransferPageColumn beginTransferPage(Page* page, QMargins margins, int spacing, bool backTooltip);

// The user the session names; empty while signed out or loading.
QString signedInUsername(StoreContainer& stores);

// A page about one transfer, which the engine changes through the page's host. Over the
// backdrop, a column: the back arrow's row first, then the page's own rows, and last the part
// the page builds anew as the transfer changes.
class TransferDetailPage : public Page {
  Q_OBJECT
 public:
  std::shared_ptr<TransferPageHost> host() const;
  // A change the engine makes while the page is shown.
  virtual void apply(const PageChange& change) = 0;

 protected:
  // `backTooltip`: the back arrow also names itself in a tooltip.
  TransferDetailPage(bool backTooltip, QWidget* parent);
  QVBoxLayout* column() const { return page_.column; }
  QHBoxLayout* topRow() const { return page_.topRow; }
  // Ends the column with the part built anew, once the page's own rows are in it.
  void endWithRebuiltPart();
  // Shows `next` in place of the part built before, and returns it.
  QWidget* showRebuilt(QWidget* next) { return rebuilt_.show(next); }

 private:
  std::shared_ptr<PageHost> host_;
  TransferPageColumn page_;
  WidgetSlot rebuilt_;
};

// "Transfer Details", the title beside the back arrow of the pages about an accepted transfer.
TextView* makeTransferDetailsTitle();

// A flat round icon button.
class IconButton : public QAbstractButton {
  Q_OBJECT
 public:
  IconButton(Icon icon, qreal size, const QColor& color, QWidget* parent = nullptr);
  void setMirrored(bool mirrored) { mirrored_ = mirrored; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  Icon icon_;
  qreal size_;
  QColor color_;
  bool mirrored_ = false;
};

// An icon glyph as an icon of a standard button.
QIcon glyphIcon(Icon icon, qreal size, const QColor& color, qreal devicePixelRatio);

// The back arrow (mirrored in right-to-left text) that pops its page.
IconButton* makeBackButton(Page* page, bool withTooltip);

// Lays its children out left to right and wraps them onto further lines.
class WrapPanel : public QWidget {
  Q_OBJECT
 public:
  explicit WrapPanel(int spacing = 6, QWidget* parent = nullptr);
  void addWidget(QWidget* child);
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  int arrange(int width, bool apply) const;
  QList<QWidget*> children_;
  int spacing_;
};

// The rounded card that rows and detail cards sit on; a tap runs onTap when set.
class RoundedCard : public QWidget {
  Q_OBJECT
 public:
  explicit RoundedCard(QWidget* parent = nullptr);
  void setOnTap(std::function<void()> onTap);
  bool isTappable() const { return bool(onTap_); }
  void tap();

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;

 private:
  std::function<void()> onTap_;
  bool pressed_ = false;
};

// One transfer as both transfer lists show it on its rounded card: a direction icon, then "To: "
// and the receiver when the signed-in user sent it (else "From: " and the sender), "ID: " and the
// transfer id, "Date: " and the creation date, and the status chip.
class TransferCard : public QWidget {
  Q_OBJECT
 public:
  TransferCard(const QJsonObject& transfer, const QString& currentUsername, QWidget* parent = nullptr);
  QString directionText() const { return direction_; }
  QString dateText() const { return date_; }
  bool isTappable() const;
  void tap();

 protected:
  void setOnTap(std::function<void()> onTap);

 private:
  RoundedCard* card_;
  QString direction_;
  QString date_;
};

// A pull-to-refresh area whose action only starts the reload, so the indicator closes at once.
class RefreshScrollArea;
RefreshScrollArea* makeRefreshArea(std::function<void()> startReload);

TextView* makeText(const QString& text, TextStyle style, Qt::Alignment alignment = Qt::AlignLeft);

// "ID: " and the transfer id on a list card. When it needs two lines, "ID:" stays with the start
// of the id and the id breaks between its groups (after a hyphen, or every eight characters of an
// id without them), so no line holds "ID:" alone or a tail of a few characters.
TextView* makeTransferIdLine(const QString& transferId, TextStyle style);
// The same text with its break hints, as that line lays it out.
QString transferIdLayoutText(const QString& transferId);

// The rounded card of a request in a list, opened with its transfer id and the other party;
// returns the card's column for the rows that differ between the lists.
// The counterpart shows in `counterpartStyle`, or in the row's default style when none is given.
QVBoxLayout* beginRequestCard(QWidget* owner, const QString& transferId, const QString& counterpartLabel,
                              const QString& counterpart,
                              std::optional<TextStyle> counterpartStyle = TextStyle{
                                  .family = fonts::nunito, .size = 14, .weight = 600});

// The "Status" line of the download and sender detail cards: the label in Nunito, weight 600, in
// its status colour.
QWidget* makeCardStatusRow(const QString& label, const QColor& colour);

// A record value as text; absent, null or non-text values give `fallback`.
QString recordText(const QJsonValue& value, const QString& fallback = {});

// A creation time as the lists hold it: whole milliseconds since 1970-01-01T00:00Z, as a JSON
// number or a decimal text. Anything else, and a count outside the calendar's range, reads 0.
qint64 recordMillis(const QJsonValue& value);
// That instant in local time, written "1403/01/01 10:05".
QString recordDateText(const QJsonValue& value);
QDateTime recordLocalDateTime(const QJsonValue& value);

// An ISO 8601 date with optional time and zone; an invalid value when the text is no such date.
QDateTime parseDateOrNull(const QString& text);

// "1403/01/01 at 10:05", the value's own date and time.
QString cardDateAtTime(const QDateTime& value);

// The cells of a fingerprint: consecutive pairs from its start, an odd last character dropped.
QStringList fingerprintCells(const QString& fingerprint);
// "01" .. "32".
QString cellNumber(int index);

}  // namespace palvex
