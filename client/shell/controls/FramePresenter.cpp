#include "controls/FramePresenter.h"

#include <QWindow>
#include <cstdlib>

#ifdef PALVEX_HAVE_XCB_SHM
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcbext.h>  // xcb_poll_for_reply

#include "controls/X11.h"
#endif

namespace palvex {

#ifdef PALVEX_HAVE_XCB_SHM
namespace {

// A server on another machine, or one built without the extension, shares no memory.
bool serverShares(xcb_connection_t* c) {
  const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
  return shm && shm->present;
}

// Whether the window's pixels are 32-bit words 0x..RRGGBB in the processor's byte order, as in
// a QImage::Format_RGB32 image; on anything else the image would not be the picture the server
// shows.
bool laidOutLikeRgb32(xcb_connection_t* c, xcb_window_t id) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST || Q_BYTE_ORDER != Q_LITTLE_ENDIAN) return false;
  const auto geometryAsked = xcb_get_geometry(c, id);
  const auto attributesAsked = xcb_get_window_attributes(c, id);
  xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(c, geometryAsked, nullptr);
  xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(c, attributesAsked, nullptr);
  const int depth = geometry ? geometry->depth : 0;
  const xcb_visualid_t visual = attributes ? attributes->visual : 0;
  std::free(geometry);
  std::free(attributes);
  if (depth != 24) return false;
  bool wordPerPixel = false;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f)) {
    if (f.data->depth == 24) wordPerPixel = f.data->bits_per_pixel == 32;
  }
  if (!wordPerPixel) return false;
  for (auto s = xcb_setup_roots_iterator(setup); s.rem; xcb_screen_next(&s)) {
    for (auto d = xcb_screen_allowed_depths_iterator(s.data); d.rem; xcb_depth_next(&d)) {
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
        if (v.data->visual_id == visual) {
          return v.data->red_mask == 0xff0000u && v.data->green_mask == 0xff00u && v.data->blue_mask == 0xffu;
        }
      }
    }
  }
  return false;
}

}  // namespace
#endif

FramePresenter::~FramePresenter() { release(); }

QImage* FramePresenter::image(QWindow* window, QSize size, bool& fresh) {
  fresh = false;
#ifdef PALVEX_HAVE_XCB_SHM
  if (!window || !window->handle() || size.isEmpty()) {
    release();
    return nullptr;
  }
  const auto id = quint32(window->winId());
  if (id == refused_) return nullptr;
  auto* c = static_cast<xcb_connection_t*>(connection_);
  if (id != window_ || size != image_.size()) {
    c = xcbConnection();
    if (!c) return nullptr;
    release();
    if (!serverShares(c) || !laidOutLikeRgb32(c, id)) {
      refused_ = id;
      return nullptr;
    }
    window_ = id;
    connection_ = c;
    if (!allocate(size)) {
      refused_ = id;
      window_ = 0;
      return nullptr;
    }
    fresh = true;
    return &image_;
  }
  if (pending_) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (!xcb_poll_for_reply(c, fence_, &reply, &error)) {
      // Not answered yet: the server is behind, and this frame waits for it as Qt's would.
      reply = xcb_get_input_focus_reply(c, xcb_get_input_focus_cookie_t{fence_}, &error);
    }
    std::free(reply);
    std::free(error);
    pending_ = false;
  }
  return &image_;
#else
  Q_UNUSED(window);
  Q_UNUSED(size);
  return nullptr;
#endif
}

bool FramePresenter::allocate(QSize size) {
#ifdef PALVEX_HAVE_XCB_SHM
  auto* c = static_cast<xcb_connection_t*>(connection_);
  const qsizetype stride = qsizetype(size.width()) * 4;
  const int id = shmget(IPC_PRIVATE, size_t(stride) * size_t(size.height()), IPC_CREAT | 0600);
  if (id < 0) return false;
  void* memory = shmat(id, nullptr, 0);
  if (memory == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return false;
  }
  const xcb_shm_seg_t segment = xcb_generate_id(c);
  xcb_generic_error_t* error = xcb_request_check(c, xcb_shm_attach_checked(c, segment, quint32(id), 1));
  // Marked for removal now, the memory goes when both sides have let go of it, however this
  // program ends.
  shmctl(id, IPC_RMID, nullptr);
  if (error) {
    std::free(error);
    shmdt(memory);
    return false;
  }
  segment_ = segment;
  memory_ = memory;
  gc_ = xcb_generate_id(c);
  const quint32 noExposures = 0;  // a put is never told back as an exposure event
  xcb_create_gc(c, gc_, window_, XCB_GC_GRAPHICS_EXPOSURES, &noExposures);
  image_ = QImage(static_cast<uchar*>(memory), size.width(), size.height(), stride, QImage::Format_RGB32);
  return true;
#else
  Q_UNUSED(size);
  return false;
#endif
}

void FramePresenter::send(const QRegion& region, QPoint at) {
#ifdef PALVEX_HAVE_XCB_SHM
  auto* c = static_cast<xcb_connection_t*>(connection_);
  if (image_.isNull()) return;
  const auto width = quint16(image_.width());
  const auto height = quint16(image_.height());
  for (const QRect& part : region) {
    const QRect r = part & image_.rect();
    if (r.isEmpty()) continue;
    xcb_shm_put_image(c, window_, gc_, width, height, quint16(r.x()), quint16(r.y()), quint16(r.width()),
                      quint16(r.height()), qint16(r.x() + at.x()), qint16(r.y() + at.y()), 24,
                      XCB_IMAGE_FORMAT_Z_PIXMAP, 0, segment_, 0);
  }
  // The server answers requests in order: the answer to this one means it has read the frame.
  fence_ = xcb_get_input_focus(c).sequence;
  pending_ = true;
  xcb_flush(c);
#else
  Q_UNUSED(region);
  Q_UNUSED(at);
#endif
}

void FramePresenter::release() {
#ifdef PALVEX_HAVE_XCB_SHM
  if (image_.isNull()) return;
  image_ = QImage();
  // Without the application its connection to the server is gone, and the server lets go of
  // everything it held for it.
  if (auto* c = static_cast<xcb_connection_t*>(connection_); c && qApp) {
    if (pending_) xcb_discard_reply(c, fence_);
    xcb_shm_detach(c, segment_);
    xcb_free_gc(c, gc_);
    xcb_flush(c);
  }
  pending_ = false;
  // The server keeps its own mapping for as long as it still reads from it.
  shmdt(memory_);
  memory_ = nullptr;
  window_ = 0;
#endif
}

}  // namespace palvex
