#pragma once

#include <QCoro/QCoroTask>

class QWidget;

namespace palvex {

class AppRoot;

inline constexpr int kWindowWidth = 450;
inline constexpr int kWindowHeight = 800;
inline constexpr int kWindowMinWidth = 400;
inline constexpr int kWindowMinHeight = 800;

// The window set-up, each step after the previous one; ends with onWindowReady.
QCoro::Task<void> configureWindow(QWidget* window);
QCoro::Task<void> onWindowReady(QWidget* window);
// Starts the UI: the root view inside the window.
AppRoot* runRootApp(QWidget* window);

}  // namespace palvex
