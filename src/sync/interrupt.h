#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace ossimar {

class AuditLog;

/// A record kept to be written should a signal end the run: "\n", the
/// record, "\n", as AuditLog::AppendFramed takes it.
struct KeptRecord {
  std::atomic<bool> kept{false};
  std::string framed;
};

/// While one lives, a signal that ends the process (Ctrl+C, a hang-up, a
/// termination request) first appends to the audit log, when there is
/// one, the records kept for requests whose answer has not come, then
/// writes to standard error how many of the planned certificate requests
/// were sent; the signal then takes the course it had before.
class ReportSentOnInterrupt {
 public:
  /// `log`, when set, gets the kept records; at most `slots` are kept at
  /// once.
  explicit ReportSentOnInterrupt(int planned, AuditLog* log = nullptr,
                                 std::size_t slots = 0);
  ~ReportSentOnInterrupt();
  ReportSentOnInterrupt(const ReportSentOnInterrupt&) = delete;
  ReportSentOnInterrupt& operator=(const ReportSentOnInterrupt&) = delete;

  /// How many of the planned tenants have had their request handed to the
  /// transport so far (each once, however many attempts it takes).
  void SetSent(int sent);

  /// Keeps `record` (one audit record, a JSON object that starts with its
  /// "time") in `slot` (below `slots`) in place of what the slot kept: a
  /// signal writes it with the time of the signal. Nothing is kept without
  /// a log.
  void Keep(std::size_t slot, std::string_view record);
  /// Lets go of what `slot` keeps, once the answer has its own record.
  void Forget(std::size_t slot);

 private:
  std::unique_ptr<KeptRecord[]> kept_;
  std::size_t slots_ = 0;
};

/// The line an interrupt writes: "interrupted after sending S of P
/// certificate requests; run sync again to finish\n", built in `buffer`
/// (at least kInterruptLineSize bytes) with nothing a signal handler may
/// not do. Returns its length.
inline constexpr int kInterruptLineSize = 128;
int FormatInterruptLine(char* buffer, long sent, long planned);

/// Writes `seconds` after 1970-01-01T00:00:00Z as RFC 3339 in UTC,
/// "YYYY-MM-DDTHH:MM:SSZ", in the kRecordTimeSize bytes at `buffer`, with
/// nothing a signal handler may not do (years 1970 to 9999).
inline constexpr std::size_t kRecordTimeSize = 20;
void FormatRecordTime(char* buffer, long long seconds);

/// Appends every record of `records` (`count` of them) that is kept to
/// `log`, each with its time set to `seconds` (as FormatRecordTime); with
/// nothing a signal handler may not do.
void AppendKeptRecords(AuditLog& log, KeptRecord* records, std::size_t count,
                       long long seconds);

}  // namespace ossimar
