#pragma once

namespace ossimar {

/// While one lives, a signal that ends the process (Ctrl+C, a hang-up, a
/// termination request) first writes to standard error how many of the
/// planned certificate requests were sent; the signal then takes the
/// course it had before. Nothing is written to a file: the next run finds
/// out from the endpoints where each tenant stands.
class ReportSentOnInterrupt {
 public:
  explicit ReportSentOnInterrupt(int planned);
  ~ReportSentOnInterrupt();
  ReportSentOnInterrupt(const ReportSentOnInterrupt&) = delete;
  ReportSentOnInterrupt& operator=(const ReportSentOnInterrupt&) = delete;

  /// How many of the planned tenants have had their request handed to the
  /// transport so far (each once, however many attempts it takes).
  void SetSent(int sent);
};

/// The line an interrupt writes: "interrupted after sending S of P
/// certificate requests; run sync again to finish\n", built in `buffer`
/// (at least kInterruptLineSize bytes) with nothing a signal handler may
/// not do. Returns its length.
inline constexpr int kInterruptLineSize = 128;
int FormatInterruptLine(char* buffer, long sent, long planned);

}  // namespace ossimar
