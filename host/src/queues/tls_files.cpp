#include "queues/tls_files.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <memory>
#include <string>

namespace flowhost {
namespace {

// OpenSSL's reason for the last failure, its queue left empty.
std::string openSslReason() {
  const unsigned long code = ERR_peek_last_error();
  const char *reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : "not a PEM file OpenSSL can read";
}

// A file named by a query parameter must be there and be a regular file (a FIFO would block the start).
void mustBeAFile(const std::string &path, const char *parameter) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::exists(status))
    throw AddressError(std::string(parameter) + " " + path + ": no such file");
  if (!std::filesystem::is_regular_file(status)) throw AddressError(std::string(parameter) + " " + path + ": not a regular file");
}

// An encrypted key would ask for its passphrase on the terminal: refused instead.
int noPassphrase(char *, int, int, void *) { return 0; }

} // namespace

void checkTlsFiles(const AmqpAddress &address) {
  if (!address.tls) return;
  if (!address.caCertFile.empty()) mustBeAFile(address.caCertFile, "cacertfile");
  if (!address.certFile.empty()) mustBeAFile(address.certFile, "certfile");
  if (!address.keyFile.empty()) mustBeAFile(address.keyFile, "keyfile");
  if (address.caCertFile.empty() && address.certFile.empty()) return;
  const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!context) throw AddressError("cannot check the certificate files: " + openSslReason());
  SSL_CTX_set_default_passwd_cb(context.get(), noPassphrase);
  if (!address.caCertFile.empty() && SSL_CTX_load_verify_locations(context.get(), address.caCertFile.c_str(), nullptr) != 1)
    throw AddressError("cacertfile " + address.caCertFile + ": " + openSslReason());
  if (address.certFile.empty()) return;
  if (SSL_CTX_use_certificate_chain_file(context.get(), address.certFile.c_str()) != 1)
    throw AddressError("certfile " + address.certFile + ": " + openSslReason());
  // Read on its own first, so that a key that is no PEM key is told apart from one of another certificate.
  const std::unique_ptr<BIO, decltype(&BIO_free)> keyFile(BIO_new_file(address.keyFile.c_str(), "r"), BIO_free);
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      keyFile ? PEM_read_bio_PrivateKey(keyFile.get(), nullptr, noPassphrase, nullptr) : nullptr, EVP_PKEY_free);
  if (!key) throw AddressError("keyfile " + address.keyFile + ": " + openSslReason() + " (an encrypted key is not taken)");
  if (SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1 || SSL_CTX_check_private_key(context.get()) != 1) {
    ERR_clear_error();
    throw AddressError("keyfile " + address.keyFile + " does not belong to certfile " + address.certFile);
  }
}

} // namespace flowhost
