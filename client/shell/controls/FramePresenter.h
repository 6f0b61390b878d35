#pragma once

#include <QImage>
#include <QPoint>
#include <QRegion>
#include <QtGlobal>

class QWindow;

namespace palvex {

// Sends frames straight to a window from memory shared with the X server. Qt's backing store
// waits for a round trip to the server before each paint over pixels it sent a moment earlier,
// so that the server never reads an image while it is being drawn; at 60 frames a second those
// waits, each waking the server and the program twice, cost about as much as a fifth of the
// drawing. Here the same assurance is asked for in the same message as the frame, and by the time
// the next frame is due, 16 ms later, the answer has long arrived.
//
// Only on X11 with shared memory: elsewhere `image` gives nothing and frames go through the
// backing store. What it sends lies over the window's pixels until Qt flushes its own over them
// (a repaint or an expose), so the owner sends all it shows again after either.
class FramePresenter {
 public:
  FramePresenter() = default;
  ~FramePresenter();
  FramePresenter(const FramePresenter&) = delete;
  FramePresenter& operator=(const FramePresenter&) = delete;

  // The image to draw the next frame for `window` in, `size` pixels, once the server has read
  // the last frame sent from it; null where frames cannot go this way. `fresh` is set when the
  // image was made anew, and then holds no frame yet.
  QImage* image(QWindow* window, QSize size, bool& fresh);
  // Sends `region` of the image, in its own pixels, to the window with the image's top-left
  // corner at `at`.
  void send(const QRegion& region, QPoint at);
  // Gives the image and the server's resources back.
  void release();
  bool active() const { return !image_.isNull(); }

 private:
  bool allocate(QSize size);

  QImage image_;
  void* connection_ = nullptr;  // the application's connection to the X server
  quint32 window_ = 0;
  quint32 refused_ = 0;  // a window whose pixels are not laid out like the image's
  quint32 segment_ = 0;
  quint32 gc_ = 0;
  void* memory_ = nullptr;
  unsigned int fence_ = 0;  // the request whose answer says the server has read the last frame
  bool pending_ = false;
};

}  // namespace palvex
