// SslLibrary: the system's OpenSSL (libssl and libcrypto), loaded on first
// use. Only the secure links between clusters (SslSecurity), the cluster
// keys (CvClusterAuth) and the digest of remote commands (enCryptData) need
// it, so a program loads it when it first does one of these: a command or
// a daemon that never does starts without it (loading and relocating the
// two libraries cost more than a millisecond at every program start).
//
//   std::string why;
//   if (!cv_ssl_library(&why)) { ...the feature fails, saying why... }
//
// A source that calls OpenSSL includes "cvapi/process/SslCalls.h" after the
// OpenSSL headers: the functions below then go through the loaded table
// (also where OpenSSL's own macros call them). It must have checked
// cv_ssl_library first: before a successful load the table is empty.
#ifndef CVAPI_PROCESS_SSLLIBRARY_H
#define CVAPI_PROCESS_SSLLIBRARY_H

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

// Every OpenSSL function the system calls, by name.
// clang-format off
#define CV_SSL_FUNCTIONS(X)                                                                                     \
    X(BIO_ctrl) X(BIO_free) X(BIO_new) X(BIO_s_mem) X(BN_bin2bn) X(BN_free) X(BN_to_ASN1_INTEGER)              \
    X(CRYPTO_get_ex_new_index) X(ERR_clear_error) X(ERR_error_string_n) X(ERR_get_error) X(EVP_PKEY_CTX_free)   \
    X(EVP_PKEY_CTX_new_id) X(EVP_PKEY_CTX_set_rsa_keygen_bits) X(EVP_PKEY_free) X(EVP_PKEY_keygen)              \
    X(EVP_PKEY_keygen_init) X(EVP_sha256) X(OPENSSL_cleanse) X(PEM_read_X509) X(PEM_write_bio_PrivateKey)       \
    X(PEM_write_bio_X509) X(RAND_bytes) X(SHA256) X(SSL_CTX_check_private_key) X(SSL_CTX_ctrl) X(SSL_CTX_free) \
    X(SSL_CTX_new) X(SSL_CTX_set_cipher_list) X(SSL_CTX_set_options) X(SSL_CTX_set_session_id_context)         \
    X(SSL_CTX_set_verify) X(SSL_CTX_use_PrivateKey_file) X(SSL_CTX_use_certificate_file) X(SSL_do_handshake)    \
    X(SSL_free) X(SSL_get_error) X(SSL_get_ex_data) X(SSL_get_ex_data_X509_STORE_CTX_idx) X(SSL_new)           \
    X(SSL_peek) X(SSL_read) X(SSL_set_accept_state) X(SSL_set_connect_state) X(SSL_set_ex_data) X(SSL_set_fd)  \
    X(SSL_shutdown) X(SSL_write) X(TLS_method) X(X509_NAME_add_entry_by_txt) X(X509_NAME_get_text_by_NID)      \
    X(X509_STORE_CTX_get_current_cert) X(X509_STORE_CTX_get_error_depth) X(X509_STORE_CTX_get_ex_data)         \
    X(X509_free) X(X509_get_serialNumber) X(X509_get_subject_name) X(X509_getm_notAfter) X(X509_getm_notBefore) \
    X(X509_gmtime_adj) X(X509_new) X(X509_set_issuer_name) X(X509_set_pubkey) X(X509_set_version) X(X509_sign) \
    X(X509_time_adj_ex) X(i2d_X509)
// clang-format on

struct SslLibrary {
#define CV_SSL_MEMBER(name) decltype(&::name) name = nullptr;
    CV_SSL_FUNCTIONS(CV_SSL_MEMBER)
#undef CV_SSL_MEMBER
};

// The loaded functions, or null when the libraries or one of the functions
// cannot be had (the reason in *why). Loads once per process; thread-safe.
const SslLibrary *cv_ssl_library(std::string *why = nullptr);

// The table, loaded or not (for SslCalls.h).
const SslLibrary &cv_ssl_functions();

#endif
