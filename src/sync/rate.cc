#include "sync/rate.h"

#include <charconv>

namespace ossimar {

Result<SendRate> ParseSendRate(std::string_view text) {
  const Error bad("want N/s, N/m or N/h with N a whole number from 1");
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos || slash + 2 != text.size()) {
    return Fail(bad);
  }
  std::chrono::seconds unit{0};
  switch (text.back()) {
    case 's': unit = std::chrono::seconds(1); break;
    case 'm': unit = std::chrono::minutes(1); break;
    case 'h': unit = std::chrono::hours(1); break;
    default: return Fail(bad);
  }
  int count = 0;
  const char* end = text.data() + slash;
  const auto [stop, error] = std::from_chars(text.data(), end, count);
  if (error != std::errc() || stop != end || count < 1) return Fail(bad);
  return SendRate{.count = count, .unit = unit};
}

void SendWindow::Forget(TimePoint now) {
  while (!spent_.empty() && spent_.front() + rate_.unit <= now) {
    spent_.pop_front();
  }
}

int SendWindow::Free(TimePoint now) {
  Forget(now);
  return rate_.count - static_cast<int>(spent_.size());
}

std::optional<SendWindow::TimePoint> SendWindow::NextFree(TimePoint now) {
  if (Free(now) > 0) return std::nullopt;
  return spent_[spent_.size() - static_cast<std::size_t>(rate_.count)] +
         rate_.unit;
}

}  // namespace ossimar
