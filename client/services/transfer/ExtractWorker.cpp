/*
 * Runs a download's extraction on a worker thread. It opens a data port, announces it on sendPort,
 * and feeds each received block to a ZipStreamExtractor. Each block is acknowledged once written,
 * and the worker stops once both output paths are known or the stream ends. Any exception becomes
 * a result carrying its text.
 */
#include "transfer/ExtractWorker.h"

#include <cerrno>
#include <exception>
#include <system_error>

#include "transfer/ZipStreamExtractor.h"

namespace palvex {

void extractWorkerMain(ExtractWorkerStart start) {
  ZipStreamExtractor extractor(start.outDir.toStdString());
  const PortHandle dataPort = MessagePort::open();
  start.sendPort->send(dataPort);
  try {
    for (;;) {
      PortMessage message;
      // An ended port or a null message that comes before both entries were found gives a result
      // with no paths and no error.
      if (dataPort->receive(message) == MessagePort::Wait::Ended || std::holds_alternative<std::monostate>(message)) {
        start.resultPort->send(ExtractResultMessage{});
        break;
      }
      const auto* block = std::get_if<QByteArray>(&message);
      // Any other kind of message is skipped.
      if (!block) continue;
      extractor.append(block->constData(), std::size_t(block->size()));
      // advance is repeated until it reports false, all before the block is acknowledged.
      while (extractor.advance()) {
      }
      if (start.afterWrite) start.afterWrite(block->size());
      if (start.ackPort) start.ackPort->send(qint64(block->size()));
      // Ends as soon as both entries are out, without waiting for the null message.
      if (extractor.scrtPath() && extractor.hybPath()) {
        start.resultPort->send(ExtractResultMessage{QString::fromStdString(*extractor.scrtPath()),
                                                    QString::fromStdString(*extractor.hybPath()), std::nullopt});
        break;
      }
    }
  } catch (const std::system_error& error) {
    // A full disk is the person's to fix, and says so in their words.
    bool full = error.code() == std::errc::no_space_on_device;
#ifdef EDQUOT
    // Where a used-up quota has an error of its own, it is a full disk to the person too.
    full = full || error.code().value() == EDQUOT;
#endif
    start.resultPort->send(ExtractResultMessage{
        std::nullopt, std::nullopt,
        full ? QStringLiteral("Not enough disk space to save the download") : QString::fromUtf8(error.what())});
  } catch (const std::exception& error) {
    start.resultPort->send(ExtractResultMessage{std::nullopt, std::nullopt, QString::fromUtf8(error.what())});
  }
  // Reached on every way out. Closing the data port with its queue discarded makes later blocks
  // drop silently, and ackPort closes only after the result has been sent.
  extractor.closeOutput();
  dataPort->close(true);
  if (start.ackPort) start.ackPort->close();
}

}  // namespace palvex
