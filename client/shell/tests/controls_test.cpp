#include <QCoro/QCoroSignal>
#include <QElapsedTimer>
#include <QEnterEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTimer>
#include <QVBoxLayout>
#include <QtTest>
#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

#include "auth/ModePanelSwitcher.h"
#include "controls/AnimatedBackground.h"
#include "controls/AnimatedDotsText.h"
#include "controls/Async.h"
#include "controls/BackdropProbe.h"
#include "controls/Buttons.h"
#include "controls/Cards.h"
#include "controls/ElidedLabel.h"
#include "controls/GreetingHeader.h"
#include "controls/Icons.h"
#include "controls/InfoRow.h"
#include "controls/PaintCache.h"
#include "controls/PixelBlend.h"
#include "controls/RefreshScrollArea.h"
#include "controls/StatusChip.h"
#include "controls/TextView.h"
#include "controls/Theme.h"
#include "support/EventCounter.h"
#include "support/ImageCompare.h"

using namespace palvex;
using palvex::testing::EventCounter;
using palvex::testing::largestDifference;
using palvex::testing::windowPixels;

namespace {

void enter(QWidget* w) {
  QEnterEvent e(QPointF(5, 5), w->mapToGlobal(QPointF(5, 5)), w->mapToGlobal(QPointF(5, 5)));
  QApplication::sendEvent(w, &e);
}

void leave(QWidget* w) {
  QEvent e(QEvent::Leave);
  QApplication::sendEvent(w, &e);
}

void mouse(QWidget* w, QEvent::Type type, QPointF at = QPointF(5, 5)) {
  QMouseEvent e(type, at, w->mapToGlobal(at), Qt::LeftButton,
                type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}

void tap(QWidget* w) {
  mouse(w, QEvent::MouseButtonPress);
  mouse(w, QEvent::MouseButtonRelease);
}

// Painter warnings seen while a test runs; other messages still reach the default handler.
QStringList painterWarnings;
QtMessageHandler previousHandler = nullptr;

void catchPainterWarnings(QtMsgType type, const QMessageLogContext& context, const QString& msg) {
  if (msg.contains(QLatin1String("QPainter::"))) painterWarnings << msg;
  if (previousHandler) previousHandler(type, context, msg);
}

// What the window shows on screen, including regions only a child repainted.
QImage onScreen(QWidget* window) { return windowPixels(window).convertToFormat(QImage::Format_RGB32); }

// What the window shows once every paint it has asked for is done.
QImage settledShot(QWidget* window) {
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents();
  return onScreen(window);
}

bool sameIn(const QImage& a, const QImage& b, const QRect& area) { return a.copy(area) == b.copy(area); }

// A page over the backdrop, with a header, cards, a button and text over it.
struct BackdropPage {
  QWidget window;
  AnimatedBackground* backdrop = nullptr;
  QLabel* note = nullptr;
  GlassCard* card = nullptr;
  BackdropPage() {
    backdrop = AnimatedBackground::fillBehind(&window);
    auto* column = new QVBoxLayout(&window);
    column->addWidget(new GreetingHeader(BalanceView::of(1250), "alice"));
    auto* rows = new QWidget;
    auto* rowsColumn = new QVBoxLayout(rows);
    rowsColumn->addWidget(new InfoRow("From", "alice"));
    rowsColumn->addWidget(new InfoRow("Status", "Pending"));
    card = new GlassCard(rows);
    column->addWidget(card);
    note = new QLabel("Waiting for the receiver");
    note->setStyleSheet("color: white; background: transparent;");
    column->addWidget(note);
    column->addWidget(new PrimaryButton([] {}, ButtonDesign{"Send", {}, false, {}, 56, 24, 18}));
    column->addStretch();
    window.resize(450, 800);
  }
};

// Fixed particles, spread over the window, near its edges too.
QList<BackgroundParticle> fixedParticles() {
  QList<BackgroundParticle> particles;
  for (int i = 0; i < 15; ++i) {
    const QColor colour = i % 2 ? QColor(0x6A, 0x4C, 0x93) : QColor(0x5B, 0x6B, 0xBF);
    particles.append({(i * 0.137 + 0.01) - std::floor(i * 0.137 + 0.01),
                      (i * 0.291 + 0.02) - std::floor(i * 0.291 + 0.02), 1.5 + (i % 5) * 0.8, 0.0005, -0.0004,
                      0.4 + (i % 6) * 0.08, colour});
  }
  return particles;
}

ButtonDesign design(bool busy = false) { return ButtonDesign{"Send", {}, busy, 200.0, 56, 24, 18}; }

}  // namespace

class Trigger : public QObject {
  Q_OBJECT
 signals:
  void fired();
};

namespace {

// An action the test finishes by hand, successfully or with an error.
struct Gate {
  Trigger trigger;
  bool waiting = false;
  bool fail = false;
  int started = 0;

  SecondaryButton::Action action() {
    return [this]() -> QCoro::Task<void> {
      ++started;
      waiting = true;
      co_await qCoro(&trigger, &Trigger::fired);
      waiting = false;
      if (fail) throw std::runtime_error("upload refused");
    };
  }
  void finish() {
    QVERIFY(waiting);
    emit trigger.fired();
    QTRY_VERIFY(!waiting);
  }
};

}  // namespace

class ControlsTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    setUnhandledErrorHandler([this](std::exception_ptr e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        unhandled << QString::fromUtf8(ex.what());
      }
    });
    unhandled.clear();
  }
  void cleanup() { setUnhandledErrorHandler(nullptr); }

  void primaryButtonEnabledRule_data() {
    QTest::addColumn<bool>("hasAction");
    QTest::addColumn<bool>("busy");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<qreal>("opacity");
    QTest::newRow("action, idle") << true << false << true << 1.0;
    QTest::newRow("action, busy") << true << true << false << 0.4;
    QTest::newRow("no action") << false << false << false << 0.4;
    QTest::newRow("no action, busy") << false << true << false << 0.4;
  }

  void primaryButtonEnabledRule() {
    QFETCH(bool, hasAction);
    QFETCH(bool, busy);
    QFETCH(bool, enabled);
    QFETCH(qreal, opacity);
    int taps = 0;
    PrimaryButton button(hasAction ? std::function<void()>([&] { ++taps; }) : nullptr, design(busy));
    button.show();
    QCOMPARE(button.isEnabledForInput(), enabled);
    QCOMPARE(button.isWorking(), busy);
    QCOMPARE(button.contentOpacity(), opacity);
    tap(&button);
    QCOMPARE(taps, enabled ? 1 : 0);
    // A disabled button sees no hover at all: no sheen and no stronger glow.
    enter(&button);
    QCOMPARE(button.isHovered(), enabled);
    QCOMPARE(button.isSheenRunning(), enabled);
    QCOMPARE(button.glowTarget(), enabled ? 1.0 : 0.0);
  }

  void primaryButtonTapDoesNotChangeItsState() {
    int taps = 0;
    PrimaryButton button([&] { ++taps; }, design());
    button.show();
    tap(&button);
    tap(&button);
    QCOMPARE(taps, 2);
    QVERIFY(!button.isWorking());
    QVERIFY(!button.isPressed());
  }

  void pressScalesAndReleaseOutsideIsNoTap() {
    int taps = 0;
    PrimaryButton button([&] { ++taps; }, design());
    button.show();
    mouse(&button, QEvent::MouseButtonPress);
    QVERIFY(button.isPressed());
    QCOMPARE(button.scaleTarget(), 0.97);
    QTRY_COMPARE(button.currentScale(), 0.97);
    mouse(&button, QEvent::MouseButtonRelease, QPointF(500, 500));
    QVERIFY(!button.isPressed());
    QCOMPARE(taps, 0);
    QTRY_COMPARE(button.currentScale(), 1.0);
  }

  void leavingStopsTheSheenAndTheNextHoverStartsFromTheLeft() {
    PrimaryButton button([] {}, design());
    button.show();
    enter(&button);
    QTRY_VERIFY(button.sheenValue() > 0.2);
    leave(&button);
    QVERIFY(!button.isHovered());
    QVERIFY(!button.isSheenRunning());
    QCOMPARE(button.sheenValue(), 0.0);
    enter(&button);
    QVERIFY(button.isSheenRunning());
    QVERIFY(button.sheenValue() < 0.2);
  }

  void sheenRunsBackAndForth() {
    PrimaryButton button([] {}, design());
    button.show();
    enter(&button);
    QTRY_VERIFY_WITH_TIMEOUT(button.sheenValue() > 0.9, 2000);
    QTRY_VERIFY_WITH_TIMEOUT(button.sheenValue() < 0.5, 2000);
    QVERIFY(button.isSheenRunning());
  }

  void unboundedWidthTakesTheParentsWidth() {
    QWidget parent;
    auto* layout = new QVBoxLayout(&parent);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* button =
        new PrimaryButton([] {}, ButtonDesign{"Go", {}, false, std::numeric_limits<qreal>::infinity(), 56, 24, 18});
    layout->addWidget(button);
    parent.resize(333, 100);
    parent.show();
    QTRY_COMPARE(button->width(), 333);
    QCOMPARE(button->height(), 56);
  }

  void secondaryButtonShowsItselfWorkingWhileItsActionRuns() {
    Gate gate;
    SecondaryButton button(gate.action(), design());
    button.show();
    QCOMPARE(button.contentOpacity(), 1.0);
    tap(&button);
    QVERIFY(button.isRunning());
    QVERIFY(button.isWorking());
    tap(&button);  // ignored while working
    QCOMPARE(gate.started, 1);
    // Hover and press stay active while working.
    enter(&button);
    QVERIFY(button.isHovered());
    gate.finish();
    QVERIFY(!button.isRunning());
    QVERIFY(!button.isWorking());
    QVERIFY(unhandled.isEmpty());
  }

  void failingSecondaryActionEndsWithTheCaptionAndReportsTheError() {
    Gate gate;
    gate.fail = true;
    SecondaryButton button(gate.action(), design());
    button.show();
    tap(&button);
    QVERIFY(button.isRunning());
    gate.finish();
    QVERIFY(!button.isRunning());
    QVERIFY(!button.isWorking());
    QCOMPARE(unhandled, QStringList{"upload refused"});
    tap(&button);  // usable again
    QCOMPARE(gate.started, 2);
    gate.fail = false;
    gate.finish();
  }

  void secondaryButtonBusyOrWithoutActionIgnoresTaps() {
    Gate gate;
    SecondaryButton busy(gate.action(), design(true));
    busy.show();
    tap(&busy);
    QCOMPARE(gate.started, 0);
    QVERIFY(busy.isWorking());
    QVERIFY(!busy.isRunning());
    SecondaryButton none(nullptr, design());
    none.show();
    tap(&none);
    QVERIFY(!none.isRunning());
  }

  void secondaryButtonGoneBeforeItsActionEndsChangesNothing() {
    for (bool fail : {false, true}) {
      Gate gate;
      gate.fail = fail;
      auto* button = new SecondaryButton(gate.action(), design());
      button->show();
      tap(button);
      delete button;
      gate.finish();
      QCOMPARE(unhandled.size(), fail ? 1 : 0);
      unhandled.clear();
    }
  }

  // What the work gives, and whether its widget still exists when it ends, decide which callback
  // runs: none once the widget has gone, not even for a failure.
  void continuationRunsOnlyWhileItsContextLives_data() {
    QTest::addColumn<bool>("fails");
    QTest::addColumn<bool>("withErrorPath");
    QTest::addColumn<bool>("contextGone");
    QTest::addColumn<QStringList>("seen");
    QTest::addColumn<QStringList>("reported");
    QTest::newRow("value") << false << true << false << QStringList{"value 42"} << QStringList{};
    QTest::newRow("failure") << true << true << false << QStringList{"error refused"} << QStringList{};
    QTest::newRow("failure, no error path") << true << false << false << QStringList{} << QStringList{"refused"};
    QTest::newRow("value, context gone") << false << true << true << QStringList{} << QStringList{};
    QTest::newRow("failure, context gone") << true << true << true << QStringList{} << QStringList{};
    QTest::newRow("failure, no error path, context gone") << true << false << true << QStringList{} << QStringList{};
  }
  void continuationRunsOnlyWhileItsContextLives() {
    QFETCH(bool, fails);
    QFETCH(bool, withErrorPath);
    QFETCH(bool, contextGone);
    QFETCH(QStringList, seen);
    QFETCH(QStringList, reported);
    Trigger trigger;
    auto work = [](Trigger* t, bool failing) -> QCoro::Task<int> {
      co_await qCoro(t, &Trigger::fired);
      if (failing) throw std::runtime_error("refused");
      co_return 42;
    };
    auto context = std::make_unique<QObject>();
    QStringList got;
    auto onValue = [&got](int v) { got << QStringLiteral("value %1").arg(v); };
    auto onError = [&got](std::exception_ptr e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        got << QStringLiteral("error ") + QString::fromUtf8(ex.what());
      }
    };
    QCoro::Task<void> done = withErrorPath ? continueIn(context.get(), work(&trigger, fails), onValue, onError)
                                           : continueIn(context.get(), work(&trigger, fails), onValue);
    if (contextGone) context.reset();
    QVERIFY(!done.isReady());
    emit trigger.fired();
    QTRY_VERIFY(done.isReady());
    QCOMPARE(got, seen);
    QCOMPARE(unhandled, reported);
  }

  // A callback that starts a further step hands it back: the whole ends after that step, whose
  // own continuation is bound to the context again; a failing callback is reported.
  void continuationChainsAFurtherStep() {
    Trigger first, second;
    auto wait = [](Trigger* t) -> QCoro::Task<void> { co_await qCoro(t, &Trigger::fired); };
    QObject context;
    QStringList seen;
    QCoro::Task<void> done = continueIn(&context, wait(&first), [&] {
      seen << "first";
      return continueIn(&context, wait(&second), [&] { seen << "second"; });
    });
    emit first.fired();
    QTRY_COMPARE(seen, QStringList{"first"});
    QVERIFY(!done.isReady());
    emit second.fired();
    QTRY_VERIFY(done.isReady());
    QCOMPARE(seen, (QStringList{"first", "second"}));
    QVERIFY(unhandled.isEmpty());

    QCoro::Task<void> failing =
        continueIn(&context, alreadyDone(), [] { throw std::runtime_error("callback failed"); });
    QTRY_VERIFY(failing.isReady());
    QCOMPARE(unhandled, QStringList{"callback failed"});
  }

  void hexagonNetworkNumbersFor450x800() {
    const HexagonNetwork net = computeHexagonNetwork(450, 800);
    QCOMPARE(qRound(net.spacing * 100), 6928);
    QCOMPARE(net.cols, 7);
    QCOMPARE(net.rows, 14);
    // Rows 0..13 fit the height bound; even rows hold 8 centres, odd rows 7.
    QCOMPARE(int(net.centres.size()), 7 * 8 + 7 * 7);
    QCOMPARE(net.centres.front(), QPointF(0, 40));
    QCOMPARE(net.centres[8].x(), net.spacing / 2);
    QCOMPARE(net.centres.back().y(), 60.0 * 13 + 40);
    for (const QPointF& c : net.centres) {
      QVERIFY(c.x() >= -40 && c.x() <= 490);
      QVERIFY(c.y() >= -40 && c.y() <= 840);
    }
    QVERIFY(net.visibleCount() < int(net.centres.size()));
    QVERIFY(net.visibleCount() > int(net.centres.size()) / 3);
  }

  void hexagonNetworkIsDeterministicAndConnected() {
    const HexagonNetwork a = computeHexagonNetwork(450, 800);
    const HexagonNetwork b = computeHexagonNetwork(450.7, 800.2);  // same whole-number seed
    QCOMPARE(a.visible, b.visible);
    const HexagonNetwork other = computeHexagonNetwork(451, 800);
    QVERIFY(other.visible != a.visible);
    // What is left stays one piece: every visible centre reaches the first one.
    std::vector<size_t> stack;
    std::vector<bool> seen(a.centres.size());
    for (size_t i = 0; i < a.centres.size(); ++i) {
      if (a.visible[i]) {
        stack.push_back(i);
        seen[i] = true;
        break;
      }
    }
    int reached = int(stack.size());
    while (!stack.empty()) {
      const size_t c = stack.back();
      stack.pop_back();
      for (size_t n = 0; n < a.centres.size(); ++n) {
        const QPointF d = a.centres[c] - a.centres[n];
        if (!seen[n] && a.visible[n] && std::hypot(d.x(), d.y()) < 72) {
          seen[n] = true;
          ++reached;
          stack.push_back(n);
        }
      }
    }
    QCOMPARE(reached, a.visibleCount());
  }

  void particleWrapAround_data() {
    QTest::addColumn<qreal>("x");
    QTest::addColumn<qreal>("dx");
    QTest::addColumn<qreal>("expected");
    QTest::newRow("past the right edge") << 0.9995 << 0.001 << 0.0;
    QTest::newRow("past the left edge") << 0.0002 << -0.001 << 1.0;
    QTest::newRow("inside") << 0.5 << 0.001 << 0.501;
    QTest::newRow("exactly 1 stays") << 0.999 << 0.001 << 1.0;
  }

  void particleWrapAround() {
    QFETCH(qreal, x);
    QFETCH(qreal, dx);
    QFETCH(qreal, expected);
    BackgroundParticle p{x, x, 2, dx, dx, 0.5, Qt::white};
    moveParticle(p);
    QVERIFY(qAbs(p.x - expected) < 1e-9);
    QVERIFY(qAbs(p.y - expected) < 1e-9);
  }

  void particlesAreDrawnInTheirRanges() {
    QRandomGenerator random(7);
    for (int i = 0; i < 200; ++i) {
      const BackgroundParticle p = makeParticle(random);
      QVERIFY(p.x >= 0 && p.x < 1 && p.y >= 0 && p.y < 1);
      QVERIFY(p.radius >= 1.5 && p.radius < 5);
      QVERIFY(qAbs(p.dx) <= 0.001 && qAbs(p.dy) <= 0.001);
      QVERIFY(p.opacity >= 0.4 && p.opacity < 0.9);
      QVERIFY(p.colour == QColor(0x6A, 0x4C, 0x93) || p.colour == QColor(0x5B, 0x6B, 0xBF));
    }
    AnimatedBackground background;
    QCOMPARE(background.particles().size(), 15);
  }

  void backgroundAnimatesOnlyWhileShown() {
    AnimatedBackground background;
    QVERIFY(!background.isAnimating());
    background.show();
    QVERIFY(background.isAnimating());
    background.hide();
    QVERIFY(!background.isAnimating());
  }

  // The particles come from images painted once for each of a few places inside a pixel: each is
  // the painter's own circle with its centre on the nearest of those places (1/16 of a pixel
  // away at most), pixel for pixel. Random particles of every size and place, at scales 1 and 2,
  // some cut by the canvas's edges.
  void particleImagesAreThePaintersCircles() {
    QRandomGenerator random(23);
    const QSizeF canvas(120, 90);
    int largest = 0;
    for (qreal dpr : {1.0, 2.0}) {
      for (int n = 0; n < 200; ++n) {
        BackgroundParticle p = makeParticle(random);
        p.x = random.generateDouble() * 1.1 - 0.05;
        p.y = random.generateDouble() * 1.1 - 0.05;
        QImage exact(QSize(qCeil(canvas.width() * dpr), qCeil(canvas.height() * dpr)),
                     QImage::Format_ARGB32_Premultiplied);
        exact.setDevicePixelRatio(dpr);
        exact.fill(QColor(0x0A, 0x0A, 0x0F));
        QImage drawn = exact.copy();
        {
          QPainter q(&exact);
          q.setRenderHint(QPainter::Antialiasing);
          q.setPen(Qt::NoPen);
          QColor c = p.colour;
          c.setAlphaF(float(p.opacity));
          q.setBrush(c);
          auto onGrid = [&](qreal units) {
            return qreal(qRound64(units * dpr * kParticlePhases)) / kParticlePhases / dpr;
          };
          q.drawEllipse(QPointF(onGrid(p.x * canvas.width()), onGrid(p.y * canvas.height())), p.radius, p.radius);
        }
        const QList<BackgroundParticle> one{p};
        ParticlePainter painter(one);
        {
          QPainter q(&drawn);
          q.scale(1 / dpr, 1 / dpr);
          painter.paint(q, canvas, dpr);
        }
        largest = qMax(largest, largestDifference(exact, drawn));
      }
    }
    QVERIFY2(largest == 0, qPrintable(QString::number(largest)));
  }

  // The hand blends against QPainter on the same pixels: every row length from empty past two
  // blocks of eight (the wide loop, the narrow one and the single pixels at the end), random
  // pixels with fully clear, fully opaque and faint ones among them.
  void handBlendsEqualThePainters() {
    QRandomGenerator random(11);
    auto pick = [&random](quint32 alphaOf) {
      const quint32 a = alphaOf;
      const quint32 colour = random.generate() | 0xff000000u;
      return byteMul(colour, a);
    };
    for (int count = 0; count <= 21; ++count) {
      QImage under(qMax(count, 1), 1, QImage::Format_RGB32);
      QImage over(qMax(count, 1), 1, QImage::Format_ARGB32_Premultiplied);
      QByteArray mask(qMax(count, 1), 0);
      under.fill(Qt::black);
      over.fill(Qt::transparent);
      const quint32 edge[] = {0, 255, 1, 254};
      for (int i = 0; i < count; ++i) {
        reinterpret_cast<quint32*>(under.scanLine(0))[i] = random.generate() | 0xff000000u;
        const quint32 a = i < 4 ? edge[i] : random.bounded(256u);
        reinterpret_cast<quint32*>(over.scanLine(0))[i] = pick(a);
        mask[i] = char(i % 5 == 0 ? edge[(i / 5) % 4] : random.bounded(256u));
      }
      const quint32 colour = 0xff3b82f6u;

      // Premultiplied pixels over the layers, as the particles are laid over them.
      QImage painted = under.copy();
      {
        QPainter p(&painted);
        p.drawImage(0, 0, over);
      }
      QImage hand = under.copy();
      sourceOverInto(reinterpret_cast<quint32*>(hand.scanLine(0)),
                     reinterpret_cast<const quint32*>(under.constScanLine(0)),
                     reinterpret_cast<const quint32*>(over.constScanLine(0)), count);
      QCOMPARE(largestDifference(hand, painted), 0);

      // A glow given as coverage against the same glow as premultiplied pixels.
      QImage glow(qMax(count, 1), 1, QImage::Format_ARGB32_Premultiplied);
      glow.fill(Qt::transparent);
      for (int i = 0; i < count; ++i)
        reinterpret_cast<quint32*>(glow.scanLine(0))[i] = byteMul(colour, quint8(mask[i]));
      painted = under.copy();
      {
        QPainter p(&painted);
        p.drawImage(0, 0, glow);
      }
      hand = under.copy();
      sourceOverMask(reinterpret_cast<quint32*>(hand.scanLine(0)), reinterpret_cast<const quint8*>(mask.constData()),
                     count, colour);
      QCOMPARE(largestDifference(hand, painted), 0);
    }
  }

  void handComposedFrameEqualsPaintedLayers_data() {
    QTest::addColumn<qreal>("motion");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::newRow("start") << 0.0 << 450 << 800;
    QTest::newRow("a third") << 0.33 << 450 << 800;
    QTest::newRow("half") << 0.5 << 450 << 800;
    QTest::newRow("late") << 0.87 << 450 << 800;
    // Widths that leave rows ending inside a block of eight and four pixels.
    QTest::newRow("odd size") << 0.61 << 437 << 613;
    QTest::newRow("narrow") << 0.12 << 351 << 401;
  }

  // A repaint of the backdrop puts its layers together by hand, band by band; that must be, pixel
  // for pixel, what a painter gives drawing the same layers one over another.
  void handComposedFrameEqualsPaintedLayers() {
    QFETCH(qreal, motion);
    QFETCH(int, width);
    QFETCH(int, height);
    BackdropPage page;
    page.window.resize(width, height);
    page.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page.window));
    QTRY_VERIFY(BackdropProbe::framesDrawn(page.backdrop) > 2);
    page.backdrop->setParticles(fixedParticles());
    page.backdrop->setMotion(motion);
    const QImage hand = BackdropProbe::composedFrame(page.backdrop);
    const QImage painted = BackdropProbe::paintedFrame(page.backdrop);
    QCOMPARE(hand.size(), QSize(qCeil(width * hand.devicePixelRatio()), qCeil(height * hand.devicePixelRatio())));
    QCOMPARE(largestDifference(hand, painted), 0);
  }

  // Most frames ask for a repaint only where they differ from the last one (around the
  // particles, and where a glow lies when it has moved by a pixel). After many such frames, and
  // after each kind of change over the backdrop while it moves, the window shows what a full
  // repaint of it gives.
  void partialFramesShowTheWholePicture_data() {
    QTest::addColumn<QString>("change");
    QTest::newRow("nothing") << "nothing";
    QTest::newRow("a text changes") << "text";
    QTest::newRow("a card hides") << "hide";
    QTest::newRow("a label moves") << "move";
    QTest::newRow("a label goes") << "delete";
  }

  void partialFramesShowTheWholePicture() {
    QFETCH(QString, change);
    // On a scale between whole numbers Qt repaints the place a widget left without the row or
    // column of device pixels its edge half covered (whatever lies under it: the painter's path
    // through the backdrop's layers leaves the same): a limit of the widget system.
    const qreal scale = qApp->devicePixelRatio();
    if (scale != std::floor(scale) && (change == "hide" || change == "delete"))
      QSKIP("Qt leaves the half-covered edge of a widget that went");
    BackdropPage page;
    page.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page.window));
    // Particles that move a good way each frame, so the changed parts are not trivial.
    QList<BackgroundParticle> fast = fixedParticles();
    for (BackgroundParticle& p : fast) {
      p.dx *= 4;
      p.dy *= 4;
    }
    page.backdrop->setParticles(fast);
    const QRegion whole(page.backdrop->rect());
    auto partialFrames = [&](int frames) {
      int partial = 0;
      int seen = BackdropProbe::framesDrawn(page.backdrop);
      const int until = seen + frames;
      while (BackdropProbe::framesDrawn(page.backdrop) < until) {
        if (!QTest::qWaitFor([&] { return BackdropProbe::framesDrawn(page.backdrop) > seen; })) return -1;
        seen = BackdropProbe::framesDrawn(page.backdrop);
        const QRegion part = BackdropProbe::lastFramePart(page.backdrop);
        if (!part.isEmpty() && part != whole) ++partial;
      }
      return partial;
    };
    QVERIFY(partialFrames(30) > 10);
    if (change == "text") page.note->setText("The receiver accepted");
    if (change == "hide") page.card->hide();
    if (change == "move") page.note->move(page.note->pos() + QPoint(37, 91));
    if (change == "delete") delete page.note;
    QVERIFY(partialFrames(30) > 10);
    // Still, so the picture on screen and a full repaint show the same moment.
    BackdropProbe::holdStill(true);
    const int frames = BackdropProbe::framesDrawn(page.backdrop);
    QTRY_VERIFY(BackdropProbe::framesDrawn(page.backdrop) > frames + 2);
    const int difference = largestDifference(settledShot(&page.window), page.window.grab().toImage());
    BackdropProbe::holdStill(false);
    QCOMPARE(difference, 0);
  }

  // The glows are placed anew only after drifting a few pixels. Such a step, wherever in the
  // motion it falls, must change no pixel of the backdrop by more than the smallest step, of one
  // pixel, does: the picture moves as smoothly as at the display's rate.
  void aGlowStepChangesNoPixelMoreThanAOnePixelMove() {
    BackdropPage page;
    page.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page.window));
    page.backdrop->setParticles(fixedParticles());
    // The largest change of any pixel when the fastest glow (the first one, downwards: 0.1 x
    // 2.3 pi of the height per unit of motion) moves by `pixels`, over the whole motion.
    auto largestChange = [&](int pixels) {
      const qreal step = pixels / (0.1 * 2.3 * M_PI * page.backdrop->height());
      int largest = 0;
      for (qreal motion = 0; motion < 1; motion += 0.0371) {
        page.backdrop->setMotion(motion);
        const QImage before = BackdropProbe::composedFrame(page.backdrop);
        page.backdrop->setMotion(motion + step);
        largest = qMax(largest, largestDifference(before, BackdropProbe::composedFrame(page.backdrop)));
      }
      return largest;
    };
    const int onePixel = largestChange(1);
    const int glowStep = largestChange(AnimatedBackground::kGlowStep);
    // On a scale between whole numbers a move of one unit lands on one or two device pixels, so a
    // step may change a pixel by one more than the smallest move; five steps of 255 stay unseen.
    const int allowed = page.backdrop->devicePixelRatioF() == std::floor(page.backdrop->devicePixelRatioF())
                            ? onePixel
                            : qMin(onePixel + 1, 5);
    QVERIFY2(glowStep > 0 && glowStep <= allowed && onePixel <= 3,
             qPrintable(QStringLiteral("%1 against %2").arg(glowStep).arg(onePixel)));
  }

  // A label that keeps its painting as a picture must show, after every kind of change, what an
  // uncached label in the same state paints.
  void keptLabelPaintingFollowsEveryChange_data() {
    QTest::addColumn<QString>("change");
    for (const char* c : {"text", "colour", "font", "width", "alignment", "elided text"})
      QTest::newRow(c) << QString::fromLatin1(c);
  }

  void keptLabelPaintingFollowsEveryChange() {
    QFETCH(QString, change);
    const bool elided = change == "elided text";
    auto make = [&] {
      QLabel* label = elided ? new ElidedLabel : new QLabel;
      label->setTextFormat(Qt::PlainText);
      label->setText(QStringLiteral("Hello, bob"));
      label->resize(elided ? 90 : 240, 40);
      applyTextStyle(label, TextStyle{fonts::exo, 16, 600, colors::white});
      return std::unique_ptr<QLabel>(label);
    };
    auto apply = [&](QLabel* label) {
      if (change == "text" || change == "elided text") label->setText(QStringLiteral("Hello, Maximiliane Wolkenstein"));
      if (change == "colour") applyTextStyle(label, TextStyle{fonts::exo, 16, 600, colors::primary});
      if (change == "font") applyTextStyle(label, TextStyle{fonts::nunito, 20, 400, colors::white});
      if (change == "width") label->resize(60, 40);
      if (change == "alignment") label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    };
    auto picture = [](QLabel* label) { return label->grab().toImage(); };
    std::unique_ptr<QLabel> kept = make();
    // The same label painting itself as QLabel does, with nothing kept.
    std::unique_ptr<QLabel> plain = make();
    delete plain->findChild<QObject*>(QStringLiteral("palvexLabelPainting"));
    const QImage first = picture(kept.get());
    if (!elided) QCOMPARE(largestDifference(first, picture(plain.get())), 0);
    apply(kept.get());
    apply(plain.get());
    std::unique_ptr<QLabel> fresh = make();
    apply(fresh.get());
    const QImage changed = picture(kept.get());
    QVERIFY2(largestDifference(first, changed) > 0, "the change shows");
    QCOMPARE(largestDifference(changed, picture(fresh.get())), 0);
    if (!elided) QCOMPARE(largestDifference(changed, picture(plain.get())), 0);
  }

  // Held still, the frames go on and ask for nothing to be repainted.
  void stillFramesRepaintNothing() {
    BackdropPage page;
    int cardPaints = 0;
    EventCounter counter(page.card, QEvent::Paint, &cardPaints);
    page.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page.window));
    BackdropProbe::holdStill(true);
    int frames = BackdropProbe::framesDrawn(page.backdrop);
    QTRY_VERIFY(BackdropProbe::framesDrawn(page.backdrop) > frames + 2);
    QCoreApplication::sendPostedEvents();
    cardPaints = 0;
    frames = BackdropProbe::framesDrawn(page.backdrop);
    QTRY_VERIFY(BackdropProbe::framesDrawn(page.backdrop) > frames + 10);
    const QRegion part = BackdropProbe::lastFramePart(page.backdrop);
    BackdropProbe::holdStill(false);
    QVERIFY(part.isEmpty());
    QCOMPARE(cardPaints, 0);
  }

  // Hidden, the backdrop draws nothing; shown again, its motion goes on from where it stood.
  void backdropRestsWhileHidden() {
    BackdropPage page;
    page.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page.window));
    QTRY_VERIFY(BackdropProbe::framesDrawn(page.backdrop) > 5);
    page.window.hide();
    const int frames = BackdropProbe::framesDrawn(page.backdrop);
    const qreal motion = page.backdrop->motion();
    QVERIFY(!page.backdrop->isAnimating());
    QTest::qWait(1500);  // the span that a running motion would have moved on by 0.125
    QCOMPARE(BackdropProbe::framesDrawn(page.backdrop), frames);
    QCOMPARE(page.backdrop->motion(), motion);
    page.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page.window));
    QTRY_VERIFY(BackdropProbe::framesDrawn(page.backdrop) > frames);
    QVERIFY(page.backdrop->isAnimating());
    QVERIFY(qAbs(page.backdrop->motion() - motion) < 0.1);
  }

  void dotsCycle_data() {
    QTest::addColumn<qreal>("value");
    QTest::addColumn<QString>("shown");
    QTest::newRow("start") << 0.0 << "Encrypting file....";
    QTest::newRow("first quarter end") << 0.2499 << "Encrypting file....";
    QTest::newRow("second") << 0.25 << "Encrypting file.....";
    QTest::newRow("third") << 0.6 << "Encrypting file......";
    QTest::newRow("fourth") << 0.99 << "Encrypting file.......";
  }

  void dotsCycle() {
    QFETCH(qreal, value);
    QFETCH(QString, shown);
    AnimatedDotsText dots("Encrypting file...");
    dots.setValue(value);
    QCOMPARE(dots.shownText(), shown);
  }

  void dotsRunWhileShown() {
    AnimatedDotsText dots("Uploading");
    dots.show();
    QVERIFY(dots.isAnimating());
    QTRY_VERIFY_WITH_TIMEOUT(dots.shownText().endsWith("...."), 2000);
    QTRY_VERIFY_WITH_TIMEOUT(dots.shownText() == "Uploading.", 2000);
  }

  void infoRowStyleRule() {
    const TextStyle own{fonts::nunito, 14, 600, colors::orange};
    QCOMPARE(InfoRow::effectiveValueStyle({}, {}), (TextStyle{fonts::exo, 14, 500, colors::white}));
    QCOMPARE(InfoRow::effectiveValueStyle(colors::green, {}), (TextStyle{fonts::exo, 14, 500, colors::green}));
    QCOMPARE(InfoRow::effectiveValueStyle(colors::green, own), own);
    InfoRow row("Status", "Pending", colors::green, {}, own);
    QCOMPARE(row.valueView()->textStyle(), own);
  }

  void infoRowWrapsTheValueRightOfTheLabelColumn() {
    QWidget holder;
    auto* layout = new QVBoxLayout(&holder);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* row = new InfoRow("Transfer ID", "3f2a9c1e-77b4-4c52-9a0e-0d5b6e8f1a243f2a9c1e-77b4-4c52-9a0e", {},
                            Icons::lockOutline);
    layout->addWidget(row);
    layout->addStretch(1);
    holder.resize(300, 200);
    holder.show();
    QTRY_COMPARE(row->labelView()->width(), 100);
    QVERIFY(row->valueView()->x() >= 100 + 18 + 8);
    QVERIFY(row->valueView()->geometry().right() < 300);
    QVERIFY(row->valueView()->height() > row->labelView()->height());
  }

  void textViewWrapsInsideLongWordsAndCapsItsLines() {
    const QString id = "3f2a9c1e77b44c529a0e0d5b6e8f1a243f2a9c1e77b44c529a0e";
    TextView text(id, TextStyle{fonts::nunito, 14, 400, colors::white});
    const int oneLine = text.heightForWidth(10000);
    QVERIFY(text.heightForWidth(120) >= 3 * oneLine);  // one word, still wrapped
    text.setMaxLines(2);
    QCOMPARE(text.heightForWidth(120), text.heightForWidth(10000) * 2);
    text.resize(120, text.heightForWidth(120));
    text.show();
    QVERIFY(!text.grab().isNull());  // paints the elided form without trouble
    text.setText("short");
    QCOMPARE(text.heightForWidth(120), oneLine);
  }

  void chipForm_data() {
    QTest::addColumn<RequestStatus>("status");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QColor>("colour");
    QTest::newRow("pending") << RequestStatus::pending << "Pending" << QColor(0xFF9800);
    QTest::newRow("accepted") << RequestStatus::accepted << "Accepted" << QColor(0x2196F3);
    QTest::newRow("rejected") << RequestStatus::rejected << "Rejected" << QColor(0xF44336);
    QTest::newRow("uploaded") << RequestStatus::uploaded << "Uploaded" << QColor(0x4CAF50);
    QTest::newRow("downloaded") << RequestStatus::downloaded << "Downloaded" << QColor(0x009688);
    QTest::newRow("insufficient") << RequestStatus::insufficientTokens << "Insufficient tokens" << QColor(0x9C27B0);
  }

  void chipForm() {
    QFETCH(RequestStatus, status);
    QFETCH(QString, label);
    QFETCH(QColor, colour);
    QCOMPARE(statusChipLook(status), (StatusLook{label, colour}));
  }

  void chipTextVariants_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("listLabel");
    QTest::addColumn<QColor>("listColour");
    QTest::addColumn<QString>("cardLabel");
    QTest::addColumn<QColor>("cardColour");
    const QColor white(0xFFFFFF);
    QTest::newRow("Pending") << "Pending"
                             << "Pending" << white << "Pending" << QColor(0xFF9800);
    QTest::newRow("pending") << "pending"
                             << "pending" << white << "Pending" << QColor(0xFF9800);
    QTest::newRow("accepted") << "accepted"
                              << "Accepted" << QColor(0x2196F3) << "Accepted" << QColor(0x2196F3);
    QTest::newRow("REJECTED") << "REJECTED"
                              << "REJECTED" << white << "Rejected" << QColor(0xF44336);
    QTest::newRow("UPLOADED") << "UPLOADED"
                              << "Uploaded" << QColor(0x4CAF50) << "Uploaded" << QColor(0x4CAF50);
    QTest::newRow("downloaded") << "downloaded"
                                << "Downloaded" << QColor(0x009688) << "Downloaded" << QColor(0x009688);
    QTest::newRow("insufficient_tokens") << "insufficient_tokens"
                                         << "insufficient_tokens" << white << "insufficient_tokens" << QColor(0x9C27B0);
    QTest::newRow("empty") << ""
                           << "" << white << "" << QColor(0x9C27B0);
  }

  void chipTextVariants() {
    QFETCH(QString, text);
    QFETCH(QString, listLabel);
    QFETCH(QColor, listColour);
    QFETCH(QString, cardLabel);
    QFETCH(QColor, cardColour);
    QCOMPARE(listStatusLook(text), (StatusLook{listLabel, listColour}));
    QCOMPARE(cardStatusLook(text), (StatusLook{cardLabel, cardColour}));
  }

  void elevatedCardIs85PercentOfTheWindow() {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* holder = new QWidget;
    auto* inner = new QHBoxLayout(holder);
    auto* card = new ElevatedCard(new QWidget);
    inner->addWidget(card);
    layout->addWidget(holder);
    window.resize(450, 800);
    window.show();
    QTRY_COMPARE(card->cardWidth(), 382.5);
    window.resize(500, 800);
    QTRY_COMPARE(card->cardWidth(), 425.0);
    QCOMPARE(card->width(), 425);
  }

  void buttonOnCardRepaintsAloneWithItsGlow_data() {
    QTest::addColumn<bool>("fadingPage");
    QTest::newRow("page") << false;
    QTest::newRow("page fading in") << true;
  }

  // A button on a card on a page, as on the dashboard: hovering and pressing repaint the button
  // alone, and its glow below it must follow without the painter refusing the device.
  void buttonOnCardRepaintsAloneWithItsGlow() {
    QFETCH(bool, fadingPage);
    painterWarnings.clear();
    previousHandler = qInstallMessageHandler(catchPainterWarnings);
    auto restore = qScopeGuard([] { qInstallMessageHandler(previousHandler); });

    QWidget window;
    window.setAutoFillBackground(true);
    QPalette dark = window.palette();
    dark.setColor(QPalette::Window, QColor(0x10, 0x10, 0x18));
    window.setPalette(dark);
    auto* outer = new QVBoxLayout(&window);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* page = new QWidget;
    outer->addWidget(page);
    if (fadingPage) {
      auto* fade = new QGraphicsOpacityEffect(page);
      fade->setOpacity(1);
      page->setGraphicsEffect(fade);
    }
    auto* column = new QVBoxLayout(page);
    auto* inner = new QWidget;
    auto* cardColumn = new QVBoxLayout(inner);
    cardColumn->setContentsMargins(24, 24, 24, 24);
    auto* button = new PrimaryButton([] {}, ButtonDesign{"Send", {}, false, {}, 56, 24, 18});
    cardColumn->addWidget(button);
    auto* card = new ElevatedCard(inner);
    column->addWidget(card, 0, Qt::AlignHCenter);
    column->addStretch();
    window.resize(450, 800);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    const QRect face(button->mapTo(&window, QPoint(0, 0)), button->size());
    // The glow's edge just below the bar, still inside the card.
    const QRect below(face.left() + 40, face.bottom() + 4, face.width() - 80, 12);
    QVERIFY(QRect(card->mapTo(&window, QPoint(0, 0)), card->size()).contains(below));
    const QImage resting = settledShot(&window);
    QVERIFY(!sameIn(resting, QImage(resting.size(), resting.format()), below));

    enter(button);
    QTRY_COMPARE(button->currentGlow(), 1.0);
    const QImage hovered = settledShot(&window);
    QVERIFY(!sameIn(resting, hovered, face));
    QVERIFY(!sameIn(resting, hovered, below));

    mouse(button, QEvent::MouseButtonPress, QPointF(20, 20));
    QTRY_COMPARE(button->currentScale(), 0.97);
    const QImage pressed = settledShot(&window);
    QVERIFY(!sameIn(hovered, pressed, face));
    mouse(button, QEvent::MouseButtonRelease, QPointF(20, 20));
    leave(button);
    QTRY_COMPARE(button->currentGlow(), 0.0);
    QTRY_COMPARE(button->currentScale(), 1.0);
    QVERIFY(sameIn(resting, settledShot(&window), below));

    // A hidden button leaves no glow behind; the card keeps its size, so its plain fill shows.
    QSizePolicy keepSize = button->sizePolicy();
    keepSize.setRetainSizeWhenHidden(true);
    button->setSizePolicy(keepSize);
    button->hide();
    const QImage hidden = settledShot(&window);
    QImage plainFill(below.size(), hidden.format());
    plainFill.fill(hidden.pixel(face.center()));
    QCOMPARE(hidden.copy(below), plainFill);
    button->show();
    QVERIFY(sameIn(resting, settledShot(&window), below));

    QCOMPARE(painterWarnings, QStringList());
  }

  // The dashboard's buttons sit in a row without any margin, on a card with little room. Their
  // glows must still be drawn whole: around a button in a tight row it is the glow that the same
  // button casts with room all around, and on a card it reaches on past the card's edge.
  void buttonGlowIsDrawnWhole() {
    QWidget window;
    window.setAutoFillBackground(true);
    QPalette dark = window.palette();
    dark.setColor(QPalette::Window, QColor(0x10, 0x10, 0x18));
    window.setPalette(dark);
    auto* column = new QVBoxLayout(&window);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    const ButtonDesign look{"Send", {}, false, 200.0, 52, 18, 15};

    auto* roomy = new QWidget;
    auto* roomyColumn = new QVBoxLayout(roomy);
    roomyColumn->setContentsMargins(60, 60, 60, 60);
    auto* free = new PrimaryButton([] {}, look);
    roomyColumn->addWidget(free, 0, Qt::AlignLeft);
    column->addWidget(roomy);

    auto* holder = new QWidget;
    auto* holderColumn = new QVBoxLayout(holder);
    holderColumn->setContentsMargins(60, 60, 60, 60);
    auto* row = new QWidget;
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    auto* tight = new PrimaryButton([] {}, look);
    rowLayout->addWidget(tight, 0, Qt::AlignLeft);
    rowLayout->addStretch();
    holderColumn->addWidget(row);
    column->addWidget(holder);

    auto* cardHolder = new QWidget;
    auto* cardHolderColumn = new QVBoxLayout(cardHolder);
    cardHolderColumn->setContentsMargins(40, 20, 40, 60);
    auto* inner = new QWidget;
    auto* innerColumn = new QVBoxLayout(inner);
    innerColumn->setContentsMargins(6, 6, 6, 6);
    auto* cardRow = new QWidget;
    auto* cardRowLayout = new QHBoxLayout(cardRow);
    cardRowLayout->setContentsMargins(0, 0, 0, 0);
    auto* onCard = new PrimaryButton([] {}, look);
    cardRowLayout->addWidget(onCard);
    innerColumn->addWidget(cardRow);
    auto* card = new ElevatedCard(inner);
    cardHolderColumn->addWidget(card, 0, Qt::AlignHCenter);
    column->addWidget(cardHolder);
    column->addStretch();

    window.resize(450, 800);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QImage shot = settledShot(&window);
    auto around = [&](QWidget* button) {
      return shot.copy(QRect(button->mapTo(&window, QPoint(0, 0)), button->size()).adjusted(-30, -30, 30, 40));
    };
    QVERIFY(tight->size() == free->size());
    QCOMPARE(around(tight), around(free));

    // Just below the card, under the middle of the button: the glow's tail over the card's own
    // shadow, gone when the button is hidden.
    const QPoint belowCard = card->mapTo(&window, QPoint(card->width() / 2, card->height() + 3));
    QSizePolicy keepSize = onCard->sizePolicy();
    keepSize.setRetainSizeWhenHidden(true);
    onCard->setSizePolicy(keepSize);
    onCard->hide();
    QVERIFY(settledShot(&window).pixel(belowCard) != shot.pixel(belowCard));
  }

  // A button on the panel of the other sign-in mode, which waits hidden, casts no glow, not even
  // the part that reaches past its panel; the glow comes with the panel and goes with it again.
  void glowOfAHiddenPanelStaysHidden() {
    QWidget window;
    window.setAutoFillBackground(true);
    QPalette dark = window.palette();
    const QColor background(0x10, 0x10, 0x18);
    dark.setColor(QPalette::Window, background);
    window.setPalette(dark);
    auto* column = new QVBoxLayout(&window);
    column->setContentsMargins(60, 60, 60, 60);
    auto* switcher = new ModePanelSwitcher;
    auto* empty = new QWidget;
    empty->setFixedHeight(52);
    auto* panel = new QWidget;
    auto* row = new QHBoxLayout(panel);
    row->setContentsMargins(0, 0, 0, 0);
    auto* button = new PrimaryButton([] {}, ButtonDesign{"Sign Up", {}, false, 200.0, 52, 18, 15});
    row->addWidget(button, 0, Qt::AlignLeft);
    row->addStretch();
    switcher->addPanel("login", empty);
    switcher->addPanel("signup", panel);
    column->addWidget(switcher);
    column->addStretch();
    window.resize(450, 300);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto onlyBackground = [&] {
      const QImage shot = onScreen(&window);
      for (int y = 0; y < shot.height(); ++y) {
        for (int x = 0; x < shot.width(); ++x) {
          if (shot.pixel(x, y) != background.rgb()) return false;
        }
      }
      return true;
    };
    // The hidden panel's glow must not wait for a late repaint to show, so it is looked for a while.
    QElapsedTimer watched;
    watched.start();
    while (watched.elapsed() < 300) {
      QVERIFY(onlyBackground());
      QTest::qWait(20);
    }
    switcher->showPanel("signup", SlideDirection::right);
    switcher->finishTransition();
    const QPoint belowPanel(button->mapTo(&window, QPoint(button->width() / 2, 0)).x(),
                            panel->mapTo(&window, QPoint(0, panel->height() + 4)).y());
    QTRY_VERIFY(onScreen(&window).pixel(belowPanel) != background.rgb());
    switcher->showPanel("login", SlideDirection::left);
    switcher->finishTransition();
    QTRY_VERIFY(onlyBackground());
  }

  void greetingHeaderStates() {
    GreetingHeader header(BalanceView::loading(), "");
    QVERIFY(header.showsSpinner());
    QCOMPARE(header.balanceText(), QString());
    QCOMPARE(header.greetingText(), QString("Hello, "));
    header.setBalance(BalanceView::of(1250));
    QVERIFY(!header.showsSpinner());
    QCOMPARE(header.balanceText(), QString("1250"));
    header.setBalance(BalanceView::failed());
    QCOMPARE(header.balanceText(), QString("?"));
    header.setUsername("alice");
    QCOMPARE(header.greetingText(), QString("Hello, alice"));
  }

  void greetingHeaderFollowsTheBalanceStore() {
    Trigger done;
    bool failNext = false;
    int waiting = 0;
    FutureStore<qint64> balance([&](BuildScope) -> QCoro::Task<qint64> {
      const bool fail = failNext;
      ++waiting;
      co_await qCoro(&done, &Trigger::fired);
      --waiting;
      if (fail) throw std::runtime_error("offline");
      co_return 1250;
    });
    {
      GreetingHeader header(balance, "alice");
      QVERIFY(header.showsSpinner());
      QTRY_COMPARE(waiting, 1);
      emit done.fired();
      QTRY_COMPARE(header.balanceText(), QString("1250"));
      failNext = true;
      balance.invalidate();
      // The earlier value stays on show while the store loads again.
      QTRY_COMPARE(waiting, 1);
      QCOMPARE(header.balanceText(), QString("1250"));
      emit done.fired();
      QTRY_COMPARE(header.balanceText(), QString("?"));
    }
    // A header that is gone is not called any more.
    failNext = false;
    balance.invalidate();
    QCOMPARE(waiting, 0);  // nobody watches, so nothing builds
  }

  void pullToRefresh_data() {
    QTest::addColumn<int>("scrolledBy");
    QTest::addColumn<int>("drag");
    QTest::addColumn<bool>("refreshes");
    QTest::newRow("far enough from the top") << 0 << 120 << true;
    QTest::newRow("too short") << 0 << 40 << false;
    QTest::newRow("not at the top") << 50 << 120 << false;
  }

  void pullToRefresh() {
    QFETCH(int, scrolledBy);
    QFETCH(int, drag);
    QFETCH(bool, refreshes);
    Gate gate;
    RefreshScrollArea area(gate.action());
    auto* content = new QWidget;
    content->setMinimumHeight(scrolledBy ? 1000 : 50);  // short content can be pulled as well
    area.setWidget(content);
    area.resize(300, 400);
    area.show();
    area.verticalScrollBar()->setValue(scrolledBy);
    QCOMPARE(area.armDistance(), area.viewport()->height() / 4);
    QWidget* vp = area.viewport();
    mouse(vp, QEvent::MouseButtonPress, QPointF(150, 10));
    QMouseEvent move(QEvent::MouseMove, QPointF(150, 10 + drag), vp->mapToGlobal(QPointF(150, 10 + drag)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(vp, &move);
    QCOMPARE(area.isIndicatorVisible(), scrolledBy == 0);
    mouse(vp, QEvent::MouseButtonRelease, QPointF(150, 10 + drag));
    QCOMPARE(gate.started, refreshes ? 1 : 0);
    QCOMPARE(area.isRefreshing(), refreshes);
    if (refreshes) {
      QVERIFY(area.isIndicatorVisible());
      area.refresh();  // one run at a time
      QCOMPARE(gate.started, 1);
      gate.finish();
      QVERIFY(!area.isRefreshing());
    }
    QTRY_VERIFY(!area.isIndicatorVisible());
  }

  void iconsResolveByCodePoint() {
    QCOMPARE(iconGlyph(0xF058E).name, QString("token"));
    QCOMPARE(iconGlyph(0xF058E).family, QString("Material Icons"));
    QCOMPARE(iconGlyph(0xF00E9).name, QString("refresh"));
    QCOMPARE(iconGlyph(0xF00E9).family, QString("Material Icons Round"));
    QCOMPARE(iconGlyph(0xEF11).family, QString("Material Icons Outlined"));
    QVERIFY(iconGlyph(0x1234).name.isEmpty());
  }

  void fontsAreBuiltIn() {
    for (const QString& family : {QString("exo"), QString("Nunito"), QString("Material Icons"),
                                  QString("Material Icons Round"), QString("Material Icons Outlined")}) {
      QVERIFY2(fontFamilyLoaded(family), qPrintable(family));
    }
  }

 private:
  QStringList unhandled;
};

QTEST_MAIN(ControlsTest)
#include "controls_test.moc"
