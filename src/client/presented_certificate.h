#pragma once

#include <curl/curl.h>

#include <string>
#include <vector>

#include "x509/shared_certificate.h"

namespace ossimar {

/// What a transfer keeps of the certificates its server presented.
struct PresentedChain {
  CURL* easy = nullptr;
  /// The DER bytes of each, in the order the TLS library lists them (which
  /// is not always the leaf first).
  std::vector<std::string> der;
  /// The TLS library's own parse of each, where it hands it over (one per
  /// entry of `der`, or none), so that judging them parses nothing again.
  std::vector<SharedCertificate> parsed;
  bool looked = false;
};

/// Sets up `easy` so that the certificates presented in its handshake are
/// kept in `chain`, which must outlive the transfer.
CURLcode CapturePresentedChain(CURL* easy, PresentedChain& chain);

/// After the transfer: the certificates the server presented, a
/// certificate that does not parse left out. Empty when there were none
/// (plain HTTP, a reused connection).
std::vector<std::string> PresentedChainDER(PresentedChain& chain);

/// After the transfer: the certificates of PresentedChainDER as the TLS
/// library parsed them, one for each, or none when it does not hand them
/// over.
std::vector<SharedCertificate> PresentedChainParsed(PresentedChain& chain);

}  // namespace ossimar
