/*
 * Loads the logo, choosing the double-resolution asset only when the ratio exceeds 1 and that file
 * exists, and keeps it in the global pixmap cache keyed by its resource path.
 */
#include "app/Assets.h"

#include <QFile>
#include <QPixmapCache>

namespace palvex {

QPixmap logoPixmap(qreal dpr) {
  const bool twice = dpr > 1.0 && QFile::exists(QStringLiteral(":/assets/images/logo@2x.png"));
  const QString path = twice ? QStringLiteral(":/assets/images/logo@2x.png") : QString::fromLatin1(kLogoAsset);
  QPixmap pm;
  if (QPixmapCache::find(path, &pm)) return pm;
  if (!pm.load(path)) return {};
  pm.setDevicePixelRatio(twice ? 2.0 : 1.0);
  QPixmapCache::insert(path, pm);
  return pm;
}

void preloadLogo(qreal dpr) { (void)logoPixmap(dpr); }

}  // namespace palvex
