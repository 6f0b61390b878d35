/*
 * Builds a row from a caption in a fixed-width column, an optional icon with a gap after it, and a
 * value that takes all remaining width. Only the value's text can be changed later, through
 * setValue.
 */
#include "controls/InfoRow.h"

#include <QHBoxLayout>

namespace palvex {

InfoRow::InfoRow(const QString& label, const QString& value, std::optional<QColor> valueColor, std::optional<Icon> icon,
                 std::optional<TextStyle> valueStyle, QWidget* parent)
    : QWidget(parent),
      label_(new TextView(label, labelStyle(), this)),
      value_(new TextView(value, effectiveValueStyle(valueColor, valueStyle), this)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  // The fixed caption width lines up the values of rows stacked one under another.
  label_->setFixedWidth(100);
  row->addWidget(label_, 0, Qt::AlignTop);
  if (icon) {
    auto* iconView = new IconView(*icon, 18, colors::textSecondary, this);
    row->addWidget(iconView, 0, Qt::AlignTop);
    row->addSpacing(8);
  }
  QSizePolicy valuePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // Height-for-width lets a wrapping value make the row taller as the row gets narrower.
  valuePolicy.setHeightForWidth(true);
  value_->setSizePolicy(valuePolicy);
  // Stretch 1 gives the value all the width the caption and icon leave over.
  row->addWidget(value_, 1, Qt::AlignTop);
}

TextStyle InfoRow::labelStyle() { return TextStyle{fonts::nunito, 14, 400, colors::textSecondary}; }

TextStyle InfoRow::effectiveValueStyle(const std::optional<QColor>& valueColor,
                                       const std::optional<TextStyle>& valueStyle) {
  // A given style wins outright, so valueColor is ignored whenever valueStyle is set.
  if (valueStyle) return *valueStyle;
  return TextStyle{fonts::exo, 14, 500, valueColor.value_or(colors::white)};
}

void InfoRow::setValue(const QString& value) { value_->setText(value); }

}  // namespace palvex
