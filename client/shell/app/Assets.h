#pragma once

#include <QPixmap>

namespace palvex {

inline constexpr const char* kLogoAsset = ":/assets/images/logo.png";

// The logo in the variant that suits `devicePixelRatio`, through the image cache. A null
// pixmap when the asset cannot be read.
QPixmap logoPixmap(qreal devicePixelRatio);
// Warms the image cache so the first page shows the logo without a delay; failures are silent.
void preloadLogo(qreal devicePixelRatio);

}  // namespace palvex
