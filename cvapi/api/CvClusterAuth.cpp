// The multi-cluster keys (see CvClusterAuth.h).
#include "cvapi/api/CvClusterAuth.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "cvapi/process/SslCalls.h"

#include <algorithm>
#include <cstring>

#include "cvapi/api/CvCommands.h"
#include "cvapi/api/CvRequest.h"
#include "cvapi/api/HostNames.h"
#include "cvapi/base/Printer.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/process/NetProcess.h"

namespace {

const dflags_t kFlags = D_ALWAYS | D_NOHEADER | D_NLS;
const int kKeyBits = 3072;
const long kValidDays = 3650;

// Adds `e` behind the errors already in *err (they are printed oldest
// first).
void add(CvError **err, CvError *e) {
    if (!err) {
        delete e;
        return;
    }
    if (*err) e->chain(*err);
    *err = e;
}

CvError *system_error(const char *what, const string &path, int e) {
    return new CvError(kFlags, 1, nullptr, 54, 21, "%1$s: 2512-941 Cannot %2$s %3$s: %4$s.\n",
                       dprintf_command(), what, path.chars(), strerror(e));
}

// The directory `path` with mode `mode`, made when missing; an existing
// one must be a directory.
int make_dir(const string &path, mode_t mode, CvError **err) {
    if (mkdir(path.chars(), mode) == 0) return 0;
    struct stat st;
    if (errno == EEXIST && stat(path.chars(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    add(err, system_error("create the directory", path, errno == EEXIST ? ENOTDIR : errno));
    return -1;
}

// Syncs the directory that holds `path`.
void sync_dir_of(const string &path) {
    const char *slash = strrchr(path.chars(), '/');
    string dir = slash ? string(path.chars(), static_cast<size_t>(slash - path.chars())) : string(".");
    if (dir.empty()) dir = "/";
    int fd = open(dir.chars(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// Writes `bytes` to `path` through a temporary file of mode 0600, synced
// and renamed into place; with `replace` 0 an existing file is kept and
// EEXIST answered. 0, or an errno value.
int write_file_atomically(const string &path, const char *bytes, size_t len, int replace) {
    string tmp = path;
    tmp += ".tmp";
    unlink(tmp.chars());
    int fd = open(tmp.chars(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return errno;
    size_t done = 0;
    int e = 0;
    while (done < len) {
        ssize_t n = write(fd, bytes + done, len - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            e = errno;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (!e && fsync(fd) != 0) e = errno;
    if (close(fd) != 0 && !e) e = errno;
    if (!e) {
        const int rc = replace ? rename(tmp.chars(), path.chars())
                               : renameat2(AT_FDCWD, tmp.chars(), AT_FDCWD, path.chars(), RENAME_NOREPLACE);
        if (rc != 0) e = errno;
    }
    if (e) {
        unlink(tmp.chars());
        return e;
    }
    sync_dir_of(path);
    return 0;
}

string bio_text(BIO *bio) {
    char *data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return n > 0 && data ? string(data, static_cast<size_t>(n)) : string();
}

CvError *openssl_error(const char *what) {
    return new CvError(kFlags, 1, nullptr, 54, 22, "%1$s: 2512-942 The %2$s could not be made.\n",
                       dprintf_command(), what);
}

// The private key and the certificate of a new key pair, as PEM texts.
int make_key_and_certificate(const string &cluster, string &key_pem, string &cert_pem, CvError **err) {
    std::string why;
    if (!cv_ssl_library(&why)) {
        dprintfx(D_ALWAYS, "%s: %s.\n", dprintf_command(), why.c_str());
        add(err, openssl_error("key pair"));
        return -1;
    }
    EVP_PKEY *key = nullptr;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    if (!ctx || EVP_PKEY_keygen_init(ctx) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, kKeyBits) <= 0 ||
        EVP_PKEY_keygen(ctx, &key) <= 0) {
        EVP_PKEY_CTX_free(ctx);
        add(err, openssl_error("key pair"));
        return -1;
    }
    EVP_PKEY_CTX_free(ctx);

    int ok = 0;
    X509 *cert = X509_new();
    BIO *kb = BIO_new(BIO_s_mem());
    BIO *cb = BIO_new(BIO_s_mem());
    unsigned char serial[16];
    BIGNUM *bn = nullptr;
    if (cert && kb && cb && RAND_bytes(serial, sizeof serial) == 1) {
        serial[0] &= 0x7f;  // a positive serial number
        bn = BN_bin2bn(serial, sizeof serial, nullptr);
        X509_NAME *name = X509_get_subject_name(cert);
        const string cn = cluster.empty() ? string("corvane") : cluster;
        ok = bn && X509_set_version(cert, 2) && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) &&
             X509_gmtime_adj(X509_getm_notBefore(cert), 0) &&
             X509_time_adj_ex(X509_getm_notAfter(cert), static_cast<int>(kValidDays), 0, nullptr) &&
             X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char *>("Corvane"), -1, -1, 0) &&
             X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char *>(cn.chars()), -1, -1, 0) &&
             X509_set_issuer_name(cert, name) && X509_set_pubkey(cert, key) &&
             X509_sign(cert, key, EVP_sha256()) > 0 &&
             PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr) &&
             PEM_write_bio_X509(cb, cert);
    }
    if (ok) {
        key_pem = bio_text(kb);
        cert_pem = bio_text(cb);
    } else {
        add(err, openssl_error("certificate"));
    }
    BN_free(bn);
    BIO_free(kb);
    BIO_free(cb);
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok ? 0 : -1;
}

int user_is_admin() {
    CvCluster *cl = CvConfigTree::cluster();
    string me;
    if (!cl || getpwuid_cv(getuid(), me) != 0) return 0;
    for (const string &a : cl->administrators())
        if (a == me) return 1;
    return 0;
}

int make_keys(CvError **err) {
    // A command's process object reads the configuration (its reader's own
    // lines are for daemons' logs).
    Printer *user_printer = Printer::setDefPrinter(nullptr);
    ApiProcess::create(1);
    Printer::setDefPrinter(user_printer);
    CvClusterKeyPaths p;
    if (cv_cluster_key_paths(p) != 0) {
        add(err, new CvError(kFlags, 1, nullptr, 1, 21,
                             "%1$s: 2512-023 Could not obtain configuration data.\n", dprintf_command()));
        return -1;
    }
    if (!user_is_admin()) {
        add(err,
            new CvError(kFlags, 1, nullptr, 1, 23,
                        "%1$s: 2512-025 Only the Corvane administrator is permitted to issue this command.\n",
                        dprintf_command()));
        return -1;
    }
    struct stat st;
    if (lstat(p.private_key.chars(), &st) == 0) {
        add(err, new CvError(
                     kFlags, 1, nullptr, 54, 23,
                     "%1$s: 2512-943 The keys of this cluster exist already in %2$s; they are kept. Remove "
                     "%3$s first to make new ones.\n",
                     dprintf_command(), p.dir.chars(), p.private_key.chars()));
        return -1;
    }
    if (make_dir(p.dir, 0700, err) != 0) return -1;
    CvCluster *cl = CvConfigTree::cluster();
    string key_pem, cert_pem;
    if (make_key_and_certificate(cl ? cl->name() : string(), key_pem, cert_pem, err) != 0) return -1;
    int e = write_file_atomically(p.private_key, key_pem.chars(), key_pem.length(), 0);
    OPENSSL_cleanse(const_cast<char *>(key_pem.chars()), key_pem.length());
    if (e == EEXIST) {
        add(err, new CvError(
                     kFlags, 1, nullptr, 54, 23,
                     "%1$s: 2512-943 The keys of this cluster exist already in %2$s; they are kept. Remove "
                     "%3$s first to make new ones.\n",
                     dprintf_command(), p.dir.chars(), p.private_key.chars()));
        return -1;
    }
    if (e) {
        add(err, system_error("write", p.private_key, e));
        return -1;
    }
    e = write_file_atomically(p.certificate, cert_pem.chars(), cert_pem.length(), 1);
    if (e) {
        add(err, system_error("write", p.certificate, e));
        return -1;
    }
    if (make_dir(p.authorized, 0700, err) != 0) return -1;
    add(err,
        new CvError(kFlags, 0, nullptr, 54, 20,
                    "%1$s: The private key %2$s, the certificate %3$s and the directory %4$s for the "
                    "certificates of the other clusters were created.\n",
                    dprintf_command(), p.private_key.chars(), p.certificate.chars(), p.authorized.chars()));
    return 0;
}

}  // namespace

int cv_cluster_key_paths(CvClusterKeyPaths &paths) {
    // The configuration the process has read (daemons call this under
    // their own configuration).
    CvCluster *cl = CvConfigTree::cluster();
    if (!CvConfigTree::is_configured() || !cl) return -1;
    paths.dir = cl->get_string(KW_CLUSTER_KEY_DIR);
    if (paths.dir.empty()) return -1;
    paths.private_key = paths.dir + "/cluster.key";
    paths.certificate = paths.dir + "/cluster.crt";
    paths.authorized = paths.dir + "/authorized_keys";
    return 0;
}

std::vector<string> cv_authorized_certificates(const CvClusterKeyPaths &paths) {
    std::vector<string> out;
    DIR *d = opendir(paths.authorized.chars());
    if (!d) return out;
    while (struct dirent *e = readdir(d)) {
        const size_t n = strlen(e->d_name);
        if (n > 4 && (strcmp(e->d_name + n - 4, ".crt") == 0 || strcmp(e->d_name + n - 4, ".pem") == 0))
            out.push_back(paths.authorized + "/" + e->d_name);
    }
    closedir(d);
    std::sort(out.begin(), out.end(),
              [](const string &a, const string &b) { return strcmp(a.chars(), b.chars()) < 0; });
    return out;
}

int cv_cluster_auth(int version, CvError **err, CvClusterAuthRequest **requests) {
    if (err) *err = nullptr;
    if (version != CV_API_VERSION) {
        add(err, new CvError(kFlags, 1, nullptr, 60, 6,
                             "%1$s: 2512-995 Version %2$d of the interface is not supported.\n",
                             dprintf_command(), version));
        return -1;
    }
    if (!requests || !requests[0]) {
        add(err, new CvError(kFlags, 1, nullptr, 54, 24, "%1$s: 2512-944 No request was given.\n",
                             dprintf_command()));
        return -1;
    }
    for (CvClusterAuthRequest **r = requests; *r; ++r) {
        if ((*r)->request != CV_CLUSTER_AUTH_MAKE_KEYS) {
            add(err,
                new CvError(kFlags, 1, nullptr, 54, 25, "%1$s: 2512-945 The request %2$d is not known.\n",
                            dprintf_command(), (*r)->request));
            return -1;
        }
        if (make_keys(err) != 0) return -1;
    }
    return 0;
}
