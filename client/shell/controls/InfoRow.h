#pragma once

#include <QWidget>
#include <optional>

#include "controls/Icons.h"
#include "controls/TextView.h"
#include "controls/Theme.h"

namespace palvex {

// A caption in a fixed 100-unit column, an optional icon, and the value taking the rest.
class InfoRow : public QWidget {
  Q_OBJECT
 public:
  InfoRow(const QString& label, const QString& value, std::optional<QColor> valueColor = {},
          std::optional<Icon> icon = {}, std::optional<TextStyle> valueStyle = {}, QWidget* parent = nullptr);

  // A given valueStyle replaces the whole default style; otherwise exo 14, weight 500, in
  // valueColor or white.
  static TextStyle effectiveValueStyle(const std::optional<QColor>& valueColor,
                                       const std::optional<TextStyle>& valueStyle);
  static TextStyle labelStyle();

  TextView* labelView() const { return label_; }
  TextView* valueView() const { return value_; }
  void setValue(const QString& value);

 private:
  TextView* label_;
  TextView* value_;
};

}  // namespace palvex
