/*
 * Shows the signed-in user's profile from the profile store. ProfileTab watches the store's async
 * state and puts into a single slot a failure label, a loading band or a ProfileView built from
 * the JSON by profileFromMap. ProfileView lays out a glass card with an avatar initial, name,
 * role, email and join date, credit and 2FA tiles, and sign-out and delete-account buttons.
 * Deleting asks in a modal dialog, then calls the service and signs out on success; on failure it
 * shows a snackbar with the error while the page is visible.
 */
#include "home/ProfileTab.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <cmath>

#include "api/ServiceApi.h"
#include "app/DialogHost.h"
#include "app/Page.h"
#include "app/SnackBarHost.h"
#include "controls/Accessibility.h"
#include "controls/Async.h"
#include "controls/Cards.h"
#include "controls/Icons.h"
#include "controls/TextView.h"
#include "controls/Theme.h"
#include "format/DateFormat.h"
#include "format/DisplayText.h"
#include "format/ErrorMessage.h"
#include "home/Common.h"
#include "state/StoreContainer.h"

namespace palvex {

using home::styledLabel;
using home::textOrEmpty;
using home::withAlpha;

namespace {

constexpr Icon kTokenIcon = Icons::token;
constexpr Icon kShieldIcon = Icons::security;
constexpr Icon kEmailIcon = Icons::email;
constexpr Icon kCalendarIcon = Icons::calendarTodayOutlined;
constexpr Icon kSignOutIcon = Icons::logout;
constexpr Icon kDeleteIcon = Icons::deleteOutline;
// Colour of the 2FA tile's value and icon when 2FA is on.
const QColor kLightGreen{0x81, 0xC7, 0x84};
// Texts from the service wrap inside the card up to these many lines, then end in an ellipsis;
// a 64-character name takes three lines.
constexpr int kNameLines = 3;
constexpr int kRoleLines = 2;
constexpr int kInfoLines = 4;

// The first character a person sees of the name, a whole letter also beyond the first plane.
QString initialOf(const QString& username) {
  // Cleaned the same way as the displayed name, so the initial matches what the name shows.
  const QString shown = displayText(username);
  for (qsizetype i = 0; i < shown.size(); ++i) {
    const QChar c = shown.at(i);
    // Invisible format characters such as joiners and direction marks are skipped.
    if (c.category() == QChar::Other_Format) continue;
    // A surrogate pair is taken whole; a high surrogate at the very end is taken alone. For
    // "émile" the initial is "É".
    const qsizetype length = c.isHighSurrogate() && i + 1 < shown.size() ? 2 : 1;
    return shown.mid(i, length).toUpper();
  }
  // Empty when no visible character exists; the avatar then draws only its circle.
  return {};
}

class Avatar : public QWidget {
 public:
  explicit Avatar(const QString& initial) : initial_(initial) {
    setFixedSize(76, 76);
    // The initial of the name shown under it: decoration, like an icon beside its text.
    hideFromAccessibility(this);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(colors::primary, 0.2));
    p.drawEllipse(rect());
    p.setFont(makeFont(fonts::exo, 32, 700));
    p.setPen(colors::primary);
    p.drawText(rect(), Qt::AlignCenter, initial_);
  }

 private:
  QString initial_;
};

// The object name and the accessible group name are both the label, so each tile is found by its
// label.
class Tile : public QWidget {
 public:
  Tile(const QString& label, const QString& value, Icon icon, QColor colour) {
    setObjectName(label);
    describe(this, QAccessible::Grouping, [label] { return label; });
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(12, 14, 12, 14);
    col->setSpacing(4);
    col->addWidget(new IconView(icon, 22, colour), 0, Qt::AlignHCenter);
    // A credit from the service can be any number of digits; it wraps inside the tile.
    auto* v = new TextView(value, TextStyle{fonts::exo, 18, 700, colour});
    v->setObjectName(QStringLiteral("value"));
    v->setAlignment(Qt::AlignHCenter);
    v->setMaxLines(2);
    col->addWidget(v);
    auto* l = styledLabel(label, TextStyle{fonts::exo, 11, 500, colors::textSecondary}, 1.2);
    l->setAlignment(Qt::AlignCenter);
    col->addWidget(l);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(withAlpha(colors::cardFill, 0.6));
    p.setPen(QPen(colors::cardOutline, 1));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
  }
};

// The two full-width actions of the card: filled or outlined in the attention colour.
class ActionButton : public QWidget {
 public:
  ActionButton(const QString& label, Icon icon, bool filled, std::function<void()> onPressed)
      : label_(label), icon_(icon), filled_(filled), onPressed_(std::move(onPressed)) {
    setObjectName(label);
    setMinimumHeight(52);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    describe(
        this, QAccessible::Button, [this] { return label_; },
        [this] {
          if (onPressed_) onPressed_();
        })
        ->focusRadius = 14;
  }
  // Preferred size; the expanding policy stretches the button across the card's width.
  QSize sizeHint() const override { return {200, 52}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The 0.75 inset is half the outlined variant's 1.5-pixel pen, which keeps the border inside
    // the widget.
    const QRectF r = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
    const QColor text = filled_ ? colors::dialogBackground : colors::attention;
    if (filled_) {
      p.setPen(Qt::NoPen);
      p.setBrush(pressed_ ? colors::attention.darker(110) : colors::attention);
    } else {
      p.setPen(QPen(withAlpha(colors::attention, 0.4), 1.5));
      p.setBrush(pressed_ ? withAlpha(colors::attention, 0.08) : QColor(Qt::transparent));
    }
    p.drawRoundedRect(r, 14, 14);
    const QFont font = makeFont(fonts::exo, 15, 700);
    QFont spaced = font;
    spaced.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
    // The icon and the spaced label are centred as one group: 20 for the icon plus 8 of gap plus
    // the text width. On a 300-wide button with 120 of text the total is 148, so x is 76 and the
    // text starts at 104.
    const qreal textWidth = QFontMetricsF(spaced).horizontalAdvance(label_);
    const qreal total = 20 + 8 + textWidth;
    const qreal x = (width() - total) / 2;
    paintIcon(p, QRectF(x, (height() - 20) / 2.0, 20, 20), icon_, text, 20);
    p.setFont(spaced);
    p.setPen(text);
    p.drawText(QRectF(x + 28, 0, textWidth + 2, height()), Qt::AlignVCenter | Qt::AlignLeft, label_);
  }
  // Any mouse button shows the pressed look; the action fires on release only inside the button.
  void mousePressEvent(QMouseEvent*) override {
    pressed_ = true;
    update();
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    const bool inside = rect().contains(e->position().toPoint());
    pressed_ = false;
    update();
    if (inside && onPressed_) onPressed_();
  }

 private:
  QString label_;
  Icon icon_;
  bool filled_;
  std::function<void()> onPressed_;
  bool pressed_ = false;
};

// A row of icon and wrapped text; empty text shows a dimmer "Not set" in place of a value.
QWidget* infoLine(Icon icon, const QString& text, const QString& name) {
  auto* w = new QWidget;
  w->setObjectName(name);
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  row->addWidget(new IconView(icon, 18, colors::textSecondary));
  auto* label = text.isEmpty()
                    ? new TextView(QStringLiteral("Not set"),
                                   TextStyle{fonts::nunito, 14, 400, withAlpha(colors::textSecondary, 0.6), true})
                    : new TextView(displayText(text), TextStyle{fonts::nunito, 14, 400, colors::textSecondary});
  label->setObjectName(QStringLiteral("text"));
  // An address of any length wraps beside its icon; past a few lines it ends in an ellipsis.
  label->setMaxLines(kInfoLines);
  row->addWidget(label, 1, Qt::AlignVCenter);
  return w;
}

// The dialog answers through closeDialog with true for Delete and false for Cancel; the guarded
// context makes a tap after the context is gone do nothing.
QWidget* deleteDialog(const QWidget* context) {
  auto* content = new QWidget;
  auto* col = new QVBoxLayout(content);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(16);
  col->addWidget(styledLabel(QStringLiteral("Delete Account"), TextStyle{fonts::exo, 20, 600, colors::white}));
  auto* text = styledLabel(
      QStringLiteral("This action is permanent. All your data, files, and transfers will be deleted. Are you sure?"),
      TextStyle{fonts::nunito, 15, 400, withAlpha(colors::white, 0.8)});
  text->setWordWrap(true);
  col->addWidget(text);
  auto* actions = new QHBoxLayout;
  actions->addStretch(1);
  auto* cancel = styledLabel(QStringLiteral("Cancel"), TextStyle{fonts::exo, 15, 600, colors::dialogAction});
  auto* del = styledLabel(QStringLiteral("Delete"), TextStyle{fonts::exo, 15, 600, colors::attention});
  cancel->setObjectName(QStringLiteral("Cancel"));
  del->setObjectName(QStringLiteral("Delete"));
  cancel->setContentsMargins(12, 8, 12, 8);
  del->setContentsMargins(12, 8, 12, 8);
  QPointer<const QWidget> ctx(context);
  home::onTap(cancel, [ctx] {
    if (ctx) closeDialog(ctx, QVariant(false));
  });
  home::onTap(del, [ctx] {
    if (ctx) closeDialog(ctx, QVariant(true));
  });
  actions->addWidget(cancel);
  actions->addWidget(del);
  col->addLayout(actions);
  auto* frame = new DialogFrame(content, colors::dialogBackground, 20);
  frame->setObjectName(QStringLiteral("deleteAccountDialog"));
  frame->setMinimumWidth(340);
  return frame;
}

}  // namespace

ProfileFields profileFromMap(const QJsonObject& map, const QString& fallbackUsername) {
  ProfileFields f;
  const QJsonValue name = map.value(QStringLiteral("username"));
  // A missing or null username falls back to the given name; any other JSON value, number or
  // boolean included, is turned into text, and an empty result becomes "User".
  f.username = (name.isUndefined() || name.isNull()) ? fallbackUsername : home::jsonTextForm(name);
  if (f.username.isEmpty()) f.username = QStringLiteral("User");
  f.email = textOrEmpty(map.value(QStringLiteral("email")));
  f.role = textOrEmpty(map.value(QStringLiteral("role")));
  f.createdAt = formatJalaliLongDate(textOrEmpty(map.value(QStringLiteral("created_at"))));
  // The credit is truncated toward zero: 12.9 gives 12 and -3.7 gives -3. Magnitudes of 9e18 or
  // more, and NaN, for which the comparison is false, give 0, which keeps the cast within qint64.
  const double credit = std::trunc(home::jsonNumber(map.value(QStringLiteral("credit"))));
  f.credit = std::fabs(credit) < 9.0e18 ? qint64(credit) : 0;
  // 2FA counts as on only for the boolean true.
  f.totpEnabled = map.value(QStringLiteral("totp_enabled")) == QJsonValue(true);
  return f;
}

ProfileView::ProfileView(ProfileFields fields, std::function<void()> onSignOut, std::function<void()> onDeleteAccount,
                         QWidget* parent)
    : QWidget(parent), fields_(std::move(fields)) {
  auto* inner = new QWidget;
  auto* col = new QVBoxLayout(inner);
  col->setContentsMargins(8, 22, 8, 18);
  col->setSpacing(0);
  // The initial comes from the name before the fallback text "User" would apply, since
  // profileFromMap has already filled it.
  col->addWidget(new Avatar(initialOf(fields_.username)), 0, Qt::AlignHCenter);
  col->addSpacing(14);
  auto* name = new TextView(displayText(fields_.username), TextStyle{fonts::exo, 22, 700, colors::white});
  name->setObjectName(QStringLiteral("username"));
  name->setAlignment(Qt::AlignHCenter);
  name->setMaxLines(kNameLines);
  col->addWidget(name);
  col->addSpacing(4);
  // An empty role shows "Not set" in the role's own style.
  auto* role = new TextView(fields_.role.isEmpty() ? QStringLiteral("Not set") : displayText(fields_.role),
                            TextStyle{fonts::nunito, 13, 400, colors::primary, false, 2});
  role->setObjectName(QStringLiteral("role"));
  role->setAlignment(Qt::AlignHCenter);
  role->setMaxLines(kRoleLines);
  col->addWidget(role);
  col->addSpacing(20);
  col->addWidget(infoLine(kEmailIcon, fields_.email, QStringLiteral("email")));
  col->addSpacing(10);
  col->addWidget(infoLine(kCalendarIcon, fields_.createdAt, QStringLiteral("createdAt")));
  col->addSpacing(20);
  auto* tiles = new QHBoxLayout;
  tiles->setSpacing(12);
  // The credit is printed with every digit; the tile wraps it over at most two lines.
  tiles->addWidget(new Tile(QStringLiteral("CREDIT"), QString::number(fields_.credit), kTokenIcon, colors::primary), 1);
  tiles->addWidget(new Tile(QStringLiteral("2FA"), fields_.totpEnabled ? QStringLiteral("ON") : QStringLiteral("OFF"),
                            kShieldIcon, fields_.totpEnabled ? kLightGreen : colors::textSecondary),
                   1);
  col->addLayout(tiles);
  col->addSpacing(22);
  col->addWidget(new ActionButton(QStringLiteral("SIGN OUT"), kSignOutIcon, true, std::move(onSignOut)));
  col->addSpacing(12);
  col->addWidget(new ActionButton(QStringLiteral("DELETE ACCOUNT"), kDeleteIcon, false, std::move(onDeleteAccount)));

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new GlassCard(inner));
}

// Builds the tab, re-renders on every change of the provider's state, and renders the current
// state at once.
ProfileTab::ProfileTab(StoreContainer& stores, QString username, std::function<void()> onSignOut, QWidget* parent)
    : QWidget(parent), stores_(&stores), username_(std::move(username)), onSignOut_(std::move(onSignOut)) {
  build();
  stores.profileProvider().watch(this, [this] {
    if (stores_) showState(stores_->profileProvider().state());
  });
  showState(stores.profileProvider().state());
}

// Without stores only the default state is shown; the delete action finds no stores and stops
// after the dialog.
ProfileTab::ProfileTab(QString username, QWidget* parent) : QWidget(parent), username_(std::move(username)) {
  build();
  showState({});
}

void ProfileTab::build() {
  QVBoxLayout* column = home::fillWithScrollingColumn(this).column;
  column->setContentsMargins(24, 16, 24, 16);
  column->addStretch(1);
  column->addStretch(1);
  body_ = WidgetSlot(column, 1, 0, WidgetSlot::Replaced::LeavesAtOnce);
}

// Null while the slot shows the loading band or the failure label.
ProfileView* ProfileTab::profileView() const { return qobject_cast<ProfileView*>(body_.widget()); }

// Every call builds a fresh widget for the slot. The button callbacks hold a guarded pointer to
// the tab, so a button that outlives the tab does nothing.
void ProfileTab::showState(const AsyncValue<QJsonObject>& profile) {
  if (profile.hasValue()) {
    QPointer<ProfileTab> self(this);
    body_.show(new ProfileView(
        profileFromMap(profile.value(), username_),
        [self] {
          if (self && self->onSignOut_) self->onSignOut_();
        },
        [self] {
          if (self) launchDetached(self->confirmDeleteAccount());
        }));
  } else if (profile.hasError()) {
    QLabel* failure =
        styledLabel(QStringLiteral("Failed to load profile"), TextStyle{fonts::exo, 15, 500, colors::attention});
    failure->setObjectName(QStringLiteral("failure"));
    failure->setAlignment(Qt::AlignCenter);
    body_.show(failure);
  } else {
    QWidget* loading = home::loadingBand();
    loading->setObjectName(QStringLiteral("loading"));
    body_.show(loading);
  }
}

namespace {

// Deletes the account, holding the stores and not the tab; then signs out, also when the tab has
// gone meanwhile: the account no longer exists.
QCoro::Task<void> deleteAccountThenSignOut(QPointer<StoreContainer> stores, std::function<void()> onSignOut) {
  // Without a container it returns without signing out.
  if (!stores) co_return;
  QCoro::Task<QJsonObject> deleting = deleteAccount(stores->apiClientProvider().read());
  // A failed delete throws out of here, so sign-out runs only after the account is really deleted.
  co_await deleting;
  if (onSignOut) onSignOut();
}

}  // namespace

// Only an explicit true answer goes on; a dismissed dialog or Cancel ends at once. An error is
// shown for four seconds in red, keeping its line breaks, and only while the page is shown.
QCoro::Task<void> ProfileTab::confirmDeleteAccount() {
  return continueIn(this, execDialog(this, deleteDialog(this)), [this](const std::optional<QVariant>& answer) {
    if (!answer || answer->toBool() != true || !stores_) return alreadyDone();
    return continueIn(
        this, deleteAccountThenSignOut(stores_, onSignOut_), [] {},
        [this](std::exception_ptr error) {
          Page* page = Page::of(this);
          if (page && page->isShown()) {
            showSnackBar(this, SnackBarOptions{.text = displayText(errorMessageOf(error), LineBreaks::Keep),
                                               .background = colors::red,
                                               .durationMs = 4000});
          }
        });
  });
}

}  // namespace palvex
