/*
 * Builds the home dashboard: a dismissible rate-limit banner above a body slot. The slot shows a
 * loading band, an error card or the data view, and is rebuilt wholesale each time the dashboard
 * or rate-limit state changes. The data view holds a card with sent and received counts, the
 * account age and Send/Receive buttons. When the record has recent activity, it adds a
 * fixed-height scrolling list of `CreditHistoryRow` entries, whose reason and amount are mapped by
 * `reasonLabel` and `activityAmount`. A second constructor builds the page without stores.
 */
#include "home/DashboardPage.h"

#include <QHBoxLayout>
#include <QJsonArray>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include "controls/Accessibility.h"
#include "controls/Buttons.h"
#include "controls/Cards.h"
#include "controls/Theme.h"
#include "format/DateFormat.h"
#include "home/Common.h"
#include "state/StoreContainer.h"

namespace palvex {

using home::styledLabel;
using home::withAlpha;

namespace {

constexpr Icon kWarningIcon = Icons::timer;
constexpr Icon kCloseIcon = Icons::close;
constexpr Icon kAgeIcon = Icons::accessTime;
constexpr Icon kSendIcon = Icons::upload;
constexpr Icon kReceiveIcon = Icons::download;
constexpr Icon kOfflineIcon = Icons::cloudOff;
constexpr Icon kGenericReasonIcon = Icons::swapHoriz;

// A box with a rounded fill and an optional outline behind its layout.
class RoundedBox : public QWidget {
 public:
  RoundedBox(QColor fill, QColor outline, qreal radius, QWidget* parent = nullptr)
      : QWidget(parent), fill_(fill), outline_(outline), radius_(radius) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(fill_);
    // The outline is drawn with a 1-pixel pen, or with no pen when the outline colour is fully
    // transparent.
    p.setPen(outline_.alpha() ? QPen(outline_, 1) : QPen(Qt::NoPen));
    // Inset by half a pixel so a 1-pixel outline falls on whole pixels and is not clipped at the
    // widget's edge.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius_, radius_);
  }

 private:
  QColor fill_;
  QColor outline_;
  qreal radius_;
};

class VerticalRule : public QWidget {
 public:
  // A 1-by-32 divider between the two counts, hidden from accessibility since it carries no
  // content.
  VerticalRule() {
    setFixedSize(1, 32);
    hideFromAccessibility(this);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), withAlpha(colors::white, 0.12));
  }
};

// Fallback label for unknown reasons: underscores become spaces and each word's first letter is
// raised, so "refund_partial" reads "Refund Partial". Empty words from doubled separators stay
// empty.
QString capitaliseWords(const QString& reason) {
  QStringList words = QString(reason).replace(QLatin1Char('_'), QLatin1Char(' ')).split(QLatin1Char(' '));
  for (QString& word : words) {
    if (!word.isEmpty()) word[0] = word[0].toUpper();
  }
  return words.join(QLatin1Char(' '));
}

QWidget* countHalf(const QString& value, const QString& label) {
  auto* w = new QWidget;
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(2);
  auto* v = styledLabel(value, TextStyle{fonts::exo, 26, 700, colors::white});
  v->setAlignment(Qt::AlignCenter);
  auto* l = styledLabel(label, TextStyle{fonts::exo, 12, 500, colors::textSecondary}, 1.2);
  l->setAlignment(Qt::AlignCenter);
  col->addWidget(v);
  col->addWidget(l);
  return w;
}

// An absent or null count shows "0". Any other value uses its JSON text form, so 3 and "3" both
// show "3".
QString countText(const QJsonValue& value) {
  if (value.isUndefined() || value.isNull()) return QStringLiteral("0");
  return home::jsonTextForm(value);
}

}  // namespace

// Known reasons must match the table exactly. Anything else gets a capitalised label and the
// generic icon.
ReasonLook reasonLabel(const QString& reason) {
  static const struct {
    const char* reason;
    const char* label;
    Icon icon;
  } known[] = {
      {"file_upload", "File upload", Icons::arrowUpward}, {"file_download", "File download", Icons::arrowDownward},
      {"file_sent", "File sent", Icons::arrowUpward},     {"file_received", "File received", Icons::arrowDownward},
      {"admin_charge", "Admin charge", Icons::addCircle}, {"credit_add", "Credit added", Icons::addCircle},
  };
  for (const auto& k : known) {
    if (reason == QLatin1String(k.reason)) return {QString::fromLatin1(k.label), k.icon};
  }
  return {capitaliseWords(reason), kGenericReasonIcon};
}

AmountLook activityAmount(const QJsonObject& entry) {
  double amount = home::jsonNumber(entry.value(QStringLiteral("amount")));
  if (amount == 0) amount = 0;  // a negative zero reads as zero
  const bool negative = amount < 0;
  const QString reason = entry.value(QStringLiteral("reason")).toString();
  // Received and downloaded files show "+0" in green whatever the amount. `negative` still reports
  // the amount's real sign, and that sign sets the row's tone.
  if (reason == QLatin1String("file_received") || reason == QLatin1String("file_download")) {
    return {QStringLiteral("+0"), colors::green, negative};
  }
  // Two decimals, with an explicit plus for non-negative amounts: 5 gives "+5.00", -1.5 gives
  // "-1.50", and a negative zero has already become "+0.00".
  const QString digits = QString::number(amount, 'f', 2);
  return {negative ? digits : QStringLiteral("+") + digits, negative ? colors::attention : colors::green, negative};
}

CreditHistoryRow::CreditHistoryRow(const QJsonObject& entry, QWidget* parent) : QWidget(parent) {
  const AmountLook amount = activityAmount(entry);
  const ReasonLook reason = reasonLabel(entry.value(QStringLiteral("reason")).toString());
  // The tone follows the sign: negative amounts tint the icon box and icon in the attention
  // colour, and all others use primary.
  const QColor tone = amount.negative ? colors::attention : colors::primary;

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(4, 4, 4, 4);
  row->setSpacing(12);

  auto* box = new RoundedBox(withAlpha(tone, 0.12), Qt::transparent, 10);
  box->setFixedSize(34, 34);
  auto* boxLayout = new QVBoxLayout(box);
  boxLayout->setContentsMargins(0, 0, 0, 0);
  boxLayout->addWidget(new IconView(reason.icon, 18, tone), 0, Qt::AlignCenter);
  row->addWidget(box, 0, Qt::AlignVCenter);

  auto* labels = new QVBoxLayout;
  labels->setSpacing(1);
  labels->addWidget(styledLabel(reason.label, TextStyle{fonts::nunito, 14, 600, colors::white}));
  const QJsonValue created = entry.value(QStringLiteral("created_at"));
  // An absent `created_at` leaves the date line empty without calling the formatter. Any other
  // value is passed as text, and a non-text value is passed as an empty string.
  const QString when = created.isUndefined() ? QString() : formatJalaliDateTime(created.toString());
  labels->addWidget(styledLabel(when, TextStyle{fonts::nunito, 11, 400, colors::textSecondary}));
  const QJsonValue reference = entry.value(QStringLiteral("reference_id"));
  // The reference line appears only for a non-empty text id. Its object name lets it be found by
  // name.
  if (reference.isString() && !reference.toString().isEmpty()) {
    auto* ref = styledLabel(reference.toString(), TextStyle{fonts::nunito, 10, 400, colors::textSecondary});
    ref->setObjectName(QStringLiteral("reference"));
    labels->addWidget(ref);
  }
  row->addLayout(labels, 1);

  auto* value = styledLabel(amount.text, TextStyle{fonts::exo, 15, 700, amount.colour});
  value->setObjectName(QStringLiteral("amount"));
  row->addWidget(value, 0, Qt::AlignVCenter);
}

DashboardPage::DashboardPage(StoreContainer& stores, std::function<void()> onSend, std::function<void()> onReceive,
                             QWidget* parent)
    : QWidget(parent), stores_(&stores), onSend_(std::move(onSend)), onReceive_(std::move(onReceive)) {
  build();
  // `refresh` reads both providers' current state and rebuilds. It runs on either change, and once
  // at construction so the page never starts blank.
  auto refresh = [this] {
    if (stores_) showState(stores_->dashboardProvider().state(), stores_->rateLimitedProvider().state());
  };
  stores.dashboardProvider().watch(this, refresh);
  // This connection uses the page as its context, so it is dropped when the page is destroyed.
  connect(&stores.rateLimitedProvider().notifier(), &NotifierBase::stateChanged, this, refresh);
  refresh();
}

DashboardPage::DashboardPage(std::function<void()> onSend, std::function<void()> onReceive, QWidget* parent)
    : QWidget(parent), onSend_(std::move(onSend)), onReceive_(std::move(onReceive)) {
  build();
  // Without stores, the page shows the body for a default-constructed state with the banner
  // hidden, and nothing ever refreshes it.
  showState({}, false);
}

void DashboardPage::build() {
  const home::ScrollingColumn scrolling = home::fillWithScrollingColumn(this);
  // Not a Tab stop of its own: Tab goes from the header to the dashboard's buttons.
  scrolling.area->setFocusPolicy(Qt::NoFocus);
  column_ = scrolling.column;
  column_->setContentsMargins(16, 8, 16, 16);
  column_->setSpacing(16);

  banner_ = new RoundedBox(withAlpha(colors::attention, 0.15), withAlpha(colors::attention, 0.4), 10);
  auto* bannerRow = new QHBoxLayout(banner_);
  bannerRow->setContentsMargins(12, 10, 12, 10);
  bannerRow->setSpacing(8);
  bannerRow->addWidget(new IconView(kWarningIcon, 18, colors::attention));
  bannerRow->addWidget(
      styledLabel(QStringLiteral("Rate limit reached. Slow down!"), TextStyle{fonts::exo, 12, 400, colors::attention}),
      1);
  bannerClose_ = new IconView(kCloseIcon, 18, colors::attention);
  home::onTap(bannerClose_, [this] {
    // The tap only clears the rate-limit flag in the notifier. The banner itself is hidden by
    // `showState` when `rateLimited` is false.
    if (stores_) stores_->rateLimitedProvider().notifier().clearRateLimited();
  });
  // The close icon's name: the word the application uses for closing elsewhere.
  bannerClose_->setAccessibleName(QStringLiteral("Close"));
  bannerRow->addWidget(bannerClose_);
  column_->addWidget(banner_);
  column_->addStretch(1);
  // Index 1 puts the body between the banner at 0 and the trailing stretch. `LeavesAtOnce` takes
  // the old body out of the page at once, so object-name searches of the page find only the
  // current body's widgets.
  body_ = WidgetSlot(column_, 1, 0, WidgetSlot::Replaced::LeavesAtOnce);
}

// `isVisibleTo` reports the banner's own shown state relative to the page, so the answer holds
// even while the page itself is hidden.
bool DashboardPage::showsBanner() const { return banner_->isVisibleTo(this); }

void DashboardPage::showState(const AsyncValue<QJsonObject>& dashboard, bool rateLimited) {
  banner_->setVisible(rateLimited);
  // Every state change rebuilds the body from scratch, even when only the rate-limit flag moved.
  rebuildBody(dashboard);
}

void DashboardPage::rebuildBody(const AsyncValue<QJsonObject>& dashboard) {
  // A value wins over an error when both are present. With neither, the loading band shows.
  // `shown_` records which body is up.
  if (dashboard.hasValue()) {
    shown_ = Body::Data;
    body_.show(dataView(dashboard.value()));
  } else if (dashboard.hasError()) {
    shown_ = Body::Failure;
    body_.show(errorCard());
  } else {
    shown_ = Body::Loading;
    body_.show(home::loadingBand());
  }
}

// Both buttons call through the members, so a null `onSend_` or `onReceive_` makes its button do
// nothing. Only the height differs between the data view (52) and the error card (48).
QWidget* DashboardPage::buttonRow(int height) {
  auto* w = new QWidget;
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  auto send = [this] {
    if (onSend_) onSend_();
  };
  auto receive = [this] {
    if (onReceive_) onReceive_();
  };
  auto* sendButton =
      new PrimaryButton(send, ButtonDesign{QStringLiteral("Send"), kSendIcon, false, {}, qreal(height), 18, 15});
  auto* receiveButton = new PrimaryButton(
      receive, ButtonDesign{QStringLiteral("Receive"), kReceiveIcon, false, {}, qreal(height), 18, 15});
  sendButton->setObjectName(QStringLiteral("send"));
  receiveButton->setObjectName(QStringLiteral("receive"));
  row->addWidget(sendButton, 1);
  row->addWidget(receiveButton, 1);
  return w;
}

QWidget* DashboardPage::dataView(const QJsonObject& record) {
  auto* view = new QWidget;
  view->setObjectName(QStringLiteral("dataView"));
  auto* col = new QVBoxLayout(view);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(16);

  auto* inner = new QWidget;
  auto* innerCol = new QVBoxLayout(inner);
  innerCol->setContentsMargins(20, 20, 20, 20);
  innerCol->setSpacing(16);
  auto* counts = new QHBoxLayout;
  auto* sent = countHalf(countText(record.value(QStringLiteral("sentCount"))), QStringLiteral("SENT"));
  auto* received = countHalf(countText(record.value(QStringLiteral("receivedCount"))), QStringLiteral("RECEIVED"));
  sent->setObjectName(QStringLiteral("sent"));
  received->setObjectName(QStringLiteral("received"));
  counts->addWidget(sent, 1);
  counts->addWidget(new VerticalRule, 0, Qt::AlignVCenter);
  counts->addWidget(received, 1);
  innerCol->addLayout(counts);

  const QJsonValue age = record.value(QStringLiteral("accountAge"));
  // The age row appears only when `accountAge` is non-empty text. Stretches on either side centre
  // it.
  if (age.isString() && !age.toString().isEmpty()) {
    auto* ageRow = new QWidget;
    ageRow->setObjectName(QStringLiteral("accountAge"));
    auto* ageLayout = new QHBoxLayout(ageRow);
    ageLayout->setContentsMargins(0, 0, 0, 0);
    ageLayout->setSpacing(6);
    ageLayout->addStretch(1);
    ageLayout->addWidget(new IconView(kAgeIcon, 16, colors::textSecondary));
    ageLayout->addWidget(styledLabel(QStringLiteral("Account Age: ") + age.toString(),
                                     TextStyle{fonts::nunito, 13, 400, colors::textSecondary}));
    ageLayout->addStretch(1);
    innerCol->addWidget(ageRow);
  }
  innerCol->addWidget(buttonRow(52));
  auto* card = new ElevatedCard(inner);
  col->addWidget(card, 0, Qt::AlignHCenter);

  // A missing or non-array `recentActivity` reads as an empty array, which skips the whole
  // activity card.
  const QJsonArray activity = record.value(QStringLiteral("recentActivity")).toArray();
  if (!activity.isEmpty()) {
    auto* activityInner = new QWidget;
    auto* activityCol = new QVBoxLayout(activityInner);
    activityCol->setContentsMargins(16, 18, 16, 16);
    activityCol->setSpacing(10);
    activityCol->addWidget(
        styledLabel(QStringLiteral("RECENT ACTIVITY"), TextStyle{fonts::exo, 13, 600, colors::textSecondary}, 1.5));
    QScrollArea* list = home::transparentScrollArea();
    list->setObjectName(QStringLiteral("activityList"));
    // A Tab stop, so its rows scroll from the keyboard; named by the heading above it.
    list->setAccessibleName(QStringLiteral("RECENT ACTIVITY"));
    // The list keeps a fixed 260-pixel height and scrolls inside it, whatever the number of rows.
    // Non-object entries become rows built from an empty object.
    list->setFixedHeight(260);
    auto* rows = new QWidget;
    auto* rowsCol = new QVBoxLayout(rows);
    rowsCol->setContentsMargins(0, 0, 0, 0);
    rowsCol->setSpacing(4);
    for (const QJsonValue& e : activity) rowsCol->addWidget(new CreditHistoryRow(e.toObject()));
    // The trailing stretch keeps a short list packed at the top.
    rowsCol->addStretch(1);
    list->setWidget(rows);
    activityCol->addWidget(list);
    auto* activityCard = new ElevatedCard(activityInner);
    activityCard->setObjectName(QStringLiteral("recentActivity"));
    col->addWidget(activityCard, 0, Qt::AlignHCenter);
  }
  return view;
}

QWidget* DashboardPage::errorCard() {
  auto* inner = new QWidget;
  auto* col = new QVBoxLayout(inner);
  col->setContentsMargins(20, 24, 20, 20);
  col->setSpacing(12);
  col->addWidget(new IconView(kOfflineIcon, 40, colors::textSecondary), 0, Qt::AlignHCenter);
  auto* text = styledLabel(QStringLiteral("Could not load dashboard"), TextStyle{fonts::exo, 15, 500, colors::white});
  text->setAlignment(Qt::AlignCenter);
  col->addWidget(text);
  col->addWidget(buttonRow(48));
  auto* card = new ElevatedCard(inner);
  card->setObjectName(QStringLiteral("errorCard"));
  // The holder lets the card centre horizontally inside the body slot, as the data view does for
  // its cards.
  auto* holder = new QWidget;
  auto* h = new QVBoxLayout(holder);
  h->setContentsMargins(0, 0, 0, 0);
  h->addWidget(card, 0, Qt::AlignHCenter);
  return holder;
}

}  // namespace palvex
