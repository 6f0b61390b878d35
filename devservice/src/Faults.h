#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace devservice {

// What a test asked to happen to the next answers of a path.
struct Fault {
  std::string path;    // exact, or a prefix when it ends in '*'
  std::string method;  // empty: any method
  int remaining = 1;
  int status = 0;  // 0: answer normally (after the delay, possibly cut)
  std::string body;
  std::string contentType;
  int delayMs = 0;
  bool cut = false;  // send the headers and half the body, then drop the connection

  bool matches(const std::string& requestMethod, const std::string& requestPath) const;
  nlohmann::json toJson() const;
};

class FaultTable {
 public:
  // Throws std::invalid_argument for a rule that makes no sense.
  void add(const nlohmann::json& rule);
  void clear();
  nlohmann::json list() const;
  // Takes one use of the first rule that matches, if any.
  std::optional<Fault> take(const std::string& method, const std::string& path);

 private:
  mutable std::mutex mutex_;
  std::vector<Fault> rules_;
};

}  // namespace devservice
