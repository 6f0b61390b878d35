#pragma once

#include <QCoro/QCoroTask>

class QApplication;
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
// Starts the UI: the state-store scope of the application, without overrides, and the root
// view inside the window.
AppRoot* runRootApp(QWidget* window);

// Everything `main` does once the toolkit exists: the crypto library first (its failure is
// printed and ends the run with 1, before any window exists), then the window and the UI.
int runApplication(QApplication& app);

}  // namespace palvex
