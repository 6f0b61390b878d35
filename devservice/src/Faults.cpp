/*
 * Keeps the response faults that a test has queued for matching requests. add validates a JSON
 * rule into a Fault and appends it, take gives a request the first matching rule and uses up one
 * of its counts, and list and clear serve the admin endpoint. One mutex guards the rule vector, so
 * worker threads can take faults while a test adds more.
 */
#include "Faults.h"

#include <stdexcept>

namespace devservice {

bool Fault::matches(const std::string& requestMethod, const std::string& requestPath) const {
  if (!method.empty() && method != requestMethod) return false;
  if (!path.empty() && path.back() == '*')
    return requestPath.compare(0, path.size() - 1, path, 0, path.size() - 1) == 0;
  return requestPath == path;
}

nlohmann::json Fault::toJson() const {
  return {{"path", path}, {"method", method},           {"count", remaining}, {"status", status},
          {"body", body}, {"contentType", contentType}, {"delayMs", delayMs}, {"cut", cut}};
}

// Absent members take defaults (one use, no status, no delay, no cut); a member of the wrong type
// makes json::value throw nlohmann's type_error, which reaches the caller as an exception as well.
void FaultTable::add(const nlohmann::json& rule) {
  if (!rule.is_object()) throw std::invalid_argument("a fault is a JSON object");
  Fault fault;
  fault.path = rule.value("path", std::string());
  fault.method = rule.value("method", std::string());
  fault.remaining = rule.value("count", 1);
  fault.status = rule.value("status", 0);
  fault.body = rule.value("body", std::string());
  fault.contentType = rule.value("contentType", std::string());
  fault.delayMs = rule.value("delayMs", 0);
  fault.cut = rule.value("cut", false);
  if (fault.path.empty() || fault.path[0] != '/') throw std::invalid_argument("path must start with /");
  if (fault.remaining < 1) throw std::invalid_argument("count must be at least 1");
  if (fault.status != 0 && (fault.status < 100 || fault.status > 599)) throw std::invalid_argument("bad status");
  if (fault.delayMs < 0 || fault.delayMs > 600000) throw std::invalid_argument("delayMs must be 0..600000");
  if (fault.status != 0 && fault.cut) throw std::invalid_argument("status and cut exclude each other");
  // A rule with no status, no cut and no delay would change nothing yet still use up matching
  // requests, so it is refused.
  if (fault.status == 0 && !fault.cut && fault.delayMs == 0) throw std::invalid_argument("the fault does nothing");
  std::lock_guard lock(mutex_);
  rules_.push_back(std::move(fault));
}

void FaultTable::clear() {
  std::lock_guard lock(mutex_);
  rules_.clear();
}

nlohmann::json FaultTable::list() const {
  std::lock_guard lock(mutex_);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& rule : rules_) out.push_back(rule.toJson());
  return out;
}

// Rules are tried in the order they were added. The copy is taken before the decrement, so the
// caller sees the count as it was; a rule that reaches zero is erased, and the immediate return
// keeps the invalidated iterator unused.
std::optional<Fault> FaultTable::take(const std::string& method, const std::string& path) {
  std::lock_guard lock(mutex_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (!it->matches(method, path)) continue;
    Fault taken = *it;
    if (--it->remaining == 0) rules_.erase(it);
    return taken;
  }
  return std::nullopt;
}

}  // namespace devservice
