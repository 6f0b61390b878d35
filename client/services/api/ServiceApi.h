#pragma once

// One operation per service endpoint. Each sends its request through the given ApiClient,
// checks the status it expects and raises ApiException for every failure of the exchange.

#include <QCoro/QCoroTask>
#include <QJsonArray>
#include <QJsonObject>
#include <memory>

#include "api/ApiClient.h"
#include "api/ApiException.h"

namespace palvex {

class DownloadStream;

QCoro::Task<QJsonObject> loginWithPassword(ApiClient& api, QString username, QString password);
// The answer with `token` replaced by the jwt cookie when the answer set one.
QCoro::Task<QJsonObject> verifyTotp(ApiClient& api, QString loginToken, QString code);
// Never raises: every failure gives 0.
QCoro::Task<qint64> fetchBalance(ApiClient& api);
QCoro::Task<QJsonObject> fetchProfile(ApiClient& api);
QCoro::Task<QJsonObject> fetchDashboard(ApiClient& api);
QCoro::Task<QJsonObject> deleteAccount(ApiClient& api);
QCoro::Task<QJsonArray> fetchNotifications(ApiClient& api);
QCoro::Task<void> deleteNotification(ApiClient& api, qint64 notificationId);
QCoro::Task<void> markNotificationRead(ApiClient& api, qint64 notificationId);
QCoro::Task<void> markAllNotificationsRead(ApiClient& api);
QCoro::Task<QJsonObject> requestTransfer(ApiClient& api, QString receiverUsername);
QCoro::Task<QJsonObject> fetchSentTransfers(ApiClient& api);
QCoro::Task<QJsonArray> fetchPendingTransfers(ApiClient& api);
QCoro::Task<QJsonArray> fetchReceivedTransfers(ApiClient& api);
QCoro::Task<QJsonObject> acceptTransferRequest(ApiClient& api, QString publicKeyFilePath, QString transferId);
QCoro::Task<QJsonObject> rejectTransferRequest(ApiClient& api, QString transferId);
// The key text as the service sent it, white space trimmed at both ends.
QCoro::Task<QString> fetchPublicKey(ApiClient& api, QString transferId);
// With abandonWith, the exchange is cut as soon as that object is gone (as for uploadChunk).
QCoro::Task<QJsonObject> fetchTransferStatus(ApiClient& api, QString transferId, QObject* abandonWith = nullptr);
// Returns at once; blocks, the end and failures (HttpError, unconverted) arrive on the stream.
std::shared_ptr<DownloadStream> openDownloadStream(ApiClient& api, QString transferId);
QCoro::Task<QJsonObject> initChunkedUpload(ApiClient& api, qint64 packageSize, qint64 totalChunks, QString transferId);
// With abandonWith, the piece stops going out as soon as that object is gone.
QCoro::Task<QJsonObject> uploadChunk(ApiClient& api, QByteArray chunk, qint64 chunkIndex, QString uploadId,
                                     QObject* abandonWith = nullptr);
QCoro::Task<QJsonObject> completeChunkedUpload(ApiClient& api, QString uploadId, QObject* abandonWith = nullptr);
QCoro::Task<void> abortChunkedUpload(ApiClient& api, QString uploadId);

}  // namespace palvex
