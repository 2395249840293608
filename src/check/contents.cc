#include "check/contents.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>

#include <climits>
#include <cstring>
#include <memory>

namespace ossimar {
namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

bool LooksLikeUTF16(std::string_view data) {
  if (data.size() < 2) return false;
  const auto byte = [&](std::size_t i) {
    return static_cast<unsigned char>(data[i]);
  };
  if ((byte(0) == 0xff && byte(1) == 0xfe) ||
      (byte(0) == 0xfe && byte(1) == 0xff)) {
    return true;
  }
  // Without a byte order mark: ASCII text with a zero byte beside each
  // character, as in "-\0-\0" or "\0-\0-".
  if (data.size() < 4) return false;
  const bool little =
      byte(0) != 0 && byte(1) == 0 && byte(2) != 0 && byte(3) == 0;
  const bool big = byte(0) == 0 && byte(1) != 0 && byte(2) == 0 && byte(3) != 0;
  return little || big;
}

// A PKCS #8 key through the decoder of the algorithm it names. Asked to
// guess, OpenSSL 3 tries its decoders one by one, four times slower, which
// a fleet of thousands of keys feels; anything else is still guessed.
KeyPtr ParseKeyInfo(const unsigned char* der, long length) {
  const unsigned char* p = der;
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)>
      info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, length),
           &PKCS8_PRIV_KEY_INFO_free);
  const ASN1_OBJECT* algorithm = nullptr;
  if (info != nullptr &&
      PKCS8_pkey_get0(&algorithm, nullptr, nullptr, nullptr, info.get()) == 1) {
    if (const int type = OBJ_obj2nid(algorithm); type != NID_undef) {
      p = der;
      if (KeyPtr key(d2i_PrivateKey(type, nullptr, &p, length)); key) {
        return key;
      }
    }
  }
  ERR_clear_error();
  p = der;
  return KeyPtr(d2i_AutoPrivateKey(nullptr, &p, length));
}

// One private key from DER of the kind named by the PEM label.
KeyPtr ParseKey(const std::string& label, const unsigned char* der,
                long length) {
  const unsigned char* p = der;
  if (label == "RSA PRIVATE KEY") {
    return KeyPtr(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, length));
  }
  if (label == "EC PRIVATE KEY") {
    return KeyPtr(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, length));
  }
  if (label == "DSA PRIVATE KEY") {
    return KeyPtr(d2i_PrivateKey(EVP_PKEY_DSA, nullptr, &p, length));
  }
  return ParseKeyInfo(der, length);
}

void AddBlock(Contents& contents, const std::string& label,
              const std::string& header, const unsigned char* der,
              long length) {
  if (label == "CERTIFICATE" || label == "X509 CERTIFICATE" ||
      label == "TRUSTED CERTIFICATE") {
    const unsigned char* p = der;
    Contents::Cert entry;
    entry.cert.reset(label == "TRUSTED CERTIFICATE"
                         ? d2i_X509_AUX(nullptr, &p, length)
                         : d2i_X509(nullptr, &p, length));
    if (!entry.cert) entry.damage = TakeCryptoError("not a certificate");
    contents.certs.push_back(std::move(entry));
  } else if (label == "ENCRYPTED PRIVATE KEY") {
    ++contents.encrypted_keys;
  } else if (label.ends_with("PRIVATE KEY")) {
    // An old-style key with its encryption named in the block's header.
    if (header.find("ENCRYPTED") != std::string::npos) {
      ++contents.encrypted_keys;
      return;
    }
    KeyPtr key = ParseKey(label, der, length);
    if (key) {
      contents.keys.push_back(std::move(key));
    } else {
      const std::string reason = TakeCryptoError("not a private key");
      if (contents.damaged_keys++ == 0) contents.key_damage = reason;
    }
  } else if (label.ends_with("PUBLIC KEY")) {
    ++contents.public_keys;
  } else if (label.ends_with("CERTIFICATE REQUEST")) {
    ++contents.requests;
  } else if (label == "PKCS7") {
    ++contents.pkcs7;
  }
  // Other blocks (EC PARAMETERS from openssl ecparam, for one) carry
  // nothing to check.
}

void ReadPEM(Contents& contents, std::string_view data) {
  BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())),
             &BIO_free);
  if (!bio) return;
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &der, &length) != 1) {
      const unsigned long code = ERR_peek_last_error();
      ERR_clear_error();
      // The end of the text, or a block whose Base64 or end line is
      // broken: nothing more can be read after either.
      if (ERR_GET_REASON(code) == PEM_R_NO_START_LINE) break;
      contents.form = Contents::Form::kPEM;
      contents.broken = true;
      break;
    }
    contents.form = Contents::Form::kPEM;
    AddBlock(contents, name, header, der, length);
    OPENSSL_free(name);
    OPENSSL_free(header);
    // The bytes of a private key block are the key.
    OPENSSL_clear_free(der, static_cast<std::size_t>(length));
  }
}

// Binary forms, tried from the most to the least specific structure.
void ReadDER(Contents& contents, std::string_view data) {
  const auto* begin = reinterpret_cast<const unsigned char*>(data.data());
  const long length = static_cast<long>(data.size());
  const unsigned char* p = begin;
  if (X509Ptr cert(d2i_X509(nullptr, &p, length)); cert) {
    contents.form = Contents::Form::kDERCertificate;
    contents.certs.push_back({std::move(cert), ""});
    return;
  }
  p = begin;
  if (PKCS12* bundle = d2i_PKCS12(nullptr, &p, length); bundle != nullptr) {
    PKCS12_free(bundle);
    contents.form = Contents::Form::kPKCS12;
    return;
  }
  p = begin;
  if (PKCS7* bundle = d2i_PKCS7(nullptr, &p, length); bundle != nullptr) {
    PKCS7_free(bundle);
    contents.form = Contents::Form::kDERPKCS7;
    return;
  }
  p = begin;
  if (X509_SIG* sealed = d2i_X509_SIG(nullptr, &p, length); sealed != nullptr) {
    X509_SIG_free(sealed);
    contents.form = Contents::Form::kDEREncryptedKey;
    ++contents.encrypted_keys;
    return;
  }
  p = begin;
  if (X509_REQ* request = d2i_X509_REQ(nullptr, &p, length);
      request != nullptr) {
    X509_REQ_free(request);
    contents.form = Contents::Form::kDERRequest;
    ++contents.requests;
    return;
  }
  if (KeyPtr key = ParseKeyInfo(begin, length); key) {
    contents.form = Contents::Form::kDERKey;
    contents.keys.push_back(std::move(key));
    return;
  }
}

}  // namespace

Contents ReadContents(std::string_view data) {
  Contents contents;
  if (data.empty()) {
    contents.form = Contents::Form::kEmpty;
    return contents;
  }
  if (data.size() > INT_MAX / 2) return contents;
  if (LooksLikeUTF16(data)) {
    contents.form = Contents::Form::kUTF16;
    return contents;
  }
  ReadPEM(contents, data);
  if (contents.form == Contents::Form::kPEM) return contents;
  // DER starts with the tag of a SEQUENCE.
  if (static_cast<unsigned char>(data[0]) == 0x30) ReadDER(contents, data);
  ERR_clear_error();
  return contents;
}

}  // namespace ossimar
