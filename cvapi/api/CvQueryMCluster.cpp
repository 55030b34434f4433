// The multi-cluster query (see CvQueryMCluster.h).
#include "cvapi/api/CvQueryMCluster.h"

#include "cvapi/api/CvRemoteCommand.h"
#include "cvapi/api/CvRequest.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/ReturnData.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/CvStream.h"

// Fetches multi-cluster settings and hands them out as query objects, with the table tying each
// settings member to its code and name. getObjsElement has two routes: when a remote cluster is
// set, remoteRequest brings back the objects in its return data; otherwise MClusterQueryOut asks
// the daemon directly and decodes them from the stream. Both routes end in take, which receives
// the objects, the result code and the error, and both can leave the daemon's version text in
// _version.
CV_FIELD_TABLE(
    CvMClusterSettings, Context, CV_FIELD(CvMClusterSettings, name, CV_MCS_NAME, "Name"),
    CV_FIELD(CvMClusterSettings, inbound_schedd_port, CV_MCS_INBOUND_SCHEDD_PORT, "InboundScheddPort"),
    CV_FIELD(CvMClusterSettings, local, CV_MCS_LOCAL, "Local"),
    CV_FIELD(CvMClusterSettings, inbound_hosts, CV_MCS_INBOUND_HOSTS, "InboundHosts"),
    CV_FIELD(CvMClusterSettings, outbound_hosts, CV_MCS_OUTBOUND_HOSTS, "OutboundHosts"),
    CV_FIELD(CvMClusterSettings, include_users, CV_MCS_INCLUDE_USERS, "IncludeUsers"),
    CV_FIELD(CvMClusterSettings, exclude_users, CV_MCS_EXCLUDE_USERS, "ExcludeUsers"),
    CV_FIELD(CvMClusterSettings, include_groups, CV_MCS_INCLUDE_GROUPS, "IncludeGroups"),
    CV_FIELD(CvMClusterSettings, exclude_groups, CV_MCS_EXCLUDE_GROUPS, "ExcludeGroups"),
    CV_FIELD(CvMClusterSettings, include_classes, CV_MCS_INCLUDE_CLASSES, "IncludeClasses"),
    CV_FIELD(CvMClusterSettings, exclude_classes, CV_MCS_EXCLUDE_CLASSES, "ExcludeClasses"),
    CV_FIELD(CvMClusterSettings, secure_schedd_port, CV_MCS_SECURE_SCHEDD_PORT, "SecureScheddPort"),
    CV_FIELD(CvMClusterSettings, multicluster_security, CV_MCS_SECURITY, "MulticlusterSecurity"),
    CV_FIELD(CvMClusterSettings, ssl_cipher_list, CV_MCS_SSL_CIPHER_LIST, "SslCipherList"),
    CV_FIELD(CvMClusterSettings, allow_scale_across_jobs, CV_MCS_ALLOW_SCALE_ACROSS, "AllowScaleAcrossJobs"),
    CV_FIELD(CvMClusterSettings, main_scale_across_cluster, CV_MCS_MAIN_SCALE_ACROSS,
             "MainScaleAcrossCluster"))

namespace {

class MClusterQueryOut : public OutboundTransAction {
  public:
    MClusterQueryOut(std::vector<CvMClusterSettings *> &objs, string &version)
        : OutboundTransAction(141, STREAM), _objs(objs), _version(version) {
        setDestination(CV_KIND_SCHEDD);
        setRetryLimit(0);
    }
    int do_command() override {
        CvStream &s = *getStream();
        // The request has an empty body record (the daemon reads its
        // request to the end of its record).
        s.encode();
        if (!s.endofrecord(true)) {
            setStatus(0);
            return 0;
        }
        s.decode();
        int count = -1;
        // The count is checked before anything is allocated: a failed read, a negative number or
        // one above kMaxClusters ends the exchange with no object made.
        if (!s.route(count) || count < 0 || count > CvQueryMCluster::kMaxClusters) {
            setStatus(0);
            return 0;
        }
        s.skiprecord();
        if (count == 0) return status();
        for (int i = 0; i < count; ++i) {
            CvMClusterSettings *c = new CvMClusterSettings();
            Element *e = c;
            // On failure only the current object is deleted here. Those decoded earlier are
            // already in the caller's vector, which getObjsElement passes to take along with the
            // result code.
            if (!Element::route_decode(s, e)) {
                delete c;
                setStatus(0);
                return 0;
            }
            _objs.push_back(c);
        }
        // The version text follows when the daemon sends one.
        Element *v = nullptr;
        // v starts null, so the element is made by the decoder and goes back through free_decoded,
        // even when it is not a string and the version stays empty.
        if (Element::route_decode(s, v) && v) {
            if (v->type() == CV_STRING) v->to_string(_version);
            Element::free_decoded(v);
        }
        // A missing version text is no error, so the stream is marked good again after the failed
        // read before the record is skipped.
        s.set_good(true);
        s.skiprecord();
        return status();
    }

  private:
    std::vector<CvMClusterSettings *> &_objs;
    string &_version;
};

}  // namespace

CvQueryMCluster::CvQueryMCluster() : CvQuery(141) {}

Element *CvQueryMCluster::getObjsElement(int daemon, const char *host, int *count, int *err) {
    freeObjs();
    // Cleared along with the old objects, so a request that fails or brings no version does not
    // show the one from an earlier answer.
    _version = "";
    const string other = cv_remote_cluster();
    if (!other.empty()) {
        ReturnData *rd = nullptr;
        CvError *why = nullptr;
        std::vector<Element *> objs;
        const int rc = remoteRequest(other, daemon == CV_DAEMON_SCHEDD ? host : nullptr, &rd, &why);
        // The cast gives null when rd is null or of another kind; objs then stays empty and take
        // still receives rc and the error.
        if (QMclusterReturnData *m = dynamic_cast<QMclusterReturnData *>(rd)) {
            for (Context *c : m->objects()) objs.push_back(c);
            _version = m->scheddVersion;
        }
        Element *first = take(objs, rc, 0, why, count, err);
        // The objects came out of rd, so its reference is dropped only after take has received
        // them.
        if (rd) rd->rel_ref("cv_remote_request");
        return first;
    }
    std::vector<CvMClusterSettings *> settings;
    MClusterQueryOut tx(settings, _version);
    CvError *why = nullptr;
    const int rc = cv_send_request(&tx, daemon, host, &why);
    if (rc != CV_REQUEST_OK) _version = "";
    // take works on Element pointers, and a vector of the derived type does not convert to that,
    // so the pointers are copied one by one into a new vector.
    std::vector<Element *> objs(settings.begin(), settings.end());
    return take(objs, rc, 0, why, count, err);
}

CvMClusterSettings *CvQueryMCluster::getObjs(int daemon, const char *host, int *count, int *err) {
    return dynamic_cast<CvMClusterSettings *>(getObjsElement(daemon, host, count, err));
}

CvMClusterSettings *CvQueryMCluster::nextObj() {
    return dynamic_cast<CvMClusterSettings *>(nextObjElement());
}
