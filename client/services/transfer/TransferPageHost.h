#pragma once

// What a transfer page hands to every TransferEngine operation. The engine reaches its page only
// through this and the functions the page passes in, so it holds no widget code.

#include <QMap>
#include <QObject>
#include <QString>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <variant>
#include <vector>

class QWidget;

namespace palvex {

inline constexpr quint32 snackBarRed = 0xF44336;
inline constexpr quint32 snackBarGreen = 0x4CAF50;

class ProgressNotifier : public QObject {
  Q_OBJECT
 public:
  explicit ProgressNotifier(double value = 0.0) : value_(value) {}
  double value() const { return value_; }
  void setValue(double value) {
    if (value == value_) return;
    value_ = value;
    emit changed(value);
  }
 signals:
  void changed(double value);

 private:
  double value_;
};

class TextNotifier : public QObject {
  Q_OBJECT
 public:
  explicit TextNotifier(QString value = {}) : value_(std::move(value)) {}
  const QString& value() const { return value_; }
  void setValue(const QString& value) {
    if (value == value_) return;
    value_ = value;
    emit changed(value);
  }
 signals:
  void changed(const QString& value);

 private:
  QString value_;
};

// The text of one challenged fingerprint cell as the sender types it; the page binds its input
// control to it.
class ChallengeInput : public QObject {
  Q_OBJECT
 public:
  const QString& text() const { return text_; }
  void setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    emit textChanged(text);
  }
 signals:
  void textChanged(const QString& text);

 private:
  QString text_;
};

struct FingerprintChallenge {
  QString receiverPublicKey;
  QString fingerprint;
  std::vector<int> challengeCells;  // four distinct cells, ascending
  QMap<int, std::shared_ptr<ChallengeInput>> challengeInputs;
};

// The page's own state changes that the engine applies.
struct MarkBusy {};
struct MarkIdle {};
struct MarkAccepted {
  QString fingerprint;
};
struct MarkRejected {};
struct ShowFingerprint {
  QString fingerprint;
};
struct MarkUploading {};
struct MarkUploadDone {};
struct ApplyChallenge {
  FingerprintChallenge challenge;
};
struct ShowChallengeError {
  std::exception_ptr error;
  QString errorText;  // errorMessageOf(error)
};
// A challenge input changed; the page rebuilds.
struct ChallengeInputChanged {
  int cell;
};
using PageChange = std::variant<MarkBusy, MarkIdle, MarkAccepted, MarkRejected, ShowFingerprint, MarkUploading,
                                MarkUploadDone, ApplyChallenge, ShowChallengeError, ChallengeInputChanged>;

// Builds the content of a dialog; only the page knows what it is.
using DialogBuilder = std::function<QWidget*()>;

class TransferPageHost {
 public:
  virtual ~TransferPageHost() = default;

  // The page is still on screen. After its first asynchronous step an operation touches the
  // page only while this holds; its clean-up runs regardless.
  virtual bool isShown() const = 0;
  virtual void update(const PageChange& change) = 0;
  // A modal dialog that a tap outside does not close; returns at once.
  virtual void showBlockingDialog(DialogBuilder builder) = 0;
  virtual void closeDialog() = 0;
  virtual void showSnackBar(const QString& text, quint32 colour, std::chrono::milliseconds duration) = 0;
  virtual void closePage() = 0;
};

}  // namespace palvex
