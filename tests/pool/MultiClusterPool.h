// Several clusters of one multi-cluster set on one host: clusters A, B, C
// (or the names a test gives), each with a pool of its own (directory,
// configuration, munged with its own key, free ports), its key pair and
// certificate made in the test directory, the other clusters' certificates
// authorized where a test asks, and its central manager on a loopback
// address of its own (127.0.0.N through CV_MACHINE_NAME), so that a
// connection's address says which cluster it comes from.
//
//   pool::MultiClusterPool mc;                 // A main, B and C local
//   if (!mc.ready()) GTEST_SKIP() << mc.why();
//   mc.authorizeAll();
//   mc.writeConfigs();
//   pool::Daemon &a = mc.startNegotiator("A");
//
// The cluster stanzas name every cluster's central manager, its negotiator
// port and its secure_central_manager_port, multicluster_security = SSL,
// main_scale_across_cluster for the main cluster and
// allow_scale_across_jobs for all; each cluster's own file marks its stanza
// local. A cluster's job queue daemon (startSchedd) is its inbound and
// outbound host, with its own ports and secure_schedd_port.
//
// TlsPeer is a test peer of the secure link: it presents a certificate of
// the test's choice (also one whose handshake signatures are made with
// another key, to show a peer that cannot prove the key), sends code
// records without a credential, and reads the answer.
#ifndef TESTS_POOL_MULTICLUSTERPOOL_H
#define TESTS_POOL_MULTICLUSTERPOOL_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "PoolHarness.h"
#include "cvapi/process/CvAuth.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/CvMemStream.h"

namespace pool {

// A key pair and a self-signed certificate whose common name is `cn`
// (PEM texts).
struct TestKeys {
    std::string key_pem;
    std::string cert_pem;
};

inline std::string bio_string(BIO *b) {
    char *p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    return std::string(p, static_cast<size_t>(n));
}

inline TestKeys make_test_keys(const std::string &cn) {
    TestKeys k;
    EVP_PKEY *key = EVP_RSA_gen(2048);
    X509 *cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 30);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("Corvane"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    BIO *kb = BIO_new(BIO_s_mem());
    BIO *cb = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
    PEM_write_bio_X509(cb, cert);
    k.key_pem = bio_string(kb);
    k.cert_pem = bio_string(cb);
    BIO_free(kb);
    BIO_free(cb);
    X509_free(cert);
    EVP_PKEY_free(key);
    return k;
}

// Writes `text` to `path` with mode `mode` (made or replaced).
inline void write_file_mode(const std::string &path, const std::string &text, mode_t mode) {
    write_file(path, text);
    chmod(path.c_str(), mode);
}

// One XDR record of a stream: the record mark (last fragment, length) and
// the bytes.
inline std::string xdr_record(const std::string &bytes) {
    uint32_t mark = htonl(0x80000000u | static_cast<uint32_t>(bytes.size()));
    return std::string(reinterpret_cast<const char *>(&mark), 4) + bytes;
}

// A code record as the framework writes it, without a credential: the
// magic, the route flag (a central manager to a central manager) and the
// protocol version.
inline std::string code_record(int code, int sender = CV_KIND_CM, int receiver = CV_KIND_CM,
                               int version = CV_PROTOCOL_VERSION) {
    CvMemStream ms;
    ms.encode();
    int magic = static_cast<int>(CV_CODE_RECORD_MAGIC);
    int flag = static_cast<int>((static_cast<unsigned>(sender) << 28) |
                                (static_cast<unsigned>(receiver) << 24) | static_cast<unsigned>(code));
    ms.route(magic);
    ms.route(flag);
    ms.route(version);
    return xdr_record(std::string(ms.data(), ms.size()));
}

// One file transfer as a record stream carries it: the size (64 bits),
// then the bytes as counted blocks, in one record.
inline std::string file_record(const std::string &bytes) {
    CvMemStream ms;
    ms.encode();
    int64_t size = static_cast<int64_t>(bytes.size());
    ms.route(size);
    if (!bytes.empty()) {
        datum d = {const_cast<char *>(bytes.data()), static_cast<int>(bytes.size())};
        ms.route(d);
    }
    return xdr_record(std::string(ms.data(), ms.size()));
}

// The body record of a transaction whose body is one string.
inline std::string string_record(const std::string &text) {
    CvMemStream ms;
    ms.encode();
    string s(text.c_str());
    ms.route(s);
    return xdr_record(std::string(ms.data(), ms.size()));
}

// A client of the secure link.
class TlsPeer {
  public:
    // Presents `keys` (its certificate, proven with its key).
    explicit TlsPeer(const TestKeys &keys) : _cert(keys.cert_pem), _key(keys.key_pem) {
        signal(SIGPIPE, SIG_IGN);
    }
    // Presents the certificate of `cert`, but signs the handshake with the
    // key of `signer`: it cannot prove the certificate's key.
    TlsPeer(const TestKeys &cert, const TestKeys &signer)
        : _cert(cert.cert_pem), _key(signer.key_pem), _forge(true) {
        signal(SIGPIPE, SIG_IGN);  // a refusing server may have closed before a write
    }
    ~TlsPeer() {
        close();
        release_forgery();
    }
    TlsPeer(const TlsPeer &) = delete;
    TlsPeer &operator=(const TlsPeer &) = delete;

    // Connects to `address`:`port` (from the loopback address `from` when
    // given) and runs the handshake: true when this side finished it (a
    // server that refuses the certificate of a TLS 1.3 client says so only
    // afterwards: see closedByPeer).
    bool connect(const std::string &address, int port, const std::string &from = "") {
        close();
        _ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(_ctx, TLS1_2_VERSION);
        SSL_CTX_set_verify(_ctx, SSL_VERIFY_NONE, nullptr);
        if (!load()) return false;
        _fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        struct timeval tv = {10, 0};
        setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (!from.empty()) {
            struct sockaddr_in b = {};
            b.sin_family = AF_INET;
            inet_pton(AF_INET, from.c_str(), &b.sin_addr);
            if (bind(_fd, reinterpret_cast<struct sockaddr *>(&b), sizeof b) != 0) return false;
        }
        if (::connect(_fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) return false;
        _ssl = SSL_new(_ctx);
        SSL_set_fd(_ssl, _fd);
        return SSL_connect(_ssl) == 1;
    }

    // Sends raw bytes (records made with code_record, string_record...).
    bool send(const std::string &bytes) {
        return _ssl && SSL_write(_ssl, bytes.data(), static_cast<int>(bytes.size())) ==
                           static_cast<int>(bytes.size());
    }

    // Reads one record of the answer: true with its bytes.
    bool readRecord(std::string &out) {
        out.clear();
        for (;;) {
            unsigned char mark[4];
            if (!readAll(mark, 4)) return false;
            uint32_t m =
                (uint32_t(mark[0]) << 24) | (uint32_t(mark[1]) << 16) | (uint32_t(mark[2]) << 8) | mark[3];
            std::string frag(m & 0x7fffffffu, '\0');
            if (!frag.empty() && !readAll(&frag[0], frag.size())) return false;
            out += frag;
            if (m & 0x80000000u) return true;
        }
    }

    // Reads an answer record that begins with an int: true with it.
    bool readInt(int &v) {
        std::string r;
        if (!readRecord(r) || r.size() < 4) return false;
        const unsigned char *p = reinterpret_cast<const unsigned char *>(r.data());
        v = static_cast<int>((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]);
        return true;
    }

    // True when the server ended the connection (a refusal): nothing more
    // to read within ms.
    bool closedByPeer(int ms = 10000) {
        if (!_ssl) return true;
        struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
        setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char c;
        int n = SSL_read(_ssl, &c, 1);
        if (n > 0) return false;
        int e = SSL_get_error(_ssl, n);
        return e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SSL ||
               (e == SSL_ERROR_SYSCALL && errno != EAGAIN);
    }

    void close() {
        if (_ssl) {
            SSL_free(_ssl);
            _ssl = nullptr;
        }
        if (_fd >= 0) {
            ::close(_fd);
            _fd = -1;
        }
        if (_ctx) {
            SSL_CTX_free(_ctx);
            _ctx = nullptr;
        }
    }

  private:
    bool readAll(void *buf, size_t n) {
        char *p = static_cast<char *>(buf);
        while (n > 0) {
            int r = SSL_read(_ssl, p, static_cast<int>(n));
            if (r <= 0) return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }

    static EVP_PKEY *read_key(const std::string &pem) {
        BIO *b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        EVP_PKEY *k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        return k;
    }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // The signer's private operation in place of the certificate key's.
    static int forged_priv_enc(int flen, const unsigned char *from, unsigned char *to, RSA *rsa,
                               int padding) {
        RSA *signer = static_cast<RSA *>(RSA_get_app_data(rsa));
        return RSA_private_encrypt(flen, from, to, signer, padding);
    }

    // A key whose public half is the certificate's and whose signatures
    // are the signer's.
    EVP_PKEY *forged_key(X509 *cert, EVP_PKEY *signer) {
        const RSA *pub = EVP_PKEY_get0_RSA(X509_get0_pubkey(cert));
        _signer = EVP_PKEY_get1_RSA(signer);
        const BIGNUM *n = nullptr, *e = nullptr, *d = nullptr;
        RSA_get0_key(pub, &n, &e, nullptr);
        RSA_get0_key(_signer, nullptr, nullptr, &d);
        _meth = RSA_meth_dup(RSA_get_default_method());
        RSA_meth_set_priv_enc(_meth, forged_priv_enc);
        RSA *r = RSA_new();
        RSA_set_method(r, _meth);
        RSA_set0_key(r, BN_dup(n), BN_dup(e), BN_dup(d));
        RSA_set_app_data(r, _signer);
        EVP_PKEY *k = EVP_PKEY_new();
        EVP_PKEY_assign_RSA(k, r);
        return k;
    }
#pragma GCC diagnostic pop

    bool load() {
        BIO *b = BIO_new_mem_buf(_cert.data(), static_cast<int>(_cert.size()));
        X509 *cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        EVP_PKEY *key = read_key(_key);
        if (!cert || !key) {
            X509_free(cert);
            EVP_PKEY_free(key);
            return false;
        }
        if (_forge) {
            EVP_PKEY *f = forged_key(cert, key);
            EVP_PKEY_free(key);
            key = f;
        }
        bool ok = SSL_CTX_use_certificate(_ctx, cert) == 1 && SSL_CTX_use_PrivateKey(_ctx, key) == 1;
        X509_free(cert);
        EVP_PKEY_free(key);
        return ok;
    }

    std::string _cert, _key;
    bool _forge = false;
    SSL_CTX *_ctx = nullptr;
    SSL *_ssl = nullptr;
    int _fd = -1;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    RSA *_signer = nullptr;
    RSA_METHOD *_meth = nullptr;

    // The forged key's method and signer outlive the contexts that use them.
    void release_forgery() {
        if (_signer) RSA_free(_signer);
        if (_meth) RSA_meth_free(_meth);
        _signer = nullptr;
        _meth = nullptr;
    }
#pragma GCC diagnostic pop
};

// One cluster of a multi-cluster set as the administration files name it:
// its central manager (none: learnt from its inbound job queue daemon),
// its inbound and outbound job queue daemon's host and the ports.
struct ClusterStanza {
    std::string name;
    std::string central_manager;
    std::string inbound;
    int negotiator_port = 0, secure_cm_port = 0, schedd_port = 0, secure_schedd_port = 0;
};

// The cluster stanzas of `all` as cluster `at` sees them (its own marked
// local; the first is the main cluster), multicluster_security =
// `security` ("" leaves it out), `stanza_extra` added to every stanza.
inline std::string cluster_stanzas(const std::vector<ClusterStanza> &all, const std::string &at,
                                   const std::string &security = "SSL",
                                   const std::string &stanza_extra = "") {
    std::string s;
    for (const ClusterStanza &c : all) {
        s += c.name + ": type = cluster\n";
        if (c.name == at) s += "    local = true\n";
        if (c.name == all.front().name) s += "    main_scale_across_cluster = true\n";
        s += "    allow_scale_across_jobs = true\n";
        if (!c.central_manager.empty()) {
            s += "    central_managers = " + c.central_manager + "\n";
            s += "    central_manager_port = " + std::to_string(c.negotiator_port) + "\n";
        }
        s += "    secure_central_manager_port = " + std::to_string(c.secure_cm_port) + "\n";
        s += "    inbound_hosts = " + c.inbound + "\n    outbound_hosts = " + c.inbound + "\n";
        s += "    inbound_schedd_port = " + std::to_string(c.schedd_port) + "\n";
        s += "    secure_schedd_port = " + std::to_string(c.secure_schedd_port) + "\n";
        if (!security.empty()) s += "    multicluster_security = " + security + "\n";
        s += "    ssl_cipher_list = HIGH\n";
        s += stanza_extra;
    }
    return s;
}

// A cluster's key directory (CLUSTER_KEY_DIR): its key pair and
// certificate made for `name`, and its directory of authorized
// certificates (authorized_keys), empty.
inline TestKeys make_cluster_key_dir(const std::string &dir, const std::string &name) {
    mkdir(dir.c_str(), 0700);
    mkdir((dir + "/authorized_keys").c_str(), 0700);
    TestKeys keys = make_test_keys(name);
    write_file_mode(dir + "/cluster.key", keys.key_pem, 0600);
    write_file_mode(dir + "/cluster.crt", keys.cert_pem, 0644);
    return keys;
}

// Authorizes the certificate `pem` in the key directory `dir` as <file>.pem.
inline void authorize_certificate(const std::string &dir, const std::string &file, const std::string &pem) {
    write_file_mode(dir + "/authorized_keys/" + file + ".pem", pem, 0644);
}

class MultiClusterPool {
  public:
    struct Cluster {
        std::string name;
        std::string address;  // its central manager's machine (127.0.0.N)
        std::unique_ptr<Pool> pool;
        TestKeys keys;
        int secure_cm_port = 0;
        int schedd_port = 0, schedd_status_port = 0, secure_schedd_port = 0;
        std::string keyDir() const { return pool->dir + "/keys"; }
        std::string authorizedDir() const { return keyDir() + "/authorized_keys"; }
    };

    // `names`: the clusters in order; the first is the main one. Their
    // machines are 127.0.0.<base>, <base + 1>, ...
    explicit MultiClusterPool(std::vector<std::string> names = {"A", "B", "C"}, int base = 21) {
        for (size_t i = 0; i < names.size(); ++i) {
            Cluster c;
            c.name = names[i];
            c.address = "127.0.0." + std::to_string(base + static_cast<int>(i));
            c.pool.reset(new Pool());
            c.pool->host = c.address;
            c.secure_cm_port = free_port();
            c.schedd_port = free_port();
            c.schedd_status_port = free_port();
            c.secure_schedd_port = free_port();
            mkdir((c.pool->dir + "/mail").c_str(), 0700);
            c.keys = make_cluster_key_dir(c.keyDir(), c.name);
            _order.push_back(c.name);
            _clusters[c.name] = std::move(c);
        }
        for (auto &kv : _clusters) {
            std::string w = kv.second.pool->startMunge();
            if (!w.empty() && _why.empty()) _why = "munged is not available: " + w;
        }
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, cluster(_order.back()).address.c_str(), &a.sin_addr);
        if (_why.empty() && bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0)
            _why = "the loopback address " + cluster(_order.back()).address + " cannot be bound";
        ::close(fd);
    }

    // False (with why()) when the clusters cannot run here.
    bool ready() const { return _why.empty(); }
    const std::string &why() const { return _why; }

    Cluster &cluster(const std::string &name) { return _clusters.at(name); }
    Pool &pool(const std::string &name) { return *cluster(name).pool; }
    const std::vector<std::string> &names() const { return _order; }
    const std::string &mainCluster() const { return _order.front(); }

    // Puts `peer`'s certificate (or `pem`) into `at`'s authorized directory
    // as <file>.pem (the peer's name unless given).
    void authorize(const std::string &at, const std::string &peer, const std::string &file = "",
                   const std::string &pem = "") {
        const std::string f = file.empty() ? peer : file;
        authorize_certificate(cluster(at).keyDir(), f, pem.empty() ? cluster(peer).keys.cert_pem : pem);
    }
    // Every cluster authorizes every other one.
    void authorizeAll() {
        for (const std::string &a : _order)
            for (const std::string &b : _order)
                if (a != b) authorize(a, b);
    }

    // The cluster stanzas as `at` sees them (its own marked local), with
    // `stanza_extra` added to every stanza.
    std::string clusterStanzas(const std::string &at, const std::string &security = "SSL",
                               const std::string &stanza_extra = "") {
        std::vector<ClusterStanza> all;
        for (const std::string &n : _order) {
            Cluster &c = cluster(n);
            ClusterStanza st;
            st.name = n;
            st.central_manager = _no_cm.count({at, n}) ? "" : c.address;
            st.inbound = c.address;
            st.negotiator_port = c.pool->port("NEGOTIATOR_STREAM_PORT");
            st.secure_cm_port = c.secure_cm_port;
            st.schedd_port = c.schedd_port;
            st.secure_schedd_port = c.secure_schedd_port;
            all.push_back(st);
        }
        return cluster_stanzas(all, at, security, stanza_extra);
    }

    // In `at`'s files, the stanza of `peer` names no central manager (`at`
    // learns it from `peer`'s inbound job queue daemon).
    void withoutCentralManager(const std::string &at, const std::string &peer) { _no_cm.insert({at, peer}); }

    // Each cluster's files: its pool's global file (ports, directories,
    // key directory, debug flags) with `extra`, and its administration
    // file with its machine and the cluster stanzas. `security`: the
    // stanzas' multicluster_security ("" leaves it out).
    void writeConfigs(const std::string &extra = "", const std::string &security = "SSL",
                      const std::string &stanza_extra = "", const std::string &admin_extra = "") {
        for (const std::string &n : _order) writeConfig(n, extra, security, stanza_extra, admin_extra);
    }
    void writeConfig(const std::string &n, const std::string &extra = "", const std::string &security = "SSL",
                     const std::string &stanza_extra = "", const std::string &admin_extra = "") {
        Cluster &c = cluster(n);
        std::string conf =
            "CLUSTER_KEY_DIR = " + c.keyDir() + "\n" +
            "NEGOTIATOR_DEBUG = D_FULLDEBUG D_TESSEL\nSCHEDD_DEBUG = D_FULLDEBUG D_TESSEL\n" +
            "SCHEDD_STREAM_PORT = " + std::to_string(c.schedd_port) + "\n" +
            "SCHEDD_STATUS_PORT = " + std::to_string(c.schedd_status_port) + "\n" +
            "SCHEDD_LOG = $(LOG)/ScheddLog\nCORV_ADMIN = root\nMAIL_PROGRAM = " + std::string(CV_SOURCE_DIR) +
            "/tests/tools/capture-mail\n" + extra;
        c.pool->writeConfig(conf, clusterStanzas(n, security, stanza_extra) + admin_extra);
    }

    // The clusters as one scale-across set whose machines run jobs of each
    // other: every daemon speaks with the main cluster's munged (one key
    // for the set), and every cluster's job queue daemons and execution
    // daemons listen on the same ports (each on its own machine's address),
    // so that a daemon reaches another cluster's with its own settings.
    // Before writeConfigs.
    void shareKeyAndDaemonPorts() {
        _shared_key = true;
        Cluster &m = cluster(mainCluster());
        const int startd = free_port(), dgram = free_port();
        for (const std::string &n : _order) {
            Cluster &c = cluster(n);
            c.schedd_port = m.schedd_port;
            c.schedd_status_port = m.schedd_status_port;
            c.pool->ports["STARTD_STREAM_PORT"] = startd;
            c.pool->ports["STARTD_DGRAM_PORT"] = dgram;
        }
    }
    // The munged socket the daemons and commands of cluster `n` use.
    std::string mungeSocket(const std::string &n) {
        return pool(_shared_key ? mainCluster() : n).munge.socketPath().chars();
    }

    // Where the mails of cluster `n`'s daemons are captured
    // (testutil::captured_mails reads them).
    std::string mailDir(const std::string &n) { return pool(n).dir + "/mail"; }

    // The environment of a daemon of cluster `n`: its machine, its munged
    // and its mail capture.
    std::vector<std::pair<std::string, std::string>> env(
        const std::string &n, std::vector<std::pair<std::string, std::string>> more = {}) {
        more.push_back({"CV_MACHINE_NAME", cluster(n).address});
        more.push_back({"CV_MUNGE_SOCKET", mungeSocket(n)});
        more.push_back({"CV_MAIL_CAPTURE_DIR", mailDir(n)});
        return more;
    }

    // Starts cluster `n`'s negotiator on its machine; waits until it serves
    // its stream port (false from started() otherwise).
    Daemon &startNegotiator(const std::string &n,
                            std::vector<std::pair<std::string, std::string>> more = {}) {
        Pool &p = pool(n);
        Daemon &d = p.start("negotiator", "cm/Corv_negotiator", "NegotiatorLog",
                            {"-f", "-c", p.dir + "/comm"}, env(n, more));
        return d;
    }
    // Starts cluster `n`'s job queue daemon on its machine.
    Daemon &startSchedd(const std::string &n, std::vector<std::pair<std::string, std::string>> more = {}) {
        Pool &p = pool(n);
        return p.start("schedd", "schedd/Corv_schedd", "ScheddLog", {"-f"}, env(n, more));
    }
    // Starts cluster `n`'s negotiator, then its job queue daemon, each once
    // the one before serves its ports: "" when both serve them, else which
    // did not, with its log.
    std::string startNegotiatorAndSchedd(const std::string &n) {
        startNegotiator(n);
        if (!waitNegotiator(n))
            return "the negotiator of " + n + " did not start:\n" + read_file(negotiator(n).log);
        startSchedd(n);
        if (!waitListening(n, cluster(n).schedd_port) || !waitListening(n, cluster(n).secure_schedd_port))
            return "the job queue daemon of " + n + " did not start:\n" + read_file(schedd(n).log);
        return "";
    }
    Daemon &negotiator(const std::string &n) { return pool(n).daemons["negotiator"]; }
    Daemon &schedd(const std::string &n) { return pool(n).daemons["schedd"]; }

    // Waits until something listens on `port` of cluster `n`'s machine.
    bool waitListening(const std::string &n, int port, int ms = 10000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            struct sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET, cluster(n).address.c_str(), &a.sin_addr);
            bool ok = ::connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0;
            ::close(fd);
            if (ok) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }
    // The negotiator of `n` serves its stream and secure ports.
    bool waitNegotiator(const std::string &n, int ms = 10000) {
        return waitListening(n, pool(n).port("NEGOTIATOR_STREAM_PORT"), ms) &&
               waitListening(n, cluster(n).secure_cm_port, ms);
    }

  private:
    std::map<std::string, Cluster> _clusters;
    std::set<std::pair<std::string, std::string>> _no_cm;
    std::vector<std::string> _order;
    std::string _why;
    bool _shared_key = false;
};

}  // namespace pool

#endif
