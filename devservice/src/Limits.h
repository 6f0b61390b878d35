#pragma once

#include <chrono>
#include <cstdint>

// Every price, size bound and lifetime of the service, kept together so tests and docs agree.
namespace devservice::limits {

inline constexpr std::int64_t kMiB = 1024 * 1024;

// One token per started MiB of the stored package.
inline constexpr std::int64_t kBytesPerToken = kMiB;
inline constexpr std::int64_t priceOf(std::int64_t packageBytes) {
  return (packageBytes + kBytesPerToken - 1) / kBytesPerToken;
}

// The client cuts packages into pieces of exactly this size, the last one holding the rest.
inline constexpr std::int64_t kChunkBytes = 10 * kMiB;
// The package is a ZIP without ZIP64 records, so its offsets stay below 4 GiB.
inline constexpr std::int64_t kMaxPackageBytes = 4LL * 1024 * kMiB;
inline constexpr std::size_t kMaxJsonBody = 64 * 1024;
inline constexpr std::size_t kMaxPublicKeyBytes = 16 * 1024;
inline constexpr std::size_t kMaxOriginalName = 255;
inline constexpr std::size_t kMaxUsername = 64;
inline constexpr std::size_t kMaxPassword = 1024;

inline constexpr std::int64_t kDefaultCredit = 100;
inline constexpr int kDefaultDashboardPerMinute = 30;
inline constexpr std::size_t kRecentActivity = 10;

inline constexpr auto kLoginTokenLifetime = std::chrono::minutes(5);
inline constexpr int kLoginTokenAttempts = 5;
inline constexpr auto kSessionLifetime = std::chrono::hours(24);
inline constexpr auto kRefreshLifetime = std::chrono::hours(24 * 30);

// argon2id cost: the OWASP baseline (19 MiB, two passes).
inline constexpr std::uint32_t kArgonTime = 2;
inline constexpr std::uint32_t kArgonMemoryKiB = 19 * 1024;
inline constexpr std::uint32_t kArgonLanes = 1;

// Connections: workers in the pool, and the seconds a connection may stay silent (before its
// next request; while its handshake or request is read; while a send waits for the peer).
inline constexpr int kServerWorkers = 128;
inline constexpr int kServerKeepAliveTimeout = 5;
inline constexpr int kServerReadTimeout = 20;
inline constexpr int kServerWriteTimeout = 300;

inline constexpr int kTotpDigits = 6;
inline constexpr int kTotpPeriod = 30;
inline constexpr int kTotpSkewSteps = 1;

}  // namespace devservice::limits
