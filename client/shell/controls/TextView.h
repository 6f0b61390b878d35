#pragma once

#include <QTextLayout>
#include <QWidget>
#include <memory>
#include <tuple>

#include "controls/PaintCache.h"
#include "controls/Theme.h"

namespace palvex {

// Wrapping text the way the screens expect it: at word boundaries, and inside a word that is
// wider than the line (transfer ids, paths), never past its own width. Plain text only.
class TextView : public QWidget {
  Q_OBJECT
 public:
  explicit TextView(const QString& text = {}, TextStyle style = {}, QWidget* parent = nullptr);

  void setText(const QString& text);
  QString text() const { return text_; }
  // The text as it is laid out, when it differs from text() only by hints for breaking lines:
  // no-break spaces that keep words together and zero-width spaces where a line may end.
  // Empty lays out text() itself; a later setText() clears it.
  void setLayoutText(const QString& text);
  void setTextStyle(const TextStyle& style);
  const TextStyle& textStyle() const { return style_; }
  void setAlignment(Qt::Alignment alignment);
  // Caps the text at this many lines, ending the last with an ellipsis; 0 for no cap.
  void setMaxLines(int lines);

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void changeEvent(QEvent*) override;

 private:
  QString laidOutText() const;

  QString text_;
  QString layoutText_;
  TextStyle style_;
  QFont font_;
  Qt::Alignment alignment_ = Qt::AlignLeft | Qt::AlignTop;
  int maxLines_ = 0;
  // The text as laid out for the last painted width; pages repaint it on every backdrop frame.
  std::unique_ptr<QTextLayout> painted_;
  int paintedWidth_ = -1;
  // The lines as last painted, with what they were painted from.
  PaintCache<std::tuple<QString, QFont, QColor, int, int>> painting_;
};

}  // namespace palvex
