/*
 * Provides what the transfer pages share: file and folder choosers that tests can replace, one
 * transfer engine per store container, the page host through which the engine reaches a page, the
 * page frame and small widgets, and readers for record values and dates. The engine lives in a
 * helper object parented to the store container, found again or created on each lookup. The helper
 * builds the engine on its first use, with the options set by then, so `setTransferEngineOptions`
 * has to come before that first use. The host holds its page weakly and does nothing for a page
 * that is no longer shown.
 */
#include "transfer/TransferCommon.h"

#include <QCoro/QCoroSignal>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QStandardPaths>
#include <QTimeZone>
#include <QVBoxLayout>
#include <cmath>
#include <initializer_list>
#include <stdexcept>

#include "app/DialogHost.h"
#include "app/PageNavigator.h"
#include "app/SnackBarHost.h"
#include "controls/Accessibility.h"
#include "controls/AnimatedBackground.h"
#include "controls/InfoRow.h"
#include "controls/RefreshScrollArea.h"
#include "controls/StatusChip.h"
#include "controls/TextView.h"
#include "format/DateFormat.h"
#include "format/DisplayText.h"
#include "format/RequestStatus.h"
#include "state/StoreContainer.h"

namespace palvex {

namespace {

// Falls back to a Downloads folder under home when the platform names no download location, and
// creates that folder with any missing parents before the chooser is pointed at it.
QString downloadsFolder() {
  QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  if (folder.isEmpty()) folder = QDir::home().filePath(QStringLiteral("Downloads"));
  QDir().mkpath(folder);
  return folder;
}

// Tries the locations in the order given and keeps the first one that is named and is an existing
// folder; with Documents absent and Downloads present the result is Downloads, and with neither it
// is home.
QString firstExisting(std::initializer_list<QStandardPaths::StandardLocation> locations) {
  for (const auto location : locations) {
    const QString folder = QStandardPaths::writableLocation(location);
    if (!folder.isEmpty() && QFileInfo(folder).isDir()) return folder;
  }
  return QDir::homePath();
}

// What the folder chooser's end is awaited on. QCoro resumes a signal's waiter through a queued
// call to the object that sent it, which is dropped with a dialog that goes in the turn it
// ends; this one lives as long as the wait.
class ChooserEnd : public QObject {
  Q_OBJECT
 signals:
  // Carries the dialog's finished result, compared with QDialog::Accepted once the wait ends.
  void ended(int result);
};

// The file chooser runs a modal dialog to its end, while the folder chooser shows a non-modal one
// and suspends until it finishes.
class PlatformFileChooser : public FileChooser {
 public:
  // The modal exec inside pick blocks until the person chooses or cancels, so the task completes
  // as soon as its body runs.
  QCoro::Task<std::optional<QString>> chooseFile(QWidget* parent) override {
    co_return pick(parent, QString(), QFileDialog::ExistingFile);
  }

  QCoro::Task<std::optional<QString>> chooseFolder(QWidget* parent, QString title) override {
    // Non-modal, so the window behind stays usable while the chooser is open.
    QWidget* window = parent ? parent->window() : nullptr;
    // Held weakly: the dialog is a child of the window, and the guard reads null once the window
    // has taken it, so it is not touched after that.
    QPointer<QFileDialog> dialog = new QFileDialog(window, title);
    // A window that goes with the chooser open takes it along without a word; it is cancelled
    // first, while the window's contents still exist, so the wait for it ends.
    if (window) QObject::connect(window, &QObject::destroyed, dialog, &QDialog::reject);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    // Not the working folder (the home folder when started from a menu), where a received name
    // could sit beside the person's own settings files.
    dialog->setDirectory(downloadsFolder());
    dialog->setWindowModality(Qt::NonModal);
    ChooserEnd end;
    // The relay is connected before the dialog shows, so its finish always reaches the awaited
    // signal.
    QObject::connect(dialog, &QDialog::finished, &end, &ChooserEnd::ended);
    dialog->show();
    const int result = co_await qCoro(&end, &ChooserEnd::ended);
    std::optional<QString> folder;
    // After a closed window the dialog may already be gone, and the result then stays empty.
    if (dialog) {
      const QStringList chosen = dialog->selectedFiles();
      // Only an accepted dialog with a non-empty first selection gives a folder; cancel or an
      // empty selection gives nothing.
      if (result == QDialog::Accepted && !chosen.isEmpty() && !chosen.first().isEmpty()) folder = chosen.first();
      dialog->deleteLater();
    }
    co_return folder;
  }

 private:
  // A stack dialog run modally over the parent's window; chooseFile passes an empty title.
  static std::optional<QString> pick(QWidget* parent, const QString& title, QFileDialog::FileMode mode) {
    QFileDialog dialog(parent ? parent->window() : nullptr, title);
    dialog.setFileMode(mode);
    // A dialog without a folder opens in the working folder: the program's own folder when
    // Windows starts it from the Start menu.
    dialog.setDirectory(fileChooserStartFolder());
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty() || chosen.first().isEmpty()) return std::nullopt;
    return chosen.first();
  }
};

// A function-local static, so the slot exists on first use whatever the order of static
// initialisation; empty means the platform choosers.
std::shared_ptr<FileChooser>& chooserSlot() {
  static std::shared_ptr<FileChooser> chooser;
  return chooser;
}

// Lets the engine read and invalidate the stores of its application.
class ContainerStores : public TransferStores {
 public:
  // Held as a weak pointer, so invalidate does nothing once the container is gone.
  explicit ContainerStores(StoreContainer& stores) : stores_(&stores) {}
  ApiClient& apiClient() override { return stores_->apiClientProvider().read(); }
  TokenStore& tokenStore() override { return stores_->tokenStoreProvider().read(); }
  // Each of the four TransferStore values invalidates the container's matching provider.
  void invalidate(TransferStore store) override {
    if (!stores_) return;
    switch (store) {
      case TransferStore::balance:
        stores_->balanceProvider().invalidate();
        break;
      case TransferStore::sentTransfers:
        stores_->sentTransfersProvider().invalidate();
        break;
      case TransferStore::pendingTransfers:
        stores_->pendingTransfersProvider().invalidate();
        break;
      case TransferStore::receivedTransfers:
        stores_->receivedTransfersProvider().invalidate();
        break;
    }
  }

 private:
  QPointer<StoreContainer> stores_;
};

// A child of the store container, so the holder and the engine it owns are destroyed along with
// the container.
class EngineHolder : public QObject {
  Q_OBJECT
 public:
  explicit EngineHolder(StoreContainer& stores) : QObject(&stores), stores_(stores) {}
  TransferEngine& engine() {
    // Built on first call with `options_` as they stand at that moment; later writes to `options_`
    // do not reach an engine already built.
    if (!engine_) engine_ = std::make_unique<TransferEngine>(std::make_shared<ContainerStores>(stores_), options_);
    return *engine_;
  }
  TransferEngineOptions options_;

 private:
  StoreContainer& stores_;
  std::unique_ptr<TransferEngine> engine_;
};

// Searches only direct children, so repeated calls for one container return the same holder; a new
// holder is owned by the container through its parent.
EngineHolder& holderOf(StoreContainer& stores) {
  auto* holder = stores.findChild<EngineHolder*>(QString(), Qt::FindDirectChildrenOnly);
  return holder ? *holder : *new EngineHolder(stores);
}

}  // namespace

QString fileChooserStartFolder() {
  return firstExisting({QStandardPaths::DocumentsLocation, QStandardPaths::DownloadLocation});
}

// An installed chooser wins; otherwise the single static platform chooser answers.
FileChooser& fileChooser() {
  static PlatformFileChooser platform;
  return chooserSlot() ? *chooserSlot() : static_cast<FileChooser&>(platform);
}

void setFileChooser(std::shared_ptr<FileChooser> chooser) { chooserSlot() = std::move(chooser); }

TransferEngine& transferEngineOf(StoreContainer& stores) { return holderOf(stores).engine(); }

void setTransferEngineOptions(StoreContainer& stores, TransferEngineOptions options) {
  holderOf(stores).options_ = std::move(options);
}

// The page is held through a QPointer and `apply` is the page's own apply.
PageHost::PageHost(Page* page, std::function<void(const PageChange&)> apply) : page_(page), apply_(std::move(apply)) {}

bool PageHost::isShown() const { return palvex::isShown(page_); }

// A change that arrives while the page is not shown is dropped, not queued.
void PageHost::update(const PageChange& change) {
  if (isShown()) apply_(change);
}

// The builder is called only for a shown page, so no dialog widgets are built for a page that has
// left.
void PageHost::showBlockingDialog(DialogBuilder builder) {
  if (!isShown()) return;
  palvex::showBlockingDialog(page_, builder());
}

// Checks only that the page still exists, not that it is shown, and closes the top dialog only
// when this page owns it, so a dialog opened by another page stays open.
void PageHost::closeDialog() {
  if (!page_) return;
  DialogHost* dialogs = DialogHost::of(page_);
  if (dialogs && dialogs->top() && dialogs->top()->owner() == page_) dialogs->closeTop();
}

// The colour is read as an RGB value, the text keeps its line breaks, and the duration is passed
// on in whole milliseconds.
void PageHost::showSnackBar(const QString& text, quint32 colour, std::chrono::milliseconds duration) {
  if (!isShown()) return;
  palvex::showSnackBar(page_, SnackBarOptions{.text = displayText(text, LineBreaks::Keep),
                                              .background = QColor::fromRgb(colour),
                                              .durationMs = int(duration.count())});
}

// A page that is hidden or has no navigator is left where it is.
void PageHost::closePage() {
  if (isShown() && page_->navigator()) page_->navigator()->popPage(page_);
}

IconButton::IconButton(Icon icon, qreal size, const QColor& color, QWidget* parent)
    : QAbstractButton(parent), icon_(icon), size_(size), color_(color) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
}

// The icon plus 24 of padding, rounded up: a 24 icon gives a 48 by 48 button.
QSize IconButton::sizeHint() const {
  const int side = int(std::ceil(size_ + 24));
  return {side, side};
}

// Pressed or hovered, a white circle is drawn at alpha 40 or 20; the icon sits centred in a square
// of its size and mirrors when set to or when the layout runs right to left.
void IconButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (isDown() || underMouse()) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, isDown() ? 40 : 20));
    p.drawEllipse(rect());
  }
  const QRectF box((width() - size_) / 2, (height() - size_) / 2, size_, size_);
  paintIcon(p, box, icon_, color_, size_, mirrored_ || layoutDirection() == Qt::RightToLeft);
}

// The pixmap is scaled by the device pixel ratio but drawn in logical units: size 24 at ratio 2 is
// 48 by 48 pixels that show as 24.
QIcon glyphIcon(Icon icon, qreal size, const QColor& color, qreal devicePixelRatio) {
  const int side = int(std::ceil(size));
  QPixmap pixmap(QSize(side, side) * devicePixelRatio);
  pixmap.setDevicePixelRatio(devicePixelRatio);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  paintIcon(p, QRectF(0, 0, side, side), icon, color, size);
  p.end();
  return QIcon(pixmap);
}

// The accessible name is always set and the tooltip only on request; the page is the connection's
// context, so the click handler goes away with the page.
IconButton* makeBackButton(Page* page, bool withTooltip) {
  auto* back = new IconButton(Icons::arrowBackIos, 24, colors::textSecondary);
  if (withTooltip) back->setToolTip(QStringLiteral("Back"));
  back->setAccessibleName(QStringLiteral("Back"));
  QObject::connect(back, &QAbstractButton::clicked, page, [page] {
    if (page->navigator()) page->navigator()->popPage(page);
  });
  return back;
}

// The column is installed as the page's layout, and the back arrow's row is its first entry.
TransferPageColumn beginTransferPage(Page* page, QMargins margins, int spacing, bool backTooltip) {
  AnimatedBackground::fillBehind(page);
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(margins);
  column->setSpacing(spacing);
  auto* top = new QHBoxLayout;
  top->addWidget(makeBackButton(page, backTooltip));
  column->addLayout(top);
  return {column, top};
}

// Empty both when the session holds no value and when the value it holds is null.
QString signedInUsername(StoreContainer& stores) {
  const auto& session = stores.sessionProvider().state();
  if (session.hasValue() && session.value()) return session.value()->username;
  return {};
}

// The host forwards each change to the virtual `apply`, so a subclass's apply receives the
// engine's changes.
TransferDetailPage::TransferDetailPage(bool backTooltip, QWidget* parent)
    : Page(parent),
      host_(std::make_shared<PageHost>(this, [this](const PageChange& c) { apply(c); })),
      page_(beginTransferPage(this, QMargins(16, 12, 16, 16), 12, backTooltip)) {}

std::shared_ptr<TransferPageHost> TransferDetailPage::host() const { return host_; }

// Added with stretch 1, so the rebuilt part takes the height the page's own rows leave free.
void TransferDetailPage::endWithRebuiltPart() {
  auto* part = new QVBoxLayout;
  page_.column->addLayout(part, 1);
  rebuilt_ = WidgetSlot(part, -1, 1);
}

TextView* makeTransferDetailsTitle() {
  return makeText(QStringLiteral("Transfer Details"), TextStyle{.family = fonts::exo, .size = 22, .weight = 700});
}

// Height-for-width is switched on, so layouts that honour it ask for the height at a given width.
WrapPanel::WrapPanel(int spacing, QWidget* parent) : QWidget(parent), spacing_(spacing) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

// The panel takes the child as its own, and updateGeometry makes the layout above ask the panel's
// size again.
void WrapPanel::addWidget(QWidget* child) {
  child->setParent(this);
  children_.append(child);
  child->show();
  updateGeometry();
}

// Places children left to right and wraps when the next one would pass the width. With widths of
// 60, spacing 6 and width 130, the second child fits at x 66 (66+60=126) and the third wraps to y
// = line height + 6. A child wider than the line still takes the start of its line, because a wrap
// happens only when x > 0. It returns the bottom of the last line.
int WrapPanel::arrange(int width, bool apply) const {
  int x = 0, y = 0, line = 0;
  for (QWidget* c : children_) {
    const QSize s = c->sizeHint().expandedTo(c->minimumSize());
    if (x > 0 && x + s.width() > width) {
      x = 0;
      y += line + spacing_;
      line = 0;
    }
    if (apply) c->setGeometry(x, y, s.width(), s.height());
    x += s.width() + spacing_;
    line = std::max(line, s.height());
  }
  return y + line;
}

int WrapPanel::heightForWidth(int width) const { return arrange(width, false); }

// The preferred width is eight cells of 66 (528), and the height comes from the wrap at that
// width.
QSize WrapPanel::sizeHint() const {
  const int w = 8 * 66;
  return {w, heightForWidth(w)};
}

QSize WrapPanel::minimumSizeHint() const { return {66, 0}; }

void WrapPanel::resizeEvent(QResizeEvent* e) {
  // Not every layout asks a child for its height at a width; the minimum carries it to them all.
  const int needed = arrange(e->size().width(), true);
  // Set only when the height changes, since each set starts another layout pass.
  if (minimumHeight() != needed) setMinimumHeight(needed);
  QWidget::resizeEvent(e);
}

// WA_Hover makes the card repaint as the pointer enters and leaves, for the brighter fill below.
RoundedCard::RoundedCard(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_Hover);
  describe(this, QAccessible::Grouping, [this] { return firstShownText(this); })->focusRadius = 16;
}

void RoundedCard::setOnTap(std::function<void()> onTap) {
  onTap_ = std::move(onTap);
  setCursor(onTap_ ? Qt::PointingHandCursor : Qt::ArrowCursor);
  // A card that opens something reads as a button saying all it shows; one that does not, as a
  // grouping named by its heading.
  if (onTap_) {
    AccessibleTraits* traits = describe(
        this, QAccessible::Button, [this] { return shownTexts(this); }, [this] { tap(); });
    traits->leaf = true;
    traits->enabled = [this] { return isTappable(); };
    setFocusPolicy(Qt::TabFocus);
  } else {
    AccessibleTraits* traits = describe(this, QAccessible::Grouping, [this] { return firstShownText(this); });
    traits->leaf = false;
    // The press action is cleared, so a card that was tappable before offers no action as a
    // grouping.
    traits->press = {};
    setFocusPolicy(Qt::NoFocus);
  }
}

void RoundedCard::tap() {
  if (onTap_) onTap_();
}

// Alpha 235 only for a tappable card under the pointer, else 200; the half-pixel inset puts the
// 1-pixel outline on whole pixels.
void RoundedCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor fill = colors::cardFill;
  fill.setAlpha(onTap_ && underMouse() ? 235 : 200);
  p.setBrush(fill);
  p.setPen(QPen(colors::cardOutline, 1));
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
}

// Only a left press on a tappable card is kept; any other press goes on to the base handler, so an
// enclosing widget can still receive it.
void RoundedCard::mousePressEvent(QMouseEvent* e) {
  pressed_ = onTap_ && e->button() == Qt::LeftButton;
  if (!pressed_) QWidget::mousePressEvent(e);
}

void RoundedCard::mouseReleaseEvent(QMouseEvent* e) {
  const bool wasPressed = pressed_;
  pressed_ = false;
  // A tap needs the press and the release both on the card; dragging off before letting go cancels
  // it.
  if (wasPressed && rect().contains(e->position().toPoint())) {
    tap();
    return;
  }
  QWidget::mouseReleaseEvent(e);
}

RefreshScrollArea* makeRefreshArea(std::function<void()> startReload) {
  // The coroutine finishes straight after starting the reload, so the refresh indicator does not
  // wait for the data.
  auto* area = new RefreshScrollArea([startReload]() -> QCoro::Task<void> {
    startReload();
    co_return;
  });
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  return area;
}

TextView* makeText(const QString& text, TextStyle style, Qt::Alignment alignment) {
  auto* view = new TextView(text, style);
  // Top alignment is always added to whatever horizontal alignment the caller gives.
  view->setAlignment(alignment | Qt::AlignTop);
  return view;
}

// The no-break space keeps "ID:" with the first character. An id of 20 characters without hyphens
// gets zero-width breaks after 8 (12 left) and 16 (4 left): 8 | 8 | 4. In a hyphenated id a break
// follows each hyphen unless fewer than 4 characters remain. Once a break is refused, `run` is not
// reset, so an id without hyphens gets no further break.
QString transferIdLayoutText(const QString& transferId) {
  constexpr qsizetype kGroup = 8;
  QString laid = QStringLiteral("ID:") + QChar(QChar::Nbsp);
  const bool grouped = transferId.contains(QLatin1Char('-'));
  qsizetype run = 0;
  for (qsizetype i = 0; i < transferId.size(); ++i) {
    const QChar c = transferId.at(i);
    laid += c;
    ++run;
    const qsizetype left = transferId.size() - i - 1;
    // A break is offered only where at least a group's half follows, so no short tail is left.
    const bool groupEnd = grouped ? c == QLatin1Char('-') : run == kGroup;
    if (groupEnd && left >= kGroup / 2) {
      laid += QChar(0x200B);
      run = 0;
    }
  }
  return laid;
}

// The shown text uses a plain space, while layout uses the variant with the no-break space and the
// zero-width breaks.
TextView* makeTransferIdLine(const QString& transferId, TextStyle style) {
  TextView* view = makeText(QStringLiteral("ID: ") + transferId, style);
  view->setLayoutText(transferIdLayoutText(transferId));
  return view;
}

QWidget* makeCardStatusRow(const QString& label, const QColor& colour) {
  // An unknown status shows as the service sent it.
  return new InfoRow(QStringLiteral("Status"), displayText(label), colour, std::nullopt,
                     TextStyle{.family = fonts::nunito, .size = 14, .weight = 600, .color = colour});
}

// Only a JSON string counts; a number or a boolean gives the fallback.
QString recordText(const QJsonValue& value, const QString& fallback) {
  return value.isString() ? value.toString() : fallback;
}

qint64 recordMillis(const QJsonValue& value) {
  // 8,640,000,000,000,000 ms is 100,000,000 days either side of 1970.
  constexpr qint64 limit = 8'640'000'000'000'000LL;
  qint64 ms = 0;
  // A number must be finite and whole, so 1.5 reads 0; a text is trimmed and read as a base-10
  // integer, so " 1700000000000 " is accepted and "1.7e12" reads 0.
  if (value.isDouble()) {
    const double d = value.toDouble();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) <= double(limit)) ms = qint64(d);
  } else if (value.isString()) {
    bool ok = false;
    const qint64 parsed = value.toString().trimmed().toLongLong(&ok, 10);
    if (ok) ms = parsed;
  }
  // Beyond what the calendar can write the record shows the epoch.
  if (ms > limit || ms < -limit) ms = 0;
  return ms;
}

QDateTime recordLocalDateTime(const QJsonValue& value) {
  return QDateTime::fromMSecsSinceEpoch(recordMillis(value), QTimeZone::systemTimeZone());
}

// Formatting that throws a range error falls back to the epoch in local time.
QString recordDateText(const QJsonValue& value) {
  const QDateTime local = recordLocalDateTime(value);
  try {
    return formatCardDateTime(local);
  } catch (const std::range_error&) {
    return formatCardDateTime(QDateTime::fromMSecsSinceEpoch(0, QTimeZone::systemTimeZone()));
  }
}

// Accepts the date with or without hyphens and a time with or without colons. The fraction keeps
// three digits, so ".5" is 500 ms and ".1234" is 123 ms. Without a zone the value is local time.
// With a zone it is UTC: a time of 10:20:30 at +03:30 has an offset of 210 minutes and gives
// 06:50:30 UTC. An out-of-range part, such as month 13 or hour 25, gives an invalid value.
QDateTime parseDateOrNull(const QString& text) {
  static const QRegularExpression form(
      QStringLiteral(R"(^([+-]?\d{4,6})-?(\d\d)-?(\d\d))"
                     R"((?:[T ](\d\d)(?::?(\d\d)(?::?(\d\d)(?:[.,](\d+))?)?)?(Z|([+-])(\d\d)(?::?(\d\d))?)?)?$)"));
  const QRegularExpressionMatch m = form.match(text);
  if (!m.hasMatch()) return {};
  const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
  if (!date.isValid()) return {};
  const int hour = m.captured(4).isEmpty() ? 0 : m.captured(4).toInt();
  const int minute = m.captured(5).isEmpty() ? 0 : m.captured(5).toInt();
  const int second = m.captured(6).isEmpty() ? 0 : m.captured(6).toInt();
  const int msec = m.captured(7).isEmpty() ? 0 : m.captured(7).left(3).leftJustified(3, QLatin1Char('0')).toInt();
  const QTime time(hour, minute, second, msec);
  if (!time.isValid()) return {};
  if (m.captured(8).isEmpty()) return QDateTime(date, time, QTimeZone::systemTimeZone());
  QDateTime utc(date, time, Qt::UTC);
  if (m.captured(8) != QLatin1String("Z")) {
    const int sign = m.captured(9) == QLatin1String("-") ? -1 : 1;
    const int offset = m.captured(10).toInt() * 60 + (m.captured(11).isEmpty() ? 0 : m.captured(11).toInt());
    utc = utc.addSecs(-sign * offset * 60);
  }
  return utc;
}

// Only the last space becomes " at ", the one between date and time in the card format; a range
// error gives an empty text.
QString cardDateAtTime(const QDateTime& value) {
  try {
    QString text = formatCardDateTime(value);
    const qsizetype blank = text.lastIndexOf(QLatin1Char(' '));
    if (blank >= 0) text.replace(blank, 1, QStringLiteral(" at "));
    return text;
  } catch (const std::range_error&) {
    return {};
  }
}

// "abcde" gives "ab" and "cd"; the odd "e" is dropped, and a text shorter than two characters
// gives no cells.
QStringList fingerprintCells(const QString& fingerprint) {
  QStringList cells;
  for (qsizetype i = 0; i + 1 < fingerprint.size(); i += 2) cells.append(fingerprint.mid(i, 2));
  return cells;
}

// Zero-padded to two digits and counted from one: index 0 is "01" and index 9 is "10".
QString cellNumber(int index) { return QStringLiteral("%1").arg(index + 1, 2, 10, QLatin1Char('0')); }

// The caller gets the inner column of the card, which already holds the single-line id row and the
// counterpart row with its person icon, and appends its own rows.
QVBoxLayout* beginRequestCard(QWidget* owner, const QString& transferId, const QString& counterpartLabel,
                              const QString& counterpart, std::optional<TextStyle> counterpartStyle) {
  auto* outer = new QVBoxLayout(owner);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* card = new RoundedCard;
  outer->addWidget(card);
  auto* l = new QVBoxLayout(card);
  l->setContentsMargins(16, 14, 16, 14);
  l->setSpacing(10);
  auto* id = new InfoRow(QStringLiteral("Transfer ID"), displayText(transferId));
  id->valueView()->setMaxLines(1);
  l->addWidget(id);
  l->addWidget(
      new InfoRow(counterpartLabel, displayText(counterpart), std::nullopt, Icons::personFilled, counterpartStyle));
  return l;
}

TransferCard::TransferCard(const QJsonObject& transfer, const QString& currentUsername, QWidget* parent)
    : QWidget(parent), card_(new RoundedCard) {
  const QString sender = recordText(transfer.value("sender"));
  const bool outgoing = sender == currentUsername;
  // Outgoing means the record's sender equals the given username; a missing sender reads as empty
  // and so matches an empty username.
  direction_ =
      outgoing ? QStringLiteral("To: ") + recordText(transfer.value("receiver")) : QStringLiteral("From: ") + sender;
  date_ = recordDateText(transfer.value("createdAt"));
  const TextStyle small{.family = fonts::nunito, .size = 12, .color = colors::textSecondary};
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 4, 0, 4);
  outer->addWidget(card_);
  auto* line = new QHBoxLayout(card_);
  line->setContentsMargins(14, 12, 14, 12);
  line->setSpacing(12);
  auto* icon = new IconView(outgoing ? Icons::sendFilled : Icons::downloadFilled, 24, colors::primary);
  if (outgoing) icon->setMirrored(layoutDirection() == Qt::RightToLeft);
  line->addWidget(icon, 0, Qt::AlignVCenter);
  auto* column = new QVBoxLayout;
  column->setSpacing(2);
  // `direction_` keeps the raw name, while the shown line takes the "To: " or "From: " prefix back
  // by cutting the name's length off `direction_` and appends the display form of the name.
  const QString name = outgoing ? recordText(transfer.value("receiver")) : sender;
  // The name and the id are the service's texts, of any length: each keeps to its lines and
  // ends in an ellipsis, so one row cannot fill the list.
  TextView* who = makeText(direction_.left(direction_.size() - name.size()) + displayText(name),
                           TextStyle{.family = fonts::nunito, .size = 15, .weight = 600});
  who->setMaxLines(1);
  column->addWidget(who);
  TextView* id = makeTransferIdLine(displayText(recordText(transfer.value("transferId"))), small);
  id->setMaxLines(2);
  column->addWidget(id);
  column->addWidget(makeText(QStringLiteral("Date: ") + date_, small));
  line->addLayout(column, 1);
  // A status that is missing or not text reads as pending.
  line->addWidget(new StatusChip(parseRequestStatus(recordText(transfer.value("status"), QStringLiteral("pending")))),
                  0, Qt::AlignVCenter);
}

// The card's tap state and action both belong to the inner rounded card; the three wrappers below
// pass calls straight to it.
bool TransferCard::isTappable() const { return card_->isTappable(); }
void TransferCard::tap() { card_->tap(); }
void TransferCard::setOnTap(std::function<void()> onTap) { card_->setOnTap(std::move(onTap)); }

}  // namespace palvex

#include "TransferCommon.moc"
