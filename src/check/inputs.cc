#include "check/inputs.h"

#include <iterator>
#include <optional>
#include <utility>

#include "util/text.h"

namespace ossimar {
namespace {

// Reports what is wrong with the files themselves, and takes from them the
// certificates and the first usable key.
class InputReader {
 public:
  explicit InputReader(std::vector<Finding>& findings) : findings_(findings) {}

  CheckInputs Read(const InputFile& cert_file, const InputFile* key_file) {
    ReadFiles(cert_file, key_file);
    return std::move(inputs_);
  }

 private:
  void Error(const char* code, std::string text) {
    findings_.push_back({Finding::Severity::kError, code, std::move(text)});
  }

  // File-level findings for `file`; its contents when they are usable.
  std::optional<Contents> Examine(const InputFile& file, bool is_cert) {
    // Paths may come from a fleet file: shown quoted when they hold
    // anything but printable ASCII.
    const std::string name = PlainOrQuotedPath(file.name);
    const char* what = is_cert ? "certificate" : "private key";
    const std::string option = is_cert ? "-cert" : "-key";
    switch (file.state) {
      case InputFile::State::kMissing:
        Error("file-missing",
              name + ": the file does not exist; check the path given to " +
                  option);
        return std::nullopt;
      case InputFile::State::kDirectory:
        Error("file-directory", name +
                                    ": is a directory; give the path of the " +
                                    what + " file to " + option);
        return std::nullopt;
      case InputFile::State::kUnreadable:
        Error("file-unreadable", name + ": cannot be read: " + file.problem);
        return std::nullopt;
      case InputFile::State::kRead:
        break;
    }
    Contents contents = ReadContents(file.data);
    using Form = Contents::Form;
    switch (contents.form) {
      case Form::kEmpty:
        Error("file-empty", name + ": the file is empty; save the " + what +
                                " into it in PEM form");
        return std::nullopt;
      case Form::kUTF16:
        Error(
            "file-not-pem",
            name +
                ": is UTF-16 text, not PEM; save it as ASCII: iconv -f UTF-16 "
                "-t UTF-8 " +
                name + " > new.pem, or in PowerShell: Get-Content " + name +
                " | Set-Content -Encoding ascii new.pem");
        return std::nullopt;
      case Form::kPKCS12:
        Error(
            "file-not-pem",
            name +
                ": is a PKCS#12 bundle (.pfx/.p12), not PEM; extract the "
                "certificates with openssl pkcs12 -in " +
                name +
                " -nokeys -out certificate.pem and the key with openssl pkcs12 "
                "-in " +
                name + " -nocerts -nodes -out private-key.pem");
        return std::nullopt;
      case Form::kDERCertificate:
        Error(
            "file-not-pem",
            name +
                ": is a DER (binary) certificate, not PEM; convert it: openssl "
                "x509 -inform DER -in " +
                name + " -out certificate.pem");
        return contents;
      case Form::kDERKey:
        Error(
            "file-not-pem",
            name +
                ": is a DER (binary) private key, not PEM; convert it: openssl "
                "pkey -inform DER -in " +
                name + " -out private-key.pem");
        return contents;
      case Form::kDEREncryptedKey:
        Error("key-encrypted",
              name +
                  ": is an encrypted DER private key; ossimar never asks for a "
                  "passphrase: decrypt it with openssl pkey -inform DER -in " +
                  name + " -out private-key.pem and keep that file private");
        return std::nullopt;
      case Form::kDERPKCS7:
        Error(
            "file-not-pem",
            name +
                ": is a DER PKCS#7 bundle (.p7b), not PEM; convert it: openssl "
                "pkcs7 -inform DER -print_certs -in " +
                name + " -out certificate.pem");
        return std::nullopt;
      case Form::kDERRequest:
        Error("file-request",
              name +
                  ": is a certificate signing request, not a certificate; give "
                  "the certificate that the CA issued for it");
        return std::nullopt;
      case Form::kUnknown:
        Error("file-not-pem",
              name +
                  ": is not PEM (no -----BEGIN line) nor a known binary "
                  "form; give the " +
                  what + " in PEM form");
        return std::nullopt;
      case Form::kPEM:
        break;
    }
    if (contents.broken) {
      Error(
          "file-pem-broken",
          name +
              ": a PEM block is broken (its Base64 text or its END line), and "
              "what follows it is not read; copy the file again from its "
              "source");
    }
    return contents;
  }

  static bool HoldsKeys(const Contents& contents) {
    return !contents.keys.empty() || contents.encrypted_keys > 0;
  }

  void ReadFiles(const InputFile& cert_file, const InputFile* key_file) {
    std::optional<Contents> certs = Examine(cert_file, true);
    std::optional<Contents> keys;
    if (key_file != nullptr) keys = Examine(*key_file, false);
    std::string cert_name = PlainOrQuotedPath(cert_file.name);
    std::string key_name =
        key_file != nullptr ? PlainOrQuotedPath(key_file->name) : "";

    if (certs && keys && certs->certs.empty() && HoldsKeys(*certs) &&
        !keys->certs.empty() && !HoldsKeys(*keys)) {
      Error("files-swapped", "the files are swapped: " + cert_name +
                                 " holds the private key and " + key_name +
                                 " the certificate; give -cert " + key_name +
                                 " -key " + cert_name);
      std::swap(certs, keys);
      std::swap(cert_name, key_name);
    }
    inputs_.cert_name = cert_name;
    inputs_.key_name = key_name;

    if (keys) TakeKey(*keys);
    if (!certs) return;
    for (std::size_t i = 0; i < certs->certs.size(); ++i) {
      if (!certs->certs[i].cert) {
        Error("cert-damaged",
              "certificate " + std::to_string(i + 1) + " in " + cert_name +
                  " is damaged (" + certs->certs[i].damage +
                  "); copy it again from where the CA delivered it");
      }
    }
    inputs_.certs = std::move(certs->certs);
    // Damaged blocks have been reported one by one.
    if (!inputs_.certs.empty()) return;
    if (HoldsKeys(*certs)) {
      Error(
          "cert-missing",
          cert_name +
              ": holds a private key but no certificate; give the certificate "
              "file to -cert");
    } else if (certs->requests > 0) {
      Error(
          "file-request",
          cert_name +
              ": holds a certificate signing request, not a certificate; give "
              "the certificate that the CA issued for it");
    } else if (certs->pkcs7 > 0) {
      Error("file-not-pem",
            cert_name +
                ": holds a PKCS#7 bundle, not PEM certificates; convert it: "
                "openssl pkcs7 -print_certs -in " +
                cert_name + " -out certificate.pem");
    } else if (certs->form == Contents::Form::kPEM && !certs->broken) {
      Error("cert-missing",
            cert_name +
                ": holds no certificate; give the certificate in PEM form "
                "(-----BEGIN CERTIFICATE-----)");
    }
  }

  void TakeKey(Contents& keys) {
    const std::string& name = inputs_.key_name;
    if (!keys.keys.empty()) {
      inputs_.key = std::move(keys.keys.front());
      inputs_.other_keys.assign(std::make_move_iterator(keys.keys.begin() + 1),
                                std::make_move_iterator(keys.keys.end()));
      return;
    }
    if (keys.form != Contents::Form::kPEM) return;
    if (keys.encrypted_keys > 0) {
      Error("key-encrypted",
            name +
                ": the private key is encrypted; ossimar never asks for a "
                "passphrase: decrypt it with openssl pkey -in " +
                name + " -out key-decrypted.pem and keep that file private");
    } else if (keys.damaged_keys > 0) {
      Error("key-damaged", name + ": the private key is damaged (" +
                               keys.key_damage +
                               "); export it again from where it was made");
    } else if (keys.public_keys > 0) {
      Error(
          "key-missing",
          name +
              ": holds a public key, not the private key; give the private key "
              "made with the certificate request");
    } else if (!keys.certs.empty()) {
      Error("key-missing",
            name +
                ": holds certificates but no private key; give the private key "
                "file to -key");
    } else if (!keys.broken) {
      Error("key-missing",
            name +
                ": holds no private key; give the private key in PEM form "
                "(-----BEGIN PRIVATE KEY-----)");
    }
  }

  std::vector<Finding>& findings_;
  CheckInputs inputs_;
};

}  // namespace

CheckInputs ReadCheckInputs(const InputFile& cert, const InputFile* key,
                            std::vector<Finding>& findings) {
  return InputReader(findings).Read(cert, key);
}

}  // namespace ossimar
