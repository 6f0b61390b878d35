#pragma once

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QPointer>
#include <QWidget>
#include <functional>

#include "controls/WidgetSlot.h"
#include "state/Store.h"

namespace palvex {

class StoreContainer;

// One profile as the PROFILE tab shows it.
struct ProfileFields {
  QString username;  // never empty
  QString email;
  QString role;
  QString createdAt;  // already formatted
  qint64 credit = 0;
  bool totpEnabled = false;
  bool operator==(const ProfileFields&) const = default;
};

// Reads the loosely typed profile answer; `fallbackUsername` stands in for a missing name.
ProfileFields profileFromMap(const QJsonObject& map, const QString& fallbackUsername);

class ProfileView : public QWidget {
  Q_OBJECT
 public:
  ProfileView(ProfileFields fields, std::function<void()> onSignOut, std::function<void()> onDeleteAccount,
              QWidget* parent = nullptr);
  const ProfileFields& fields() const { return fields_; }

 private:
  ProfileFields fields_;
};

// The PROFILE tab. Keeps nothing of its own: it shows what the profile store holds.
class ProfileTab : public QWidget {
  Q_OBJECT
 public:
  ProfileTab(StoreContainer& stores, QString username, std::function<void()> onSignOut, QWidget* parent = nullptr);
  // Shows fixed states and watches nothing (pictures of the tab).
  ProfileTab(QString username, QWidget* parent = nullptr);

  void showState(const AsyncValue<QJsonObject>& profile);
  // Asks first; deletes the account and signs out only after the user confirmed.
  QCoro::Task<void> confirmDeleteAccount();

  ProfileView* profileView() const;

 private:
  void build();

  QPointer<StoreContainer> stores_;
  QString username_;
  std::function<void()> onSignOut_;
  WidgetSlot body_;
};

}  // namespace palvex
