/*
 * Checks `parseRequestStatus` and `toString`, and that each enum member's value equals its
 * position, which the screens' index-based labels rely on.
 */
#include <format/RequestStatus.h>
#include <gtest/gtest.h>

namespace palvex {
namespace {

TEST(RequestStatus, ParsesServiceTexts) {
  struct Case {
    const char* text;
    RequestStatus expected;
  };
  // Matching ignores case but not spacing, and only the underscore spelling "insufficient_tokens"
  // is recognised. The camel-case form, padded texts, empty text and unknown words all fall to
  // pending.
  const Case cases[] = {
      {"pending", RequestStatus::pending},
      {"accepted", RequestStatus::accepted},
      {"ACCEPTED", RequestStatus::accepted},
      {"Rejected", RequestStatus::rejected},
      {"uploaded", RequestStatus::uploaded},
      {"downloaded", RequestStatus::downloaded},
      {"insufficient_tokens", RequestStatus::insufficientTokens},
      {"INSUFFICIENT_TOKENS", RequestStatus::insufficientTokens},
      {"insufficientTokens", RequestStatus::pending},
      {" accepted", RequestStatus::pending},
      {"accepted ", RequestStatus::pending},
      {"", RequestStatus::pending},
      {"cancelled", RequestStatus::pending},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseRequestStatus(QString::fromUtf8(c.text)), c.expected);
  }
}

TEST(RequestStatus, TextFormAndIndexOrder) {
  const std::pair<RequestStatus, const char*> members[] = {
      {RequestStatus::pending, "RequestStatus.pending"},
      {RequestStatus::accepted, "RequestStatus.accepted"},
      {RequestStatus::rejected, "RequestStatus.rejected"},
      {RequestStatus::uploaded, "RequestStatus.uploaded"},
      {RequestStatus::downloaded, "RequestStatus.downloaded"},
      {RequestStatus::insufficientTokens, "RequestStatus.insufficientTokens"},
  };
  // Counts positions in declaration order, so reordering or inserting a member breaks this check
  // before it breaks a screen's labels.
  int index = 0;
  for (const auto& [status, text] : members) {
    EXPECT_EQ(static_cast<int>(status), index++);
    EXPECT_EQ(toString(status), QString::fromUtf8(text));
  }
}

}  // namespace
}  // namespace palvex
